// Seeded random runs of a dispatcher over a fake kit that runs each accepted file on a
// thread of its own and reports on it, sometimes before the hand-over call returns, with
// random answers, failures, user stops, starts, removals and moves. Every run checks that
// the limit and one file per task hold at each hand-over, that after a stop of everything
// each file's state is what the kit reported, and that with failures switched off every
// task finishes and is stored as finished.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "DispatchTestKit.h"
#include "FakeKit.h"
#include "ManualClock.h"
#include "dispatch/NorixDao.h"
#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

using nrx::fakekit::FakeKit;
using nrx::fakekit::KitCall;

namespace {

constexpr int kRunsPerShard = 100;
constexpr int kShards = 10;

std::string TaskOf(const std::string& fileId) {
    return fileId.substr(0, fileId.rfind("-f"));
}

QStringList IdList(const std::string& text) {
    const QString inner = QString::fromStdString(text.substr(1, text.size() - 2));
    return inner.isEmpty() ? QStringList() : inner.split(',');
}

// The kit's side: what runs, what was verified, and the checks made at each hand-over.
class FakeTransfers {
public:
    FakeTransfers(unsigned seed, int direction, int limit)
        : random_(seed), direction_(direction), limit_(limit) {}
    ~FakeTransfers() { JoinAll(); }

    void SetFailures(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        failures_ = on;
    }

    int HandOver(const KitCall& call) {
        const std::string id = call.args[0];
        int result = 0;
        bool early = false;
        unsigned seed = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (static_cast<int>(running_.size()) >= limit_) ++limitViolations_;
            for (const std::string& other : running_)
                if (TaskOf(other) == TaskOf(id)) ++taskViolations_;
            if (failures_ && Chance(5)) {
                static const int kAnswers[] = {9, 16, 1028, 12, 15, 20, 23, 1006, -1, 21};
                result = kAnswers[random_() % (direction_ == NRX_DOWNLOAD ? 10 : 9)];
            }
            if (result == 20 || result == 23) verified_.insert(id);
            if (result == 0) {
                running_.insert(id);
                early = Chance(4);
                seed = random_();
            }
        }
        if (result == 0) {
            // Reported on the calling thread, before the call returns.
            if (early) Started(id);
            std::lock_guard<std::mutex> lock(mutex_);
            Spawn([this, id, early, seed] { Run(id, early, seed); });
        }
        if (result == 23) {
            if (direction_ == NRX_DOWNLOAD) Raise(NRXEVT_DOWNLOAD_RECEIVED, id);
            std::lock_guard<std::mutex> lock(mutex_);
            Spawn([this, id] { Raise(Event(NRXEVT_UPLOAD_VERIFIED), id); });
        }
        return result;
    }

    // As the kit's stop: a run that has reported its start has ended when the call returns;
    // one that has not is only told to end.
    int Stop(const KitCall& call) {
        const std::string id = call.args[0];
        std::unique_lock<std::mutex> lock(mutex_);
        if (running_.count(id)) stopped_.insert(id);
        ended_.wait(lock, [&] { return !started_.count(id); });
        return 0;
    }

    int Offer(const KitCall& call) {
        const QStringList ids = IdList(call.args[0]);
        int offered = ids.size();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failures_ && Chance(3)) return 1006;
            if (failures_ && Chance(3)) offered = static_cast<int>(random_() % (ids.size() + 1));
        }
        auto* out = static_cast<FileStat_t*>(call.outputs[0]);
        for (int i = 0; i < offered; ++i) {
            std::memset(&out[i], 0, sizeof out[i]);
            std::snprintf(out[i].fileId, sizeof out[i].fileId, "%s", ids[i].toUtf8().constData());
        }
        *static_cast<int*>(call.outputs[1]) = offered;
        return 0;
    }

    void JoinAll() {
        for (;;) {
            std::vector<std::thread> workers;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                workers.swap(workers_);
            }
            if (workers.empty()) return;
            for (std::thread& t : workers) t.join();
        }
    }

    bool Verified(const QString& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return verified_.count(id.toStdString()) > 0;
    }
    int LimitViolations() {
        std::lock_guard<std::mutex> lock(mutex_);
        return limitViolations_;
    }
    int TaskViolations() {
        std::lock_guard<std::mutex> lock(mutex_);
        return taskViolations_;
    }

