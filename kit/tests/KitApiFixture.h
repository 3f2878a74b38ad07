// The exported interface against a development server started for the test: a handle on
// it, activation through NRXC_ActiveApp, and a notifier that records what reaches it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DevServerFixture.h"
#include "NorixKit.h"

namespace kittest {

// One event as the notifier received it.
struct Heard {
    int event;
    EventInfo_t info;
};

// A notifier that keeps every event; tests wait on it without a time limit of their own.
class EventLog {
public:
    static int Notify(void* handle, int event, void* info, void* user);
    // Blocks until done(events) holds; answers a copy of the events then.
    std::vector<Heard> WaitUntil(const std::function<bool(const std::vector<Heard>&)>& done);
    // Blocks until event has arrived; answers every event up to and including it.
    std::vector<Heard> WaitFor(int event);
    // Whether an event that matches has arrived, without waiting.
    bool Any(const std::function<bool(const Heard&)>& match);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Heard> events_;
};

class KitApiTest : public DevServerTest {
protected:
    explicit KitApiTest(nrx::test::DevServerConfig config = {});
    ~KitApiTest() override;

    // NRXC_ActiveApp with fixed client texts.
    int ActiveApp(const char* token = "demo-token", int language = 1);
    int Login(const char* account = "demo", const char* password = "demo");
    // Requests received since the last look, as "METHOD path" without the API prefix.
    std::vector<std::string> Calls();

    NRXHandle_t* handle = nullptr;
    EventLog events;
};

}  // namespace kittest
