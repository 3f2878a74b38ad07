// The task service's package builds end to end over the fake kit: what the kit is asked to
// make, what comes back, and where the members of merged entries go.
#include "core/FileManager.h"
#include "core/PortalFile.h"
#include "core/TaskService.h"

#include "dispatch/NorixCache.h"
#include "dispatch/NorixDao.h"

#include "CoreFixture.h"
#include "FakeKit.h"
#include "FakeTaskHost.h"
#include "FileBytes.h"
#include "TempDir.h"

#include <QDir>

#include <cstring>

using nrx::fakekit::FakeKit;
using nrx::fakekit::KitCall;

namespace {

// Runs the task service on a scripted kit and a real task database. A build's result can be
// checked in three places: the arguments the fake kit recorded, the package id handed back, and
// the merged members found in the database.
class TaskPackagesTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // Dispatchers nothing here dereferences: the builds only need a whole session.
        host.parts.upload = reinterpret_cast<NorixUploadDispatch*>(&marker);
        host.parts.download = reinterpret_cast<NorixDownloadDispatch*>(&marker);
        host.parts.cache = &cache;
        dao = std::make_unique<NorixDao>(root() + "/task_record.db", root() + "/file_record.db");
        host.parts.dao = dao.get();
        // Archives made during a build are placed below this folder, as the gate test checks for
        // Bundle.zip.
        host.settings.tempDir = root() + "/tmp";
        handle = NRXC_Open(0, "127.0.0.1", 80);
        host.parts.kit = handle;
        tasks = std::make_unique<TaskService>(host, std::make_unique<DesktopFileManager>());
        // The script plays the server's answer. It writes an id into the package record, the
        // call's second output, and returns 0, and the service then hands that id back as pkgID.
        FakeKit::setScript("NRXC_CreatePackageV3", [](const KitCall& call) {
            auto* package = static_cast<PackageStat_t*>(call.outputs[1]);
            std::strcpy(package->packageId, "pkg-1");
            return 0;
        });
        // Gives a different id from the V3 script, so a test can tell from pkgID which of the two
        // calls made the package.
        FakeKit::setScript("NRXC_CreatePackage", [](const KitCall& call) {
            auto* package = static_cast<PackageStat_t*>(call.outputs[1]);
            std::strcpy(package->packageId, "pkg-first");
            return 0;
        });
    }
    void TearDown() override {
        // The service goes before the handle it reaches through host is closed. The database is a
        // member and outlives both.
        tasks.reset();
        NRXC_Close(handle);
        CoreFixture::TearDown();
    }
    QString root() const { return QString::fromStdString(temp.path()); }
    // Writes a file of the given length, making its folders first, and returns the full path. The
    // length matters because it decides whether a build merges the file.
    QString make(const QString& relative, int bytes) {
        const QString path = root() + "/" + relative;
        QDir().mkpath(QFileInfo(path).path());
        EXPECT_TRUE(nrx::test::WriteFileBytes(path.toStdString(), std::string(bytes, 'x')));
        return path;
    }
    // Returns the latest recorded call, or an empty one if there was none, so a missing call fails
    // a check on its arguments and back() is not used on an empty list.
    static KitCall LastCreate(const std::string& function = "NRXC_CreatePackageV3") {
        auto calls = FakeKit::callsTo(function);
        return calls.empty() ? KitCall{} : calls.back();
    }
    // The entries' paths the kit was asked for, cut down to their file names.
    static QStringList EntryNames(const KitCall& call) {
        // The entry list is argument 4 in both package calls, so at least five arguments are
        // needed. The placeholder cannot match an expected list, which makes the test fail with a
        // readable message.
        if (call.args.size() < 5) return {"<no call>"};
        const QString list = QString::fromStdString(call.args[4]);
        QStringList names;
        // The kit receives "[/t/a,/t/b]". Taking off the first and last characters and splitting
        // at commas gives the two paths, and "[]" gives an empty list. A comma inside a path would
        // split it, so test files must not have one in their names.
        for (const QString& path : list.mid(1, list.size() - 2).split(',', Qt::SkipEmptyParts)) {
            names << QFileInfo(path).fileName();
        }
        return names;
    }
    // SearchSmallFile fills the list with objects that the caller owns, so they are counted first
    // and then deleted.
    int StoredMembers() {
        QList<SFile*> stored;
        dao->SearchSmallFile(&stored);
        const int count = stored.size();
        qDeleteAll(stored);
        return count;
    }

    nrx::test::TempDir temp;
    int marker = 0;
    NorixCache cache;
    FakeTaskHost host;
    std::unique_ptr<NorixDao> dao;
    NRXHandle_t* handle = nullptr;
    std::unique_ptr<TaskService> tasks;
};

