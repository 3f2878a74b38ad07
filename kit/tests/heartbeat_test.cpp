// The heartbeat against the development server: package events, online and offline, and
// one heartbeat per session however often the notifier is registered.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "KitApiFixture.h"
#include "ManualKitClock.h"
#include "TempDir.h"
#include "base/KitHandle.h"
#include "verify/CHeartBeatThread.h"

using namespace Norix;
using kittest::Heard;
using kittest::KitApiTest;

namespace {

// Threads of this process now.
int ThreadCount() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// The thread count once it has held still for 200 ms (at most 5 s): what activation starts
// may still be coming up when it returns, while a thread left behind stays.
int SteadyThreadCount() {
    int count = ThreadCount();
    for (int same = 0, tries = 0; same < 4 && tries < 100; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int now = ThreadCount();
        same = now == count ? same + 1 : 0;
        count = now;
    }
    return count;
}

bool AllZero(const EventInfo_t& info) {
    EventInfo_t zero;
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&info, &zero, sizeof zero) == 0;
}

struct Code {
    int event;
    int code;
    bool operator==(const Code& o) const { return event == o.event && code == o.code; }
};

std::ostream& operator<<(std::ostream& out, const Code& c) {
    return out << "{" << c.event << ", " << c.code << "}";
}

std::vector<Code> Codes(const std::vector<Heard>& heard) {
    std::vector<Code> codes;
    for (const Heard& h : heard) codes.push_back({h.event, h.info.code});
    return codes;
}

long Onlines(const std::vector<Heard>& heard) {
    return std::count_if(heard.begin(), heard.end(),
                         [](const Heard& h) { return h.event == NRXEVT_ONLINE; });
}

// A heartbeat on a clock of the test's own, stopped before the clock goes.
class HeartbeatClockTest : public KitApiTest {
protected:
    ~HeartbeatClockTest() override {
        if (!handle) return;
        handle->heartbeat.reset();
        handle->clock = &SteadyKitClock();
    }
    kittest::ManualKitClock clock;
};

}  // namespace

TEST_F(KitApiTest, PackageEventsComeBeforeTheOnlineEvent) {
    ASSERT_EQ(ActiveApp(), 0);
    // A package to oneself: "new" for the receiver, then "finished_all" for the sender once
    // its only segment is uploaded.
    nrx::test::TempDir folder;
    const std::string source = folder.path() + "/a.bin";
    std::ofstream(source) << std::string(10, 'a');
    FileEntity_t file{};
    std::strcpy(file.name, "a.bin");
    std::snprintf(file.absolutePath, sizeof file.absolutePath, "%s", source.c_str());
    file.type = 1;
    file.size = 10;
    char receiver[640] = "demo";
    PackageStat_t pkg;
    ASSERT_EQ(NRXC_CreatePackage(handle, "project-1", "t", "n", receiver, 1, &file, 1, &pkg), 0);
    NRXFile_t* record = NewFileInfo();
    ASSERT_EQ(handle->restSession->GetFileInfo(0, FileIdsOf(*handle->restSession, pkg.packageId)[0],
                                               record),
              0);
    ASSERT_EQ(record->SegmentList.size(), 1u);
    std::string answer;
    ASSERT_EQ(handle->restSession->Post(server.BaseUrl() + "/_devserver/segments/" +
                                            record->SegmentList[0]->Segment_ID + "/upload_state",
                                        R"({"upload_state":2})", &answer),
              0);
    DestroyFile(record);

    ASSERT_EQ(NRXC_RegistNotifier(handle, &kittest::EventLog::Notify, &events), 0);
    std::vector<Heard> heard = events.WaitFor(NRXEVT_ONLINE);
    ASSERT_EQ(
        Codes(heard),
        (std::vector<Code>{{NRXEVT_PKG_NEW, 0}, {NRXEVT_PKG_FINISHED_ALL, 0}, {NRXEVT_ONLINE, 0}}));
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_STREQ(heard[i].info.projectId, "project-1");
        EXPECT_STREQ(heard[i].info.packageId, pkg.packageId);
        EXPECT_STREQ(heard[i].info.fileId, "");
    }
    EXPECT_TRUE(AllZero(heard[2].info));
}

