// Session temporary folders of several OS users on one machine: each user's folders lie under
// a parent of its own, and a folder another user holds is refused, never changed. The users
// are real: forked children that switch to other uids (the tests run as root).
#include "core/SessionFolders.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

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

// Makes the session temporary folder as the OS user uid, with the given temporary folder; true
// when the folder was made private.
bool MakeSessionFolderAs(uid_t uid, const QString& temp) {
    const pid_t child = fork();
    if (child == 0) {
        const gid_t gid = uid == 0 ? 0 : 65534;
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            _exit(2);
        }
        setenv("TMPDIR", QFile::encodeName(temp).constData(), 1);
        _exit(MakePrivateFolder(UserTempParent(kApp) + "/" + kUser) ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SessionFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
        // A shared temporary folder like the system's: every user may reach and write it.
        char pattern[] = "/tmp/nrx-shared-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        shared = QString::fromLocal8Bit(pattern);
        ASSERT_EQ(chmod(pattern, 01777), 0);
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

}  // namespace
