// A small libcurl client for the server's tests: one exchange per call, JSON parsed.
#pragma once

#include <curl/curl.h>

#include <string>

#include "Json.h"

namespace devserver::test {

struct ApiResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string contentType;
    std::string body;
    devserver::JsonPtr json;  // null when the body is not JSON

    // The "errno" member of an object answer; 0 when absent.
    int Errno() const;
    // A member of an object answer, or null.
    const cJSON* Get(const char* name) const;
    std::string String(const char* name) const;
    double Number(const char* name) const;
};

class ApiClient {
public:
    // `baseUrl` is "http(s)://host:port"; `caFile` set means verify TLS against it.
    ApiClient(std::string baseUrl, std::string token, std::string caFile = std::string());

    // `path` is appended to the base URL; the token goes out as "x-us-token" when set.
    ApiResult Call(const std::string& method, const std::string& path,
                   const std::string& body = std::string(), long timeoutMs = 10000) const;
    // The same under "/norix/api/v1/".
    ApiResult Api(const std::string& method, const std::string& path,
                  const std::string& body = std::string()) const;

private:
    std::string baseUrl_;
    std::string token_;
    std::string caFile_;
};

// Member `name` of a JSON object as text, "" when missing or not a string.
std::string JsonText(const cJSON* object, const char* name);
// Member `name` of a JSON object as a number, -1 when missing or not a number.
double JsonNumber(const cJSON* object, const char* name);

}  // namespace devserver::test
