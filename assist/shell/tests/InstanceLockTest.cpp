// The one-instance lock without XDG_RUNTIME_DIR, where the runtime folder falls back to a fixed
// name in the shared temporary folder that another user of the machine made first: the lock
// goes to the program's own cache folder and still keeps a second instance out.
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <functional>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OtherUser.h"
#include "shell/InstanceLockFolder.h"
#include "shell/SingleInstance.h"

namespace nrx::test {
namespace {

QByteArray Path(const QString& path) {
    return QFile::encodeName(path);
}

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!CanSwitchUsers()) GTEST_SKIP() << "making another user's files needs root";
        runtime_ = qgetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_RUNTIME_DIR");
    }
    void TearDown() override {
        if (!runtime_.isNull()) qputenv("XDG_RUNTIME_DIR", runtime_);
    }

    // The folder Qt takes for the runtime folder when XDG_RUNTIME_DIR is unset.
    static QString SharedFallback() {
        return QDir::tempPath() + "/runtime-" +
               QString::fromLocal8Bit(getpwuid(geteuid())->pw_name);
    }
    static void ExpectTheLockHoldsIn(const QString& folder) {
        SingleInstance first(folder);
        SingleInstance second(folder);
        EXPECT_TRUE(first.claim());
        EXPECT_FALSE(second.claim()) << "a second instance got in";
        EXPECT_TRUE(QFile::exists(folder + "/NorixAssist.lock"));
    }

    QByteArray runtime_;
};

TEST_F(InstanceLockTest, TheSharedFallbackTakenByAnotherUserPutsTheLockInTheOwnCacheFolder) {
    const QString fallback = SharedFallback();
    const QString ownTarget = QDir::tempPath() + "/own-folder";
    const QString othersTarget = QDir::tempPath() + "/others-folder";
    ASSERT_EQ(mkdir(Path(ownTarget), 0700), 0);
    ASSERT_EQ(mkdir(Path(othersTarget), 0700), 0);
    ASSERT_EQ(chown(Path(othersTarget), kOtherUser, kOtherUser), 0);
    const struct {
        const char* name;
        std::function<bool()> make;  // as the other user
    } taken[] = {
        {"a folder",
         [&] {
             return mkdir(Path(fallback), 0700) == 0 &&
                    chown(Path(fallback), kOtherUser, kOtherUser) == 0;
         }},
        {"a link to a folder of this user",
         [&] {
             return symlink(Path(ownTarget), Path(fallback)) == 0 &&
                    lchown(Path(fallback), kOtherUser, kOtherUser) == 0;
         }},
        {"a link to a folder of the other user",
         [&] {
             return symlink(Path(othersTarget), Path(fallback)) == 0 &&
                    lchown(Path(fallback), kOtherUser, kOtherUser) == 0;
         }},
        {"a file",
         [&] {
             QFile file(fallback);
             return file.open(QIODevice::WriteOnly) &&
                    chown(Path(fallback), kOtherUser, kOtherUser) == 0;
         }},
    };
    const QString own =
        QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/instance";
    for (const auto& c : taken) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.make());
        const QString folder = InstanceLockFolder();
        EXPECT_EQ(folder, own);
        struct stat info;
        ASSERT_EQ(lstat(Path(folder), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
                    (info.st_mode & 0777) == 0700);
        ExpectTheLockHoldsIn(folder);
        ASSERT_TRUE(QFile::remove(fallback) || QDir(fallback).removeRecursively());
    }
    EXPECT_TRUE(QDir(ownTarget).isEmpty() && QDir(othersTarget).isEmpty()) << "a link was followed";

    // Nothing in the way: the runtime folder made there is the user's own and serves.
    EXPECT_EQ(InstanceLockFolder(), fallback);
    ExpectTheLockHoldsIn(fallback);
}

}  // namespace
}  // namespace nrx::test