private:
    bool Chance(unsigned inverse) { return random_() % inverse == 0; }
    int Event(int uploadEvent) const {
        return direction_ == NRX_UPLOAD ? uploadEvent : uploadEvent + 16;
    }
    static void Raise(int event, const std::string& id, int code = 0) {
        FakeKit::raiseEvent(event, FakeKit::eventInfo("proj", "pkg", id, code));
    }
    void Spawn(std::function<void()> work) { workers_.emplace_back(std::move(work)); }
    void Started(const std::string& id) {
        Raise(Event(NRXEVT_UPLOAD_START), id);
        std::lock_guard<std::mutex> lock(mutex_);
        started_.insert(id);
    }

    // One accepted file's transfer on its own thread.
    void Run(const std::string& id, bool startedEarly, unsigned seed) {
        std::mt19937 random(seed);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        if (!startedEarly) Started(id);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        bool stopped;
        bool fail;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped = stopped_.erase(id) > 0;
            fail = failures_ && random() % 4 == 0;
            running_.erase(id);
            started_.erase(id);
            ended_.notify_all();
        }
        static const int kStopCodes[] = {16, 9, 1006, 12, -483};
        if (stopped) {
            Raise(Event(NRXEVT_UPLOAD_STOP), id, 0);
            return;
        }
        if (fail) {
            Raise(Event(NRXEVT_UPLOAD_STOP), id, kStopCodes[random() % 5]);
            return;
        }
        Raise(Event(NRXEVT_UPLOAD_SENT), id);
        bool verifyFails;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            verifyFails = failures_ && random() % 8 == 0;
            if (!verifyFails) verified_.insert(id);
        }
        Raise(Event(verifyFails ? NRXEVT_UPLOAD_STOP : NRXEVT_UPLOAD_VERIFIED), id,
              verifyFails ? 19 : 0);
    }

    std::mutex mutex_;
    std::mt19937 random_;
    const int direction_;
    const int limit_;
    bool failures_ = true;
    std::set<std::string> running_;
    std::set<std::string> stopped_;
    std::set<std::string> started_;  // running and its start reported
    std::condition_variable ended_;
    std::set<std::string> verified_;
    std::vector<std::thread> workers_;
    int limitViolations_ = 0;
    int taskViolations_ = 0;
};

// The state a task shows for its files' states.
int ExpectedTaskState(const QList<int>& files) {
    DispatchTask task;
    for (int state : files) {
        auto* file = new DispatchFile;
        file->fileState = state;
        task.files.append(file);
    }
    const int state = cal_taskstate(&task);
    qDeleteAll(task.files);
    return state;
}

