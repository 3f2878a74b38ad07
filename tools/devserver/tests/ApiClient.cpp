/*
 * Performs one blocking HTTP exchange per call on a fresh curl handle and gathers status, content
 * type, body and parsed JSON in an ApiResult. The JSON helpers turn missing or mistyped members
 * into fixed defaults, so tests can read an answer without checking its shape first.
 */
#include "ApiClient.h"

namespace devserver::test {

namespace {

// curl hands over the body in pieces. Returning a count other than the one received would make it
// abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

std::string JsonText(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

double JsonNumber(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

// JsonNumber gives -1 for a missing member, so a negative value reads as 0, just as an absent
// errno does.
int ApiResult::Errno() const {
    double value = JsonNumber(json.get(), "errno");
    return value < 0 ? 0 : static_cast<int>(value);
}

const cJSON* ApiResult::Get(const char* name) const {
    return cJSON_GetObjectItemCaseSensitive(json.get(), name);
}

std::string ApiResult::String(const char* name) const {
    return JsonText(json.get(), name);
}

double ApiResult::Number(const char* name) const {
    return JsonNumber(json.get(), name);
}

ApiClient::ApiClient(std::string baseUrl, std::string token, std::string caFile)
    : baseUrl_(std::move(baseUrl)), token_(std::move(token)), caFile_(std::move(caFile)) {}

ApiResult ApiClient::Call(const std::string& method, const std::string& path,
                          const std::string& body, long timeoutMs) const {
    ApiResult result;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type:application/json");
    const std::string tokenHeader = "x-us-token:" + token_;
    if (!token_.empty()) headers = curl_slist_append(headers, tokenHeader.c_str());
    const std::string url = baseUrl_ + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // This sets only the method word; a body is sent because of the POSTFIELDS options below.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Keeps curl from using signals for timeouts, which matters when tests call from several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    if (!body.empty()) {
        // curl keeps this pointer without copying, so body must live until the transfer is done.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (!caFile_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
    // A transport failure shows in code, with status left at 0 if no response came.
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    char* contentType = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
    // The string belongs to the curl handle, so it is copied before the cleanup.
    if (contentType) result.contentType = contentType;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    result.json = devserver::ParseJson(result.body);
    return result;
}

ApiResult ApiClient::Api(const std::string& method, const std::string& path,
                         const std::string& body) const {
    return Call(method, "/norix/api/v1/" + path, body);
}

}  // namespace devserver::test
