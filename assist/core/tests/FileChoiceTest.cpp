// Choosing files for the web page: a local-API thread waits for the dialog on the GUI
// thread; dropped items found by name and time; file counting.
#include "core/FileChooser.h"
#include "core/NorixCore.h"
#include "core/SystemWatch.h"

#include "CoreFixture.h"
#include "FileBytes.h"
#include "NorixCoreProbe.h"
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

class FileChoiceTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        core = std::make_unique<NorixCore>("key", 1);
        probe = std::make_unique<NorixCoreProbe>(*core);
        probe->setActive(true);
        probe->setSessionParts(true, true, true);
        core->RegisterFileChooser(&chooser);
    }
    void TearDown() override {
        if (probe) probe->setActive(false);
        probe.reset();
        core.reset();
        CoreFixture::TearDown();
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
    std::unique_ptr<NorixCore> core;
    std::unique_ptr<NorixCoreProbe> probe;
};

TEST_F(FileChoiceTest, ChosenFilesReachTheWaitingThreadAndASecondDialogIsRefused) {
    chooser.files = QStringList({"/a", "/b"});
    int refused = -1;
    chooser.during = [&] {
        QString folder;
        refused = core->ChooseLocalFolder(folder);
    };
    QStringList files = {"stale"};
    int result = -1;
    OnApiThread([&] { result = core->ChooseLocalFiles(files); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(files, QStringList({"/a", "/b"}));
    EXPECT_EQ(refused, 16);

    chooser.during = nullptr;
    chooser.folder.clear();
    QString folder = "stale";
    OnApiThread([&] { result = core->ChooseLocalFolder(folder); });
    EXPECT_EQ(result, 0) << "a cancelled dialog";
    EXPECT_TRUE(folder.isEmpty());
    EXPECT_EQ(chooser.dialogs, 2);

    NorixCore::SetOutNetwork(true);
    EXPECT_EQ(core->ChooseLocalFiles(files), 13);
    NorixCore::SetOutNetwork(false);
    EXPECT_EQ(chooser.dialogs, 2);
}

TEST_F(FileChoiceTest, ClosingTheCoreReleasesAWaitingThread) {
    QStringList files = {"stale"};
    int result = -1;
    std::thread api([&] { result = core->ChooseLocalFiles(files); });
    // The request is queued for the GUI thread, which never serves it here.
    while (!probe->isSelecting()) std::this_thread::yield();
    probe->setActive(false);
    probe.reset();
    core.reset();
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
    probe->watch->SetFrontFinderPath(finder);
    const QList<FileAttr> items = {{"exact", t},      {"late999", t + 999}, {"Bundle.zip", t},
                                   {"Dir", t},        {"up", t},            {"exact", t},
                                   {"late1000", t + 1000}, {"early", t - 1}};
    QStringList files;
    QStringList folders;
    ASSERT_EQ(core->DragLocalFiles(items, files, folders), 0);
    // "up" is found one folder up; the second "exact" is then looked for there, one more
    // up and on the Desktop, and not found; a time 1000 ms late or 1 ms early never matches.
    EXPECT_EQ(files.join('|'), QStringList({finder + "/exact", finder + "/late999", finder + "/Bundle",
                                  root() + "/home/up"}).join('|'));
    EXPECT_EQ(folders.join('|'), finder + "/Dir");
}

TEST_F(FileChoiceTest, FilesAreCountedOnceWithoutFollowingLinkedFolders) {
    make("C/visible", 1);
    make("C/.hidden", 1);
    make("C/S/one", 1);
    make("C/S/two", 1);
    ASSERT_EQ(symlink((root() + "/C").toUtf8().constData(), (root() + "/C/S/loop").toUtf8().constData()),
              0);
    int count = 10;
    EXPECT_EQ(core->GetFileNumber({root() + "/C", root() + "/none"}, count), 0);
    EXPECT_EQ(count, 13);
}

}  // namespace
