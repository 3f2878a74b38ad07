#include "HttpsCall.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <QStandardPaths>

#include "httpd/LocalCertificate.h"

namespace nrx::test {

namespace {

size_t OnBody(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* target) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(target);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();  // a 100 Continue came before the final reply
    } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        headers->emplace_back(line.substr(0, colon), value);
    }
    return size * count;
}

// The request's own socket, once: curl asks again only for another address of the host.
curl_socket_t HandOverSocket(void* socket, curlsocktype, curl_sockaddr*) {
    int* fd = static_cast<int*>(socket);
    const int given = *fd;
    *fd = -1;
    return given >= 0 ? given : CURL_SOCKET_BAD;
}

}  // namespace

std::string HttpsAnswer::Header(const std::string& name) const {
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return header.second;
    }
    return std::string();
}

bool HttpsAnswer::HasHeader(const std::string& name) const {
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

HttpsAnswer CallHttps(const HttpsRequest& request) {
    HttpsAnswer answer;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const std::string& header : request.headers)
        headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (request.sendBody) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    int ownSocket = request.socket;
    if (ownSocket >= 0) {
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &HandOverSocket);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &ownSocket);
    }
    answer.curlCode = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (ownSocket >= 0) ::close(ownSocket);  // never handed to curl
    return answer;
}

HttpsRequest LocalApiRequest(int port, const std::string& activeKey, const std::string& method,
                             const std::string& pathAndQuery, const std::string& body) {
    HttpsRequest request;
    request.method = method;
    request.url = "https://localhost:" + std::to_string(port) + pathAndQuery;
    request.caFile = (QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/" +
                      kAuthorityCertFile)
                         .toStdString();
    request.headers = {"active-key: " + activeKey, "Content-Type: application/json"};
    request.body = body;
    request.sendBody = method != "GET";
    return request;
}

}  // namespace nrx::test
