#include "base/UniqueString.h"

#include "base/Clock.h"

QString getuniquestring(const QString& text) {
    return QString::number(nrx::currentClock().epochSeconds()) + text;
}
