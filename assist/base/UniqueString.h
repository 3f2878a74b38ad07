// Ids made unique by time: the decimal epoch seconds followed directly by a text.
#pragma once

#include <QString>

QString getuniquestring(const QString& text);

// The same written into buffer (size bytes, cut and terminated there). 0, or -1 for a null
// buffer or text or a size below 1.
int getuniquestring(const char* text, char* buffer, int size);
