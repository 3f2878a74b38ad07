// Session temporary folders of several OS users on one machine: a folder another user holds is
// refused, never changed, and what another user makes in the shared temporary folder never
// stops a sign-in. The users are real: forked children that switch to other uids (the tests
// run as root).
#include "core/SessionFolders.h"
#include "core/UserSession.h"

#include "CoreFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <functional>

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const kApp = "NorixAssistTest";
const char* const kUser = "u42";

struct Owned {
    uid_t uid;
    int mode;
    bool operator==(const Owned& other) const { return uid == other.uid && mode == other.mode; }
};

void PrintTo(const Owned& owned, std::ostream* out) {
    *out << "uid " << owned.uid << " mode 0" << std::oct << owned.mode;
}

Owned OwnerOf(const QString& path) {
    struct stat info;
    if (lstat(QFile::encodeName(path).constData(), &info) != 0) return {0, -1};
    return {info.st_uid, static_cast<int>(info.st_mode & 07777)};
}

// Runs work in a child that is the OS user uid; true when work answered true.
bool RunAs(uid_t uid, const std::function<bool()>& work) {
    const pid_t child = fork();
    if (child == 0) {
        const gid_t gid = uid == 0 ? 0 : 65534;
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            _exit(2);
        }
        _exit(work() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A user's session folder under a parent named after the user in a shared folder.
QString SessionFolderIn(const QString& shared, uid_t uid) {
    return shared + "/" + kApp + "-" + QString::number(uid) + "/" + kUser;
}

bool MakeSessionFolderAs(uid_t uid, const QString& shared) {
    return RunAs(uid, [&] { return MakePrivateFolder(SessionFolderIn(shared, uid)); });
}

// A shared temporary folder like the system's: every user may reach and write it.
QString MakeSharedFolder() {
    char pattern[] = "/tmp/nrx-shared-XXXXXX";
    if (!mkdtemp(pattern) || chmod(pattern, 01777) != 0) return QString();
    return QString::fromLocal8Bit(pattern);
}

class SessionFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
        shared = MakeSharedFolder();
        ASSERT_FALSE(shared.isEmpty());
    }
    void TearDown() override {
        if (!shared.isEmpty()) QDir(shared).removeRecursively();
    }
    QString shared;
};

TEST_F(SessionFoldersTest, EachOsUserGetsAPrivateParentOfItsOwn) {
    const QString rootParent = shared + "/" + kApp + "-0";
    ASSERT_TRUE(MakeSessionFolderAs(0, shared));
    EXPECT_EQ(OwnerOf(rootParent), (Owned{0, 0700}));
    EXPECT_EQ(OwnerOf(rootParent + "/" + kUser), (Owned{0, 0700}));

    const QString otherParent = shared + "/" + kApp + "-65534";
    EXPECT_TRUE(MakeSessionFolderAs(65534, shared));
    EXPECT_EQ(OwnerOf(otherParent), (Owned{65534, 0700}));
    EXPECT_EQ(OwnerOf(otherParent + "/" + kUser), (Owned{65534, 0700}));
    EXPECT_EQ(OwnerOf(rootParent), (Owned{0, 0700}));
    EXPECT_EQ(OwnerOf(rootParent + "/" + kUser), (Owned{0, 0700}));

    // Each again, with the other's folders in place.
    EXPECT_TRUE(MakeSessionFolderAs(0, shared));
    EXPECT_TRUE(MakeSessionFolderAs(65534, shared));
}

TEST_F(SessionFoldersTest, AParentHeldByAnotherUserIsRefusedAndLeftAsItIs) {
    // Someone else made the user's parent first, readable by all.
    const QString squatted = shared + "/" + kApp + "-65533";
    ASSERT_TRUE(QDir().mkpath(squatted + "/" + kUser));
    ASSERT_EQ(chmod(QFile::encodeName(squatted).constData(), 0777), 0);
    EXPECT_FALSE(MakeSessionFolderAs(65533, shared));
    EXPECT_EQ(OwnerOf(squatted), (Owned{0, 0777}));
    EXPECT_EQ(OwnerOf(squatted + "/" + kUser), (Owned{0, 0755}));
}

// The name an earlier version kept the user's session folder under, in the shared temporary
// folder, made first by another user as a folder, a link or a file: signing in still works,
// in a private folder of the user's own, and leaves the other user's entry alone.
class SignInBesideOtherUsersTest : public CoreFixture {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
        CoreFixture::SetUp();
        nrx::fakekit::FakeKit::setOptionText(NRXOPT_USER_ID, kUser);
        shared = MakeSharedFolder();
        ASSERT_FALSE(shared.isEmpty());
        const char* temp = getenv("TMPDIR");
        if (temp) oldTemp = temp;
        setenv("TMPDIR", QFile::encodeName(shared).constData(), 1);
    }
    void TearDown() override {
        if (oldTemp.isEmpty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", oldTemp.constData(), 1);
        }
        if (!shared.isEmpty()) QDir(shared).removeRecursively();
        CoreFixture::TearDown();
    }

    QString shared;
    QByteArray oldTemp;
};

TEST_F(SignInBesideOtherUsersTest, ANameTakenInTheSharedTemporaryFolderDoesNotStopTheSignIn) {
    const QString taken =
        shared + "/" + QFileInfo(appData()).fileName() + "-" + QString::number(geteuid());
    const QString otherFolder = shared + "/other";
    const struct {
        const char* name;
        std::function<bool()> take;
    } cases[] = {
        {"folder",
         [&] {
             return QDir().mkpath(taken + "/" + kUser) &&
                    chmod(QFile::encodeName(taken).constData(), 0700) == 0;
         }},
        {"link", [&] { return QDir().mkpath(otherFolder) && QFile::link(otherFolder, taken); }},
        {"file",
         [&] {
             QFile file(taken);
             return file.open(QIODevice::WriteOnly);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(RunAs(65534, c.take));
        const Owned before = OwnerOf(taken);
        ASSERT_EQ(before.uid, 65534u);

        NorixCore core("KEY", 1);
        QString version, key;
        int tasks = 0;
        ASSERT_EQ(core.ActiveApp(1, "127.0.0.1", 8443, "TOKEN", 0, 0, version, key, tasks), 0);
        const QString temp = core.Session().TempDir();
        EXPECT_EQ(temp, QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/temp/" +
                            kUser);
        EXPECT_EQ(OwnerOf(temp), (Owned{geteuid(), 0700}));
        EXPECT_EQ(core.CloseActiveApp(0), 0);
        EXPECT_EQ(OwnerOf(taken), before) << "the other user's entry is left alone";
        QDir(shared).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(shared));
        ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 01777), 0);
    }
}

}  // namespace
