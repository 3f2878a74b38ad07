// Package building over real folders: which entries a choice of files, bundles and folders
// becomes, when small files merge, the entry limit, and the zipping of bundles.
#include "core/PackageBuilder.h"

#include "mfile.h"

#include "base/TraceDebug.h"

#include "FileBytes.h"
#include "ManualClock.h"
#include "TempDir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

// Lays out real files and folders below a temporary folder, hands them to CollectPackageEntries or
// BuildFileEnt, and checks the entries, merged members and counters that come back. The helpers
// make the tree and a base set of settings, which a test then adjusts before the call. File sizes
// are chosen around the units in those settings, so a changed size can move a file from plain to
// merged. Tests of skipped paths also read the trace log: they install a manual clock first,
// because the log's file name is built from that clock's day.
class PackageBuilderTest : public ::testing::Test {
protected:
    QString root() const { return QString::fromStdString(temp.path()); }
    // The content is nothing but 'x' bytes, so the size alone determines it and a digest or
    // unzipped copy can be compared with a known value. A failed write marks the test as failed
    // but still returns the path, since the fatal ASSERT macros cannot be used in a function that
    // returns a value.
    QString make(const QString& relative, int bytes) {
        const QString path = root() + "/" + relative;
        QDir().mkpath(QFileInfo(path).path());
        EXPECT_TRUE(nrx::test::WriteFileBytes(path.toStdString(), std::string(bytes, 'x')));
        return path;
    }
    // Makes the folder and its parents with nothing inside, which is what the empty-folder tests
    // need. A folder that already exists is left as it is, so a loop may ask for the same one
    // again.
    QString folder(const QString& relative) {
        const QString path = root() + "/" + relative;
        QDir().mkpath(path);
        return path;
    }
    // A file is small when it has fewer bytes than smallUnit, and small files of one level are
    // merged once their sum reaches mergeUnit or the level ends.
    PackageSettings Merging(quint64 smallUnit, quint64 mergeUnit) const {
        PackageSettings settings;
        // Type 4 turns merging on. Tests that want one entry for each file set this back to 0
        // after the call.
        settings.treatSmallFileType = 4;
        settings.smallFileUnit = smallUnit;
        settings.mergeFileUnit = mergeUnit;
        settings.encryptionType = 5;
        settings.mtuSize = 1024;
        // Zipped bundles are expected below this folder. It is only named here, not created.
        settings.tempDir = root() + "/tmp";
        return settings;
    }
    // What the trace log of the clock's day holds (closed first with CloseTraceLog).
    static QString TraceLog(const nrx::test::ManualClock& clock) {
        // The day is formatted in local time, and the text is taken up to its first null byte
        // because it passes through c_str().
        return QString::fromUtf8(
            nrx::test::ReadFileBytes(
                (QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/msg/msg-" +
                 QDateTime::fromMSecsSinceEpoch(clock.epochMs()).toString("yyyyMMdd") + ".txt")
                    .toStdString())
                .c_str());
    }
    // Keeps the order of the entries, so comparing with a list also checks the order in which the
    // builder added them.
    static QStringList Names(const PackageBuild& build) {
        QStringList names;
        for (const FileEntity_t* entry : build.entries) names << entry->name;
        return names;
    }

    // googletest makes a new fixture for each test, so no test sees the files of another.
    nrx::test::TempDir temp;
};

