#include "KitApiFixture.h"

#include <algorithm>

#include "TestTls.h"

namespace kittest {

int EventLog::Notify(void*, int event, void* info, void* user) {
    auto* self = static_cast<EventLog*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back({event, *static_cast<EventInfo_t*>(info)});
    self->arrived_.notify_all();
    return 0;
}

std::vector<Heard> EventLog::WaitUntil(const std::function<bool(const std::vector<Heard>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait(lock, [&] { return done(events_); });
    return events_;
}

std::vector<Heard> EventLog::WaitFor(int event) {
    std::vector<Heard> all = WaitUntil([event](const std::vector<Heard>& heard) {
        for (const Heard& h : heard)
            if (h.event == event) return true;
        return false;
    });
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].event == event) {
            all.resize(i + 1);
            break;
        }
    }
    return all;
}

bool EventLog::Any(const std::function<bool(const Heard&)>& match) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(events_.begin(), events_.end(), match);
}

KitApiTest::KitApiTest(nrx::test::DevServerConfig config) : DevServerTest(std::move(config)) {
    const bool tls = server.BaseUrl().rfind("https", 0) == 0;
    handle = NRXC_Open(tls ? 1 : 0, "127.0.0.1", server.RestPort());
    EXPECT_NE(handle, nullptr);
    if (tls) {
        const std::string ca = nrx::test::TestCaFile();
        NRXC_SetOpt(handle, NRXOPT_TLS_CA_FILE, ca.c_str(), static_cast<int>(ca.size()));
    }
}

KitApiTest::~KitApiTest() {
    NRXC_Close(handle);
}

int KitApiTest::ActiveApp(const char* token, int language) {
    return NRXC_ActiveApp(handle, token, 2, "test os", "2.1.10", "kit-test", "key", "uuid-1",
                          language, 0);
}

int KitApiTest::Login(const char* account, const char* password) {
    return NRXC_Login(handle, account, password, 2, "test os", "2.1.10", "kit-test", "key",
                      "uuid-1", 1, 0);
}

std::vector<std::string> KitApiTest::Calls() {
    const std::string prefix = "/norix/api/v1/";
    std::vector<std::string> calls;
    for (const Received& r : Since()) {
        std::string path = r.path.rfind(prefix, 0) == 0 ? r.path.substr(prefix.size()) : r.path;
        calls.push_back(r.method + " " + path.substr(0, path.find('?')));
    }
    return calls;
}

}  // namespace kittest
