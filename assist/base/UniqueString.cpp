#include "base/UniqueString.h"

#include "base/Clock.h"

#include <cstdio>

QString getuniquestring(const QString& text) {
    return QString::number(nrx::currentClock().epochSeconds()) + text;
}

int getuniquestring(const char* text, char* buffer, int size) {
    if (!text || !buffer || size < 1) return -1;
    std::snprintf(buffer, static_cast<size_t>(size), "%lld%s",
                  static_cast<long long>(nrx::currentClock().epochSeconds()), text);
    return 0;
}