TEST_F(PackageBuilderTest, FilesBelowTheSmallFileUnitMergeIntoOneEntry) {
    // With a unit of 10, the sizes 9, 1 and 5 are small and 10 is not. The small ones add up to
    // 15, far below the merge unit of 1000, so they merge only when the level ends. That is why
    // b.txt comes first although a.txt was chosen before it.
    const QString a = make("a.txt", 9), b = make("b.txt", 10), c = make("c.txt", 1),
                  d = make("d.txt", 5);
    PackageBuild build;
    ASSERT_EQ(CollectPackageEntries(Merging(10, 1000), {a, b, c, d}, {}, 1, build), 0);
    ASSERT_EQ(build.entries.size(), 2);
    EXPECT_STREQ(build.entries[0]->name, "b.txt") << "exactly the unit is not small";
    const FileEntity_t& merged = *build.entries[1];
    EXPECT_EQ(merged.composition, 4);
    // The merged name is the first member's name, a run of digits that the test leaves open, the
    // number of members and a suffix that marks the file as merged.
    EXPECT_TRUE(QString(merged.name).contains(QRegExp("^a\\.txt\\.\\d+-3\\.norix\\.append$")))
        << merged.name;
    // mid(5) drops the five characters of "a.txt", so the merged file's path is the full path of
    // its first member followed by the same suffix.
    EXPECT_EQ(QString(merged.absolutePath), a + QString(merged.name).mid(5));
    EXPECT_STREQ(merged.path, "/");
    EXPECT_EQ(merged.mode, 0744);
    EXPECT_EQ(merged.encryptionType, 5);
    EXPECT_EQ(merged.encryptionBlockSize, 1024);
    // Counts the source files, not the entries: three merged ones and b.txt make 4, while there
    // are only two entries.
    EXPECT_EQ(build.fileNumTotal, 4);
    ASSERT_EQ(build.members.size(), 3);
    EXPECT_EQ(build.members[2]->file_abs, d);
    EXPECT_EQ(build.members[2]->file_path, "/d.txt");
    EXPECT_EQ(build.members[2]->file_size, 5u);
    // A member is tied to its merged entry by this path, so the two strings must stay identical.
    EXPECT_EQ(build.members[0]->combination_fname, QString(merged.absolutePath));
    const char* const inside[] = {"a.txt", "c.txt", "d.txt"};
    // The expected size comes from mfile_get_size over the same table of members, not from adding
    // 9 + 1 + 5. The table holds the bare names, while a member's file_path starts with a slash.
    std::vector<MergedFileEntry> table(3);
    for (int i = 0; i < 3; ++i) {
        table[i].file_path = inside[i];
        table[i].size = build.members[i]->file_size;
    }
    EXPECT_EQ(merged.size, mfile_get_size(table.data(), 3));
}

TEST_F(PackageBuilderTest, MergeIsDueWhenALevelReachesTheMergeUnit) {
    QStringList files;
    // The running sum goes 9, 18, 27. The third file takes it past 20, so f0 to f2 merge at that
    // point and f3 starts a new group, in which it stays alone.
    for (int i = 0; i < 4; ++i) files << make(QString("f%1").arg(i), 9);
    PackageBuild build;
    ASSERT_EQ(CollectPackageEntries(Merging(10, 20), files, {}, 1, build), 0);
    ASSERT_EQ(build.entries.size(), 2);
    EXPECT_EQ(build.entries[0]->composition, 4) << "merged as the third made 27 bytes";
    EXPECT_EQ(build.members.size(), 3);
    EXPECT_STREQ(build.entries[1]->name, "f3") << "a lone small file stays plain";
    EXPECT_EQ(build.entries[1]->composition, 0);
}

TEST_F(PackageBuilderTest, FolderWalkGivesRelativePathsAndEmptyFolderEntries) {
    make("F/a", 100);
    make("F/S/b", 100);
    make("F/.hidden", 100);
    folder("F/E");
    // A folder that holds only .DS_Store gives nothing at all: the file is left out, and M does
    // not count as an empty folder either.
    make("F/M/.DS_Store", 3);
    PackageSettings settings = Merging(0, 0);
    settings.treatSmallFileType = 0;
    settings.digestMethod = 1;
    PackageBuild build;
    ASSERT_EQ(CollectPackageEntries(settings, {}, {root() + "/F"}, 1, build), 0);
    // Files of a folder come before its subfolders, hidden ones included, and the subfolders
    // follow in name order: .hidden and a from F, then E, then b from S.
    ASSERT_EQ(Names(build), QStringList({".hidden", "a", "E", "b"}));
    EXPECT_STREQ(build.entries[1]->path, "/F/");
    EXPECT_EQ(build.entries[1]->type, 1);
    // The mask keeps the file type bits, and 0100000 stands for a regular file. A file's entry
    // therefore carries its type in the mode, while the empty folder below gets plain 0744.
    EXPECT_EQ(build.entries[1]->mode & 0170000, 0100000);
    EXPECT_EQ(build.entries[1]->size, 100);
    EXPECT_STREQ(build.entries[1]->digest, "AED563ECAFB4BCC5654C597A421547B2")
        << "MD5 of 100 'x' bytes, upper case";
    // An empty folder's own name is part of its path, whereas a file's path ends at the folder
    // that holds it.
    EXPECT_STREQ(build.entries[2]->path, "/F/E/");
    EXPECT_EQ(build.entries[2]->type, 0);
    EXPECT_EQ(build.entries[2]->mode, 0744);
    EXPECT_STREQ(build.entries[3]->path, "/F/S/");
    EXPECT_EQ(build.fileNumTotal, 3);
    EXPECT_EQ(build.dirNumEmpty, 1);

    // A chosen folder that is itself empty still gives an entry, so the receiver can create it.
    PackageBuild empty;
    ASSERT_EQ(CollectPackageEntries(settings, {}, {folder("Empty")}, 1, empty), 0);
    ASSERT_EQ(empty.entries.size(), 1);
    EXPECT_STREQ(empty.entries[0]->path, "/Empty/");
    EXPECT_EQ(empty.dirNumEmpty, 1);
}

