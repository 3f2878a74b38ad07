// The core's two package builds end to end over the fake kit: what the kit is asked to make,
// what comes back, and where the members of merged entries go.
#include "core/NorixCore.h"
#include "core/PortalFile.h"

#include "dispatch/NorixDao.h"

#include "CoreFixture.h"
#include "FakeKit.h"
#include "FileBytes.h"
#include "NorixCoreProbe.h"
#include "TempDir.h"

#include <QDir>

#include <cstring>

using nrx::fakekit::FakeKit;
using nrx::fakekit::KitCall;

namespace {

// Runs the builds of a real core over a real store in a temp folder, with only the kit faked. The
// two kit calls answer with different ids, pkg-1 from the V3 call and pkg-first from the first
// one, so the id a build returns also tells which call it went through.
class CorePackagesTest : public CoreFixture {
protected:
    void SetUp() override {
        // The base resets the fake kit and removes the data folder, so it must run before the core
        // is made and before the scripts below are set.
        CoreFixture::SetUp();
        core = std::make_unique<NorixCore>("key", 1);
        probe = std::make_unique<NorixCoreProbe>(*core);
        probe->setActive(true);
        probe->setSessionParts(false, true, true);
        dao = std::make_unique<NorixDao>(root() + "/task_record.db", root() + "/file_record.db");
        probe->setDao(dao.get());
        probe->setTempDir(root() + "/tmp");
        handle = NRXC_Open(0, "127.0.0.1", 80);
        probe->setKitHandle(handle);
        // The id goes into the second output record; the core hands it back as pkgID when the call
        // returns 0.
        FakeKit::setScript("NRXC_CreatePackageV3", [](const KitCall& call) {
            auto* package = static_cast<PackageStat_t*>(call.outputs[1]);
            std::strcpy(package->packageId, "pkg-1");
            return 0;
        });
        FakeKit::setScript("NRXC_CreatePackage", [](const KitCall& call) {
            auto* package = static_cast<PackageStat_t*>(call.outputs[1]);
            std::strcpy(package->packageId, "pkg-first");
            return 0;
        });
    }
    // The core lets go of the handle and the store while both still exist, and only then is the
    // handle closed. The probe was made on the core, so it goes first.
    void TearDown() override {
        probe->setKitHandle(nullptr);
        probe->setDao(nullptr);
        probe->setActive(false);
        NRXC_Close(handle);
        probe.reset();
        core.reset();
        CoreFixture::TearDown();
    }
    QString root() const { return QString::fromStdString(temp.path()); }
    // Creates the missing folders as well and returns the absolute path. A failed write marks the
    // test as failed, but the path is still returned.
    QString make(const QString& relative, int bytes) {
        const QString path = root() + "/" + relative;
        QDir().mkpath(QFileInfo(path).path());
        EXPECT_TRUE(nrx::test::WriteFileBytes(path.toStdString(), std::string(bytes, 'x')));
        return path;
    }
    // Gives a KitCall without arguments when the kit was not asked, so check the size of args
    // before indexing.
    static KitCall LastCreate(const std::string& function = "NRXC_CreatePackageV3") {
        auto calls = FakeKit::callsTo(function);
        return calls.empty() ? KitCall{} : calls.back();
    }
    // The entries' paths the kit was asked for, cut down to their file names.
    static QStringList EntryNames(const KitCall& call) {
        if (call.args.size() < 5) return {"<no call>"};
        // The kit gets the entries as one bracketed text: from [/t/a,/t/F/c] the brackets are cut
        // off and the names a and c remain. A comma inside a path would split it in two.
        const QString list = QString::fromStdString(call.args[4]);
        QStringList names;
        for (const QString& path : list.mid(1, list.size() - 2).split(',', Qt::SkipEmptyParts)) {
            names << QFileInfo(path).fileName();
        }
        return names;
    }
    // The search result is ignored on purpose: it is false when nothing is stored, and the list
    // then stays empty and counts 0. The records found belong to the caller, hence the delete.
    int StoredMembers() {
        QList<SFile*> stored;
        dao->SearchSmallFile(&stored);
        const int count = stored.size();
        qDeleteAll(stored);
        return count;
    }