TEST_F(TaskPackagesTest, ChosenFilesBecomeOnePackageWithItsMergedMembersStored) {
    // With the limit at 1024, the files of 10, 20 and 30 bytes are merged and the one of 5000
    // bytes stays an entry of its own.
    host.settings.options.SmallFileUnit = 1024;
    const QString a = make("a", 10), b = make("b", 20), big = make("big", 5000);
    make("F/c", 30);
    QString pkgID;
    ASSERT_EQ(tasks->CreateChosenPackage(KitPackageCall::V3, true, "proj", "title", "notes",
                                         {"r1", "r2"}, {a, big, b}, {root() + "/F"}, 1, pkgID),
              0);
    EXPECT_EQ(pkgID, "pkg-1");
    KitCall call = LastCreate();
    ASSERT_EQ(call.args.size(), 8u);
    EXPECT_EQ(call.args[0], "proj");
    EXPECT_EQ(call.args[3], "[r1,r2]");
    // The big file was chosen between a and b but comes first, ahead of the merged entry, whose
    // name is not checked here. The compared length adds 2 for the opening bracket and the comma.
    EXPECT_EQ(call.args[4].substr(0, big.size() + 2), "[" + big.toStdString() + ",");
    // Counts the files as the user sees them: a, b, big and F/c make 4, although the kit is given
    // fewer entries.
    EXPECT_EQ(call.args[5], "4") << "files";
    EXPECT_EQ(call.args[7], "0") << "empty folders";
    QList<SFile*> stored;
    ASSERT_TRUE(dao->SearchSmallFile(&stored));
    ASSERT_EQ(stored.size(), 3);
    // A member from a chosen folder is stored with a path that begins at that folder, not with its
    // full path on disk.
    EXPECT_EQ(stored[2]->file_path, "/F/c");
    qDeleteAll(stored);
}

TEST_F(TaskPackagesTest, FailuresComeBackWithNothingStored) {
    const QString a = make("a", 10), b = make("b", 10);
    QString pkgID;
    host.networkOut = true;
    EXPECT_EQ(tasks->CreateChosenPackage(KitPackageCall::V3, true, "p", "t", "n", {}, {a, b}, {}, 1,
                                         pkgID),
              13);
    host.networkOut = false;
    // The refusal with 13 came before the kit was called.
    EXPECT_TRUE(FakeKit::callsTo("NRXC_CreatePackageV3").empty());

    // The kit's own error is passed back unchanged.
    FakeKit::setScript("NRXC_CreatePackageV3", [](const KitCall&) { return 10; });
    EXPECT_EQ(tasks->CreateChosenPackage(KitPackageCall::V3, true, "p", "t", "n", {}, {a, b}, {}, 1,
                                         pkgID),
              10);
    QList<SFile*> stored;
    // SearchSmallFile answers false when it finds no rows, so this shows that the failed build
    // left no members behind.
    EXPECT_FALSE(dao->SearchSmallFile(&stored));
    EXPECT_TRUE(pkgID.isEmpty());
}