TEST_F(PackageBuilderTest, LinkedFoldersAreNotFollowed) {
    make("T/a", 10);
    make("T/S/b", 10);
    // This link points back to the folder being walked. Following it would list T again below
    // T/S/up, and then again below that.
    ASSERT_EQ(
        symlink((root() + "/T").toUtf8().constData(), (root() + "/T/S/up").toUtf8().constData()),
        0);
    ASSERT_EQ(
        symlink((root() + "/T/a").toUtf8().constData(), (root() + "/T/S/c").toUtf8().constData()),
        0);
    PackageSettings settings = Merging(0, 0);
    settings.treatSmallFileType = 0;
    PackageBuild build;
    ASSERT_EQ(CollectPackageEntries(settings, {}, {root() + "/T"}, 1, build), 0);
    // The folder link gives no entry, neither for itself nor for what lies behind it, while the
    // file link c is listed like a file.
    EXPECT_EQ(Names(build), QStringList({"a", "b", "c"}));
    EXPECT_EQ(build.fileNumTotal, 3);
    // The linked file goes under its own name as the file it names: the upload opens its
    // source without following links.
    ASSERT_EQ(build.entries.size(), 3);
    // The expected side is made canonical too, because the temporary folder's own path may contain
    // links.
    EXPECT_EQ(QString::fromUtf8(build.entries[2]->absolutePath),
              QFileInfo(root() + "/T/a").canonicalFilePath());
}

TEST_F(PackageBuilderTest, MoreThanTwoThousandEntriesAnswerEleven) {
    // The names run from f0000 to f2000, which is one file more than two thousand.
    for (int i = 0; i < 2001; ++i) make(QString("Big/f%1").arg(i, 4, 10, QChar('0')), 1);
    PackageSettings off = Merging(10, 1000);
    off.treatSmallFileType = 0;
    PackageBuild build;
    EXPECT_EQ(CollectPackageEntries(off, {}, {root() + "/Big"}, 1, build), 11);
    PackageBuild merged;
    // The limit applies to the entries after merging, not to the source files. At 1 byte each, the
    // 2001 files never reach the merge unit of 1 << 30 and end up in a single entry.
    EXPECT_EQ(CollectPackageEntries(Merging(10, 1u << 30), {}, {root() + "/Big"}, 1, merged), 0);
    EXPECT_EQ(merged.entries.size(), 1);
    EXPECT_EQ(merged.members.size(), 2001);
}

TEST_F(PackageBuilderTest, PathsOfFiveHundredTwelveBytesAreSkipped) {
    // Folders of 100 bytes each until the file path reaches 511 and 512 bytes.
    QString base = root();
    while (base.toUtf8().size() < 400) base += "/" + QString(100, 'd');
    // One byte is for the slash before the name. With a base of 450 bytes, room is 60 and the path
    // has 450 + 1 + 60 = 511 bytes. The base ends between 400 and 500 bytes for a short root,
    // which keeps the last name well below the usual limit of 255.
    const int room = 511 - base.toUtf8().size() - 1;
    const QString fits = base + "/" + QString(room, 'f');
    const QString tooLong = base + "/" + QString(room + 1, 'g');
    QDir().mkpath(base);
    ASSERT_TRUE(nrx::test::WriteFileBytes(fits.toStdString(), "1"));
    // The long file really exists, so the -1 below comes from its length. A missing file gives the
    // same -1, and a caller cannot tell the two apart by the result.
    ASSERT_TRUE(nrx::test::WriteFileBytes(tooLong.toStdString(), "2"));
    FileEntity_t entry{};
    EXPECT_EQ(BuildFileEnt(fits, "/", 0, 0, 0, &entry), 0);
    FileEntity_t skipped{};
    EXPECT_EQ(BuildFileEnt(tooLong, "/", 0, 0, 0, &skipped), -1);
    EXPECT_EQ(BuildFileEnt(root() + "/missing", "/", 0, 0, 0, &skipped), -1);
}

