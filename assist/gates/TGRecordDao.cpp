/*
 * Stores the user's gate records and hides deleted ones instead of removing them. The searches,
 * the enable and disable updates and the deletion itself touch only rows with delete_tag 0, while
 * HasTGRecordId looks at every row. The statements run through m_thread, and the fields are
 * matched to columns by position.
 */
#include "gates/TGRecordDao.h"

#include "gates/SqlStatements.h"

#include <QDebug>

namespace {

// ReadRecord takes the first five columns of "select *" by number, so a new column may only go
// after them. Only tgID is unique: one path can have several rows.
const char* const kCreateTable =
    "create table tg_record(tgID             text      primary key not null unique,"
    "tgPath           text,ownerID          text,buildTime        bigint,"
    "enable           integer,delete_tag       integer)";
const char* const kInsert =
    "insert into tg_record(tgID,tgPath,ownerID,buildTime,enable,delete_tag) values(?,?,?,?,?,?)";
// Rows already deleted are left out, so deleting a path again changes nothing and still succeeds.
const char* const kDelete = "update tg_record set delete_tag = 1 where tgPath=? and delete_tag=0";

TGRecord ReadRecord(const QSqlQuery& query) {
    TGRecord record;
    record.tgID = query.value(0).toString();
    record.tgPath = query.value(1).toString();
    record.ownerID = query.value(2).toString();
    record.buildTime = qint64(query.value(3).toULongLong());
    record.enable = query.value(4).toInt();
    return record;
}

QVariantList InsertValues(const TGRecord& record) {
    // The closing 0 is delete_tag: a record starts out live.
    return {record.tgID, record.tgPath, record.ownerID, record.buildTime, record.enable, 0};
}

}  // namespace

TGRecordDao::TGRecordDao(const QString& dbPath)
    : m_thread(dbPath, [&dbPath](QSqlDatabase& db, bool existed) {
          qDebug() << "TGRecordDao::SetDatabase" << dbPath;
          if (!existed) {
              QSqlQuery(db).exec(kCreateTable);
          }
      }) {}

bool TGRecordDao::SearchTGRecord(QList<TGRecord>& out) {
    return m_thread.run([&out](QSqlDatabase& db) {
        QSqlQuery query(db);
        bool any = false;
        // Rows with equal buildTime come in no fixed order, as nothing else is sorted on.
        if (query.exec("select * from tg_record where delete_tag = 0 order by buildTime desc")) {
            while (query.next()) {
                out.append(ReadRecord(query));
                any = true;
            }
        }
        return any;
    });
}

bool TGRecordDao::SearchTGRecord(const QString& tgPath, TGRecord& out) {
    return m_thread.run([&](QSqlDatabase& db) {
        QSqlQuery query(db);
        if (ExecBound(
                query,
                "select * from tg_record where delete_tag = 0 and tgPath=? order by buildTime desc",
                {tgPath}) &&
            query.next()) {
            // Only the first row is read, which the descending sort makes the newest; out stays
            // untouched when there is none.
            out = ReadRecord(query);
            return true;
        }
        return false;
    });
}

// Fails when the tgID is taken, even by a row marked deleted, because that row still occupies the
// primary key.
bool TGRecordDao::InsertTGRecord(const TGRecord& record) {
    return m_thread.run(
        [&record](QSqlDatabase& db) { return ExecBound(db, kInsert, InsertValues(record)); });
}

bool TGRecordDao::InsertTGRecord(const QList<TGRecord>& records) {
    QList<QVariantList> rows;
    for (const TGRecord& record : records) {
        rows.append(InsertValues(record));
    }
    return m_thread.run(
        [&rows](QSqlDatabase& db) { return ExecEachInTransaction(db, kInsert, rows); });
}

// There is deliberately no delete_tag condition here: a key free among live rows only could still
// make an insert fail.
bool TGRecordDao::HasTGRecordId(const QString& tgID) {
    return m_thread.run([&tgID](QSqlDatabase& db) {
        QSqlQuery query(db);
        return ExecBound(query, "select tgID from tg_record where tgID=?", {tgID}) && query.next();
    });
}

// Every live row of the path is enabled. The result is true even when there was none, so it does
// not prove that the gate has a record; DisableTGRecord and the deletion behave alike.
bool TGRecordDao::EnableTGRecord(const QString& tgPath) {
    return m_thread.run([&tgPath](QSqlDatabase& db) {
        return ExecBound(db, "update tg_record set enable=1 where tgPath=? and delete_tag=0",
                         {tgPath});
    });
}

bool TGRecordDao::DisableTGRecord(const QString& tgPath) {
    return m_thread.run([&tgPath](QSqlDatabase& db) {
        return ExecBound(db, "update tg_record set enable=0 where tgPath=? and delete_tag=0",
                         {tgPath});
    });
}

bool TGRecordDao::DeleteTGRecord(const QString& tgPath) {
    return m_thread.run([&tgPath](QSqlDatabase& db) { return ExecBound(db, kDelete, {tgPath}); });
}

// A path listed twice does no harm: its second update finds no live row and succeeds.
bool TGRecordDao::DeleteTGRecord(const QStringList& tgPaths) {
    QList<QVariantList> rows;
    for (const QString& path : tgPaths) {
        rows.append({path});
    }
    return m_thread.run(
        [&rows](QSqlDatabase& db) { return ExecEachInTransaction(db, kDelete, rows); });
}
