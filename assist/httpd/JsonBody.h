// Reading the JSON body of a request and writing JSON replies, the same way in every handler.
// A body that is not a JSON object reads as an object without members, so every member
// keeps its default; there is no separate reply for a malformed body.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "httpd/ApiRequest.h"

// The body up to its first zero byte, parsed; empty unless its top level is an object.
QJsonObject ReadJsonObject(const QByteArray& body);
// As ReadJsonObject, for the routes whose body is an array.
QJsonArray ReadJsonArray(const QByteArray& body);

// A whole number within the 32-bit range; any other number 0; absent or another type: `fallback`.
int JsonInt(const QJsonObject& object, const char* name, int fallback = 0);
// A number truncated toward zero to 64 bits; absent or another type: `fallback`.
qint64 JsonInt64(const QJsonObject& object, const char* name, qint64 fallback = 0);
// A string; absent or another type: `fallback`.
QString JsonString(const QJsonObject& object, const char* name, const QString& fallback = {});

// The string elements of an array member, in order; absent or not an array: empty.
QStringList JsonStrings(const QJsonObject& object, const char* name);

// The compact JSON text of an object whose only member is the integer "error".
QByteArray make_error_json(int code);
// Status 200 with `object` written compact.
ApiReply JsonReply(const QJsonObject& object);
// Status 200 with make_error_json(code).
ApiReply ErrorReply(int code);