// A file whose path inside the package (its folder path and name) is longer than a receiver
// could write below its folder is left out with the too-long trace line, as a folder entry
// would be; the rest of the package goes, merged or not, and no path is cut.
TEST_F(PackageBuilderTest, FilesWhosePathInThePackageIsTooLongAreSkipped) {
    nrx::test::ManualClock clock;
    nrx::test::ScopedClock installed(clock);
    CloseTraceLog();
    const QString deep = "P/" + QString(200, 'd');  // files' package path: "/P/ddd.../" + name
    // "/P/" takes 3 bytes, the d folder 200 and the slash after it 1. The name of f's fills the
    // path to exactly NRX_PACKAGE_PATH_MAX, and the one of g's goes one byte over.
    const int room = NRX_PACKAGE_PATH_MAX - 4 - 200;
    make(deep + "/" + QString(room, 'f'), 10);
    const QString tooLong = make(deep + "/" + QString(room + 1, 'g'), 10);
    make("P/a", 10);
    // An empty folder's entry: "/P/eee.../eee.../", one byte too long.
    const QString emptyFolder =
        folder("P/" + QString(200, 'e') + "/" + QString(NRX_PACKAGE_PATH_MAX - 204, 'e'));
    // Both ways are needed because the files have 10 bytes, below the unit of 100: with 0 they
    // become entries, with 4 they become members of a merged entry.
    for (const int merging : {0, 4}) {
        SCOPED_TRACE(merging);
        PackageSettings settings = Merging(100, 1u << 30);
        settings.treatSmallFileType = merging;
        PackageBuild build;
        ASSERT_EQ(CollectPackageEntries(settings, {}, {root() + "/P"}, 1, build), 0);
        EXPECT_EQ(build.fileNumTotal, 2);
        // The inner e folder is 3 + 200 + 1 + (NRX_PACKAGE_PATH_MAX - 204) + 1 bytes with its
        // closing slash, one too many. The outer one is not counted in its place, since it is not
        // empty.
        EXPECT_EQ(build.dirNumEmpty, 0);
        // Collects entry paths and member paths together, so the same checks hold with merging on
        // and off.
        QStringList paths;
        for (const FileEntity_t* entry : build.entries) paths << entry->path + QString(entry->name);
        for (const SFile* member : build.members) paths << member->file_path;
        EXPECT_TRUE(paths.contains("/P/a"));
        EXPECT_TRUE(paths.contains("/" + deep + "/" + QString(room, 'f')));
        // No other name in this tree, nor the merged suffix, contains a 'g', so a single one would
        // mean that the long path got in, whole or cut.
        for (const QString& path : paths) EXPECT_FALSE(path.contains('g'));
    }
    CloseTraceLog();
    const QString log = TraceLog(clock);
    for (const QString& skipped : {tooLong, emptyFolder})
        EXPECT_TRUE(log.contains(skipped + " [error: path is too long, skip this file]"))
            << skipped.toStdString();
}

