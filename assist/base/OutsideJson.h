// JSON from outside the program (a page's request body, the update server's document, a file
// in the program's data) is read here and nowhere else. Qt 5.15's parser leaks the value of a
// repeated name when that value is an object or an array, once per such document; and readers
// that keep different ones of a repeated name's values disagree on what a text says. So cJSON,
// which keeps every member, reads the text first, and a text in which an object names a member
// twice is refused whole, as malformed JSON is.
#pragma once

#include <QByteArray>
#include <QJsonDocument>

// The JSON document of `text`; a null document when `text` is not one JSON document, or an
// object in it repeats a name. Names are compared as decoded ("a" and "\u0061" are one name).
// Also refused: what cJSON does not read (a lone surrogate escape, nesting deeper than 1000).
QJsonDocument ReadOutsideJson(const QByteArray& text);
