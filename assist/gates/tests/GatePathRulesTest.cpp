/*
 * Checks the two decisions that protect a user's files: CheckGatePath, which says whether a folder
 * may become a gate, and MayRemoveUploadedEntry, which says whether an uploaded entry may be
 * deleted. The fixture builds a small file tree with links in it and describes it in places_,
 * which the tests pass in and change to turn one condition at a time. The cases run as tables
 * against real files, since the verdicts depend on links, sizes and owners on disk.
 */
#include "GateTestFiles.h"

#include "gates/GatePathRules.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace gatetest;

namespace {

// A home with a gate, a program folder, a stand-in system folder and links between them.
class GatePathRules : public ::testing::Test {
protected:
    void SetUp() override {
        // The canonical path has no links left in it. If the temporary folder were itself reached
        // through a link, the paths under test would differ from their resolved form for a reason
        // no case means to test.
        home_ = QFileInfo(dir_.path()).canonicalFilePath() + "/home";
        outside_ = QFileInfo(dir_.path()).canonicalFilePath() + "/outside";
        system_ = QFileInfo(dir_.path()).canonicalFilePath() + "/system";
        MakeFile(system_ + "/passwd", "root");
        MakeFile(outside_ + "/keep.txt", "outside");
        MakeDir(home_ + "/gate");
        MakeDir(home_ + "/.local/share/app");
        MakeFile(home_ + "/notes.txt", "n");
        MakeDir(home_ + "/linked-meta");
        // linked-meta is a real folder and only the .tg inside it is a link, so its refusal has to
        // come from looking one level below the given path.
        ASSERT_TRUE(QFile::link(outside_, home_ + "/linked-meta/.tg"));
        ASSERT_TRUE(QFile::link(system_, home_ + "/to-system"));
        places_.home = home_;
        places_.systemFolders = QStringList{system_};
        places_.programFolders = QStringList{home_ + "/.local/share/app"};
        places_.gatePaths = QStringList{home_ + "/gate"};
        // The test's own user owns everything made above, so ownership never decides a verdict
        // unless a test changes this id.
        places_.ownerId = ::getuid();
    }

    QTemporaryDir dir_;
    QString home_;
    QString outside_;
    QString system_;
    GatePlaces places_;
};

TEST_F(GatePathRules, ANewGateMayOnlyBeAUserFolderApartFromSystemProgramAndOtherGates) {
    using V = GatePathVerdict;
    // Neighbouring cases differ in one point. A link is refused as a link, but a path below it is
    // judged by its target: to-system/sub is a SystemFolder. A parent of a program folder is
    // refused like the folder itself. Outside the home an existing folder is allowed and a new one
    // is not. The path of a known gate is allowed again, while a folder inside it is refused.
    const struct {
        QString path;
        GatePathVerdict verdict;
    } cases[] = {
        {"", V::NotClean},
        {"relative/gate", V::NotClean},
        {home_ + "/a/../gate2", V::NotClean},
        {home_ + "//a", V::NotClean},
        {"/", V::RootOrHome},
        {home_, V::RootOrHome},
        {QFileInfo(home_).path(), V::RootOrHome},
        {home_ + "/to-system", V::SymbolicLink},
        {home_ + "/to-system/sub", V::SystemFolder},
        {system_, V::SystemFolder},
        {system_ + "/new", V::SystemFolder},
        {home_ + "/notes.txt", V::NotAFolder},
        {home_ + "/.local/share/app", V::ProgramFolder},
        {home_ + "/.local/share/app/sub", V::ProgramFolder},
        {home_ + "/.local", V::ProgramFolder},
        {outside_ + "/new", V::OutsideHome},
        {outside_, V::Allowed},
        {home_ + "/gate/sub", V::AroundOrInsideGate},
        {home_ + "/gate", V::Allowed},
        {home_ + "/linked-meta", V::LinkedMetadata},
        {home_ + "/new/deeper", V::Allowed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(int(CheckGatePath(c.path, places_)), int(c.verdict)) << c.path.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(home_ + "/new")) << "checking makes nothing";
}

TEST_F(GatePathRules, AnExistingFolderOfAnotherUserIsRefused) {
    // The next user id owns nothing here. The existing folder is refused although the same path
    // passes with the right owner, while the path that does not exist yet has no owner to compare.
    places_.ownerId = ::getuid() + 1;
    EXPECT_EQ(CheckGatePath(outside_, places_), GatePathVerdict::NotOwned);
    EXPECT_EQ(CheckGatePath(home_ + "/new", places_), GatePathVerdict::Allowed);
}

TEST_F(GatePathRules, AGateAroundAnotherGateIsRefused) {
    MakeDir(home_ + "/projects/gate");
    // This replaces the gate from SetUp, so projects is refused only because it contains the one
    // known gate.
    places_.gatePaths = QStringList{home_ + "/projects/gate"};
    EXPECT_EQ(CheckGatePath(home_ + "/projects", places_), GatePathVerdict::AroundOrInsideGate);
}

TEST_F(GatePathRules, OnlyRecordedRegularFilesAndRealFoldersBelowTheGateMayBeRemoved) {
    const QString gate = home_ + "/gate";
    MakeFile(gate + "/a.txt", "12345");
    MakeFile(gate + "/.tg/tgfile.db", "db");
    MakeFile(gate + "/Sent/a.txt", "12345");
    MakeFile(gate + "/x/Sent/b.txt", "12345");
    MakeDir(gate + "/empty");
    ASSERT_TRUE(QFile::link(outside_ + "/keep.txt", gate + "/link.txt"));
    ASSERT_TRUE(QFile::link(outside_, gate + "/linked-folder"));
    // Type 1 is a file and 0 a folder. Sizes in the refused rows mostly match the disk, so that
    // something else must refuse them: keep.txt holds the 7 bytes of "outside", yet it is refused
    // through a link, through "..", and by its direct path. Only the second row fails by size, 4
    // against the 5 bytes of "12345". The gate folder itself, its .tg content and a Sent folder at
    // either depth stay protected even when the record fits.
    const struct {
        QString path;
        int type;
        quint64 size;
        bool allowed;
    } cases[] = {
        {gate + "/a.txt", 1, 5, true},
        {gate + "/a.txt", 1, 4, false},     // grown or shrunk since the upload
        {gate + "/link.txt", 1, 7, false},  // replaced by a link
        {gate + "/linked-folder/keep.txt", 1, 7, false},
        {gate + "/../../outside/keep.txt", 1, 7, false},
        {outside_ + "/keep.txt", 1, 7, false},
        {gate + "/.tg/tgfile.db", 1, 2, false},
        {gate + "/Sent/a.txt", 1, 5, false},
        {gate + "/x/Sent/b.txt", 1, 5, false},
        {gate, 0, 0, false},
        {gate + "/empty", 0, 0, true},
        {gate + "/empty", 1, 0, false},
        {gate + "/a.txt", 0, 0, false},
        {gate + "/missing.txt", 1, 0, false},
    };
    for (const auto& c : cases) {
        TGFile row;
        row.tgfpath_Abs = c.path;
        row.tgftype = c.type;
        row.tgfsize = c.size;
        EXPECT_EQ(MayRemoveUploadedEntry(gate, row), c.allowed) << c.path.toStdString();
    }
}

}  // namespace