TEST_F(PackageBuilderTest, BundlesWithShellCharactersOrOptionLikeNamesZipAndUnzip) {
    // The first name holds quotes, a variable, backticks and a semicolon, which a shell would
    // interpret. The other two look like options to a zip command that gets them as bare
    // arguments.
    for (const QString& name :
         {QString("it's a \"$HOME\" `x`; bundle"), QString("-v"), QString("--help")}) {
        SCOPED_TRACE(name.toStdString());
        make(name + "/inner $1.txt", 300);
        make(name + "/sub/deep.txt", 70);
        PackageBuild build;
        // The bundle goes in the list of files although it is a folder on disk, and comes back as
        // one zip entry instead of a walk through its contents.
        ASSERT_EQ(CollectPackageEntries(Merging(10, 1000), {root() + "/" + name}, {}, 1, build), 0);
        ASSERT_EQ(build.entries.size(), 1);
        const QString zipPath = build.entries[0]->absolutePath;
        EXPECT_TRUE(zipPath.startsWith(root() + "/tmp/"));
        EXPECT_TRUE(zipPath.endsWith("/" + name + ".zip"));
        EXPECT_EQ(QString(build.entries[0]->name), name + ".zip");

        const QString out = folder("out");
        // execute starts unzip without a shell and returns its exit code, so the odd names reach
        // it unchanged. The tool has to be installed where the tests run.
        ASSERT_EQ(QProcess::execute("unzip", {"-q", zipPath, "-d", out}), 0);
        // The archive keeps the bundle's own folder at its top, so the three rounds can share one
        // output folder.
        EXPECT_EQ(nrx::test::ReadFileBytes((out + "/" + name + "/inner $1.txt").toStdString()),
                  std::string(300, 'x'));
        EXPECT_EQ(nrx::test::ReadFileBytes((out + "/" + name + "/sub/deep.txt").toStdString()),
                  std::string(70, 'x'));
    }
}

TEST_F(PackageBuilderTest, FifosAndSocketsAreSkippedWithATraceLine) {
    nrx::test::ManualClock clock;
    nrx::test::ScopedClock installed(clock);
    CloseTraceLog();
    make("F/a.txt", 30);
    const QString fifo = root() + "/F/pipe";
    const QString chosenFifo = root() + "/chosen-pipe";
    // One pipe lies inside the walked folder and one is chosen directly, since the two reach the
    // builder through different arguments.
    for (const QString& path : {fifo, chosenFifo})
        ASSERT_EQ(mkfifo(path.toUtf8().constData(), 0600), 0);
    const QString socketPath = root() + "/F/sock";
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is left alone, so the path stays terminated. It
    // must fit in sun_path, so the temporary folder's path has to be short.
    std::strncpy(address.sun_path, socketPath.toUtf8().constData(), sizeof(address.sun_path) - 1);
    // bind alone creates the socket's file. Nothing has to listen or connect.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    // Opening a pipe for reading blocks while nobody writes to it, so a digest that tried to read
    // one would hang the test. Each digest method is tried for that reason.
    for (const int digestMethod : {0, 1, 2}) {
        SCOPED_TRACE(digestMethod);
        PackageSettings settings = Merging(0, 0);
        settings.treatSmallFileType = 0;
        settings.digestMethod = digestMethod;
        PackageBuild build;
        // Skipping is not an error: the call still answers 0 and the regular file goes through.
        ASSERT_EQ(CollectPackageEntries(settings, {chosenFifo}, {root() + "/F"}, 1, build), 0);
        EXPECT_EQ(Names(build), QStringList({"a.txt"}));
        EXPECT_EQ(build.fileNumTotal, 1);
    }
    close(listener);
    CloseTraceLog();
    const QString log = TraceLog(clock);
    for (const QString& skipped : {fifo, chosenFifo, socketPath})
        EXPECT_TRUE(log.contains(skipped + " [error: not a regular file, skip this file]"))
            << skipped.toStdString();
}

TEST_F(PackageBuilderTest, BundleThatCannotBeZippedIsWalkedAsAFolder) {
    make("B/x", 50);
    PackageSettings settings = Merging(10, 1000);
    // A regular file takes the place of the temporary folder, so no folder can be made below it
    // and the zip has nowhere to go. Unlike missing permissions, this also stops a test run by
    // root.
    settings.tempDir = root() + "/file-in-the-way";
    make("file-in-the-way", 1);
    PackageBuild build;
    ASSERT_EQ(CollectPackageEntries(settings, {root() + "/B"}, {}, 1, build), 0);
    // The result is the same as for a chosen folder. The 50 bytes of x are above the small file
    // unit of 10, so it stays a plain entry.
    ASSERT_EQ(Names(build), QStringList({"x"}));
    EXPECT_STREQ(build.entries[0]->path, "/B/");
}

}  // namespace
