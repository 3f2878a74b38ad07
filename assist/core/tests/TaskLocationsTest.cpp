// Showing places in the file manager: the D-Bus request on a private bus, the fall-back to
// opening the folder, and which place each of the task service's operations shows.
#include "core/FileManager.h"
#include "core/TaskService.h"

#include "CoreFixture.h"
#include "FakeTaskHost.h"
#include "FileBytes.h"
#include "TempDir.h"

#include <QDBusConnection>
#include <QProcess>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace {

// Answers nothing and remembers every request.
class RecordingFileManager final : public FileManager {
public:
    // Shared between the test and the manager. The manager is moved into the task service, so a
    // test could not reach a log kept inside it.
    struct Log {
        QStringList shown;
        QStringList opened;
    };
    // showWorks is the answer ShowItem will give. With false it plays a file manager that refuses,
    // which sends the caller on to OpenFolder.
    RecordingFileManager(std::shared_ptr<Log> log, bool showWorks)
        : log(std::move(log)), showWorks(showWorks) {}
    bool ShowItem(const QString& path) override {
        log->shown << path;
        return showWorks;
    }
    bool OpenFolder(const QString& folder) override {
        log->opened << folder;
        return true;
    }
    std::shared_ptr<Log> log;
    bool showWorks;
};

// The file manager's D-Bus service, recording what it is asked to show.
class FileManagerService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Called from the test's thread while ShowItems runs on the service's thread, so it copies the
    // list under the lock.
    QStringList Items() {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }
public slots:
    // The argument types must stay a string list and a string, since they form the D-Bus signature
    // a caller has to match. It is a public slot because the test exports the object's slots.
    void ShowItems(const QStringList& uris, const QString& /*startupId*/) {
        std::lock_guard<std::mutex> lock(mutex);
        items << uris;
    }

private:
    std::mutex mutex;
    QStringList items;
};

