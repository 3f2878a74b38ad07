// One request of the local API as the routes see it, and the reply they give back. Both are
// plain values, so the front door and every handler can be called without a socket.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <functional>

class OriginAllowList;

enum class HttpMethod { Get = 0, Post = 1, Put = 2, Delete = 3, Options = 4, Other = -1 };

// Exact, case-sensitive method names; anything else is Other.
HttpMethod ParseHttpMethod(const QByteArray& name);

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// The per-request record handed to every route handler.
struct connection_info_struct {
    HttpMethod method = HttpMethod::Other;
    QByteArray url;                // the path without the query string
    HeaderList headers;            // in arrival order, names as sent
    QMap<QString, QString> query;  // decoded; the first value of a repeated name
    QByteArray request_body;
    // The allow-list of page origins, so that an activation can add its session's server;
    // null where no allow-list is kept.
    OriginAllowList* origins = nullptr;
    // Whether the client has closed its side of the connection, for a request that waits
    // long; null where there is no connection.
    std::function<bool()> clientGone;

    // The first header spelled exactly `name` (case-sensitive), or an empty text.
    QByteArray Header(const char* name) const;
    // The first header named `name` in any letter case, and whether there is one.
    bool HeaderAnyCase(const char* name, QByteArray* value) const;
    QString Query(const QString& name) const { return query.value(name); }
};

struct ApiReply {
    int status = 200;
    QByteArray body;
    HeaderList headers;  // the reply headers in the order they are sent
};
