#include "dispatch/NorixDao.h"

#include "base/StoredFile.h"

#include <QAtomicInteger>
#include <QDebug>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <functional>
#include <iterator>

namespace {

const char* const kTaskConnection = "qt_sql_taskrecord_connection";
const char* const kFileConnection = "qt_sql_filerecord_connection";

// The tables, exactly as task_record.db has always been made (the blanks are kept).
const char* const kCreateDispatchTask =
    "create table dispatch_task(task_id             text      primary key not null unique,"
    "task_name           text,task_type           integer,task_size           bigint,"
    "task_buildTime      integer,task_startTime      integer,task_finishTime     integer,"
    "task_totalPauseTime bigint,pkgID               text,title               text,"
    "projectID           text,projectName         text,fileNum             integer,"
    "tgPath              text,delete_tag          integer,fileNumFile         integer)";
const char* const kCreateDispatchFile =
    "create table dispatch_file(fileID               text      not null,"
    "fileComposition      integer,fileName             text,fileType             integer,"
    "fileSize             bigint,filePath             text,filePath_Abs         text,"
    "pkgID                text,title                text,projectID            text,"
    "projectName          text,fileState            integer,file_startTime       integer,"
    "file_finishTime      integer,file_totalPauseTime  bigint,"
    "task_id              text     not null references dispatch_task(task_id),"
    "delete_tag           integer,primary key(fileID, task_id))";
const char* const kCreateSmallFile =
    "create table small_file(id                   integer primary key not null unique,"
    "file_abs             text,file_path            text,file_size            bigint,"
    "file_mode            integer,combination_fname    text,cursor               integer,"
    "delete_tag           integer)";

const char* const kInsertTask =
    "insert into dispatch_task(task_id,task_name,task_type,task_size,task_buildTime,"
    "task_startTime,task_finishTime,task_totalPauseTime,pkgID,title,projectID,projectName,"
    "fileNum,tgPath,delete_tag,fileNumFile) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
const char* const kInsertFile =
    "insert into dispatch_file(fileID,fileComposition,fileName,fileType,fileSize,filePath,"
    "filePath_Abs,pkgID,title,projectID,projectName,fileState,file_startTime,file_finishTime,"
    "file_totalPauseTime,task_id,delete_tag,source_device,source_inode,source_size,"
    "source_mtime_ns,source_ctime_ns) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// A source file's identity, added after the columns every store has; a row without one
// holds nulls there. Rows are read by position, so these follow the original columns.
const char* const kSourceColumns[] = {"source_device", "source_inode", "source_size",
                                      "source_mtime_ns", "source_ctime_ns"};
constexpr int kFileSourceColumn = 17;
constexpr int kMemberSourceColumn = 8;

// Kit store columns of file_download, by position.
constexpr int kKitComposition = 1;
constexpr int kKitPathAbs = 8;
constexpr int kKitState = 21;
constexpr int kKitFileComplete = 2;

bool Run(QSqlQuery& query, const QString& sql, const QVariantList& values) {
    bool ok = query.prepare(sql);
    if (ok) {
        for (const QVariant& value : values) query.addBindValue(value);
        ok = query.exec();
    }
    if (!ok) qWarning().noquote() << "task db:" << sql.left(60) << query.lastError().text();
    return ok;
}

bool Exec(QSqlDatabase& db, const QString& sql, const QVariantList& values = {}) {
    QSqlQuery query(db);
    return Run(query, sql, values);
}

// Runs body in one write transaction: committed when every statement of it succeeded,
// rolled back whole otherwise.
bool InTransaction(QSqlDatabase db, const std::function<bool(QSqlDatabase&)>& body) {
    if (!Exec(db, "BEGIN IMMEDIATE")) return false;
    if (body(db) && Exec(db, "COMMIT")) return true;
    Exec(db, "ROLLBACK");
    return false;
}

QVariant U64(uint64_t value) {
    return QVariant(static_cast<qulonglong>(value));
}

QVariant I64(int64_t value) {
    return QVariant(static_cast<qlonglong>(value));
}

// The identity's five column values; nulls for an unknown one. Device and inode keep
// their bit pattern in SQLite's signed integers.
QVariantList SourceValues(const varn::FileIdentity& source) {
    if (!source.known) return {QVariant(), QVariant(), QVariant(), QVariant(), QVariant()};
    return {I64(static_cast<int64_t>(source.device)), I64(static_cast<int64_t>(source.inode)),
            I64(static_cast<int64_t>(source.size)), I64(source.mtime_ns), I64(source.ctime_ns)};
}

varn::FileIdentity SourceFromRow(const QSqlQuery& row, int first) {
    varn::FileIdentity source;
    if (row.value(first).isNull()) return source;
    source.known = true;
    source.device = static_cast<uint64_t>(row.value(first).toLongLong());
    source.inode = static_cast<uint64_t>(row.value(first + 1).toLongLong());
    source.size = static_cast<uint64_t>(row.value(first + 2).toLongLong());
    source.mtime_ns = row.value(first + 3).toLongLong();
    source.ctime_ns = row.value(first + 4).toLongLong();
    return source;
}

bool HasColumn(QSqlDatabase& db, const QString& table, const QString& column) {
    QSqlQuery query(db);
    if (!Run(query, "select name from pragma_table_info(?)", {table})) return false;
    while (query.next()) {
        if (query.value(0).toString() == column) return true;
    }
    return false;
}

// Gives a table the identity columns it lacks (new stores and those written before them).
void AddSourceColumns(QSqlDatabase& db, const QString& table) {
    const char* const kinds[] = {"integer", "integer", "bigint", "integer", "integer"};
    for (size_t i = 0; i < std::size(kSourceColumns); ++i) {
        if (HasColumn(db, table, kSourceColumns[i])) continue;
        Exec(db,
             QString("alter table %1 add column %2 %3").arg(table, kSourceColumns[i], kinds[i]));
    }
}

QVariantList TaskRowValues(const DispatchTask& task, const QString& taskId) {
    return {taskId,
            task.task_name,
            task.task_type,
            U64(task.task_size),
            I64(task.task_buildTime),
            I64(task.task_startTime),
            I64(task.task_finishTime),
            U64(task.task_totalPauseTime),
            task.pkgID,
            task.title,
            task.projectID,
            task.projectName,
            task.fileNum,
            task.tgPath,
            0,
            task.fileNumFile};
}

void FillTask(const QSqlQuery& row, DispatchTask* task) {
    task->task_id = row.value(0).toString();
    task->task_name = row.value(1).toString();
    task->task_type = row.value(2).toInt();
    task->task_size = row.value(3).toULongLong();
    task->task_buildTime = row.value(4).toLongLong();
    task->task_startTime = row.value(5).toLongLong();
    task->task_finishTime = row.value(6).toLongLong();
    task->task_totalPauseTime = row.value(7).toULongLong();
    task->pkgID = row.value(8).toString();
    task->title = row.value(9).toString();
    task->projectID = row.value(10).toString();
    task->projectName = row.value(11).toString();
    task->fileNum = row.value(12).toInt();
    task->tgPath = row.value(13).toString();
    task->fileNumFile = row.value(15).toInt();
    task->transferFlag = 0;
}

DispatchFile* FileFromRow(const QSqlQuery& row) {
    auto* file = new DispatchFile;
    file->fileID = row.value(0).toString();
    file->fileComposition = row.value(1).toInt();
    file->fileName = row.value(2).toString();
    file->fileType = row.value(3).toInt();
    file->fileSize = row.value(4).toULongLong();
    file->filePath = row.value(5).toString();
    file->filePath_Abs = row.value(6).toString();
    file->pkgID = row.value(7).toString();
    file->title = row.value(8).toString();
    file->projectID = row.value(9).toString();
    file->projectName = row.value(10).toString();
    file->fileState = row.value(11).toInt();
    file->file_startTime = row.value(12).toLongLong();
    file->file_finishTime = row.value(13).toLongLong();
    file->file_totalPauseTime = row.value(14).toULongLong();
    file->task_id = row.value(15).toString();
    file->source = SourceFromRow(row, kFileSourceColumn);
    return file;
}

// Appends one task per row of the query; true when a row was read.
bool AppendTasks(QSqlQuery& query, QList<DispatchTask*>* list) {
    bool read = false;
    while (query.next()) {
        auto* task = new DispatchTask;
        FillTask(query, task);
        list->append(task);
        read = true;
    }
    return read;
}

bool IdTaken(QSqlDatabase& db, const QString& taskId, bool* taken) {
    QSqlQuery query(db);
    if (!Run(query, "select 1 from dispatch_task where task_id=?", {taskId})) return false;
    *taken = query.next();
    return true;
}

// taskId when no row holds it, else taskId followed by "-" and the first free number.
bool FreeTaskId(QSqlDatabase& db, const QString& taskId, QString* freeId) {
    *freeId = taskId;
    for (int n = 1;; ++n) {
        bool taken = false;
        if (!IdTaken(db, *freeId, &taken)) return false;
        if (!taken) return true;
        *freeId = taskId + "-" + QString::number(n);
    }
}

QAtomicInteger<quint64> g_lookupSerial{1};
QAtomicInteger<quint64> g_checkSerial{1};
constexpr int kCheckBusyTimeoutMs = 10000;

// SQLite's codes for a file that is no database or a damaged one.
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;

bool IsDamageError(const QSqlError& error) {
    const int code = error.nativeErrorCode().toInt();
    return code == kSqliteCorrupt || code == kSqliteNotADatabase;
}

// Whether the open file is damaged: SQLite says so, or the task table is missing. A file that
// is merely busy or cannot be read now is not.
bool ShowsDamage(QSqlDatabase& db) {
    QSqlQuery check(db);
    if (!check.exec("PRAGMA quick_check")) return IsDamageError(check.lastError());
    if (check.next() && check.value(0).toString() != "ok") return true;
    QSqlQuery table(db);
    if (!table.exec("select 1 from sqlite_master where type='table' and name='dispatch_task'")) {
        return IsDamageError(table.lastError());
    }
    return !table.next();
}

}  // namespace

