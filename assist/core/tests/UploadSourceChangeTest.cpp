// An upload's source that changes while its task waits, through the core with the real kit
// and the development server: a plain file changed between stop-task and start-task (or
// across a restart of the program) ends its task with 27, and a member of a merged entry
// swapped before the start or between members ends it with 12; never finished, and the
// server holds none of the other file's bytes.

#include "DevServerProcess.h"
#include "FileBytes.h"
#include "KitServerSession.h"

#include "core/IOContext.h"
#include "core/NorixCore.h"
#include "dispatch/NorixUploadDispatch.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Drives uploads through a real core against a development server whose rate is capped, changes
// the source at a chosen moment, and then reads back the task's end code and the server's stored
// files. The fixture starts a fresh server and clears the program's data before a test; its
// helpers create, watch, stop and judge a task through the core's calls. Plain files are changed
// while the task is stopped. Merged members are swapped either before the start or from inside a
// read, by wrapping the send callbacks the kit uses. The foreign files are filled with one
// repeated byte, so that any of their content is recognizable on the server.
constexpr size_t kSegment = 65536;
// 4194304 bytes: above the 1 MiB small-file limit set in Activated(), so the file is not merged,
// and about four seconds of sending at the server's cap.
constexpr size_t kPlainSize = 64 * kSegment;
// The server's cap, 1 MB/s: an upload takes seconds, so that it can be stopped midway.
constexpr uint64_t kServerBitrate = 8ull << 20;
// Four members make 160000 bytes, which fits one merge unit of 1048576.
constexpr size_t kMemberSize = 40000;
constexpr char kOtherByte = 'Z';
constexpr char kSecretByte = 'S';

// Waiting runs this thread's event loop, so queued calls and timers of the core go on meanwhile; a
// plain sleep would hold them up. False means that the condition still did not hold after the
// given seconds.
bool processUntil(const std::function<bool()>& done, int seconds = 120) {
    return QTest::qWaitFor(done, seconds * 1000);
}

// WriteOnly alone truncates, so an existing longer file ends up exactly as long as bytes. A short
// write counts as failure.
bool WriteBytes(const QString& path, const std::string& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(bytes.data(), static_cast<qint64>(bytes.size())) ==
               static_cast<qint64>(bytes.size());
}

