/*
 * Lets tests steer the server and look at what it received. Handle sends a hook request to the
 * function for its method and path; these queue faults, set upload states, handshake refusals or
 * the release answer, and list recorded requests. Record and TakeFault work on the same lists from
 * the side of ordinary requests. mutex_ guards both lists, while the other hooks pass their values
 * to the catalog, the segment store or the release object.
 */
#include "TestHooks.h"

#include "Answers.h"
#include "Ids.h"
#include "Json.h"
#include "RestApi.h"
#include "RoutePattern.h"
#include "ServerErrno.h"

namespace devserver {

namespace {
constexpr size_t kMaxRecordedRequests = 10000;
}

TestHooks::TestHooks(Catalog& catalog, SegmentStore& segments, ReleaseInfo& release)
    : catalog_(catalog), segments_(segments), release_(release) {}

void TestHooks::Record(const HttpRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    // The oldest request goes once the list passes the cap, so a long run keeps the latest 10000.
    if (requests_.size() > kMaxRecordedRequests) requests_.pop_front();
}

// Takes the earliest added fault that fits. The route must be equal, while an empty method or
// query in the fault matches any request; a set query only needs the request to carry that
// parameter.
std::optional<Fault> TestHooks::TakeFault(const HttpRequest& request, const std::string& route) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto fault = faults_.begin(); fault != faults_.end(); ++fault) {
        if (fault->route != route || (!fault->method.empty() && fault->method != request.method) ||
            (!fault->query.empty() && !request.Query(fault->query))) {
            continue;
        }
        // Copied first, because erasing the fault makes the iterator unusable. A fault with 2
        // remaining is answered twice and erased on the second take.
        Fault taken = *fault;
        if (--fault->remaining <= 0) faults_.erase(fault);
        return taken;
    }
    return std::nullopt;
}

HttpResponse TestHooks::Handle(const HttpRequest& request, const std::string& hookPath) {
    // Only the upload_state pattern has an {id} to use; the others pass the variable just to
    // satisfy the call.
    std::string id;
    if (request.method == "POST" && MatchRoutePattern("faults", hookPath, &id)) {
        return AddFault(request);
    }
    if (request.method == "POST" &&
        MatchRoutePattern("segments/{id}/upload_state", hookPath, &id)) {
        return SetUploadState(request, id);
    }
    if (request.method == "POST" && MatchRoutePattern("handshake_refusal", hookPath, &id)) {
        return SetHandshakeRefusal(request);
    }
    if (request.method == "GET" && MatchRoutePattern("requests", hookPath, &id)) {
        return ListRequests();
    }
    if (request.method == "POST" && MatchRoutePattern("release", hookPath, &id)) {
        return SetReleaseAnswer(request);
    }
    return ErrnoAnswer(SRV_E_NO_ROUTE);
}

HttpResponse TestHooks::AddFault(const HttpRequest& request) {
    JsonPtr body = ParseJson(request.body);
    JsonReader reader(body.get());
    Fault fault;
    int errnoValue = 0;
    std::string text;
    reader.String("route", &fault.route);
    reader.String("method", &fault.method);
    reader.String("query", &fault.query);
    reader.Int("count", &fault.remaining);
    reader.Int("delay_ms", &fault.delayMs);
    reader.Int("errno", &errnoValue);
    reader.String("body", &text);
    // Asking for the member tells an absent errno from one given as 0; the same goes for an absent
    // and an empty body.
    if (reader.Member("errno")) fault.errnoValue = errnoValue;
    if (reader.Member("body")) fault.body = text;
    // Refused here are faults that could not fire or are ambiguous: an unknown route, a count
    // below 1, a negative delay, or both an errno and a body.
    if (!reader.ok() || !RestApi::HasRoute(fault.method, fault.route) || fault.remaining < 1 ||
        fault.delayMs < 0 || (fault.errnoValue && fault.body)) {
        return ErrnoAnswer(SRV_E_BAD_REQUEST);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
    return OkAnswer();
}

HttpResponse TestHooks::SetUploadState(const HttpRequest& request, const std::string& id) {
    std::optional<int64_t> row = ParseId(IdKind::kSegment, id);
    if (!row) return ErrnoAnswer(SRV_E_SEGMENT_NOT_FOUND);
    JsonPtr body = ParseJson(request.body);
    JsonReader reader(body.get());
    // Starts out of range, so a state that was never filled in is refused below.
    int state = -1;
    reader.Int("upload_state", &state);
    if (!reader.ok() || state < 0) return ErrnoAnswer(SRV_E_BAD_REQUEST);
    // Writes straight to the catalog and bypasses SegmentStore::MarkUploaded, so no digest check
    // is queued for the file.
    int result = catalog_.SetUploadState(*row, state);
    return result == SRV_OK ? OkAnswer() : ErrnoAnswer(result);
}

HttpResponse TestHooks::SetHandshakeRefusal(const HttpRequest& request) {
    JsonPtr body = ParseJson(request.body);
    JsonReader reader(body.get());
    int status = -1;
    // -1 means until changed, so a refusal whose count stays unset has no end. A count of 0 is
    // refused below, as it would never be used.
    int count = -1;
    reader.Int("status", &status);
    reader.Int("count", &count);
    // A handshake status is one byte on the wire.
    if (!reader.ok() || status < 0 || status > 255 || count == 0 || count < -1) {
        return ErrnoAnswer(SRV_E_BAD_REQUEST);
    }
    segments_.SetHandshakeRefusal(status, count);
    return OkAnswer();
}

HttpResponse TestHooks::ListRequests() {
    JsonPtr list(cJSON_CreateArray());
    // Held for the whole loop, since Record may add or drop requests on another thread meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const HttpRequest& request : requests_) {
        cJSON* item = cJSON_CreateObject();
        AddString(item, "method", request.method);
        AddString(item, "path", request.target);
        cJSON* headers = cJSON_AddObjectToObject(item, "headers");
        for (const auto& header : request.headers) {
            AddString(headers, header.first.c_str(), header.second);
        }
        AddString(item, "body", request.body);
        cJSON_AddNumberToObject(item, "client_port", request.clientPort);
        // The array takes ownership of the item, so freeing `list` frees the items and their
        // headers as well.
        cJSON_AddItemToArray(list.get(), item);
    }
    return JsonAnswer(list);
}

HttpResponse TestHooks::SetReleaseAnswer(const HttpRequest& request) {
    JsonPtr body = ParseJson(request.body);
    JsonReader reader(body.get());
    std::string answer;
    reader.String("answer", &answer);
    // The release object decides which answers it accepts; one it turns down is reported as a bad
    // request.
    if (!reader.ok() || !release_.SetAnswer(answer)) return ErrnoAnswer(SRV_E_BAD_REQUEST);
    return OkAnswer();
}

}  // namespace devserver