TEST_F(KitApiTest, OfflineCarriesTheRequestResult) {
    ASSERT_EQ(ActiveApp(), 0);
    ASSERT_EQ(NRXC_RegistNotifier(handle, &kittest::EventLog::Notify, &events), 0);
    events.WaitFor(NRXEVT_ONLINE);
    const int threads = ThreadCount();
    // Registering again replaces the heartbeat: the old thread is joined first.
    ASSERT_EQ(NRXC_RegistNotifier(handle, &kittest::EventLog::Notify, &events), 0);
    EXPECT_EQ(ThreadCount(), threads);

    // A refusal by the server; the heartbeat is stopped first so that no earlier cycle
    // takes the fault.
    handle->heartbeat.reset();
    FaultErrno("POST", "keepalive", 1, 163);
    kittest::EventLog refused;
    ASSERT_EQ(NRXC_RegistNotifier(handle, &kittest::EventLog::Notify, &refused), 0);
    std::vector<Heard> heard = refused.WaitFor(NRXEVT_OFFLINE);
    EXPECT_EQ(Codes(heard), (std::vector<Code>{{NRXEVT_OFFLINE, 1163}}));

    // A server that is gone: the libcurl code of a refused connection.
    server.Stop();
    kittest::EventLog gone;
    ASSERT_EQ(NRXC_RegistNotifier(handle, &kittest::EventLog::Notify, &gone), 0);
    heard = gone.WaitFor(NRXEVT_OFFLINE);
    EXPECT_EQ(Codes(heard), (std::vector<Code>{{NRXEVT_OFFLINE, 1007}}));
    EventInfo_t expected;
    std::memset(&expected, 0, sizeof expected);
    expected.code = 1007;
    EXPECT_EQ(std::memcmp(&heard[0].info, &expected, sizeof expected), 0);
}

TEST_F(KitApiTest, AHeartbeatStoppedRightAwayLeavesNoThread) {
    ASSERT_EQ(ActiveApp(), 0);
    const int threads = SteadyThreadCount();
    for (int i = 0; i < 5; ++i) {
        CHeartBeatThread heartbeat(handle, *handle->clock);
        EXPECT_TRUE(heartbeat.IsRunning());
        EXPECT_EQ(heartbeat.Wait(), -1) << "no join while it is meant to run";
    }
    EXPECT_EQ(SteadyThreadCount(), threads);
    // Without a notifier the cycles report nothing and go on.
    CHeartBeatThread quiet(handle, *handle->clock);
    EXPECT_EQ(quiet.StartThread(), -1);
    EXPECT_EQ(quiet.StopThread(), 0);
    EXPECT_EQ(quiet.Wait(), 0);
    EXPECT_FALSE(quiet.IsRunning());
}

TEST_F(HeartbeatClockTest, AKeepAliveGoesOutEveryFiveSeconds) {
    ASSERT_EQ(ActiveApp(), 0);
    handle->clock = &clock;
    ASSERT_EQ(NRXC_RegistNotifier(handle, &kittest::EventLog::Notify, &events), 0);
    events.WaitFor(NRXEVT_ONLINE);
    const auto all = [](const std::vector<Heard>&) { return true; };

    ASSERT_TRUE(clock.AwaitWaiter());
    clock.Advance(std::chrono::milliseconds(4999));
    ASSERT_TRUE(clock.AwaitWaiter());
    EXPECT_EQ(Onlines(events.WaitUntil(all)), 1);

    clock.Advance(std::chrono::milliseconds(1));
    events.WaitUntil([](const std::vector<Heard>& heard) { return Onlines(heard) == 2; });
    ASSERT_TRUE(clock.AwaitWaiter());
    clock.Advance(std::chrono::seconds(5));
    events.WaitUntil([](const std::vector<Heard>& heard) { return Onlines(heard) == 3; });
    ASSERT_TRUE(clock.AwaitWaiter());
    EXPECT_EQ(Onlines(events.WaitUntil(all)), 3);
}