// Whether a file the server stored holds a run of the byte.
bool ServerHolds(const std::string& dataDir, char byte) {
    // A single such byte also turns up in seeded data, so 64 in a row are asked for; the foreign
    // files consist of nothing else.
    const QByteArray run(64, byte);
    QDirIterator stored(QString::fromStdString(dataDir), QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
    while (stored.hasNext()) {
        QFile file(stored.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(run)) return true;
    }
    return false;
}

// The program's send table with the session's context, and a change made once, just before
// the first read that reaches from. The kit reads in order through read and elsewhere through
// readAt, so both are watched, read at the position this table keeps for each handle. Every
// other read that reaches from waits until the change is made: sessions read segments side by
// side, and one that went on during the change could open the member before it was swapped,
// and rightly send its first bytes.
struct ChangingAccess {
    IOContext* context = nullptr;
    // The first read whose end lies beyond this offset of the entry triggers the change.
    int64_t from = 0;
    std::function<void()> change;
    std::once_flag once;
    // Set after change() has returned, on whichever thread made the read, and looked at by the
    // test's thread, hence atomic.
    std::atomic<bool> changed{false};
    // Guards positions alone; it is not held while a file is read, so reads on several threads
    // still overlap.
    std::mutex lock;
    std::map<void*, int64_t> positions;  // each open handle's place, from its open's offset

    // Does the work of both read and readAt: makes the change if this read is the first to reach
    // from, then passes the read on and records where it ended. Reads that end at or before from
    // go through without waiting.
    int ReadAt(void* handle, int64_t offset, void* buffer, int length) {
        // Offsets count from where the handle was opened, so the open's offset is added to get the
        // place in the entry. With from at 120000, a handle opened at 65536 and read at 0 for
        // 65536 bytes ends at 131072 and triggers the change; one opened at 0 with the same read
        // ends at 65536 and does not.
        const int64_t end = static_cast<IOFileHandle*>(handle)->offset + offset + length;
        if (end > from) {
            std::call_once(once, [this] {
                change();
                changed = true;
            });
        }
        const int done = IO_ReadAt(handle, offset, buffer, length, context);
        std::lock_guard<std::mutex> hold(lock);
        // A short read moves the place by the bytes it got, and a negative result leaves it at
        // offset instead of moving it backwards.
        positions[handle] = offset + std::max(done, 0);
        return done;
    }
    int64_t PositionOf(void* handle) {
        std::lock_guard<std::mutex> hold(lock);
        // A handle not seen before gets the entry 0, which is the place where it was opened; open
        // therefore has nothing to record.
        return positions[handle];
    }

    IOHandler_t Table() {
        // Starts from the program's own send table, so that the callbacks not replaced below stay
        // as they are. The lambdas capture nothing, as they must convert to plain function
        // pointers, and find this object through user.
        IOHandler_t table = SendIOHandler(context);
        table.readAt = [](void* handle, int64_t offset, void* buffer, int length, void* user) {
            return static_cast<ChangingAccess*>(user)->ReadAt(handle, offset, buffer, length);
        };
        table.read = [](void* handle, void* buffer, int length, void* user) {
            auto* self = static_cast<ChangingAccess*>(user);
            return self->ReadAt(handle, self->PositionOf(handle), buffer, length);
        };
        table.seek = [](void* handle, int64_t offset, int origin, void* user) {
            auto* self = static_cast<ChangingAccess*>(user);
            const int rc = IO_Seek(handle, offset, origin, self->context);
            std::lock_guard<std::mutex> hold(self->lock);
            self->positions[handle] = offset;
            return rc;
        };
        table.open = [](const char* path, int composition, int64_t offset, void* user) {
            return IO_Open_Send(path, composition, offset,
                                static_cast<ChangingAccess*>(user)->context);
        };
        table.close = [](void* handle, void* user) {
            auto* self = static_cast<ChangingAccess*>(user);
            {
                std::lock_guard<std::mutex> hold(self->lock);
                // Forgotten before the close: once the handle is freed, another thread's open may
                // get the same address, and a later erase would drop the place of that new handle.
                self->positions.erase(handle);
            }
            return IO_Close(handle, self->context);
        };
        // Every callback now receives this object instead of the session's context, which is why
        // the replacements pass context on themselves. The object must stay where it is for as
        // long as the table is in use.
        table.user = this;
        return table;
    }
};

class UploadSourceChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        NorixCore::SetOutNetwork(false);
        // Task stores left by an earlier test would otherwise be found again when the core is
        // activated.
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
        config.extraArgs = {"--segment-size", std::to_string(kSegment), "--max-bitrate",
                            std::to_string(kServerBitrate)};
        // Kept in a folder the test knows, so that ServerHolds can search what was stored. The
        // config must be complete before the server is made from it.
        config.dataDir = serverData.path();
        server = std::make_unique<nrx::test::DevServerProcess>(config);
        other = work.path() + "/other.bin";
        // As long as the plain source, so that renaming it over the source leaves the size
        // unchanged.
        ASSERT_TRUE(WriteBytes(other, std::string(kPlainSize, kOtherByte)));
        secret = work.path() + "/secret.bin";
        // As long as a member, so that a link to it cannot be told by the length of what is read.
        ASSERT_TRUE(WriteBytes(secret, std::string(kMemberSize, kSecretByte)));
        ASSERT_EQ(chmod(QFile::encodeName(secret).constData(), 0600), 0);
    }
    void TearDown() override { NorixCore::SetOutNetwork(false); }

    // A new core with alice's place taken by the demo user, set to merge files below 1 MiB into
    // entries of up to 1 MiB. Called twice in one test it stands for a restart, since the stores
    // on disk stay. Failures are EXPECTs because ASSERT needs a function returning void.
    std::unique_ptr<NorixCore> Activated() {
        auto core = std::make_unique<NorixCore>("KEY", 1);
        EXPECT_EQ(core->SetTreatSmallFileType(4), 0);
        EXPECT_EQ(core->SetSmallFileUnit(1 << 20), 0);
        EXPECT_EQ(core->SetMergeFileUnit(1 << 20), 0);
        QString version, key;
        int tasks = 0;
        EXPECT_EQ(core->ActiveApp(0, "127.0.0.1", server->RestPort(), "demo-token", 0, 0, version,
                                  key, tasks),
                  0);
        return core;
    }
    // A new upload task of the package of these files and folders.
    static QString NewTask(NorixCore& core, const QStringList& files, const QStringList& folders,
                           int start) {
        // With start 1 the task begins to send at once; with 0 it waits for StartUploadTask, which
        // leaves time to prepare the swap.
        QString pkgId;
        RealTimeTask task;
        EXPECT_EQ(core.CreatePackageV3("project-1", "change", "", {}, files, folders, 1, pkgId), 0);
        EXPECT_EQ(core.CreateUploadTask(pkgId, start, task), 0);
        return task.taskId;
    }
    // Waits until the task's only file has sent at least bytes.
    static bool Sent(NorixCore& core, const QString& taskId, uint64_t bytes) {
        return processUntil([&] {
            QList<RealTimeFile> files;
            return core.GetUploadFileList(taskId, files) == 0 && files.size() == 1 &&
                   files[0].finishSize >= bytes;
        });
    }
    // Stops the task and waits until it is stopped.
    static void Stop(NorixCore& core, const QString& taskId) {
        ASSERT_EQ(core.StopUploadTask(taskId), 0);
        // The stop call returning 0 is not enough: a source changed while segments are still being
        // read would test a running upload, not a stopped one.
        ASSERT_TRUE(processUntil([&] {
            RealTimeTask task;
            return core.GetUploadTask(taskId, task) == 0 && task.taskState == Stopped;
        }));
    }
    // The stop error the task ended with; -1 when it finished, -2 when nothing came.
    static int StopError(NorixCore& core, const QString& taskId) {
        int result = -2;
        processUntil([&] {
            RealTimeTask task;
            if (core.GetUploadTask(taskId, task) != 0) return false;
            if (task.taskState == Finished) result = -1;
            // Just after a start the task may still show the Stopped that Stop() left, with no
            // code; taking that as the end would return 0 too early.
            if (task.taskState == Stopped && task.transferFlag != 0) result = task.transferFlag;
            return result != -2;
        });
        return result;
    }

    QTemporaryDir work;
    nrx::test::TempDir serverData;
    nrx::test::DevServerConfig config;
    // Declared after the folders and so destroyed before them: the server object is gone when its
    // data folder is removed.
    std::unique_ptr<nrx::test::DevServerProcess> server;
    QString other;
    QString secret;
};