void OneRun(unsigned seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    const int direction = random() % 2 == 0 ? NRX_UPLOAD : NRX_DOWNLOAD;
    const int limit = 1 + static_cast<int>(random() % 4);
    // Thousands of small commits: in memory where the system offers a memory folder.
    QTemporaryDir dir(QDir("/dev/shm").exists() ? "/dev/shm/nrx-random-XXXXXX"
                                                : QDir::tempPath() + "/nrx-random-XXXXXX");
    NorixDao dao(dir.path() + "/task_record.db", dir.path() + "/file_record.db");
    FakeHost host;
    FakeKit::reset();
    NRXHandle_t* handle = NRXC_Open(0, "127.0.0.1", 1);
    auto kit = std::make_unique<FakeTransfers>(random(), direction, limit);
    const char* handOver = direction == NRX_UPLOAD ? "NRXC_SendFile" : "NRXC_ReceiveFile";
    const char* stop = direction == NRX_UPLOAD ? "NRXC_StopSendFile" : "NRXC_StopReceiveFile";
    FakeKit::setScript(handOver, [&](const KitCall& call) { return kit->HandOver(call); });
    FakeKit::setScript(stop, [&](const KitCall& call) { return kit->Stop(call); });
    FakeKit::setScript("NRXC_GetDownloadableFileInfos",
                       [&](const KitCall& call) { return kit->Offer(call); });

    std::unique_ptr<NorixDispatch> dispatch;
    if (direction == NRX_UPLOAD) {
        dispatch = std::make_unique<NorixUploadDispatch>(&host, handle, &dao, limit);
    } else {
        dispatch = std::make_unique<NorixDownloadDispatch>(&host, handle, &dao, limit, "/dl");
    }
    EventBridge bridge(&host, direction == NRX_UPLOAD ? dispatch.get() : nullptr,
                       direction == NRX_UPLOAD ? nullptr : dispatch.get());
    EventRecorder recorder(dispatch.get());
    NRXC_RegistNotifier(handle, &EventBridge::Notify, &bridge);

    // Tasks and random operations while files run.
    QStringList taskIds;
    std::map<QString, int> fileCounts;
    const int taskCount = 1 + static_cast<int>(random() % 4);
    for (int t = 0; t < taskCount; ++t) {
        const QString id = QString("s%1t%2").arg(seed).arg(t);
        const int files = 1 + static_cast<int>(random() % 5);
        DispatchTask* task = NewTestTask(id, direction, files);
        ASSERT_TRUE(dao.InsertDispatchTask(task));
        dispatch->AppendDispatchTask(task);
        dispatch->StartDispatchTask(id);
        taskIds << id;
        fileCounts[id] = files;
    }
    QStringList removed;
    const int operations = 10 + static_cast<int>(random() % 20);
    for (int i = 0; i < operations; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
        const QString id = taskIds[static_cast<int>(random() % taskIds.size())];
        switch (random() % 9) {
            case 0:
            case 1:
                dispatch->StopDispatchTask(id);
                break;
            case 2:
            case 3:
                dispatch->StartDispatchTask(id);
                break;
            case 4:
                dispatch->MoveDispatchTask2Up(id);
                break;
            case 5:
                dispatch->MoveDispatchTask2End(id);
                break;
            case 6:
                dispatch->SetDispatchTaskIndex(static_cast<int>(random() % 3), id);
                break;
            case 7:
                dispatch->StartAllDispatchTask();
                break;
            case 8:
                if (random() % 3 == 0 && !removed.contains(id)) {
                    dispatch->RemoveDispatchTask({id});
                    removed << id;
                }
                break;
        }
    }

    // Everything stopped: each file shows what the kit reported of it.
    dispatch->StopThread();
    EXPECT_TRUE(dispatch->WaitWithin(QDeadlineTimer(std::chrono::minutes(1))));
    kit->JoinAll();
    EXPECT_EQ(dispatch->getConcurrentTaskNum(), 0);
    for (const QString& id : taskIds) {
        if (removed.contains(id)) continue;
        QList<RealTimeFile> files;
        if (dispatch->GetRealTimeFileList(id, files) != 0) {
            DispatchTask stored;
            EXPECT_TRUE(dao.SearchDispatchTask(id, &stored));
            EXPECT_GT(stored.task_finishTime, 0) << id.toStdString();
            for (DispatchFile* file : stored.files) {
                EXPECT_TRUE(kit->Verified(file->fileID)) << file->fileID.toStdString();
                EXPECT_EQ(file->fileState, Finished);
            }
            qDeleteAll(stored.files);
            continue;
        }
        QList<int> states;
        for (const RealTimeFile& file : files) {
            const int expected = kit->Verified(file.fileId) ? Finished : Stopped;
            EXPECT_EQ(file.fileState, expected) << file.fileId.toStdString();
            states << file.fileState;
        }
        QList<RealTimeTask> tasks;
        dispatch->GetRealTimeTaskList(tasks);
        for (const RealTimeTask& task : tasks) {
            if (task.taskId == id) {
                EXPECT_EQ(task.taskState, ExpectedTaskState(states));
            }
        }
    }

    // Without failures every task finishes: nothing stalls.
    kit->SetFailures(false);
    dispatch->StartThread();
    dispatch->StartAllDispatchTask();
    EXPECT_TRUE(WaitFor([&] { return dispatch->TaskQueueSize() == 0; }))
        << "stalled with " << dispatch->TaskQueueSize() << " tasks";
    dispatch->StopThread();
    EXPECT_TRUE(dispatch->WaitWithin(QDeadlineTimer(std::chrono::minutes(1))));
    kit->JoinAll();
    EXPECT_EQ(kit->LimitViolations(), 0) << "limit " << limit;
    EXPECT_EQ(kit->TaskViolations(), 0);
    const int finishedEvent = direction == NRX_UPLOAD ? UploadTaskFinished : DownloadTaskFinished;
    for (const QString& id : taskIds) {
        if (removed.contains(id)) continue;
        EXPECT_EQ(recorder.LastEvent(id), finishedEvent) << id.toStdString();
        DispatchTask stored;
        ASSERT_TRUE(dao.SearchDispatchTask(id, &stored));
        EXPECT_GT(stored.task_finishTime, 0);
        EXPECT_EQ(stored.files.size(), fileCounts[id]);
        for (DispatchFile* file : stored.files) EXPECT_EQ(file->fileState, Finished);
        qDeleteAll(stored.files);
    }
    dispatch.reset();
    kit->JoinAll();
    NRXC_Close(handle);
    FakeKit::reset();
}

class DispatchRandom : public ::testing::TestWithParam<int> {};

TEST_P(DispatchRandom, LimitHoldsNothingStallsAndStatesFollowTheKit) {
    nrx::test::ManualClock clock;
    nrx::test::ScopedClock scoped(clock);
    for (int i = 0; i < kRunsPerShard; ++i) {
        OneRun(static_cast<unsigned>(GetParam() * kRunsPerShard + i));
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, DispatchRandom, ::testing::Range(0, kShards));

}  // namespace