NorixDao::NorixDao(const QString& taskDbPath, const QString& fileDbPath)
    : m_TaskDb(kTaskConnection, taskDbPath), m_FileDbPath(fileDbPath) {
    const bool existed = QFileInfo::exists(taskDbPath);
    m_TaskDb.ForThisThread();  // opens the file, so that a new one exists from now on
    if (!existed) {
        CreateTableOnLocalDB();
    } else if (!check_fileNumFile_column_exists_in_dispatch_task_table()) {
        add_fileNumFile_column_to_dispatch_task_table();
    }
    QSqlDatabase db = m_TaskDb.ForThisThread();
    AddSourceColumns(db, "dispatch_file");
    AddSourceColumns(db, "small_file");
}

NorixDao::~NorixDao() = default;

bool NorixDao::TaskStoreIsSound(const QString& path) {
    if (!QFileInfo::exists(path) || !StorePathsInTheWay(path).isEmpty()) return true;
    const QString name =
        QString("qt_sql_taskrecord_check_%1").arg(g_checkSerial.fetchAndAddRelaxed(1));
    bool sound = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(path);
        db.setConnectOptions(QString("QSQLITE_BUSY_TIMEOUT=%1").arg(kCheckBusyTimeoutMs));
        sound = !db.open() || !ShowsDamage(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return sound;
}

bool NorixDao::CanRecordTask() {
    QSqlDatabase db = m_TaskDb.ForThisThread();
    if (!db.isOpen() || !Exec(db, "BEGIN IMMEDIATE")) return false;
    bool readable;
    {
        QSqlQuery query(db);
        readable = Run(query, "select count(*) from dispatch_task", {}) && query.next();
    }
    Exec(db, "ROLLBACK");
    return readable;
}

void NorixDao::CreateTableOnLocalDB() {
    InTransaction(m_TaskDb.ForThisThread(), [](QSqlDatabase& db) {
        return Exec(db, kCreateDispatchTask) && Exec(db, kCreateDispatchFile) &&
               Exec(db, kCreateSmallFile);
    });
}

bool NorixDao::check_fileNumFile_column_exists_in_dispatch_task_table() {
    QSqlQuery query(m_TaskDb.ForThisThread());
    return Run(query,
               "select * from sqlite_master where name='dispatch_task' and sql like "
               "'%fileNumFile%'",
               {}) &&
           query.next();
}

bool NorixDao::add_fileNumFile_column_to_dispatch_task_table() {
    QSqlDatabase db = m_TaskDb.ForThisThread();
    Exec(db, "alter table dispatch_task add column fileNumFile integer");
    return true;
}

void NorixDao::LoadFiles(const QList<DispatchTask*>& tasks) {
    for (DispatchTask* task : tasks) SearchDispatchFile(task->task_id, &task->files);
}

bool NorixDao::SearchFinishedDispatchTask(int page, int size, int* total,
                                          QList<DispatchTask*>* list) {
    if (!total) return false;
    QSqlDatabase db = m_TaskDb.ForThisThread();
    bool counted = false;
    QList<DispatchTask*> found;
    {
        QSqlQuery count(db);
        if (Run(count,
                "select count(*) as totalNum from dispatch_task where delete_tag = 0 and "
                "task_finishTime>0 order by task_finishTime desc",
                {})) {
            while (count.next()) {
                *total = count.value(0).toInt();
                counted = true;
            }
        }
        if (page == 0 || size == 0) {
            size = *total;
            page = 1;
        }
        QSqlQuery rows(db);
        if (Run(rows,
                "select * from dispatch_task where delete_tag = 0 and task_finishTime>0 "
                "order by task_finishTime desc limit ?,?",
                {(page - 1) * size, size})) {
            AppendTasks(rows, &found);
        }
    }
    LoadFiles(found);
    list->append(found);
    return counted;
}

bool NorixDao::SearchDispatchTask(NRXDirection direction, bool finished,
                                  QList<DispatchTask*>* list) {
    QList<DispatchTask*> found;
    bool read = false;
    {
        QSqlQuery query(m_TaskDb.ForThisThread());
        const char* sql = finished ? "select * from dispatch_task where delete_tag = 0 and "
                                     "task_type=? and task_finishTime>0 order by "
                                     "task_finishTime desc"
                                   : "select * from dispatch_task where delete_tag = 0 and "
                                     "task_type=? and task_finishTime==0";
        if (Run(query, sql, {static_cast<int>(direction)})) read = AppendTasks(query, &found);
    }
    LoadFiles(found);
    list->append(found);
    return read;
}

bool NorixDao::SearchDispatchTask(const QString& taskId, DispatchTask* task) {
    bool read = false;
    {
        QSqlQuery query(m_TaskDb.ForThisThread());
        if (Run(query,
                "select * from dispatch_task where delete_tag = 0 and task_id=? order by "
                "task_buildTime desc",
                {taskId}) &&
            query.next()) {
            FillTask(query, task);
            read = true;
        }
    }
    if (read) SearchDispatchFile(task->task_id, &task->files);
    return read;
}

bool NorixDao::HasDispatchTask(const QString& taskId) {
    QSqlQuery query(m_TaskDb.ForThisThread());
    return Run(query, "select 1 from dispatch_task where delete_tag = 0 and task_id=? limit 1",
               {taskId}) &&
           query.next();
}

bool NorixDao::SearchDispatchFile(const QString& taskId, QList<DispatchFile*>* list) {
    QSqlQuery query(m_TaskDb.ForThisThread());
    if (!Run(query, "select * from dispatch_file where delete_tag = 0 and task_id=?", {taskId}))
        return false;
    bool read = false;
    while (query.next()) {
        list->append(FileFromRow(query));
        read = true;
    }
    return read;
}

bool NorixDao::InsertDispatchTask(DispatchTask* task) {
    QString taskId;
    const bool stored = InTransaction(m_TaskDb.ForThisThread(), [&](QSqlDatabase& db) {
        if (!FreeTaskId(db, task->task_id, &taskId)) return false;
        if (!Exec(db, kInsertTask, TaskRowValues(*task, taskId))) return false;
        for (const DispatchFile* file : task->files) {
            QVariantList values = {file->fileID,
                                   file->fileComposition,
                                   file->fileName,
                                   file->fileType,
                                   U64(file->fileSize),
                                   file->filePath,
                                   file->filePath_Abs,
                                   file->pkgID,
                                   file->title,
                                   file->projectID,
                                   file->projectName,
                                   file->fileState,
                                   I64(file->file_startTime),
                                   I64(file->file_finishTime),
                                   U64(file->file_totalPauseTime),
                                   file->task_id == task->task_id ? taskId : file->task_id,
                                   0};
            values << SourceValues(file->source);
            if (!Exec(db, kInsertFile, values)) return false;
        }
        return true;
    });
    if (stored && taskId != task->task_id) {
        for (DispatchFile* file : task->files) {
            if (file->task_id == task->task_id) file->task_id = taskId;
        }
        task->task_id = taskId;
    }
    return stored;
}

bool NorixDao::UpdateDispatchTask(const DispatchTask* task) {
    return InTransaction(m_TaskDb.ForThisThread(), [task](QSqlDatabase& db) {
        if (!Exec(db,
                  "update dispatch_task set task_buildTime=?,task_startTime=?,task_finishTime=?,"
                  "task_totalPauseTime=? where task_id=?",
                  {I64(task->task_buildTime), I64(task->task_startTime), I64(task->task_finishTime),
                   U64(task->task_totalPauseTime), task->task_id}))
            return false;
        for (const DispatchFile* file : task->files) {
            if (!Exec(db,
                      "update dispatch_file set fileState=?,file_startTime=?,file_finishTime=?,"
                      "file_totalPauseTime=? where fileID=? and task_id=?",
                      {file->fileState, I64(file->file_startTime), I64(file->file_finishTime),
                       U64(file->file_totalPauseTime), file->fileID, file->task_id}))
                return false;
        }
        return true;
    });
}

bool NorixDao::UpdateDispatchFileSource(const QString& taskId, const QString& fileId,
                                        const varn::FileIdentity& source) {
    return InTransaction(m_TaskDb.ForThisThread(), [&](QSqlDatabase& db) {
        return Exec(db,
                    "update dispatch_file set source_device=?,source_inode=?,source_size=?,"
                    "source_mtime_ns=?,source_ctime_ns=? where fileID=? and task_id=?",
                    SourceValues(source) << fileId << taskId);
    });
}

bool NorixDao::UpdateSmallFileSource(const SFile& member) {
    return InTransaction(m_TaskDb.ForThisThread(), [&](QSqlDatabase& db) {
        return Exec(db,
                    "update small_file set source_device=?,source_inode=?,source_size=?,"
                    "source_mtime_ns=?,source_ctime_ns=? where combination_fname=? and "
                    "file_abs=?",
                    SourceValues(member.source) << member.combination_fname << member.file_abs);
    });
}

bool NorixDao::UpdateDispatchTask(const QList<DispatchTask*>* tasks) {
    return InTransaction(m_TaskDb.ForThisThread(), [tasks](QSqlDatabase& db) {
        for (const DispatchTask* task : *tasks) {
            if (!Exec(db, "delete from dispatch_task where task_type=? AND task_id=?",
                      {task->task_type, task->task_id}) ||
                !Exec(db, kInsertTask, TaskRowValues(*task, task->task_id)))
                return false;
        }
        return true;
    });
}

bool NorixDao::DeleteDispatchTask(const QString& taskId) {
    return DeleteDispatchTask(QStringList{taskId});
}

bool NorixDao::DeleteDispatchTask(const QStringList& taskIds) {
    return InTransaction(m_TaskDb.ForThisThread(), [&taskIds](QSqlDatabase& db) {
        for (const QString& id : taskIds) {
            if (!Exec(db, "delete from dispatch_file where task_id=?", {id}) ||
                !Exec(db, "delete from dispatch_task where task_id=?", {id}))
                return false;
        }
        return true;
    });
}

bool NorixDao::DeleteDispatchFile(const QString& taskId, const QStringList& fileIds) {
    return InTransaction(m_TaskDb.ForThisThread(), [&](QSqlDatabase& db) {
        for (const QString& fileId : fileIds) {
            if (!Exec(db, "update dispatch_file set delete_tag = 1 where task_id=? and fileID=?",
                      {taskId, fileId}))
                return false;
        }
        return true;
    });
}

void NorixDao::SearchMergeFile(const QStringList& taskIds, QStringList& paths) {
    QSqlDatabase db = m_TaskDb.ForThisThread();
    for (const QString& id : taskIds) {
        QSqlQuery query(db);
        if (!Run(query, "select * from dispatch_file where task_id = ? and fileComposition=?",
                 {id, 4}))
            continue;
        while (query.next()) paths.append(query.value(6).toString());
    }
}

bool NorixDao::SearchSmallFile(QList<SFile*>* list) {
    QSqlQuery query(m_TaskDb.ForThisThread());
    if (!Run(query, "select * from small_file where delete_tag = 0 order by cursor asc", {}))
        return false;
    bool read = false;
    while (query.next()) {
        auto* member = new SFile;
        member->file_abs = query.value(1).toString();
        member->file_path = query.value(2).toString();
        member->file_size = query.value(3).toULongLong();
        member->file_mode = query.value(4).toInt();
        member->combination_fname = query.value(5).toString();
        member->source = SourceFromRow(query, kMemberSourceColumn);
        list->append(member);
        read = true;
    }
    return read;
}

bool NorixDao::InsertSmallFile(const QList<SFile*>* members) {
    return InTransaction(m_TaskDb.ForThisThread(), [members](QSqlDatabase& db) {
        QSqlQuery insert(db);
        if (!insert.prepare("insert into small_file(file_abs,file_path,file_size,file_mode,"
                            "combination_fname,cursor,delete_tag,source_device,source_inode,"
                            "source_size,source_mtime_ns,source_ctime_ns) "
                            "values(?,?,?,?,?,?,?,?,?,?,?,?)")) {
            qWarning().noquote() << "task db: small_file insert" << insert.lastError().text();
            return false;
        }
        for (int i = 0; i < members->size(); ++i) {
            const SFile* member = members->at(i);
            insert.addBindValue(member->file_abs);
            insert.addBindValue(member->file_path);
            insert.addBindValue(U64(member->file_size));
            insert.addBindValue(member->file_mode);
            insert.addBindValue(member->combination_fname);
            insert.addBindValue(i);
            insert.addBindValue(0);
            for (const QVariant& value : SourceValues(member->source)) insert.addBindValue(value);
            if (!insert.exec()) {
                qWarning().noquote() << "task db: small_file insert" << insert.lastError().text();
                return false;
            }
        }
        return true;
    });
}

bool NorixDao::DeleteSmallFile(const QStringList& mergedPaths) {
    return InTransaction(m_TaskDb.ForThisThread(), [&mergedPaths](QSqlDatabase& db) {
        for (const QString& path : mergedPaths) {
            if (!Exec(db, "delete from small_file where combination_fname=?", {path})) return false;
        }
        return true;
    });
}

void NorixDao::SearchDispatchFile(const QString& fileId, QString& path) {
    // The kit writes its store all the time: a short-lived connection of this call only.
    const QString name =
        QString("%1_%2").arg(kFileConnection).arg(g_lookupSerial.fetchAndAddRelaxed(1));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(m_FileDbPath);
        db.setConnectOptions("QSQLITE_BUSY_TIMEOUT=10000");
        if (!StorePathsInTheWay(m_FileDbPath).isEmpty() || !db.open()) {
            qDebug() << "_dbConn_file_record.open() failed";
        } else {
            QSqlQuery query(db);
            if (Run(query, "select * from file_download where File_ID=?", {fileId}) &&
                query.next()) {
                const QString pathAbs = query.value(kKitPathAbs).toString();
                if (query.value(kKitState).toInt() != kKitFileComplete) {
                    path = pathAbs + fileId + ".norix";
                } else if (query.value(kKitComposition).toInt() == 0) {
                    path = pathAbs;
                } else {
                    path = pathAbs.left(pathAbs.lastIndexOf('/') + 1);
                }
            }
            query.finish();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
}