// Once the task store cannot record, no package is made on the server: it would have no task.
TEST_F(TaskPackagesTest, AStoreThatCannotRecordStopsEveryBuildBeforeTheServer) {
    const QString a = make("a", 10);
    // 8192 bytes of the letter x are not a database, so a store opened on this file cannot record
    // anything.
    const QString damaged = make("damaged/task_record.db", 8192);
    NorixDao damagedDao(damaged, root() + "/damaged/file_record.db");
    host.parts.dao = &damagedDao;
    // Each gate build gets a PortalFile of its own, because a build may rewrite the entry's
    // filePath, as happens to the Bundle entry in the gate test.
    auto entries = [&] {
        auto* file = new PortalFile;
        file->filePath = a;
        file->tgPath = root();
        file->fileName = "a";
        file->parentPath = root();
        return QList<PortalFile*>{file};
    };
    QString pkgID;
    const QList<PortalFile*> portalV3 = entries(), portalFirst = entries();
    // Covers both kit calls for chosen files, the first call with and without merging, and both
    // kit calls for gate files. The braces run the builds one after another in this order.
    const int answers[] = {
        tasks->CreateChosenPackage(KitPackageCall::V3, true, "p", "t", "n", {}, {a}, {}, 1, pkgID),
        tasks->CreateChosenPackage(KitPackageCall::First, true, "p", "t", "n", {}, {a}, {}, 1,
                                   pkgID),
        tasks->CreateChosenPackage(KitPackageCall::First, false, "p", "t", "n", {}, {a}, {}, 1,
                                   pkgID),
        tasks->CreateGatePackage(KitPackageCall::V3, "p", "t", "n", {}, portalV3, {}, 0, pkgID),
        tasks->CreateGatePackage(KitPackageCall::First, "p", "t", "n", {}, portalFirst, {}, 0,
                                 pkgID),
    };
    for (int answer : answers) EXPECT_EQ(answer, 5);
    EXPECT_TRUE(FakeKit::callsTo("NRXC_CreatePackageV3").empty());
    EXPECT_TRUE(FakeKit::callsTo("NRXC_CreatePackage").empty());
    // One pkgID is shared by the five builds, so finding it empty shows that none of them left an
    // id in it.
    EXPECT_TRUE(pkgID.isEmpty());
    qDeleteAll(portalV3);
    qDeleteAll(portalFirst);
    // The damaged store is a local that ends with this test, so host must point back to the
    // fixture's store before TearDown runs.
    host.parts.dao = dao.get();
}

TEST_F(TaskPackagesTest, GateEntriesAreNeverMergedAndFoldersStayWhole) {
    make("gate/s1", 10);
    make("gate/s2", 10);
    make("gate/D/x", 10);
    make("gate/D/y", 10);
    make("gate/Bundle/inner", 10);
    // Builds an entry for a path below gate without checking that it exists, which allows entries
    // for files that are gone. The caller deletes it.
    auto entry = [this](const QString& relative, const QString& relFolder) {
        auto* file = new PortalFile;
        file->filePath = root() + "/gate/" + relative;
        file->relativePath = relFolder;
        file->tgPath = root() + "/gate";
        file->fileName = QFileInfo(file->filePath).fileName();
        file->parentPath = QFileInfo(file->filePath).path();
        return file;
    };
    // The lists mix four situations: ordinary files, a file that is not there, a folder listed
    // among the files, and a folder that is missing.
    QList<PortalFile*> files = {entry("s1", ""), entry("s2", ""), entry("gone", ""),
                                entry("Bundle", "")};
    QList<PortalFile*> folders = {entry("D", ""), entry("missing", "")};
    QString pkgID;
    ASSERT_EQ(
        tasks->CreateGatePackage(KitPackageCall::V3, "p", "t", "n", {}, files, folders, 0, pkgID),
        0);
    KitCall call = LastCreate();
    const std::string g = (root() + "/gate/").toStdString();
    // The entries are s1, s2, the archive made from Bundle, and D. The two missing places are left
    // out, and D is one entry, not its files x and y.
    EXPECT_EQ(call.args[4],
              "[" + g + "s1," + g + "s2," + files[3]->filePath.toStdString() + "," + g + "D]");
    // The build writes the archive's path back into the caller's own entry, so the test reads the
    // path from there.
    EXPECT_TRUE(files[3]->filePath.startsWith(root() + "/tmp/"));
    EXPECT_TRUE(files[3]->filePath.endsWith("/Bundle.zip"));
    // s1, s2, gone and Bundle make 4, so the files inside D are not part of this number.
    EXPECT_EQ(call.args[5], "4") << "the vanished file is counted too";
    // Two folders were given and one of them exists.
    EXPECT_EQ(call.args[7], "1");
    qDeleteAll(files);
    qDeleteAll(folders);

    QList<PortalFile*> many;
    // The same existing file is listed 2002 times, so it is the number of entries that is refused
    // with 11 and not a missing file.
    for (int i = 0; i < 2002; ++i) many << entry("s1", "");
    EXPECT_EQ(tasks->CreateGatePackage(KitPackageCall::V3, "p", "t", "n", {}, many, {}, 0, pkgID),
              11);
    qDeleteAll(many);
}

