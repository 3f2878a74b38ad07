/*
 * Checks the gate folder helpers on path text alone and on real folders with hidden entries,
 * metadata and symbolic links. The folder tests build a small tree below a temporary folder and
 * compare what the helpers list, count or remove. The listing also feeds the test for removed
 * entries, which asks whether a queued path is still shown in the form it was queued in.
 */
#include "GateTestFiles.h"

#include "gates/GateFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace gatetest;

namespace {

// One input with the results expected from AddSuffix and from RemoveSuffix.
struct SuffixCase {
    const char* in;
    const char* added;
    const char* removed;
};

TEST(GateFilesSuffix, AddAndRemoveTrailingSlashes) {
    // AddSuffix appends a slash only where none ends the path and leaves several as they are.
    // RemoveSuffix strips them all, so a path of slashes alone becomes empty.
    const SuffixCase cases[] = {
        {"", "/", ""},
        {"/", "/", ""},
        {"///", "///", ""},
        {"/a/g", "/a/g/", "/a/g"},
        {"/a/g/", "/a/g/", "/a/g"},
        {"/a/g//", "/a/g//", "/a/g"},
    };
    for (const SuffixCase& c : cases) {
        EXPECT_EQ(AddSuffix(c.in), c.added) << c.in;
        EXPECT_EQ(RemoveSuffix(c.in), c.removed) << c.in;
    }
}

TEST(GateFilesSuffix, InsideGateMeansTheFolderOrBelowIt) {
    EXPECT_TRUE(IsInsideGate("/a/g", "/a/g"));
    EXPECT_TRUE(IsInsideGate("/a/g/x/y", "/a/g"));
    // /a/gx begins with the text /a/g but is a sibling folder, so comparing prefixes without the
    // slash would be wrong.
    EXPECT_FALSE(IsInsideGate("/a/gx", "/a/g"));
    EXPECT_FALSE(IsInsideGate("/a", "/a/g"));
}

class GateFolders : public ::testing::Test {
protected:
    QString Path(const QString& relative) const { return dir_.path() + "/" + relative; }
    QTemporaryDir dir_;
};

TEST_F(GateFolders, EmptinessCountsEverythingButSymlinks) {
    MakeDir(Path("empty"));
    MakeFile(Path("dsonly/.DS_Store"), "x");
    MakeFile(Path("file/a.txt"), "x");
    MakeFile(Path("target.txt"), "x");
    MakeDir(Path("link"));
    ASSERT_TRUE(QFile::link(Path("target.txt"), Path("link/to-target")));
    MakeFile(Path("two/.DS_Store"), "x");
    MakeFile(Path("two/b"), "x");

    struct Case {
        const char* folder;
        bool empty;
        bool emptyIgnoringDSStore;
        int count;
    } const cases[] = {
        {"empty", true, true, 0}, {"dsonly", false, true, 1}, {"file", false, false, 1},
        {"link", true, true, 0},  {"two", false, false, 2},   {"missing", false, false, 0},
    };
    // A folder holding only a link counts as empty, with 0 files. A missing folder also counts 0
    // but is not called empty, so the count cannot stand in for the emptiness check.
    for (const Case& c : cases) {
        EXPECT_EQ(IsEmptyDir(Path(c.folder)), c.empty) << c.folder;
        EXPECT_EQ(IsEmptyDirIngoreDSStore(Path(c.folder)), c.emptyIgnoringDSStore) << c.folder;
        EXPECT_EQ(GetFileCount(Path(c.folder)), c.count) << c.folder;
    }
}

// root must come without a trailing slash, as one more character is cut for the separator.
QStringList Relative(const QList<QFileInfo>& list, const QString& root) {
    QStringList names;
    for (const QFileInfo& info : list) {
        names.append(info.absoluteFilePath().mid(root.size() + 1));
    }
    return names;
}

TEST_F(GateFolders, ListingIsPreOrderAndSkipsMetadataSentAndHiddenEntries) {
    const QString gate = Path("g");
    MakeFile(gate + "/a.txt", "1");
    MakeFile(gate + "/b/c.txt", "2");
    MakeFile(gate + "/b/Sent/deep.txt", "3");
    MakeFile(gate + "/b/desktop.ini", "4");
    MakeFile(gate + "/.tg/tgbase.dat", "5");
    MakeFile(gate + "/Sent/old.txt", "6");
    MakeFile(gate + "/.hidden.txt", "7");
    MakeFile(gate + "/.hiddendir/d.txt", "8");
    MakeFile(Path("outside.txt"), "9");
    ASSERT_TRUE(QFile::link(Path("outside.txt"), gate + "/link.txt"));
    // This link leads to the folder above the gate, so a listing that followed it would come back
    // into the gate again and again.
    ASSERT_TRUE(QFile::link(Path("."), gate + "/linkdir"));

    QList<QFileInfo> shown;
    GetFilesInDir(gate, 0, false, shown);
    EXPECT_EQ(Relative(shown, gate), (QStringList{"a.txt", "b", "b/c.txt"}));

    // The entry already in the list must stay first, as results are appended. It lies outside the
    // gate, so it is taken off before the paths are shortened.
    QList<QFileInfo> withHidden{QFileInfo(Path("kept-first"))};
    GetFilesInDir(gate, 0, true, withHidden);
    withHidden.removeFirst();
    // Showing hidden entries still leaves out .tg and the Sent folders. On each level files come
    // before folders, and a folder is followed at once by its contents.
    EXPECT_EQ(Relative(withHidden, gate), (QStringList{".hidden.txt", "a.txt", ".hiddendir",
                                                       ".hiddendir/d.txt", "b", "b/c.txt"}));

    QList<QFileInfo> missing;
    GetFilesInDir(Path("nothing"), 0, true, missing);
    EXPECT_TRUE(missing.isEmpty());
}

TEST_F(GateFolders, ListingFollowsTheGateSortOrder) {
    const QString gate = Path("g");
    MakeFile(gate + "/a.txt", "333");
    MakeFile(gate + "/b.dat", "1");
    MakeFile(gate + "/c.bin", "22");
    // The files hold 3, 1 and 2 bytes, so the order for 2 is largest first. The order for 128 has
    // the suffixes as bin, dat, txt, and 77 gives the same order as 0.
    const struct {
        int sortType;
        QStringList order;
    } cases[] = {
        {0, {"a.txt", "b.dat", "c.bin"}},
        {2, {"a.txt", "c.bin", "b.dat"}},
        {128, {"c.bin", "b.dat", "a.txt"}},
        {77, {"a.txt", "b.dat", "c.bin"}},
    };
    for (const auto& c : cases) {
        QList<QFileInfo> list;
        GetFilesInDir(gate, c.sortType, false, list);
        EXPECT_EQ(Relative(list, gate), c.order) << c.sortType;
    }
}

TEST_F(GateFolders, RemovedEntriesAreThoseTheListingNoLongerShowsAsQueued) {
    const QString gate = Path("g");
    MakeFile(gate + "/f.txt", "1");
    MakeDir(gate + "/empty");
    MakeFile(gate + "/filled/x", "2");
    QList<QFileInfo> found;
    GetFilesInDir(gate, 0, false, found);
    const ListedEntries list = ListedEntriesOf(found);

    // The flag says whether the path was queued as a folder. An entry that exists as the other
    // kind counts as removed.
    EXPECT_FALSE(FileIsRemoved(gate + "/f.txt", false, list));
    EXPECT_TRUE(FileIsRemoved(gate + "/f.txt", true, list));
    EXPECT_FALSE(FileIsRemoved(gate + "/empty", true, list));
    EXPECT_TRUE(FileIsRemoved(gate + "/empty", false, list));
    // The folder still exists but holds a file now, and only an empty folder counts as still there
    // when queued as one.
    EXPECT_TRUE(FileIsRemoved(gate + "/filled", true, list));
    // Names are compared with their case, and against an empty listing even an existing file
    // counts as removed.
    EXPECT_TRUE(FileIsRemoved(gate + "/F.txt", false, list));
    EXPECT_TRUE(FileIsRemoved(gate + "/f.txt", false, {}));
}

TEST_F(GateFolders, RecursiveRemovalLeavesLinkTargetsAndFoldersWithLinks) {
    MakeFile(Path("outside/keep.txt"), "keep");
    MakeFile(Path("g/.tg/tgbase.dat"), "1");
    MakeFile(Path("g/.tg/tglog/2026-01-01.log"), "2");
    MakeFile(Path("h/.tg/a"), "3");
    // The link must be neither followed nor deleted. The file beside it goes, but the folder stays
    // because the link is still in it.
    ASSERT_TRUE(QFile::link(Path("outside"), Path("h/.tg/linkdir")));

    RemovefilesInDir(Path("g/.tg"));
    RemovefilesInDir(Path("h/.tg"));

    EXPECT_FALSE(QDir(Path("g/.tg")).exists());
    EXPECT_TRUE(QDir(Path("g")).exists());
    EXPECT_FALSE(QFile::exists(Path("h/.tg/a")));
    EXPECT_TRUE(QFileInfo(Path("h/.tg/linkdir")).isSymLink());
    EXPECT_EQ(ReadAll(Path("outside/keep.txt")), "keep");
}

TEST_F(GateFolders, FileSizeComesFromTheFileStatus) {
    MakeFile(Path("five"), "12345");
    quint64 size = 99;
    EXPECT_EQ(GetFileSize(Path("five"), &size), 0);
    EXPECT_EQ(size, 5u);
    // A failure returns -1 and leaves the caller's size alone, so the 5 of the earlier call is
    // still there; the return value must be checked before the size is used.
    EXPECT_EQ(GetFileSize(Path("missing"), &size), -1);
    EXPECT_EQ(size, 5u);
}

}  // namespace
