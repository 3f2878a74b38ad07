#include "core/AppIdentity.h"

QString applicationId() {
    return QStringLiteral(NRX_APP_ID);
}

QString applicationKey() {
    return QStringLiteral(NRX_APP_KEY);
}