    // Declared first so that it is destroyed last, after dao, whose database files lie in this
    // folder.
    nrx::test::TempDir temp;
    std::unique_ptr<NorixCore> core;
    std::unique_ptr<NorixCoreProbe> probe;
    std::unique_ptr<NorixDao> dao;
    NRXHandle_t* handle = nullptr;
};

TEST_F(CorePackagesTest, ChosenFilesBecomeOnePackageWithItsMergedMembersStored) {
    // With this unit a, b and F/c (10, 20 and 30 bytes) are small enough to merge, while big with
    // 5000 bytes stays an entry of its own.
    ASSERT_EQ(core->SetSmallFileUnit(1024), 0);
    const QString a = make("a", 10), b = make("b", 20), big = make("big", 5000);
    make("F/c", 30);
    QString pkgID;
    ASSERT_EQ(core->CreatePackageV3("proj", "title", "notes", {"r1", "r2"}, {a, big, b},
                                    {root() + "/F"}, 1, pkgID),
              0);
    EXPECT_EQ(pkgID, "pkg-1");
    KitCall call = LastCreate();
    ASSERT_EQ(call.args.size(), 8u);
    EXPECT_EQ(call.args[0], "proj");
    EXPECT_EQ(call.args[3], "[r1,r2]");
    // big was chosen between a and b yet leads the list, as the small files no longer stand as
    // entries at their own places. The comma in the compared text shows that another entry follows
    // it.
    EXPECT_EQ(call.args[4].substr(0, big.size() + 2), "[" + big.toStdString() + ",");
    // Counts the files before merging: a, b, big and c make 4.
    EXPECT_EQ(call.args[5], "4") << "files";
    EXPECT_EQ(call.args[7], "0") << "empty folders";
    QList<SFile*> stored;
    ASSERT_TRUE(dao->SearchSmallFile(&stored));
    ASSERT_EQ(stored.size(), 3);
    // The stored path starts at the chosen folder's own name, so it is /F/c and not /c. It is
    // third because the members chosen as files, a and b, come before those found in folders.
    EXPECT_EQ(stored[2]->file_path, "/F/c");
    qDeleteAll(stored);
}

TEST_F(CorePackagesTest, FailuresComeBackWithNothingStored) {
    const QString a = make("a", 10), b = make("b", 10);
    QString pkgID;
    NorixCore::SetOutNetwork(true);
    EXPECT_EQ(core->CreatePackageV3("p", "t", "n", {}, {a, b}, {}, 1, pkgID), 13);
    // The flag is static and would stop the next build too, before it reached the kit's failure.
    NorixCore::SetOutNetwork(false);
    EXPECT_TRUE(FakeKit::callsTo("NRXC_CreatePackageV3").empty());

    // Replaces the fixture's script: the kit now fails without writing an id, and its code 10 must
    // come back unchanged.
    FakeKit::setScript("NRXC_CreatePackageV3", [](const KitCall&) { return 10; });
    EXPECT_EQ(core->CreatePackageV3("p", "t", "n", {}, {a, b}, {}, 1, pkgID), 10);
    QList<SFile*> stored;
    EXPECT_FALSE(dao->SearchSmallFile(&stored));
    EXPECT_TRUE(pkgID.isEmpty());
}

// Once the task store cannot record, no package is made on the server: it would have no task.
TEST_F(CorePackagesTest, AStoreThatCannotRecordStopsEveryBuildBeforeTheServer) {
    const QString a = make("a", 10);
    // 8192 bytes of x stand where the store expects its task database.
    const QString damaged = make("damaged/task_record.db", 8192);
    NorixDao damagedDao(damaged, root() + "/damaged/file_record.db");
    probe->setDao(&damagedDao);
    // Each portal build gets its own entries, because a build may rewrite an entry's filePath, as
    // it does for a folder that it zips.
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
    // The builds run in the order written and share one pkgID, so the check that it is empty
    // covers all five.
    const int answers[] = {
        core->CreatePackageV3("p", "t", "n", {}, {a}, {}, 1, pkgID),
        core->CreatePackage("p", "t", "n", {}, {a}, {}, 1, pkgID),
        core->CreatePackageTreatSmallFileGeneral("p", "t", "n", {}, {a}, {}, 1, pkgID),
        core->CreatePackagePortalV3("p", "t", "n", {}, portalV3, {}, 0, pkgID),
        core->CreatePackagePortal("p", "t", "n", {}, portalFirst, {}, 0, pkgID),
    };
    for (int answer : answers) EXPECT_EQ(answer, 5);
    EXPECT_TRUE(FakeKit::callsTo("NRXC_CreatePackageV3").empty());
    EXPECT_TRUE(FakeKit::callsTo("NRXC_CreatePackage").empty());
    EXPECT_TRUE(pkgID.isEmpty());
    qDeleteAll(portalV3);
    qDeleteAll(portalFirst);
    // damagedDao dies at the end of this test, before TearDown runs, so the core must be given the
    // fixture's store again here.
    probe->setDao(dao.get());
}

TEST_F(CorePackagesTest, GateEntriesAreNeverMergedAndFoldersStayWhole) {
    make("gate/s1", 10);
    make("gate/s2", 10);
    make("gate/D/x", 10);
    make("gate/D/y", 10);
    make("gate/Bundle/inner", 10);
    // Only names the path and does not create it, so gone and missing stand for entries that
    // vanished after they were chosen. The caller owns the entry.
    auto entry = [this](const QString& relative, const QString& relFolder) {
        auto* file = new PortalFile;
        file->filePath = root() + "/gate/" + relative;
        file->relativePath = relFolder;
        file->tgPath = root() + "/gate";
        file->fileName = QFileInfo(file->filePath).fileName();
        file->parentPath = QFileInfo(file->filePath).path();
        return file;
    };
    QList<PortalFile*> files = {entry("s1", ""), entry("s2", ""), entry("gone", ""),
                                entry("Bundle", "")};
    QList<PortalFile*> folders = {entry("D", ""), entry("missing", "")};
    QString pkgID;
    ASSERT_EQ(core->CreatePackagePortalV3("p", "t", "n", {}, files, folders, 0, pkgID), 0);
    KitCall call = LastCreate();
    const std::string g = (root() + "/gate/").toStdString();
    // The small s1 and s2 stay separate, D is passed as one entry without its files, and gone and
    // missing drop out. Bundle is a folder given among the files: it is zipped into the temp
    // folder and its entry's filePath then names the zip, which is why the expected text reads
    // files[3].
    EXPECT_EQ(call.args[4], "[" + g + "s1," + g + "s2," + files[3]->filePath.toStdString() + "," +
                                g + "D]");
    EXPECT_TRUE(files[3]->filePath.startsWith(root() + "/tmp/"));
    EXPECT_TRUE(files[3]->filePath.endsWith("/Bundle.zip"));
    EXPECT_EQ(call.args[5], "4") << "the vanished file is counted too";
    EXPECT_EQ(call.args[7], "1");
    qDeleteAll(files);
    qDeleteAll(folders);

    // The same existing file 2002 times: repeats are not folded together, so the number of entries
    // alone brings the answer 11.
    QList<PortalFile*> many;
    for (int i = 0; i < 2002; ++i) many << entry("s1", "");
    EXPECT_EQ(core->CreatePackagePortalV3("p", "t", "n", {}, many, {}, 0, pkgID), 11);
    qDeleteAll(many);
}

// The builds over the kit's first package call: which call, which entries, what is stored.
TEST_F(CorePackagesTest, FirstInterfaceBuildsKeepDsStoreAndMergeOnlyWhereAsked) {
    ASSERT_EQ(core->SetSmallFileUnit(1024), 0);
    make("F/.DS_Store", 10);
    make("F/other", 5000);
    const QString a = make("a", 10), b = make("b", 20), c = make("c", 30);
    using Build = int (NorixCore::*)(const QString&, const QString&, const QString&, QStringList,
                                     const QStringList&, const QStringList&, int, QString&);
    // Each case chooses either the folder F or the loose files a, b and c, never both. members is
    // how many merged members the build should add to the store.
    const struct {
        const char* name;
        Build build;
        int treatSmallFiles;
        bool chooseFolder;
        std::string kitCall;
        QStringList entries;
        int members;
    } cases[] = {
        {"first call keeps .DS_Store", &NorixCore::CreatePackage, 0, true, "NRXC_CreatePackage",
         {".DS_Store", "other"}, 0},
        {"V3 leaves .DS_Store out", &NorixCore::CreatePackageV3, 0, true, "NRXC_CreatePackageV3",
         {"other"}, 0},
        {"first call merges", &NorixCore::CreatePackage, 1, false, "NRXC_CreatePackage",
         {"<merged>"}, 3},
        {"general never merges", &NorixCore::CreatePackageTreatSmallFileGeneral, 1, false,
         "NRXC_CreatePackage", {"a", "b", "c"}, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Drops the calls of the case before, so that LastCreate cannot return one of them.
        FakeKit::reset();
        FakeKit::setScript(test.kitCall, [](const KitCall& call) {
            std::strcpy(static_cast<PackageStat_t*>(call.outputs[1])->packageId, "pkg-x");
            return 0;
        });
        ASSERT_EQ(core->SetTreatSmallFileType(test.treatSmallFiles), 0);
        // The store is kept from case to case, so only the difference counts: the third case adds
        // 3 members, and the fourth starts from those 3 and must add none.
        const int membersBefore = StoredMembers();
        QString pkgID;
        ASSERT_EQ((core.get()->*test.build)("p", "t", "n", {"r1"},
                                           test.chooseFolder ? QStringList() : QStringList{a, b, c},
                                           test.chooseFolder ? QStringList{root() + "/F"}
                                                             : QStringList(),
                                           1, pkgID),
                  0);
        EXPECT_EQ(pkgID, "pkg-x");
        const KitCall call = LastCreate(test.kitCall);
        // The first call has 5 arguments and the V3 call 8, but the entry list is at index 4 in
        // both, which EntryNames relies on.
        EXPECT_EQ(call.args.size(), test.kitCall == "NRXC_CreatePackage" ? 5u : 8u);
        QStringList entries = EntryNames(call);
        // Only the ending of a merged file's name is checked, so a single entry with that ending
        // is replaced by the table's placeholder. Two merged files, or one beside a loose file,
        // would still fail the comparison.
        if (test.members > 0 && entries.size() == 1 && entries[0].endsWith(".norix.append")) {
            entries = QStringList{"<merged>"};
        }
        EXPECT_EQ(entries, test.entries);
        EXPECT_EQ(StoredMembers() - membersBefore, test.members);
    }
}

// Unlike the V3 portal build, which passes D whole, this one asks the kit for the files inside it,
// .DS_Store included, and merges none of them.
TEST_F(CorePackagesTest, FirstInterfaceGatePackageWalksFoldersWithDsStore) {
    make("gate/D/.DS_Store", 10);
    make("gate/D/x", 10);
    auto* folder = new PortalFile;
    folder->filePath = root() + "/gate/D";
    folder->tgPath = root() + "/gate";
    QString pkgID;
    ASSERT_EQ(core->CreatePackagePortal("p", "t", "n", {}, {}, {folder}, 1, pkgID), 0);
    EXPECT_EQ(pkgID, "pkg-first");
    EXPECT_TRUE(FakeKit::callsTo("NRXC_CreatePackageV3").empty());
    EXPECT_EQ(EntryNames(LastCreate("NRXC_CreatePackage")), (QStringList{".DS_Store", "x"}));
    EXPECT_EQ(StoredMembers(), 0);
    delete folder;
}

}  // namespace
