// Choosing files for the web page: a local-API thread waits for the dialog on the GUI
// thread; dropped items found by name and time; file counting.
#include "core/FileChoice.h"
#include "core/FileChoiceHost.h"
#include "core/SystemWatch.h"

#include "FileBytes.h"
#include "TempDir.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

class ScriptedChooser final : public FileChooser {
public:
    QStringList ChooseFiles() override {
        ++dialogs;
        if (during) during();
        return files;
    }
    QString ChooseFolder() override {
        ++dialogs;
        if (during) during();
        return folder;
    }
    QStringList files;
    QString folder;
    std::function<void()> during;
    int dialogs = 0;
};

// A session with a front-folder watcher and a guard code as the test sets them; a request
// for a dialog is answered on the GUI thread, as the core's queued signal is.
class FakeHost final : public FileChoiceHost {
public:
    SessionUse UseSession() override {
        SessionUse use(lock);
        use.parts.watch = &watch;
        use.guard = guard;
        return use;
    }
    void RequestSelection(bool folder) override {
        ++requests;
        QMetaObject::invokeMethod(
            &gui, [this, folder] { choice->AnswerSelection(folder); }, Qt::QueuedConnection);
    }

    QReadWriteLock lock{QReadWriteLock::Recursive};
    SystemWatch watch;
    int guard = 0;
    std::atomic<int> requests{0};
    FileChoice* choice = nullptr;
    QObject gui;  // requests still queued when the test ends go with it
};

class FileChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        choice = std::make_unique<FileChoice>(host);
        host.choice = choice.get();
        choice->RegisterFileChooser(&chooser);
    }
    // Runs `call` on a thread of its own, serving the GUI thread's events until it is done.
    void OnApiThread(const std::function<void()>& call) {
        std::atomic<bool> done{false};
        std::thread api([&] {
            call();
            done = true;
        });
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        api.join();
    }
    QString root() const { return QString::fromStdString(temp.path()); }
    QString make(const QString& relative, qint64 modifiedMs) {
        const QString path = root() + "/" + relative;
        QDir().mkpath(QFileInfo(path).path());
        EXPECT_TRUE(nrx::test::WriteFileBytes(path.toStdString(), "x"));
        SetTime(path, modifiedMs);
        return path;
    }
    static void SetTime(const QString& path, qint64 modifiedMs) {
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = modifiedMs / 1000;
        times[0].tv_nsec = times[1].tv_nsec = (modifiedMs % 1000) * 1000000;
        ASSERT_EQ(utimensat(AT_FDCWD, path.toUtf8().constData(), times, 0), 0);
    }

    nrx::test::TempDir temp;
    ScriptedChooser chooser;
    FakeHost host;
    std::unique_ptr<FileChoice> choice;
};

TEST_F(FileChoiceTest, ChosenFilesReachTheWaitingThreadAndASecondDialogIsRefused) {
    chooser.files = QStringList({"/a", "/b"});
    int refused = -1;
    chooser.during = [&] {
        QString folder;
        refused = choice->ChooseLocalFolder(folder);
    };
    QStringList files = {"stale"};
    int result = -1;
    OnApiThread([&] { result = choice->ChooseLocalFiles(files); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(files, QStringList({"/a", "/b"}));
    EXPECT_EQ(refused, 16);

    chooser.during = nullptr;
    chooser.folder.clear();
    QString folder = "stale";
    OnApiThread([&] { result = choice->ChooseLocalFolder(folder); });
    EXPECT_EQ(result, 0) << "a cancelled dialog";
    EXPECT_TRUE(folder.isEmpty());
    EXPECT_EQ(chooser.dialogs, 2);

    host.guard = 13;
    EXPECT_EQ(choice->ChooseLocalFiles(files), 13);
    EXPECT_EQ(choice->DragLocalFiles({{"a", 1}}, files, files), 13);
    EXPECT_EQ(chooser.dialogs, 2);
    EXPECT_EQ(host.requests, 2);
}

// A new session clears the open-dialog flag: a second choice then waits beside the first.
TEST_F(FileChoiceTest, ReleasingTheChoiceFreesWaitingThreadsAndLaterChoicesAreCancelled) {
    QStringList files = {"stale"};
    int result = -1;
    std::thread api([&] { result = choice->ChooseLocalFiles(files); });
    // The requests are queued for the GUI thread, which never serves them here.
    while (host.requests == 0) std::this_thread::yield();
    QString second = "stale";
    EXPECT_EQ(choice->ChooseLocalFolder(second), 16);
    choice->ClearSelecting();
    int secondResult = -1;
    std::thread again([&] { secondResult = choice->ChooseLocalFolder(second); });
    while (host.requests < 2) std::this_thread::yield();
    choice->ReleaseChooseWaits();
    api.join();
    again.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(files.isEmpty());
    EXPECT_EQ(secondResult, 0);
    EXPECT_TRUE(second.isEmpty());

    QString folder = "stale";
    EXPECT_EQ(choice->ChooseLocalFolder(folder), 0);
    EXPECT_TRUE(folder.isEmpty());
    EXPECT_EQ(chooser.dialogs, 0);
}

TEST_F(FileChoiceTest, DestroyingTheChoiceReleasesAWaitingThread) {
    QStringList files = {"stale"};
    int result = -1;
    std::thread api([&] { result = choice->ChooseLocalFiles(files); });
    while (host.requests == 0) std::this_thread::yield();
    host.choice = nullptr;
    choice.reset();
    api.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(files.isEmpty());
    EXPECT_EQ(chooser.dialogs, 0);
}

TEST_F(FileChoiceTest, DroppedItemsAreFoundByNameAndTime) {
    const qint64 t = 1700000000000;
    const QString finder = root() + "/home/finder";
    make("home/finder/exact", t);
    make("home/finder/late999", t);
    make("home/finder/late1000", t);
    make("home/finder/early", t);
    make("home/finder/Bundle/inner", t);
    SetTime(finder + "/Bundle", t);
    QDir().mkpath(finder + "/Dir");
    SetTime(finder + "/Dir", t);
    make("home/up", t);
    host.watch.SetFrontFinderPath(finder);
    const QList<FileAttr> items = {
        {"exact", t}, {"late999", t + 999}, {"Bundle.zip", t},      {"Dir", t},
        {"up", t},    {"exact", t},         {"late1000", t + 1000}, {"early", t - 1}};
    QStringList files;
    QStringList folders;
    ASSERT_EQ(choice->DragLocalFiles(items, files, folders), 0);
    // "up" is found one folder up; the second "exact" is then looked for there, one more
    // up and on the Desktop, and not found; a time 1000 ms late or 1 ms early never matches.
    EXPECT_EQ(files.join('|'), QStringList({finder + "/exact", finder + "/late999",
                                            finder + "/Bundle", root() + "/home/up"})
                                   .join('|'));
    EXPECT_EQ(folders.join('|'), finder + "/Dir");
}

TEST_F(FileChoiceTest, FilesAreCountedOnceWithoutFollowingLinkedFolders) {
    make("C/visible", 1);
    make("C/.hidden", 1);
    make("C/S/one", 1);
    make("C/S/two", 1);
    ASSERT_EQ(
        symlink((root() + "/C").toUtf8().constData(), (root() + "/C/S/loop").toUtf8().constData()),
        0);
    int count = 10;
    EXPECT_EQ(choice->GetFileNumber({root() + "/C", root() + "/none"}, count), 0);
    EXPECT_EQ(count, 13);
}

}  // namespace
