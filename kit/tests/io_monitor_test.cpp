#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "ManualKitClock.h"
#include "base/KitEvents.h"
#include "verify/CIOMonitor.h"

using kittest::ManualKitClock;
using TimePoint = ManualKitClock::TimePoint;

namespace {

struct Seen {
    int event;
    TimePoint at;
    bool zeroRecord;
};

struct Recorder {
    explicit Recorder(const ManualKitClock& clock) : clock(clock) {}

    const ManualKitClock& clock;
    std::mutex m;
    std::vector<Seen> events;

    static int Notify(void*, int event, void* info, void* user) {
        auto* self = static_cast<Recorder*>(user);
        EventInfo_t zero;
        std::memset(&zero, 0, sizeof zero);
        std::lock_guard<std::mutex> l(self->m);
        self->events.push_back(
            {event, self->clock.Now(), std::memcmp(info, &zero, sizeof zero) == 0});
        return 0;
    }
    size_t Count(int event) {
        std::lock_guard<std::mutex> l(m);
        size_t n = 0;
        for (const auto& e : events) n += e.event == event;
        return n;
    }
};

struct MonitorTest : ::testing::Test {
    void SetUp() override {
        handle.notifier.store(&Recorder::Notify);
        handle.notifierUser.store(&recorder);
    }
    // Moves the clock in steps of a second, each once the monitor waits again.
    void PassSeconds(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            ASSERT_TRUE(clock.AwaitWaiter());
            clock.Advance(std::chrono::seconds(1));
        }
        ASSERT_TRUE(clock.AwaitWaiter());
    }
    ManualKitClock clock;
    NRXHandle_t handle;
    Recorder recorder{clock};
};

}  // namespace

TEST_F(MonitorTest, EveryReportRaisesOverloadAndQuietRaisesOneLift) {
    Norix::CIOMonitor monitor(&handle, clock);
    monitor.SetFrequency(1);
    TimePoint first = clock.Now();
    monitor.IOOverload();
    PassSeconds(2);
    TimePoint second = clock.Now();
    monitor.IOOverload();
    for (int i = 0; i < 20 && recorder.Count(NRXEVT_IO_RECOVERED) == 0; ++i) PassSeconds(1);
    PassSeconds(3);  // room for a wrong second lift

    std::lock_guard<std::mutex> l(recorder.m);
    ASSERT_EQ(recorder.events.size(), 3u);
    EXPECT_EQ(recorder.events[0].event, NRXEVT_IO_OVERLOAD);
    EXPECT_EQ(recorder.events[1].event, NRXEVT_IO_OVERLOAD);
    EXPECT_EQ(recorder.events[2].event, NRXEVT_IO_RECOVERED);
    for (const auto& e : recorder.events) EXPECT_TRUE(e.zeroRecord);
    // The second report pushed the lift back: at least 5 whole seconds after it.
    EXPECT_GE(recorder.events[2].at - second, std::chrono::seconds(5));
    EXPECT_GE(recorder.events[2].at - first, std::chrono::seconds(7));
}

TEST_F(MonitorTest, StopWhileOverloadedRaisesNoLift) {
    {
        Norix::CIOMonitor monitor(&handle, clock);
        monitor.IOOverload();
        EXPECT_EQ(monitor.StartThread(), -1) << "already running";
    }
    EXPECT_EQ(recorder.Count(NRXEVT_IO_OVERLOAD), 1u);
    EXPECT_EQ(recorder.Count(NRXEVT_IO_RECOVERED), 0u);
}

TEST_F(MonitorTest, NoNotifierReportsNothing) {
    handle.notifier.store(nullptr);
    Norix::CIOMonitor monitor(&handle, clock);
    monitor.IOOverload();
    monitor.IOOverloadLifted();
    EXPECT_EQ(recorder.Count(NRXEVT_IO_OVERLOAD), 0u);
}

TEST(KitEvents, FileEventsGoToTheDirectionCallbackThenTheNotifier) {
    static std::vector<std::pair<int, void*>> calls;
    calls.clear();
    NRXHandle_t handle;
    int userData = 0;
    handle.uploadEventCallback.store([](void*, int event, void* info, void* user) {
        calls.push_back({event, user});
        static_cast<EventInfo_t*>(info)->code = 99;  // a callback that scribbles
        return 0;
    });
    handle.notifier.store([](void*, int event, void* info, void* user) {
        calls.push_back({event + static_cast<EventInfo_t*>(info)->code, user});
        return 0;
    });
    handle.notifierUser.store(&userData);
    std::string longId(300, 'f');
    EventInfo_t info = Norix::MakeEventInfo("p", "k", longId.c_str(), 5);
    EXPECT_EQ(std::strlen(info.fileId), 127u);
    Norix::RaiseFileEvent(&handle, NRX_UPLOAD, NRXEVT_UPLOAD_STOP, info);
    Norix::RaiseFileEvent(&handle, NRX_DOWNLOAD, NRXEVT_DOWNLOAD_STOP, info);
    Norix::RaiseFileEvent(&handle, 7, NRXEVT_DOWNLOAD_STOP, info);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], std::make_pair(17, static_cast<void*>(nullptr)));
    EXPECT_EQ(calls[1], std::make_pair(17 + 5, static_cast<void*>(&userData)));
    EXPECT_EQ(calls[2], std::make_pair(33 + 5, static_cast<void*>(&userData)));
}
