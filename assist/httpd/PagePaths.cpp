/*
 * Searches texts for a zero character; an empty list holds none.
 */
#include "httpd/PagePaths.h"

bool HoldsZero(const QString& text) {
    return text.contains(QChar(0));
}

bool AnyHoldsZero(const QStringList& texts) {
    for (const QString& text : texts) {
        if (HoldsZero(text)) return true;
    }
    return false;
}