// Plain sources, changed between stop-task and start-task.
struct PlainChange {
    const char* name;
    // Returns void so that the changes can use ASSERT themselves.
    std::function<void(const QString& source, const QString& other)> change;
    bool otherBytes;  // the change brings bytes the server must never hold
};

// Found by the test framework through the argument's type; it prints the name in place of the
// object's raw bytes.
void PrintTo(const PlainChange& c, std::ostream* os) {
    *os << c.name;
}

class PlainSourceChangeTest : public UploadSourceChangeTest,
                              public ::testing::WithParamInterface<PlainChange> {};

TEST_P(PlainSourceChangeTest, ASourceChangedWhileStoppedEndsItsTaskWith27) {
    const PlainChange& c = GetParam();
    const QString source = work.path() + "/source.bin";
    ASSERT_TRUE(WriteSeededFile(source.toStdString(), kPlainSize, 52));
    std::unique_ptr<NorixCore> core = Activated();
    const QString taskId = NewTask(*core, {source}, {}, 1);
    // 262144 of 4194304 bytes, a sixteenth: the task has progress to resume from, and some seconds
    // of sending are left in which to stop it.
    ASSERT_TRUE(Sent(*core, taskId, 4 * kSegment));
    Stop(*core, taskId);

    c.change(source, other);
    ASSERT_EQ(core->StartUploadTask(taskId), 0);
    EXPECT_EQ(StopError(*core, taskId), NRX_E_SOURCE_CHANGED);
    if (c.otherBytes) {
        EXPECT_FALSE(ServerHolds(server->DataDir(), kOtherByte));
    }
    EXPECT_EQ(core->CloseActiveApp(0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PlainSourceChangeTest,
    ::testing::Values(PlainChange{"RenamedOver",
                                  [](const QString& source, const QString& other) {
                                      // The path now leads to another file of the same size, while
                                      // the old one is gone from the folder.
                                      ASSERT_EQ(rename(QFile::encodeName(other).constData(),
                                                       QFile::encodeName(source).constData()),
                                                0);
                                  },
                                  true},
                      PlainChange{"RewrittenInPlace",
                                  [](const QString& source, const QString&) {
                                      QFile file(source);
                                      // ReadWrite does not truncate: the first 131072 bytes are
                                      // replaced, and the file itself and its size stay the same.
                                      ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                                      const QByteArray run(2 * kSegment, kOtherByte);
                                      ASSERT_EQ(file.write(run), run.size());
                                  },
                                  true},
                      PlainChange{"Truncated",
                                  [](const QString& source, const QString&) {
                                      ASSERT_TRUE(QFile(source).resize(kPlainSize / 2));
                                  },
                                  false},
                      PlainChange{"Extended",
                                  [](const QString& source, const QString&) {
                                      QFile file(source);
                                      ASSERT_TRUE(file.open(QIODevice::Append));
                                      // The original 4194304 bytes stay as they were; the new ones
                                      // follow them.
                                      const QByteArray run(kSegment, kOtherByte);
                                      ASSERT_EQ(file.write(run), run.size());
                                  },
                                  true},
                      PlainChange{"OnlyTouched",
                                  [](const QString& source, const QString&) {
                                      // Null times set the access and modification times to now.
                                      // No byte differs, yet the task is still expected to end
                                      // with 27.
                                      ASSERT_EQ(
                                          utimensat(AT_FDCWD, QFile::encodeName(source).constData(),
                                                    nullptr, 0),
                                          0);
                                  },
                                  false}),
    [](const ::testing::TestParamInfo<PlainChange>& info) { return info.param.name; });

TEST_F(UploadSourceChangeTest, ASourceChangedAcrossARestartEndsItsTaskWith27) {
    const QString source = work.path() + "/source.bin";
    ASSERT_TRUE(WriteSeededFile(source.toStdString(), kPlainSize, 53));
    QString taskId;
    {
        // The block destroys the first core before the second is made, so the second knows the
        // task from the stores on disk alone. The server runs on throughout.
        std::unique_ptr<NorixCore> core = Activated();
        taskId = NewTask(*core, {source}, {}, 1);
        ASSERT_TRUE(Sent(*core, taskId, 4 * kSegment));
        Stop(*core, taskId);
        EXPECT_EQ(core->CloseActiveApp(0), 0);
    }
    ASSERT_EQ(rename(QFile::encodeName(other).constData(), QFile::encodeName(source).constData()),
              0);
    std::unique_ptr<NorixCore> core = Activated();
    ASSERT_EQ(core->StartUploadTask(taskId), 0);
    EXPECT_EQ(StopError(*core, taskId), NRX_E_SOURCE_CHANGED);
    EXPECT_FALSE(ServerHolds(server->DataDir(), kOtherByte));
    EXPECT_EQ(core->CloseActiveApp(0), 0);
}

// A member of a merged entry swapped before the task starts, or between members.
struct MemberSwap {
    const char* name;
    std::function<void(const QString& member, const QString& other, const QString& secret)> swap;
    // True: swapped from inside the read that first reaches the last member; false: before the
    // task is started.
    bool midUpload;
};

void PrintTo(const MemberSwap& c, std::ostream* os) {
    *os << c.name;
}

class MergedMemberSwapTest : public UploadSourceChangeTest,
                             public ::testing::WithParamInterface<MemberSwap> {};

// Sends a folder of four small files as one merged entry and swaps its last member, then expects
// the task to stop with 12 and neither foreign byte to be stored.
TEST_P(MergedMemberSwapTest, ASwappedMemberEndsItsTaskWith12AndSendsNoneOfTheOther) {
    const MemberSwap& c = GetParam();
    const QString folder = work.path() + "/album";
    ASSERT_TRUE(QDir().mkpath(folder));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(WriteSeededFile((folder + QString("/m%1.bin").arg(i)).toStdString(),
                                    kMemberSize, 60 + i));
    }
    const QString swapped = folder + "/m3.bin";
    // Cut from 4 MiB to a member's length, so that the size does not give the swap away.
    ASSERT_TRUE(WriteBytes(other, std::string(kMemberSize, kOtherByte)));
    std::unique_ptr<NorixCore> core = Activated();
    UserSession& session = core->Session();
    // Created without starting, so that no member is read before the swap or the watching table is
    // in place.
    const QString taskId = NewTask(*core, {}, {folder}, 0);
    QList<RealTimeFile> files;
    ASSERT_EQ(core->GetUploadFileList(taskId, files), 0);
    ASSERT_EQ(files.size(), 1);
    ASSERT_EQ(files[0].fileComposition, 4) << "the four files went into one merged entry";

    ChangingAccess access;
    access.context = session.Parts().io;
    // With 160000 bytes in the entry this is 120000: the three members before it can be read
    // undisturbed, and the first read going past that point makes the swap. It relies on m3.bin
    // being packed last.
    access.from = static_cast<int64_t>(files[0].fileSize - kMemberSize);  // the last member
    access.change = [&] { c.swap(swapped, other, secret); };
    IOHandler_t table = access.Table();
    if (c.midUpload) {
        // Must come before the start, so that the task's first read already passes through
        // ChangingAccess.
        ASSERT_EQ(NRXC_SetIOCallbacks(session.Parts().kit, NRX_UPLOAD, &table), 0);
    } else {
        // Called directly, not through a read, so changed stays false in this case.
        access.change();
    }
    ASSERT_EQ(core->StartUploadTask(taskId), 0);
    EXPECT_EQ(StopError(*core, taskId), NRX_E_FILE_RECORD);
    if (c.midUpload) {
        // Shows that a read really reached the last member and made the swap, so the 12 did not
        // come from something earlier.
        EXPECT_TRUE(access.changed) << "the swap came between members";
    }
    EXPECT_FALSE(ServerHolds(server->DataDir(), kOtherByte));
    EXPECT_FALSE(ServerHolds(server->DataDir(), kSecretByte));
    EXPECT_EQ(core->CloseActiveApp(0), 0);
}

void SwapForLink(const QString& member, const QString&, const QString& secret) {
    // The name has to be free first, as symlink does not replace an existing file.
    ASSERT_TRUE(QFile::remove(member));
    ASSERT_EQ(symlink(QFile::encodeName(secret).constData(), QFile::encodeName(member).constData()),
              0);
}

void SwapForOtherFile(const QString& member, const QString& other, const QString&) {
    // Replaces the member in one step by a regular file of equal length, so neither the type nor
    // the size differs.
    ASSERT_EQ(rename(QFile::encodeName(other).constData(), QFile::encodeName(member).constData()),
              0);
}

// A plain open of a FIFO for reading waits for a writer, and none comes here; an upload that
// opened it that way would hang and not end with 12.
void SwapForFifo(const QString& member, const QString&, const QString&) {
    ASSERT_TRUE(QFile::remove(member));
    ASSERT_EQ(mkfifo(QFile::encodeName(member).constData(), 0600), 0);
}

// Runs the three swaps at both moments. The names become part of the test names, so they must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Swaps, MergedMemberSwapTest,
    ::testing::Values(MemberSwap{"LinkBeforeStart", SwapForLink, false},
                      MemberSwap{"OtherFileBeforeStart", SwapForOtherFile, false},
                      MemberSwap{"FifoBeforeStart", SwapForFifo, false},
                      MemberSwap{"LinkMidUpload", SwapForLink, true},
                      MemberSwap{"OtherFileMidUpload", SwapForOtherFile, true},
                      MemberSwap{"FifoMidUpload", SwapForFifo, true}),
    [](const ::testing::TestParamInfo<MemberSwap>& info) { return info.param.name; });

}  // namespace
