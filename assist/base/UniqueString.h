// Ids made unique by time: the decimal epoch seconds followed directly by a text.
#pragma once

#include <QString>

QString getuniquestring(const QString& text);