// A private session bus for one test.
class PrivateBus {
public:
    // The daemon stays a child of this process through --nofork, so the destructor can end it, and
    // prints its address as a line on standard output, which is read here. The check is an EXPECT
    // because the ASSERT macros return from the function and cannot be used in a constructor.
    PrivateBus() {
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        EXPECT_TRUE(daemon.waitForReadyRead(10000));
        address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    // Waits after asking the daemon to end, because destroying a QProcess that is still running
    // kills the process.
    ~PrivateBus() {
        daemon.terminate();
        daemon.waitForFinished(10000);
    }
    QProcess daemon;
    QString address;
};

TEST(FileManagerTest, ShowItemsGoesOverDBusAsAFileUri) {
    PrivateBus bus;
    // The manager below is given this connection's name, not the connection itself, so the name
    // must be registered first.
    QDBusConnection client = QDBusConnection::connectToBus(bus.address, "client");
    ASSERT_TRUE(client.isConnected());
    DesktopFileManager manager("client");
    nrx::test::TempDir temp;
    // The name has spaces, both kinds of quotes and a dollar sign, characters that break when a
    // path is pasted into a command or sent as a URI without encoding.
    const QString path = QString::fromStdString(temp.path()) + "/it's a \"$x\" file";
    ASSERT_TRUE(nrx::test::WriteFileBytes(path.toStdString(), "1"));
    EXPECT_FALSE(manager.ShowItem(path)) << "nobody serves the file manager yet";

    // The test's thread runs no event loop, so a slot living on it would not get the request. On a
    // thread of its own the service can answer while ShowItem waits.
    QThread serviceThread;
    serviceThread.start();
    FileManagerService service;
    service.moveToThread(&serviceThread);
    QDBusConnection server = QDBusConnection::connectToBus(bus.address, "server");
    // The object is registered before the service name is claimed, so a caller that sees the name
    // also finds the object.
    ASSERT_TRUE(server.registerObject("/org/freedesktop/FileManager1", &service,
                                      QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(server.registerService("org.freedesktop.FileManager1"));
    EXPECT_TRUE(manager.ShowItem(path));
    EXPECT_EQ(service.Items(),
              QStringList({QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)}));
    // The object leaves the bus before its thread stops and before it is destroyed. The thread
    // must be finished at the end of the test, because destroying a running QThread aborts the
    // program.
    server.unregisterObject("/org/freedesktop/FileManager1");
    QDBusConnection::disconnectFromBus("server");
    QDBusConnection::disconnectFromBus("client");
    serviceThread.quit();
    serviceThread.wait();
}

TEST(FileManagerTest, MissingPlacesShowNothingAndRefusedShowsOpenTheFolder) {
    nrx::test::TempDir temp;
    const QString root = QString::fromStdString(temp.path());
    auto log = std::make_shared<RecordingFileManager::Log>();
    RecordingFileManager refusing(log, false);
    // A missing path is refused with -1 before the file manager is asked, which is why the log is
    // still empty.
    EXPECT_EQ(OpenFileLocation(root + "/missing", refusing), -1);
    EXPECT_TRUE(log->shown.isEmpty());
    ASSERT_TRUE(nrx::test::WriteFileBytes((root + "/f").toStdString(), "1"));
    // Both places are refused by ShowItem and fall back to OpenFolder. For the file that is the
    // folder holding it, while for a folder it is the folder itself and not its parent, so root is
    // opened twice.
    EXPECT_EQ(OpenFileLocation(root + "/f", refusing), 0);
    EXPECT_EQ(OpenFileLocation(root, refusing), 0);
    EXPECT_EQ(log->shown, QStringList({root + "/f", root}));
    EXPECT_EQ(log->opened, QStringList({root, root}));
}

// Runs a task service whose file manager accepts each request, so a place that is shown leaves one
// entry in the shared log and no window opens.
class TaskLocationsTest : public CoreFixture {
protected:
    QString root() const { return QString::fromStdString(temp.path()); }

    nrx::test::TempDir temp;
    std::shared_ptr<RecordingFileManager::Log> log = std::make_shared<RecordingFileManager::Log>();
    FakeTaskHost host;
    // Its initializer uses host and log, so both must stay declared above it.
    TaskService tasks{host, std::make_unique<RecordingFileManager>(log, true)};
};

TEST_F(TaskLocationsTest, DownloadFolderWithTheAccountSubfolder) {
    host.settings.options.DownloadDir = root() + "/dl";
    // Only dl is made here. The check for dl/alice below therefore shows that OpenDownloadDir
    // creates the account's folder.
    QDir().mkpath(root() + "/dl");
    host.settings.options.subDirAccount = true;
    // The user name is still empty, so the plain download folder is shown although the account
    // option is on.
    EXPECT_EQ(tasks.OpenDownloadDir(), 0) << "no user before activation";
    host.userName = "alice";
    EXPECT_EQ(tasks.OpenDownloadDir(), 0);
    EXPECT_TRUE(QFileInfo(root() + "/dl/alice").isDir());
    host.settings.options.subDirAccount = false;
    EXPECT_EQ(tasks.OpenDownloadDir(), 0);
    EXPECT_EQ(log->shown, QStringList({root() + "/dl", root() + "/dl/alice", root() + "/dl"}));
    // The same call now answers 13, though the folder is still there.
    host.networkOut = true;
    EXPECT_EQ(tasks.OpenDownloadDir(), 13);
}

// The folder shown is the one downloads go to: the server's user name made one safe path
// component, so no name reaches a folder beside or above the download folder.
TEST_F(TaskLocationsTest, AccountSubfolderUsesTheSafeFormOfTheUserName) {
    host.settings.options.DownloadDir = root() + "/dl";
    QDir().mkpath(root() + "/dl");
    host.settings.options.subDirAccount = true;
    // In "../outside" both dots and the slash each become an underscore, which gives "___outside".
    // The leading dot of ".hidden" is replaced too, so the folder is not a hidden one.
    const struct {
        const char* user;
        const char* folder;
    } cases[] = {
        {"..", "__"}, {"../outside", "___outside"}, {"a/b", "a_b"}, {".hidden", "_hidden"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        host.userName = c.user;
        // The log lasts for the whole test, so it is emptied to compare one case at a time.
        log->shown.clear();
        EXPECT_EQ(tasks.OpenDownloadDir(), 0);
        EXPECT_EQ(log->shown, QStringList({root() + "/dl/" + c.folder}));
        EXPECT_TRUE(QFileInfo(root() + "/dl/" + c.folder).isDir());
    }
    // This is where "../outside" would have led from the download folder had it been used as it
    // came.
    EXPECT_FALSE(QFileInfo::exists(root() + "/outside"));
    EXPECT_EQ(QDir(root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList({"dl"}));
}

TEST_F(TaskLocationsTest, LogLocationFallsBackToItsFolder) {
    host.active = false;
    EXPECT_EQ(tasks.OpenLogFileLocation(), 1) << "no session";
    // Session parts nothing here dereferences.
    int marker = 0;
    // One int's address gives the four pointers a value that is not null. Nothing valid lies
    // behind them, so the test must keep to operations that do not call into these parts.
    host.parts.dao = reinterpret_cast<NorixDao*>(&marker);
    host.parts.upload = reinterpret_cast<NorixUploadDispatch*>(&marker);
    host.parts.download = reinterpret_cast<NorixDownloadDispatch*>(&marker);
    host.parts.cache = reinterpret_cast<NorixCache*>(&marker);
    host.active = true;
    host.kitLogFile = root() + "/logs/kit.log";
    // Neither the log file nor its folder exists yet, so there is nothing to show and the answer
    // is 12.
    EXPECT_EQ(tasks.OpenLogFileLocation(), 12);
    QDir().mkpath(root() + "/logs");
    // The folder now exists without the file, so the folder is shown instead.
    EXPECT_EQ(tasks.OpenLogFileLocation(), 0);
    ASSERT_TRUE(nrx::test::WriteFileBytes((root() + "/logs/kit.log").toStdString(), "x"));
    EXPECT_EQ(tasks.OpenLogFileLocation(), 0);
    // Four calls leave two entries: those that answered 1 and 12 showed nothing.
    EXPECT_EQ(log->shown, QStringList({root() + "/logs", root() + "/logs/kit.log"}));
}

}  // namespace

#include "TaskLocationsTest.moc"