// The builds over the kit's first package call: which call, which entries, what is stored.
TEST_F(TaskPackagesTest, FirstInterfaceBuildsKeepDsStoreAndMergeOnlyWhereAsked) {
    host.settings.options.SmallFileUnit = 1024;
    make("F/.DS_Store", 10);
    // At 5000 bytes this file is above the limit of 1024, so merging plays no part in the cases
    // that choose the folder.
    make("F/other", 5000);
    const QString a = make("a", 10), b = make("b", 20), c = make("c", 30);
    // The first two cases choose the same folder and differ in the kit call. The last two choose
    // the same three small files and differ in mergeSmallFiles, so each pair shows the effect of
    // one setting.
    const struct {
        const char* name;
        KitPackageCall call;
        bool mergeSmallFiles;
        int treatSmallFiles;
        bool chooseFolder;
        std::string kitCall;
        QStringList entries;
        int members;
    } cases[] = {
        {"first call keeps .DS_Store",
         KitPackageCall::First,
         true,
         0,
         true,
         "NRXC_CreatePackage",
         {".DS_Store", "other"},
         0},
        {"V3 leaves .DS_Store out",
         KitPackageCall::V3,
         true,
         0,
         true,
         "NRXC_CreatePackageV3",
         {"other"},
         0},
        {"first call merges",
         KitPackageCall::First,
         true,
         1,
         false,
         "NRXC_CreatePackage",
         {"<merged>"},
         3},
        {"general never merges",
         KitPackageCall::First,
         false,
         1,
         false,
         "NRXC_CreatePackage",
         {"a", "b", "c"},
         0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Clears the calls and scripts left by SetUp and the case before. LastCreate then sees
        // this case alone, and the script has to be set again.
        FakeKit::reset();
        FakeKit::setScript(test.kitCall, [](const KitCall& call) {
            std::strcpy(static_cast<PackageStat_t*>(call.outputs[1])->packageId, "pkg-x");
            return 0;
        });
        host.settings.options.TreatSmallFileType = test.treatSmallFiles;
        // The database is kept from case to case, so the number of members is compared before and
        // after. The merging case leaves 3 behind, and the last case starts from those.
        const int membersBefore = StoredMembers();
        QString pkgID;
        ASSERT_EQ(tasks->CreateChosenPackage(
                      test.call, test.mergeSmallFiles, "p", "t", "n", {"r1"},
                      test.chooseFolder ? QStringList() : QStringList{a, b, c},
                      test.chooseFolder ? QStringList{root() + "/F"} : QStringList(), 1, pkgID),
                  0);
        EXPECT_EQ(pkgID, "pkg-x");
        const KitCall call = LastCreate(test.kitCall);
        // The first call takes 5 arguments and V3 takes 8.
        EXPECT_EQ(call.args.size(), test.kitCall == "NRXC_CreatePackage" ? 5u : 8u);
        QStringList entries = EntryNames(call);
        // A merged entry has a generated name, so its ending is checked and the name is replaced
        // by the table's placeholder. This happens just where members are expected, so an unwanted
        // merge in another case still fails the comparison.
        if (test.members > 0 && entries.size() == 1 && entries[0].endsWith(".norix.append")) {
            entries = QStringList{"<merged>"};
        }
        EXPECT_EQ(entries, test.entries);
        EXPECT_EQ(StoredMembers() - membersBefore, test.members);
    }
}

// Here the folder is walked and its files become the entries, .DS_Store among them. The V3 call in
// the gate test passes the folder D as one entry.
TEST_F(TaskPackagesTest, FirstInterfaceGatePackageWalksFoldersWithDsStore) {
    make("gate/D/.DS_Store", 10);
    make("gate/D/x", 10);
    auto* folder = new PortalFile;
    folder->filePath = root() + "/gate/D";
    folder->tgPath = root() + "/gate";
    QString pkgID;
    ASSERT_EQ(
        tasks->CreateGatePackage(KitPackageCall::First, "p", "t", "n", {}, {}, {folder}, 1, pkgID),
        0);
    EXPECT_EQ(pkgID, "pkg-first");
    // Shows that the build did not also use the other package call.
    EXPECT_TRUE(FakeKit::callsTo("NRXC_CreatePackageV3").empty());
    EXPECT_EQ(EntryNames(LastCreate("NRXC_CreatePackage")), (QStringList{".DS_Store", "x"}));
    EXPECT_EQ(StoredMembers(), 0);
    delete folder;
}

}  // namespace
