/*
 * Serves HTTPS on loopback, with every request going through one handler that looks up a canned
 * body by method and route and logs the call. The handler, SetReply and Calls share the reply map
 * and the log under one mutex, so a test can change replies or read calls while the server runs.
 */
#include "FakeLocalApi.h"

#include "FileBytes.h"
#include "TestTls.h"

namespace nrx::test {

namespace {

const std::string kRoot = "/norix/local/v1/";

}  // namespace

FakeLocalApi::FakeLocalApi()
    : server_([this](const devserver::HttpRequest& request) { return Answer(request); }) {
    // Filled without the lock, so this must stay ahead of Start, after which Answer may read the
    // map.
    replies_["POST keepalive"] = R"({"error":0,"pkgEvents":[],"taskEvents":[],"tasks":[]})";
    replies_["GET task-list"] = R"({"error":0,"totalNum":0,"tasks":[]})";
    devserver::HttpConfig config;
    config.host = "127.0.0.1";
    config.certPem = ReadFileBytes(TestServerCertFile());
    config.keyPem = ReadFileBytes(TestServerKeyFile());
    server_.Start(config);
}

FakeLocalApi::~FakeLocalApi() {
    server_.Stop();
}

void FakeLocalApi::SetReply(const std::string& method, const std::string& route,
                            const std::string& json) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[method + " " + route] = json;
}

std::vector<LocalApiCall> FakeLocalApi::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<LocalApiCall> FakeLocalApi::CallsOf(const std::string& method,
                                                const std::string& route) const {
    std::vector<LocalApiCall> found;
    // Calls takes the mutex and returns a copy; holding the non-recursive mutex here as well would
    // deadlock.
    for (const LocalApiCall& call : Calls()) {
        if (call.method == method && call.route == route) found.push_back(call);
    }
    return found;
}

devserver::HttpResponse FakeLocalApi::Answer(const devserver::HttpRequest& request) {
    devserver::HttpResponse answer;
    answer.headers = {{"Accept-Charset", "utf-8"},
                      {"Access-Control-Allow-Origin", "*"},
                      {"Access-Control-Allow-Credentials", "true"},
                      {"Access-Control-Allow-Methods", "OPTIONS, POST, GET, PUT, DELETE"},
                      {"Access-Control-Allow-Headers", "active-key, Content-Type"}};
    if (request.method == "OPTIONS") {
        answer.status = 204;
        return answer;
    }
    // "/norix/local/v1/task-list" is recorded as "task-list"; a path outside the root keeps its
    // full text, and one shorter than the root simply compares unequal.
    const bool underRoot = request.path.compare(0, kRoot.size(), kRoot) == 0;
    LocalApiCall call{request.method, underRoot ? request.path.substr(kRoot.size()) : request.path,
                      request.Header("active-key"), request.query, request.body};
    std::lock_guard<std::mutex> lock(mutex_);
    auto reply = replies_.find(call.method + " " + call.route);
    answer.body = reply != replies_.end() ? reply->second : R"({"error":0})";
    // Moved only after the lookup, which still needs the call's method and route.
    calls_.push_back(std::move(call));
    return answer;
}

}  // namespace nrx::test
