/*
 * Stores and finds a gate's packaged entries in tg_file. Public calls build a statement, run it
 * through m_thread and return the result the lambda gives. Rows travel as TGFile values, which
 * ReadFile and the two value builders translate by column position, so the table text, the
 * statements and these helpers have to change together.
 */
#include "gates/TGFileDao.h"

#include "gates/SqlStatements.h"

#include <QDebug>

namespace {

// ReadFile picks the columns of "select *" by number, so their order here is part of the contract:
// moving one would put values into the wrong fields without an error.
const char* const kCreateTable =
    "create table tg_file(tgfid             text      primary key not null unique,"
    "tgfpath_Abs       text,tgftype           integer,tgfsize           bigint,"
    "lastModifiedTime  bigint,tgfstate          integer,tgPath            text,"
    "fileID            text,taskID            text,pkgID             text,"
    "projectID         text)";
const char* const kInsert =
    "insert into tg_file(tgfid,tgfpath_Abs,tgftype,tgfsize,lastModifiedTime,tgfstate,tgPath,"
    "fileID,taskID,pkgID,projectID) values(?,?,?,?,?,?,?,?,?,?,?)";
const char* const kUpdate =
    "update tg_file set tgfpath_Abs=?,tgftype=?,tgfsize=?,lastModifiedTime=?,tgfstate=?,"
    "tgPath=?,fileID=?,taskID=?,pkgID=?,projectID=? where tgfid=?";

TGFile ReadFile(const QSqlQuery& query) {
    TGFile file;
    file.tgfid = query.value(0).toString();
    file.tgfpath_Abs = query.value(1).toString();
    file.tgftype = query.value(2).toInt();
    file.tgfsize = query.value(3).toULongLong();
    file.lastModifiedTime = qint64(query.value(4).toULongLong());
    file.tgfstate = query.value(5).toInt();
    file.tgPath = query.value(6).toString();
    file.fileID = query.value(7).toString();
    file.taskID = query.value(8).toString();
    file.pkgID = query.value(9).toString();
    file.projectID = query.value(10).toString();
    return file;
}

// The ten columns after the key, in table order.
QVariantList ColumnsAfterKey(const TGFile& file) {
    // The size is bound as a signed 64-bit number to suit the bigint column; ReadFile turns it
    // back into an unsigned one.
    return {file.tgfpath_Abs, file.tgftype,  qint64(file.tgfsize), file.lastModifiedTime,
            file.tgfstate,    file.tgPath,   file.fileID,          file.taskID,
            file.pkgID,       file.projectID};
}

QVariantList InsertValues(const TGFile& file) {
    return QVariantList{file.tgfid} + ColumnsAfterKey(file);
}

// The key goes last because kUpdate has its placeholder in the where clause, after the ten
// assignments; InsertValues puts it first.
QVariantList UpdateValues(const TGFile& file) {
    return ColumnsAfterKey(file) + QVariantList{file.tgfid};
}

}  // namespace

bool IsRecordedAs(const TGFile& row, const DispatchLiveFile& entry) {
    return entry.filePath == row.tgfpath_Abs && entry.type == row.tgftype &&
           entry.size == row.tgfsize && entry.tgPath == row.tgPath;
}

// The table is created only for a new database file, so a changed kCreateTable does not reach
// files that already exist. The lambda holds dbPath by reference and must therefore not run after
// the constructor has returned.
TGFileDao::TGFileDao(const QString& dbPath)
    : m_thread(dbPath, [&dbPath](QSqlDatabase& db, bool existed) {
          qDebug() << "TGFileDao::SetDatabase" << dbPath;
          if (!existed) {
              QSqlQuery(db).exec(kCreateTable);
          }
      }) {}

bool TGFileDao::SearchTGFile(QList<TGFile>& out) {
    return m_thread.run([&out](QSqlDatabase& db) {
        QSqlQuery query(db);
        bool any = false;
        // A failed query gives the same false as an empty table; callers cannot tell them apart.
        if (query.exec("select * from tg_file")) {
            while (query.next()) {
                out.append(ReadFile(query));
                any = true;
            }
        }
        return any;
    });
}

bool TGFileDao::SearchTGFile(const QString& fileID, QList<TGFile>& out) {
    return m_thread.run([&](QSqlDatabase& db) {
        QSqlQuery query(db);
        // The statement has no "order by", so when several rows share the file id, which one comes
        // first is not fixed.
        if (ExecBound(query, "select * from tg_file where fileID = ?", {fileID}) && query.next()) {
            out.append(ReadFile(query));
            return true;
        }
        return false;
    });
}

bool TGFileDao::SearchTGFile(const QList<DispatchLiveFile>& candidates, QList<TGFile>& out) {
    return m_thread.run([&](QSqlDatabase& db) {
        QSqlQuery query(db);
        bool any = false;
        if (query.exec("select * from tg_file")) {
            while (query.next()) {
                // Set before the comparison: a table with rows but no match gives true and appends
                // nothing, so callers must look at the list itself.
                any = true;
                const TGFile row = ReadFile(query);
                for (const DispatchLiveFile& candidate : candidates) {
                    if (IsRecordedAs(row, candidate)) {
                        out.append(row);
                        // Leaving at the first match keeps a row from being appended twice when
                        // the candidates contain the same entry twice.
                        break;
                    }
                }
            }
        }
        return any;
    });
}

// tgfid is the primary key, so one id that is already stored, or occurs twice in the list, rolls
// back the whole insert.
bool TGFileDao::InsertTGFile(const QList<TGFile>& files) {
    QList<QVariantList> rows;
    for (const TGFile& file : files) {
        rows.append(InsertValues(file));
    }
    return m_thread.run(
        [&rows](QSqlDatabase& db) { return ExecEachInTransaction(db, kInsert, rows); });
}

bool TGFileDao::UpdateTGFile(const TGFile& file) {
    return m_thread.run(
        [&file](QSqlDatabase& db) { return ExecBound(db, kUpdate, UpdateValues(file)); });
}

// A tgfid without a row updates nothing but is no SQL error, so the transaction still commits and
// the result is true.
bool TGFileDao::UpdateTGFile(const QList<TGFile>& files) {
    QList<QVariantList> rows;
    for (const TGFile& file : files) {
        rows.append(UpdateValues(file));
    }
    return m_thread.run(
        [&rows](QSqlDatabase& db) { return ExecEachInTransaction(db, kUpdate, rows); });
}

// True means that the statement ran, not that a row was there to delete.
bool TGFileDao::DeleteTGFile(const QString& tgfid) {
    return m_thread.run([&tgfid](QSqlDatabase& db) {
        return ExecBound(db, "delete from tg_file where tgfid=?", {tgfid});
    });
}
