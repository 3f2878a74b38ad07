#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "api/KitEvents.h"
#include "verify/CIOMonitor.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Seen {
    int event;
    Clock::time_point at;
    bool zeroRecord;
};

struct Recorder {
    std::mutex m;
    std::vector<Seen> events;

    static int Notify(void*, int event, void* info, void* user) {
        auto* self = static_cast<Recorder*>(user);
        EventInfo_t zero;
        std::memset(&zero, 0, sizeof zero);
        std::lock_guard<std::mutex> l(self->m);
        self->events.push_back({event, Clock::now(), std::memcmp(info, &zero, sizeof zero) == 0});
        return 0;
    }
    size_t Count(int event) {
        std::lock_guard<std::mutex> l(m);
        size_t n = 0;
        for (const auto& e : events) n += e.event == event;
        return n;
    }
    void WaitFor(int event) {
        while (Count(event) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

struct MonitorTest : ::testing::Test {
    void SetUp() override {
        handle.notifier.store(&Recorder::Notify);
        handle.notifierUser.store(&recorder);
    }
    NRXHandle_t handle;
    Recorder recorder;
};

}  // namespace

TEST_F(MonitorTest, EveryReportRaisesOverloadAndQuietRaisesOneLift) {
    Norix::CIOMonitor monitor(&handle);
    monitor.SetFrequency(1);
    Clock::time_point first = Clock::now();
    monitor.IOOverload();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Clock::time_point second = Clock::now();
    monitor.IOOverload();
    recorder.WaitFor(NRXEVT_IO_RECOVERED);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // room for a wrong second lift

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
        Norix::CIOMonitor monitor(&handle);
        monitor.IOOverload();
        EXPECT_EQ(monitor.StartThread(), -1) << "already running";
    }
    EXPECT_EQ(recorder.Count(NRXEVT_IO_OVERLOAD), 1u);
    EXPECT_EQ(recorder.Count(NRXEVT_IO_RECOVERED), 0u);
}

TEST_F(MonitorTest, NoNotifierReportsNothing) {
    handle.notifier.store(nullptr);
    Norix::CIOMonitor monitor(&handle);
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
