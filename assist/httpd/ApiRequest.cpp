/*
 * Maps method names to the enum and looks up request headers by a linear scan in arrival order, so
 * the first of several equal names wins.
 */
#include "httpd/ApiRequest.h"

HttpMethod ParseHttpMethod(const QByteArray& name) {
    if (name == "GET") return HttpMethod::Get;
    if (name == "POST") return HttpMethod::Post;
    if (name == "PUT") return HttpMethod::Put;
    if (name == "DELETE") return HttpMethod::Delete;
    if (name == "OPTIONS") return HttpMethod::Options;
    return HttpMethod::Other;
}

QByteArray connection_info_struct::Header(const char* name) const {
    for (const auto& header : headers) {
        if (header.first == name) return header.second;
    }
    return QByteArray();
}

bool connection_info_struct::HeaderAnyCase(const char* name, QByteArray* value) const {
    for (const auto& header : headers) {
        // Ignores the case of ASCII letters, as HTTP header names require; *value stays untouched
        // when nothing matches.
        if (qstricmp(header.first.constData(), name) == 0) {
            *value = header.second;
            return true;
        }
    }
    return false;
}
