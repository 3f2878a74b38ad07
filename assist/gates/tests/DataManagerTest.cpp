/*
 * Tests DataManager's gate queue, path lookups, records, loading and connections. The tests act on
 * store_ and compare its answers with what lies behind them: rows read directly by SQL, files in
 * the gate folders and the connection names that ConnectionPool reports. Tests that need stored
 * data first write it through the DAOs and then load a new store from it.
 */
#include "GateStoreFixture.h"

#include "gates/ConnectionPool.h"
#include "gates/DataManager.h"
#include "gates/TGBaseFile.h"
#include "gates/TGFileDao.h"
#include "gates/TGRecordDao.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace gatetest;

namespace {

class GateStore : public GateStoreFixture {
protected:
    // The folder names of the gates in the order the store lists them. Only the last path part is
    // kept, so "outer/g" appears as "g".
    QStringList Order() {
        QList<RealTimeGate> gates;
        store_->GetDispatchGateInfo(gates);
        QStringList names;
        for (const RealTimeGate& gate : gates) {
            names.append(QFileInfo(gate.tgPath).fileName());
        }
        return names;
    }
};

TEST_F(GateStore, GateOperationsKeepTheSendOrder) {
    using Op = std::function<bool(DataManager&, const QString&)>;
    // Binds the target position, so that a move by index fits the same signature as the other
    // operations.
    const auto index = [](int n) -> Op {
        return [n](DataManager& s, const QString& g) { return s.SetDispatchGateIndex(g, n); };
    };
    // The constant true only fits removal into the table; what these cases really check is the
    // order afterwards.
    const Op remove = [](DataManager& s, const QString& g) {
        s.RemoveDispatchGate(g);
        return true;
    };
    // The added gate is enabled, so the first stop takes effect and the second is the one expected
    // to be refused.
    const Op stopTwice = [](DataManager& s, const QString& g) {
        return s.StopDispatchGate(g) && s.StopDispatchGate(g);
    };
    // Every case starts from a, b, c. Results are not symmetric: moving the first gate up is
    // refused, while moving the last one down, the first to the beginning or the last to the end
    // returns true and changes nothing. Indexes count from 0, so with three gates 2 is the last
    // valid one: index 2 for "a" gives b, c, a, and 3 is refused.
    const struct {
        const char* name;
        Op op;
        const char* gate;
        bool result;
        QStringList order;
    } cases[] = {
        {"up first", &DataManager::MoveDispatchGate2Up, "a", false, {"a", "b", "c"}},
        {"up middle", &DataManager::MoveDispatchGate2Up, "b", true, {"b", "a", "c"}},
        {"down last", &DataManager::MoveDispatchGate2Down, "c", true, {"a", "b", "c"}},
        {"down first", &DataManager::MoveDispatchGate2Down, "a", true, {"b", "a", "c"}},
        {"begin first", &DataManager::MoveDispatchGate2Begin, "a", true, {"a", "b", "c"}},
        {"begin last", &DataManager::MoveDispatchGate2Begin, "c", true, {"c", "a", "b"}},
        {"end last", &DataManager::MoveDispatchGate2End, "c", true, {"a", "b", "c"}},
        {"end first", &DataManager::MoveDispatchGate2End, "a", true, {"b", "c", "a"}},
        {"index count", index(3), "a", false, {"a", "b", "c"}},
        {"index last", index(2), "a", true, {"b", "c", "a"}},
        {"index 1", index(1), "c", true, {"a", "c", "b"}},
        {"index 0", index(0), "b", true, {"b", "a", "c"}},
        {"index negative", index(-1), "b", false, {"a", "b", "c"}},
        {"move unknown", &DataManager::MoveDispatchGate2End, "x", false, {"a", "b", "c"}},
        {"index unknown", index(0), "x", false, {"a", "b", "c"}},
        {"start enabled", &DataManager::StartDispatchGate, "a", false, {"a", "b", "c"}},
        {"stop disabled", stopTwice, "b", false, {"a", "b", "c"}},
        {"remove", remove, "b", true, {"a", "c"}},
        {"remove unknown", remove, "x", true, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, so that the moves of one case cannot shift the starting order
        // of the next.
        store_ = std::make_unique<DataManager>(nullptr);
        QList<TGRecord> records;
        QList<TGFile> files;
        ASSERT_TRUE(store_->LoadUsrTGData("u1", records, files));
        ASSERT_TRUE(Add("a"));
        ASSERT_TRUE(Add("b"));
        ASSERT_TRUE(Add("c"));
        EXPECT_EQ(c.op(*store_, Gate(c.gate)), c.result);
        EXPECT_EQ(Order(), c.order);
    }
}

TEST_F(GateStore, AddedGatesOpenTheirDatabaseAndRemovedOnesCloseIt) {
    ASSERT_TRUE(Add("a"));
    EXPECT_TRUE(QFile::exists(Gate("a/.tg/tgfile.db")));
    // Kept to show that the refused second Add below leaves the set of open connections exactly as
    // it was.
    const QStringList used = ConnectionPool::usedNames();
    EXPECT_EQ(used.size(), 2);  // tg_record.db and a's tgfile.db

    EXPECT_FALSE(Add("a"));
    EXPECT_EQ(ConnectionPool::usedNames(), used);  // no second tgfile.db

    // A row is stored before the removal so that the last check can tell a closed database from a
    // deleted or emptied one.
    ASSERT_TRUE(store_->InsertLocalTGFile(
        Gate("a"), {TGFile{"f1", Gate("a/x"), 1, 3, 4, 0, Gate("a"), "", "", "", ""}}));
    store_->RemoveDispatchGate(Gate("a"));
    EXPECT_EQ(ConnectionPool::usedNames().size(), 1);
    EXPECT_FALSE(store_->DeleteLocalTGFile(Gate("a"), "f1"));
    // An empty insert would succeed on an open database, so false here shows that the store no
    // longer finds one for this gate.
    EXPECT_FALSE(store_->InsertLocalTGFile(Gate("a"), {}));
    // Removing the gate closes its database but keeps the file and its rows.
    EXPECT_EQ(Column(Gate("a/.tg/tgfile.db"), "select tgfid from tg_file"), QStringList{"f1"});
}

TEST_F(GateStore, NestedAndUncleanGatePathsAreRefused) {
    ASSERT_TRUE(Add("outer/g"));
    // With outer/g in place, these are a path inside it, the folder around it, an unclean spelling
    // with a trailing slash, "." or "..", a relative path, the root and an empty path.
    const QString refused[] = {
        Gate("outer/g/inner"),
        Gate("outer"),
        Gate("outer/g/"),
        Gate("outer/./h"),
        Gate("outer/../h"),
        "relative/gate",
        "/",
        "",
    };
    for (const QString& path : refused) {
        const TGBase base = SampleBase(path, "u1");
        EXPECT_FALSE(store_->AppendDispatchGate(base, 0, 1)) << path.toStdString();
    }
    // "outer/gx" begins with the text "outer/g" but does not lie in it, so a plain prefix
    // comparison would wrongly refuse it.
    EXPECT_TRUE(Add("outer/gx"));
    EXPECT_TRUE(Add("h"));
    EXPECT_EQ(Order(), (QStringList{"g", "gx", "h"}));
}

TEST_F(GateStore, UpdateReplacesTheDefinitionOfTheOwnersGateOnly) {
    ASSERT_TRUE(Add("a"));
    // Added disabled: the update carries a TGBase, which has no enabled flag, and the check for 0
    // below shows that the flag survives.
    ASSERT_TRUE(Add("b", 0));
    TGBase changed = SampleBase(Gate("b"), "u1");
    changed.tgName = "renamed";
    changed.depth = 0;
    changed.uploadedOption = 2;
    changed.receiverIDs = QStringList{"r9"};
    EXPECT_TRUE(store_->UpdateDispatchGate(changed));

    RealTimeGate b;
    ASSERT_TRUE(store_->GetDispatchGateInfo(Gate("b"), b));
    EXPECT_EQ(b.tgName, "renamed");
    EXPECT_EQ(b.depth, 0);
    EXPECT_EQ(b.receiverIDs, QStringList{"r9"});
    EXPECT_EQ(b.enable, 0);
    EXPECT_EQ(store_->FindTGUploadedOption(Gate("b")), 2);
    // The gate keeps its place in the queue; an update is not a removal followed by an addition.
    EXPECT_EQ(Order(), (QStringList{"a", "b"}));

    // Same path, other owner: the update must be refused, and the name read back afterwards must
    // still be "renamed".
    TGBase foreign = changed;
    foreign.ownerID = "u2";
    foreign.tgName = "stolen";
    EXPECT_FALSE(store_->UpdateDispatchGate(foreign));
    EXPECT_FALSE(store_->UpdateDispatchGate(SampleBase(Gate("none"), "u1")));
    ASSERT_TRUE(store_->GetDispatchGateInfo(Gate("b"), b));
    EXPECT_EQ(b.tgName, "renamed");
}

TEST_F(GateStore, LookupsFindTheGateThatHoldsAPath) {
    TGBase base = SampleBase(Gate("g"), "u1");
    base.fileSortType = 2;
    base.depth = 5;
    base.isShowHiddenFile = 1;
    MakeGateFolder(base);
    // This gate is added disabled, which sets the lookups apart: FindTGPath, FindTGUploadedOption
    // and FindTGOptionFromFile find it, while GetTGPaths and FindTGOption pass it over.
    ASSERT_TRUE(store_->AppendDispatchGate(base, 1, 0));
    ASSERT_TRUE(Add("h"));

    EXPECT_EQ(store_->FindTGPath(Gate("g")), Gate("g"));
    EXPECT_EQ(store_->FindTGPath(Gate("g/x/y")), Gate("g"));
    // A shared beginning is not enough: "gx" is a sibling of "g", not something inside it.
    EXPECT_EQ(store_->FindTGPath(Gate("gx")), "");
    EXPECT_EQ(store_->FindTGUploadedOption(Gate("g")), 1);
    // A path that is no gate gives 0, the same value as "keep after upload".
    EXPECT_EQ(store_->FindTGUploadedOption(Gate("none")), 0);
    EXPECT_EQ(store_->GetTGPaths(), QStringList{Gate("h")});

    // Starting values that differ from the expected ones, so a call that returned true without
    // filling them would be noticed.
    int sort = -1, depth = -1;
    bool hidden = false;
    ASSERT_TRUE(store_->FindTGOptionFromFile(Gate("g/x/y.txt"), sort, depth, hidden));
    EXPECT_EQ(sort, 2);
    EXPECT_EQ(depth, 5);
    EXPECT_TRUE(hidden);
    EXPECT_FALSE(store_->FindTGOption(Gate("g/x"), sort, depth, hidden));
    EXPECT_TRUE(store_->FindTGOption(Gate("h"), sort, depth, hidden));
    // hidden was true from gate g, so false shows that the lookup of h wrote its own value.
    EXPECT_FALSE(hidden);
}

TEST_F(GateStore, StartAndStopWriteTheRecordTheOthersAreRefused) {
    ASSERT_TRUE(Add("a", 0));
    // No record exists until it is inserted here; its enable of 0 agrees with the gate that was
    // added disabled.
    TGRecord record{"1700000000u1", Gate("a"), "u1", 1700000000, 0};
    ASSERT_TRUE(store_->InsertTGRecord(record));
    const QString db = DataManager::TGRecordDbPath("u1");

    EXPECT_TRUE(store_->StartDispatchGate(Gate("a")));
    EXPECT_EQ(Column(db, "select enable from tg_record"), QStringList{"1"});
    // Starting a gate that already runs is refused, as is stopping a stopped one below.
    EXPECT_FALSE(store_->StartDispatchGate(Gate("a")));
    EXPECT_TRUE(store_->StopDispatchGate(Gate("a")));
    EXPECT_EQ(Column(db, "select enable from tg_record"), QStringList{"0"});
    EXPECT_FALSE(store_->StopDispatchGate(Gate("a")));
    EXPECT_FALSE(store_->StartDispatchGate(Gate("none")));

    EXPECT_TRUE(store_->DeleteTGRecord(Gate("a")));
    // The row is still there after the deletion, only marked; this query reads it without the
    // delete_tag condition.
    EXPECT_EQ(Column(db, "select delete_tag from tg_record"), QStringList{"1"});
}

TEST_F(GateStore, GateRecordsOfOneSecondGetDistinctKeys) {
    TGRecord first{"1700000000u1", Gate("a"), "u1", 1700000000, 1};
    // Both copies are taken before any insert, so all three records ask for the same key.
    TGRecord second = first;
    second.tgPath = Gate("b");
    TGRecord third = first;
    third.tgPath = Gate("c");
    ASSERT_TRUE(store_->InsertTGRecord(first));
    ASSERT_TRUE(store_->InsertTGRecord(second));
    ASSERT_TRUE(store_->InsertTGRecord(third));
    EXPECT_EQ(first.tgID, "1700000000u1");
    // The insert writes the key it really used back into the record. The first keeps its own, and
    // the next ones get "-2" and "-3", the first free number each time.
    EXPECT_EQ(second.tgID, "1700000000u1-2");
    EXPECT_EQ(third.tgID, "1700000000u1-3");
    EXPECT_EQ(
        Column(DataManager::TGRecordDbPath("u1"), "select tgPath from tg_record order by tgID"),
        (QStringList{Gate("a"), Gate("b"), Gate("c")}));
}

TEST_F(GateStore, LoadingTakesTheUsersGatesNewestFirst) {
    const QString db = DataManager::TGRecordDbPath("u1");
    // The fixture's store is let go first, so that the rows are prepared on disk without it and
    // are then seen by a store that really loads them.
    store_.reset();
    {
        TGRecordDao dao(db);
        // The rows are inserted out of time order, so that only sorting by buildTime gives the
        // expected result. The times match the names as hours: 36000 s is ten, 39600 eleven and
        // 43200 twelve.
        const struct {
            const char* name;
            qint64 buildTime;
            const char* fileOwner;  // owner named in tgbase.dat; null: no file
            int enable;
        } rows[] = {
            {"ten", 36000, "u1", 1},
            {"twelve", 43200, "u1", 0},
            {"eleven", 39600, "u1", 1},
            {"foreign", 50000, "u2", 1},
            {"nofile", 60000, nullptr, 1},
            {"eleven/inner", 30000, "u1", 1},  // older than the gate around it
        };
        for (const auto& row : rows) {
            if (row.fileOwner != nullptr) {
                MakeGateFolder(SampleBase(Gate(row.name), row.fileOwner));
            }
            ASSERT_TRUE(dao.InsertTGRecord(
                TGRecord{row.name, Gate(row.name), "u1", row.buildTime, row.enable}));
        }
        // It has the newest time of the prepared rows, so it would head the list if deleted rows
        // were loaded.
        ASSERT_TRUE(dao.InsertTGRecord(TGRecord{"gone", Gate("gone"), "u1", 70000, 1}));
        ASSERT_TRUE(dao.DeleteTGRecord(Gate("gone")));
    }
    {
        TGFileDao files(TGMetaFilePath(Gate("ten"), "tgfile.db"));
        ASSERT_TRUE(files.InsertTGFile(
            {TGFile{"f1", Gate("ten/a"), 1, 3, 4, 2, Gate("ten"), "id", "t", "p", "j"}}));
    }
    ConnectionPool::release();

    store_ = std::make_unique<DataManager>(nullptr);
    QList<TGRecord> records;
    QList<TGFile> files;
    ASSERT_TRUE(store_->LoadUsrTGData("u1", records, files));
    QStringList recordIds;
    for (const TGRecord& record : records) {
        recordIds.append(record.tgID);
    }
    // The records come back for all six live rows, including those that do not become gates, from
    // 60000 down to 30000.
    EXPECT_EQ(recordIds,
              (QStringList{"nofile", "foreign", "twelve", "eleven", "ten", "eleven/inner"}));
    // Three records yield no gate: "nofile" has no definition, the definition of "foreign" names
    // another owner, and "eleven/inner" lies in a gate that, being newer, was loaded before it.
    EXPECT_EQ(Order(), (QStringList{"twelve", "eleven", "ten"}));
    // "twelve" is missing because its record has enable 0; this list holds enabled gates only.
    EXPECT_EQ(store_->GetTGPaths(), (QStringList{Gate("eleven"), Gate("ten")}));
    // Loading also hands out the rows of the gates' own databases; only "ten" was given one.
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files.first().fileID, "id");

    // A gate added now goes last; after the next load it is the newest, so first.
    ASSERT_TRUE(Add("later"));
    // 80000 is above every other buildTime, which puts this gate first once the order comes from
    // the records.
    TGRecord later{"later", Gate("later"), "u1", 80000, 1};
    ASSERT_TRUE(store_->InsertTGRecord(later));
    EXPECT_EQ(Order().last(), "later");
    store_ = std::make_unique<DataManager>(nullptr);
    ASSERT_TRUE(store_->LoadUsrTGData("u1", records, files));
    EXPECT_EQ(Order().first(), "later");
}

TEST_F(GateStore, UserIdsThatAreNotOneFolderNameLoadNothing) {
    for (const QString& id : {QString(""), QString(".."), QString("../u1"), QString("a/b")}) {
        // A separate store that never loaded a user, so it has no record database from an earlier
        // load.
        DataManager store(nullptr);
        QList<TGRecord> records;
        QList<TGFile> files;
        EXPECT_FALSE(store.LoadUsrTGData(id, records, files)) << id.toStdString();
        TGRecord record{"1u", "/g", "u", 1, 1};
        // After the refused load there is no user whose database could take the record, so the
        // insert has to fail too.
        EXPECT_FALSE(store.InsertTGRecord(record));
    }
}

TEST_F(GateStore, DeletingTheStoreClosesEveryConnection) {
    ASSERT_TRUE(Add("a"));
    ASSERT_TRUE(Add("b"));
    // One connection for tg_record.db and one for the tgfile.db of each of the two gates.
    EXPECT_EQ(ConnectionPool::usedNames().size(), 3);
    store_.reset();
    EXPECT_TRUE(ConnectionPool::usedNames().isEmpty());
    for (int n = 1; n <= 3; ++n) {
        // The pool's own list is empty by now; this asks Qt's registry as well, where a connection
        // that was not removed would still be known by its name.
        EXPECT_FALSE(QSqlDatabase::contains(QString("Connection-%1").arg(n)));
    }
}

}  // namespace
