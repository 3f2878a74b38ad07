/*
 * Sends blocking HTTP requests to a development server and picks the needed fields out of its JSON
 * replies. Every call goes through Send, which uses a new curl handle each time, so no connection
 * or state is carried over between calls. The request log is fetched again for each question about
 * it, so two questions in a row may see different logs. Failures are recorded as test failures
 * rather than thrown, and the caller then goes on with empty values.
 */
#include "DevServerHttp.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <strings.h>

#include <memory>

namespace nrx::test {

namespace {

// curl may call this several times for one reply, so it appends. Returning a number other than the
// bytes received would make curl abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// A null object, a missing member and a value that is not a string all give an empty text, so
// callers need not check a failed parse first.
std::string Text(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

}  // namespace

// The first match wins when a header was sent twice. An empty result can also mean a header with
// an empty value; HasHeader tells the two apart.
std::string LoggedRequest::Header(const std::string& name) const {
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return header.second;
    }
    return {};
}

bool LoggedRequest::HasHeader(const std::string& name) const {
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

DevServerHttp::DevServerHttp(const DevServerProcess& server, std::string token)
    : base_(server.BaseUrl()), token_(std::move(token)) {}

std::string DevServerHttp::Send(const std::string& method, const std::string& path,
                                const std::string& body) const {
    CURL* curl = curl_easy_init();
    std::string reply;
    curl_slist* headers = curl_slist_append(nullptr, ("x-us-token: " + token_).c_str());
    std::string url = base_ + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // curl keeps only the pointer to the body, which is valid here because body outlives the
    // transfer. An empty body is still set, so that a POST without data is complete.
    if (method != "GET") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    CURLcode code = curl_easy_perform(curl);
    // curl does not copy the header list either, so it may be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    EXPECT_EQ(code, CURLE_OK) << url;
    return reply;
}

std::vector<LoggedRequest> DevServerHttp::Requests() const {
    std::vector<LoggedRequest> requests;
    // If the reply does not parse, list is null, the loop runs zero times and the result is empty.
    cJSON* list = cJSON_Parse(Send("GET", "/_devserver/requests").c_str());
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, list) {
        LoggedRequest request;
        request.method = Text(item, "method");
        request.path = Text(item, "path");
        request.body = Text(item, "body");
        const cJSON* port = cJSON_GetObjectItemCaseSensitive(item, "client_port");
        request.clientPort = cJSON_IsNumber(port) ? port->valueint : 0;
        const cJSON* header = nullptr;
        cJSON_ArrayForEach(header, cJSON_GetObjectItemCaseSensitive(item, "headers")) {
            request.headers.emplace_back(header->string,
                                         cJSON_IsString(header) ? header->valuestring : "");
        }
        // Tests for a prefix: /_devserver/requests is dropped, /norix/api/v1/packages is kept.
        if (request.path.rfind("/_devserver/", 0) != 0) requests.push_back(request);
    }
    cJSON_Delete(list);
    return requests;
}

// Counts a request once however often part occurs in it; the query is searched too.
int DevServerHttp::RequestsTo(const std::string& part) const {
    int count = 0;
    for (const LoggedRequest& request : Requests()) {
        if (request.path.find(part) != std::string::npos) ++count;
    }
    return count;
}

LoggedRequest DevServerHttp::LastRequest() const {
    std::vector<LoggedRequest> requests = Requests();
    return requests.empty() ? LoggedRequest{} : requests.back();
}

void DevServerHttp::AddFault(const std::string& method, const std::string& route,
                             const std::string& fault, int count) const {
    // Nothing is escaped: fault is pasted in as finished JSON members, so it needs its own quotes
    // and no outer braces.
    std::string body = "{\"method\": \"" + method + "\", \"route\": \"" + route +
                       "\", \"count\": " + std::to_string(count) + ", " + fault + "}";
    std::string reply = Send("POST", "/_devserver/faults", body);
    // This ends only AddFault; the calling test runs on without the fault unless it checks for the
    // failure.
    ASSERT_NE(reply.find("\"errno\":0"), std::string::npos) << reply;
}

std::string DevServerHttp::CreatePackage(int files) const {
    std::string list;
    for (int i = 0; i < files; ++i) {
        if (i) list += ",";
        list += "{\"name\":\"f" + std::to_string(i) +
                "\",\"size\":10,\"type\":1,\"path\":\"/\",\"abs_path\":\"/src/f" +
                std::to_string(i) + "\",\"mode\":33188}";
    }
    std::string reply =
        Send("POST", "/norix/api/v1/packages",
             "{\"project_id\":\"p1\",\"title\":\"t\",\"notes\":\"n\",\"files\":[" + list + "]}");
    cJSON* json = cJSON_Parse(reply.c_str());
    std::string id = Text(cJSON_GetObjectItemCaseSensitive(json, "package"), "id");
    cJSON_Delete(json);
    EXPECT_FALSE(id.empty()) << reply;
    return id;
}

}  // namespace nrx::test
