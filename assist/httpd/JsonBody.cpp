#include "httpd/JsonBody.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <cmath>
#include <limits>

#include "base/OutsideJson.h"

namespace {

QJsonDocument ParseUpToZero(const QByteArray& body) {
    const int end = body.indexOf('\0');
    return ReadOutsideJson(end < 0 ? body : body.left(end));
}

}  // namespace

std::optional<QJsonObject> ReadRequestObject(const QByteArray& body) {
    const QJsonDocument document = ParseUpToZero(body);
    if (!document.isObject()) return std::nullopt;
    return document.object();
}

QJsonObject ReadJsonObject(const QByteArray& body) {
    return ReadRequestObject(body).value_or(QJsonObject());
}

std::optional<QJsonArray> ReadRequestArray(const QByteArray& body) {
    const QJsonDocument document = ParseUpToZero(body);
    if (!document.isArray()) return std::nullopt;
    return document.array();
}

int JsonInt(const QJsonObject& object, const char* name, int fallback) {
    const QJsonValue value = object.value(QLatin1String(name));
    if (!value.isDouble()) return fallback;
    const double number = value.toDouble();
    const bool whole = std::isfinite(number) && std::trunc(number) == number;
    if (!whole || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max()) {
        return 0;
    }
    return static_cast<int>(number);
}

qint64 JsonInt64(const QJsonObject& object, const char* name, qint64 fallback) {
    const QJsonValue value = object.value(QLatin1String(name));
    if (!value.isDouble()) return fallback;
    const double number = std::trunc(value.toDouble());
    // Out of range or not finite: the nearest value a signed 64-bit number holds.
    if (std::isnan(number)) return 0;
    if (number >= 9223372036854775808.0) return std::numeric_limits<qint64>::max();
    if (number < -9223372036854775808.0) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(number);
}

QString JsonString(const QJsonObject& object, const char* name, const QString& fallback) {
    const QJsonValue value = object.value(QLatin1String(name));
    return value.isString() ? value.toString() : fallback;
}

QStringList JsonStrings(const QJsonObject& object, const char* name) {
    QStringList strings;
    for (const QJsonValue& element : object.value(QLatin1String(name)).toArray()) {
        if (element.isString()) strings.append(element.toString());
    }
    return strings;
}

QByteArray make_error_json(int code) {
    return QJsonDocument(QJsonObject{{"error", code}}).toJson(QJsonDocument::Compact);
}

ApiReply JsonReply(const QJsonObject& object) {
    ApiReply reply;
    reply.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return reply;
}

ApiReply ErrorReply(int code) {
    ApiReply reply;
    reply.body = make_error_json(code);
    return reply;
}
