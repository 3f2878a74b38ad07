/*
 * Runs the gate tables for records and files against real SQLite files in a temporary folder. A
 * test writes rows built by Record and File through a DAO, then reads them back through the DAO or
 * with plain SQL through Column, which also shows what the DAO hides. The later tests turn to the
 * connection names, which are shared by the whole process and limited to seven; that is why the
 * fixture releases the pool around each test.
 */
#include "GateTestFiles.h"

#include "gates/ConnectionPool.h"
#include "gates/TGFileDao.h"
#include "gates/TGRecordDao.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace gatetest;

namespace {

class GateDao : public ::testing::Test {
protected:
    // Names are counted from a fresh pool: the stores of other tests give theirs back to the
    // process's pool and leave it.
    void SetUp() override { ConnectionPool::release(); }
    // Runs after the test body has returned, so the DAOs local to it are already destroyed; dir_
    // goes later still, with the fixture object.
    void TearDown() override { ConnectionPool::release(); }
    QString Path(const QString& name) const { return dir_.path() + "/" + name; }
    // GoogleTest builds a new fixture for each test, so every test has its own folder and the same
    // database names can be used again without meeting old rows.
    QTemporaryDir dir_;
};

// buildTime is what the reads are ordered by, so tests choose it to fix the expected order.
TGRecord Record(const QString& id, const QString& path, qint64 buildTime, int enable = 1) {
    return TGRecord{id, path, "u", buildTime, enable};
}

// tgfstate and taskID keep their defaults unless a test sets them. The modification time needs
// more than 32 bits, so a value cut short on its way through the table would show.
TGFile File(const QString& id, const QString& path, quint64 size, const QString& fileID = "") {
    TGFile file;
    file.tgfid = id;
    file.tgfpath_Abs = path;
    file.tgftype = 1;
    file.tgfsize = size;
    file.lastModifiedTime = 1700000000123;
    file.tgPath = "/g";
    file.fileID = fileID;
    file.pkgID = "pkg";
    file.projectID = "prj";
    return file;
}

// Keeps order and repeats, so one comparison checks which rows were read, in what order and how
// often.
QStringList Ids(const QList<TGFile>& files) {
    QStringList ids;
    for (const TGFile& file : files) {
        ids.append(file.tgfid);
    }
    return ids;
}

// Each DAO lives in a block of its own, so it is destroyed before Column reads the schema.
TEST_F(GateDao, NewFilesGetTheirTableWithTheExactStatement) {
    { TGRecordDao records(Path("tg_record.db")); }
    { TGFileDao files(Path("tgfile.db")); }
    // SQLite keeps the statement as given, apart from the leading keywords in capitals.
    EXPECT_EQ(Column(Path("tg_record.db"), "select sql from sqlite_master where type='table'"),
              QStringList{"CREATE TABLE tg_record(tgID             text      primary key not null "
                          "unique,tgPath           text,ownerID          text,buildTime        "
                          "bigint,enable           integer,delete_tag       integer)"});
    EXPECT_EQ(Column(Path("tgfile.db"), "select sql from sqlite_master where type='table'"),
              QStringList{"CREATE TABLE tg_file(tgfid             text      primary key not null "
                          "unique,tgfpath_Abs       text,tgftype           integer,tgfsize        "
                          "   bigint,lastModifiedTime  bigint,tgfstate          integer,tgPath     "
                          "       text,fileID            text,taskID            text,pkgID       "
                          "      text,projectID         text)"});
}

TEST_F(GateDao, AnExistingFileIsOpenedUnchanged) {
    // The file is there before the DAO opens it. Table creation depends on the file being new, not
    // on the table being absent, so both statements fail and the schema stays empty.
    MakeFile(Path("tgfile.db"));
    TGFileDao files(Path("tgfile.db"));
    EXPECT_FALSE(files.InsertTGFile({File("1", "/g/a", 1)}));
    QList<TGFile> out;
    EXPECT_FALSE(files.SearchTGFile(out));
    EXPECT_TRUE(Column(Path("tgfile.db"), "select name from sqlite_master").isEmpty());
}

TEST_F(GateDao, RecordsReadNewestFirstAndDeletedRowsStayHidden) {
    TGRecordDao dao(Path("tg_record.db"));
    ASSERT_TRUE(dao.InsertTGRecord(Record("10u", "/a", 10)));
    ASSERT_TRUE(
        dao.InsertTGRecord(QList<TGRecord>{Record("30u", "/c", 30), Record("20u", "/b", 20, 0)}));
    // The path is new but the key 10u is taken, and the primary key refuses the row.
    EXPECT_FALSE(dao.InsertTGRecord(Record("10u", "/other", 40)));

    // The list starts with one entry to show that a search appends: 1 kept plus 3 read makes 4,
    // and the rows read start at index 1, with build times 30, 20 and 10.
    QList<TGRecord> out{Record("kept", "/kept", 0)};
    ASSERT_TRUE(dao.SearchTGRecord(out));
    ASSERT_EQ(out.size(), 4);
    EXPECT_EQ(out[1].tgPath, "/c");
    EXPECT_EQ(out[2].tgPath, "/b");
    // A disabled gate is still listed; only deletion hides a row.
    EXPECT_EQ(out[2].enable, 0);
    EXPECT_EQ(out[2].buildTime, 20);
    EXPECT_EQ(out[3].tgID, "10u");

    EXPECT_TRUE(dao.EnableTGRecord("/b"));
    TGRecord b;
    ASSERT_TRUE(dao.SearchTGRecord("/b", b));
    EXPECT_EQ(b.enable, 1);
    EXPECT_TRUE(dao.DisableTGRecord("/b"));
    ASSERT_TRUE(dao.SearchTGRecord("/b", b));
    EXPECT_EQ(b.enable, 0);

    EXPECT_TRUE(dao.DeleteTGRecord("/b"));
    EXPECT_TRUE(dao.DeleteTGRecord(QStringList{"/a", "/c"}));
    // Deletion only sets delete_tag, and searches pass over such rows. With all three tagged, the
    // list search finds nothing and reports that as false.
    EXPECT_FALSE(dao.SearchTGRecord("/b", b));
    QList<TGRecord> none;
    EXPECT_FALSE(dao.SearchTGRecord(none));
    EXPECT_TRUE(dao.HasTGRecordId("20u"));  // deleted rows keep their key
    EXPECT_EQ(Column(Path("tg_record.db"), "select delete_tag from tg_record order by tgID"),
              (QStringList{"1", "1", "1"}));

    // A path can be used again by a new row after its gate was deleted.
    ASSERT_TRUE(dao.InsertTGRecord(Record("50u", "/b", 50)));
    // Two rows now have the path /b: the deleted 20u and the new 50u. The search must pass over
    // the first.
    ASSERT_TRUE(dao.SearchTGRecord("/b", b));
    EXPECT_EQ(b.tgID, "50u");
}

TEST_F(GateDao, AListInsertWithOneBadRowStoresNothing) {
    TGRecordDao records(Path("tg_record.db"));
    ASSERT_TRUE(records.InsertTGRecord(Record("1u", "/a", 1)));
    // The good row 2u stands before the one that repeats the key 1u, so its absence afterwards
    // shows that a list is stored whole or not at all.
    EXPECT_FALSE(
        records.InsertTGRecord(QList<TGRecord>{Record("2u", "/b", 2), Record("1u", "/c", 3)}));
    EXPECT_FALSE(records.HasTGRecordId("2u"));

    TGFileDao files(Path("tgfile.db"));
    ASSERT_TRUE(files.InsertTGFile({File("f1", "/g/a", 1)}));
    // The same rule for files: f2 is valid and comes first, yet only f1 from the earlier insert
    // remains.
    EXPECT_FALSE(files.InsertTGFile({File("f2", "/g/b", 2), File("f1", "/g/c", 3)}));
    QList<TGFile> out;
    files.SearchTGFile(out);
    EXPECT_EQ(Ids(out), QStringList{"f1"});
}

TEST_F(GateDao, FileRowsRoundTripAndReadsAppend) {
    TGFileDao dao(Path("tgfile.db"));
    // The quote and semicolon in the path would end a statement pasted together from text, so the
    // row survives only if values are passed apart from the SQL. The size is 2^40 - 1, too large
    // for 32 bits.
    TGFile big = File("f1", "/g/a b'; drop table tg_file;--", 0xFFFFFFFFFFull, "id-1");
    big.tgftype = 0;
    big.tgfstate = 3;
    big.taskID = "task";
    ASSERT_TRUE(
        dao.InsertTGFile({big, File("f2", "/g/b", 2, "id-1"), File("f3", "/g/c", 3, "id-3")}));

    QList<TGFile> out;
    ASSERT_TRUE(dao.SearchTGFile("id-1", out));
    ASSERT_EQ(out.size(), 1);  // the first row of that file id only
    const TGFile& read = out.first();
    EXPECT_EQ(read.tgfid, "f1");
    EXPECT_EQ(read.tgfpath_Abs, big.tgfpath_Abs);
    EXPECT_EQ(read.tgftype, 0);
    EXPECT_EQ(read.tgfsize, 0xFFFFFFFFFFull);
    EXPECT_EQ(read.lastModifiedTime, 1700000000123);
    EXPECT_EQ(read.tgfstate, 3);
    EXPECT_EQ(read.tgPath, "/g");
    EXPECT_EQ(read.taskID, "task");
    EXPECT_EQ(read.pkgID, "pkg");
    EXPECT_EQ(read.projectID, "prj");
    EXPECT_FALSE(dao.SearchTGFile("id-9", out));

    QList<TGFile> all;
    ASSERT_TRUE(dao.SearchTGFile(all));
    // The second read goes into the same list without clearing it, so the three rows appear twice.
    ASSERT_TRUE(dao.SearchTGFile(all));
    EXPECT_EQ(Ids(all), (QStringList{"f1", "f2", "f3", "f1", "f2", "f3"}));

    // The row is found by its tgfid, so path, size and file id can all change in one update.
    TGFile changed = File("f2", "/g/b2", 22, "id-2");
    changed.tgfstate = 2;
    EXPECT_TRUE(dao.UpdateTGFile(changed));
    TGFile third = File("f3", "/g/c", 3, "id-3");
    third.taskID = "t3";
    EXPECT_TRUE(dao.UpdateTGFile(QList<TGFile>{third}));
    EXPECT_TRUE(dao.DeleteTGFile("f1"));
    // The row f1 is really gone here, unlike a deleted gate record, which stays with its tag. In
    // SQLite joining text with null gives null, so ifnull keeps a row without a task id readable.
    EXPECT_EQ(Column(Path("tgfile.db"),
                     "select tgfpath_Abs||','||tgfsize||','||tgfstate||','||ifnull(taskID,'') "
                     "from tg_file order by tgfid"),
              (QStringList{"/g/b2,22,2,", "/g/c,3,0,t3"}));
}

TEST_F(GateDao, CandidatesMatchByPathTypeSizeAndGateButNotTime) {
    TGFileDao dao(Path("tgfile.db"));
    QList<DispatchLiveFile> candidates;
    QList<TGFile> out;
    // With no candidates the search returns false, even before any row exists.
    EXPECT_FALSE(dao.SearchTGFile(candidates, out));
    ASSERT_TRUE(
        dao.InsertTGFile({File("f1", "/g/a", 10), File("f2", "/g/b", 20), File("f3", "/g/c", 30)}));

    // The time 5 differs from the one File stores, so a match proves that time is not compared.
    const auto candidate = [](const QString& path, quint64 size, const QString& gate = "/g") {
        return DispatchLiveFile{path, 1, size, 5, gate};
    };
    // Only the first agrees in everything: /g/b has size 21 against the stored 20, and /g/c names
    // the gate /h instead of /g.
    candidates = {candidate("/g/a", 10), candidate("/g/b", 21), candidate("/g/c", 30, "/h")};
    EXPECT_TRUE(dao.SearchTGFile(candidates, out));
    EXPECT_EQ(Ids(out), QStringList{"f1"});
}

TEST_F(GateDao, NamesAreNumberedAndAGivenBackNameIsReusedFirst) {
    auto first = std::make_unique<TGFileDao>(Path("1.db"));
    auto second = std::make_unique<TGFileDao>(Path("2.db"));
    EXPECT_EQ(ConnectionPool::usedNames(), (QStringList{"Connection-1", "Connection-2"}));
    first.reset();
    EXPECT_EQ(ConnectionPool::freeNames(), QStringList{"Connection-1"});

    TGFileDao third(Path("3.db"));
    // The third connection takes the freed Connection-1 rather than a new number, and it stands
    // last because names are listed in the order they were taken.
    EXPECT_EQ(ConnectionPool::usedNames(), (QStringList{"Connection-2", "Connection-1"}));
    EXPECT_TRUE(third.InsertTGFile({File("x", "/g/x", 1)}));
    // Read from 3.db itself, to show that the reused name leads to the new file and not to 1.db.
    EXPECT_EQ(Column(Path("3.db"), "select tgfid from tg_file"), QStringList{"x"});
}

TEST_F(GateDao, AFileThatCannotBeOpenedFailsEveryStatementAndHoldsNoName) {
    TGFileDao live(Path("live.db"));
    // SQLite can create a missing file but not the folders above it, so this open fails.
    TGFileDao broken(Path("no/such/folder/tgfile.db"));
    EXPECT_FALSE(broken.InsertTGFile({File("x", "/g/x", 1)}));
    QList<TGFile> out;
    EXPECT_FALSE(broken.SearchTGFile(out));
    EXPECT_EQ(ConnectionPool::usedNames(), QStringList{"Connection-1"});

    // The failed open kept no name, so this connection gets Connection-2, and the live one goes on
    // working beside it.
    TGFileDao next(Path("next.db"));
    EXPECT_EQ(ConnectionPool::usedNames(), (QStringList{"Connection-1", "Connection-2"}));
    EXPECT_TRUE(live.InsertTGFile({File("x", "/g/x", 1)}));
    EXPECT_TRUE(next.InsertTGFile({File("y", "/g/y", 1)}));
}

TEST_F(GateDao, AnEighthConnectionWaitsForAName) {
    std::vector<std::unique_ptr<TGFileDao>> held;
    for (int i = 0; i < 7; ++i) {
        held.push_back(std::make_unique<TGFileDao>(Path(QString("%1.db").arg(i))));
    }
    std::unique_ptr<TGFileDao> eighth;
    std::thread opener([&] { eighth = std::make_unique<TGFileDao>(Path("eighth.db")); });
    // The thread may ask for a name before or after this reset; the outcome is the same either
    // way. Index 3 was the fourth connection made, so the name that passes on is Connection-4.
    held[3].reset();
    // The thread writes eighth, so it must be joined before the pointer is read.
    opener.join();
    EXPECT_TRUE(eighth->InsertTGFile({File("x", "/g/x", 1)}));
    EXPECT_EQ(ConnectionPool::usedNames().size(), 7);
    EXPECT_TRUE(ConnectionPool::usedNames().contains("Connection-4"));
}

TEST_F(GateDao, WithoutAFreeNameTheEighthConnectionIsInvalid) {
    std::vector<std::unique_ptr<TGFileDao>> held;
    for (int i = 0; i < 7; ++i) {
        held.push_back(std::make_unique<TGFileDao>(Path(QString("%1.db").arg(i))));
    }
    // All seven names stay held in this thread, so none can come back while the constructor runs.
    // It must return by itself, leaving an object whose statements fail and the other seven
    // connections untouched.
    TGFileDao eighth(Path("eighth.db"));
    EXPECT_FALSE(eighth.InsertTGFile({File("x", "/g/x", 1)}));
    EXPECT_EQ(ConnectionPool::usedNames().size(), 7);
    EXPECT_TRUE(held[6]->InsertTGFile({File("x", "/g/x", 1)}));
}

}  // namespace
