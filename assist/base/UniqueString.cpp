#include "core/UniqueString.h"

#include "core/Clock.h"

QString getuniquestring(const QString& text) {
    return QString::number(nrx::currentClock().epochSeconds()) + text;
}
