// The task database against real SQLite files: its schema text, the migration of an older
// file, round trips, transactions that fail midway, hostile ids, connections per thread
// and the lookup of received files in the kit's store.
#include <gtest/gtest.h>

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QVariant>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "dispatch/NorixDao.h"

namespace {

// The statements that made task_record.db since its first release; SQLite keeps them as
// written, with the keywords in capitals.
const char* const kDispatchTaskSql =
    "CREATE TABLE dispatch_task(task_id             text      primary key not null "
    "unique,task_name           text,task_type           integer,task_size           "
    "bigint,task_buildTime      integer,task_startTime      integer,task_finishTime     "
    "integer,task_totalPauseTime bigint,pkgID               text,title               "
    "text,projectID           text,projectName         text,fileNum             integer,tgPath     "
    "         text,delete_tag          integer,fileNumFile         integer)";
const char* const kDispatchFileSql =
    "CREATE TABLE dispatch_file(fileID               text      not null,fileComposition      "
    "integer,fileName             text,fileType             integer,fileSize             "
    "bigint,filePath             text,filePath_Abs         text,pkgID                text,title    "
    "            text,projectID            text,projectName          text,fileState            "
    "integer,file_startTime       integer,file_finishTime      integer,file_totalPauseTime  "
    "bigint,task_id              text     not null references dispatch_task(task_id),delete_tag    "
    "       integer,primary key(fileID, task_id))";
const char* const kSmallFileSql =
    "CREATE TABLE small_file(id                   integer primary key not null unique,file_abs     "
    "        text,file_path            text,file_size            bigint,file_mode            "
    "integer,combination_fname    text,cursor               integer,delete_tag           integer)";

// The kit's own statement for its store of received files.
const char* const kFileDownloadSql =
    "create table file_download(File_ID text primary key not null unique, FileComposition "
    "integer, FileName text, FileType integer, FileMode integer, FileSize bigint, FileOriginSize "
    "bigint, FilePath "
    "text, FilePath_Abs text, DigestMethod integer, Digest text, EncryptionType integer, "
    "MtuSize integer, Pkg_ID text, Project_ID text, StartTime integer, FinishTime integer, "
    "LastTime integer, TotalPauseTime bigint, FinishSize bigint, TotalBytes bigint, FileState "
    "integer)";

using TaskPtr = std::unique_ptr<DispatchTask, void (*)(DispatchTask*)>;

TaskPtr NewTask(const QString& id, int type, int files) {
    TaskPtr task(new DispatchTask, destroy_task);
    task->task_id = id;
    task->task_name = "name of " + id;
    task->task_type = type;
    task->task_size = 5000000000ULL;
    task->task_buildTime = 1700000000;
    task->task_totalPauseTime = 7;
    task->pkgID = "pkg-" + id;
    task->title = "title";
    task->projectID = "proj";
    task->projectName = "Project";
    task->fileNum = files;
    task->fileNumFile = files + 1;
    task->tgPath = "/gate";
    for (int i = 0; i < files; ++i) {
        auto* file = new DispatchFile;
        file->fileID = QString("%1-f%2").arg(id).arg(i);
        file->fileComposition = i == 0 ? 4 : 0;
        file->fileName = QString("file%1").arg(i);
        file->fileType = 1;
        file->fileSize = 4294967296ULL + static_cast<uint64_t>(i);
        file->filePath = "/dir/";
        file->filePath_Abs = QString("/abs/%1/file%2").arg(id).arg(i);
        file->pkgID = task->pkgID;
        file->title = "title";
        file->projectID = "proj";
        file->projectName = "Project";
        file->fileState = Stopped;
        file->file_startTime = 11;
        file->file_finishTime = 0;
        file->file_totalPauseTime = 3;
        file->task_id = id;
        task->files.append(file);
    }
    return task;
}

void ExpectSameTask(const DispatchTask& got, const DispatchTask& want) {
    EXPECT_EQ(got.task_id, want.task_id);
    EXPECT_EQ(got.task_name, want.task_name);
    EXPECT_EQ(got.task_type, want.task_type);
    EXPECT_EQ(got.task_size, want.task_size);
    EXPECT_EQ(got.task_buildTime, want.task_buildTime);
    EXPECT_EQ(got.task_startTime, want.task_startTime);
    EXPECT_EQ(got.task_finishTime, want.task_finishTime);
    EXPECT_EQ(got.task_totalPauseTime, want.task_totalPauseTime);
    EXPECT_EQ(got.pkgID, want.pkgID);
    EXPECT_EQ(got.title, want.title);
    EXPECT_EQ(got.projectID, want.projectID);
    EXPECT_EQ(got.projectName, want.projectName);
    EXPECT_EQ(got.fileNum, want.fileNum);
    EXPECT_EQ(got.fileNumFile, want.fileNumFile);
    EXPECT_EQ(got.tgPath, want.tgPath);
    ASSERT_EQ(got.files.size(), want.files.size());
    for (int i = 0; i < got.files.size(); ++i) {
        const DispatchFile& g = *got.files[i];
        const DispatchFile& w = *want.files[i];
        EXPECT_EQ(g.fileID, w.fileID);
        EXPECT_EQ(g.fileComposition, w.fileComposition);
        EXPECT_EQ(g.fileName, w.fileName);
        EXPECT_EQ(g.fileType, w.fileType);
        EXPECT_EQ(g.fileSize, w.fileSize);
        EXPECT_EQ(g.filePath, w.filePath);
        EXPECT_EQ(g.filePath_Abs, w.filePath_Abs);
        EXPECT_EQ(g.pkgID, w.pkgID);
        EXPECT_EQ(g.fileState, w.fileState);
        EXPECT_EQ(g.file_startTime, w.file_startTime);
        EXPECT_EQ(g.file_finishTime, w.file_finishTime);
        EXPECT_EQ(g.file_totalPauseTime, w.file_totalPauseTime);
        EXPECT_EQ(g.task_id, w.task_id);
        EXPECT_EQ(g.changed, 0);
        EXPECT_EQ(g.enabled, 0);
    }
}

// Raw SQL on a file, through a connection of the test's own.
class Probe {
public:
    explicit Probe(const QString& path) : name_("probe-" + path) {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name_);
        db.setDatabaseName(path);
        db.open();
    }
    ~Probe() { QSqlDatabase::removeDatabase(name_); }

    void Exec(const QString& sql) {
        QSqlQuery query(QSqlDatabase::database(name_));
        ASSERT_TRUE(query.exec(sql)) << sql.toStdString() << query.lastError().text().toStdString();
    }
    // Every row of a query, its columns joined by "|".
    QStringList Rows(const QString& sql) {
        QStringList rows;
        {
            QSqlQuery query(QSqlDatabase::database(name_));
            EXPECT_TRUE(query.exec(sql)) << query.lastError().text().toStdString();
            while (query.next()) {
                QStringList columns;
                for (int i = 0; i < query.record().count(); ++i)
                    columns << query.value(i).toString();
                rows << columns.join('|');
            }
        }
        return rows;
    }

private:
    QString name_;
};

class NorixDaoTest : public ::testing::Test {
protected:
    QString TaskDb() const { return dir.path() + "/task_record.db"; }
    QString FileDb() const { return dir.path() + "/file_record.db"; }
    std::unique_ptr<NorixDao> Open() { return std::make_unique<NorixDao>(TaskDb(), FileDb()); }

    // Every row of the three tables, to compare whole states.
    QStringList Everything() {
        Probe probe(TaskDb());
        return probe.Rows("select * from dispatch_task order by task_id") +
               probe.Rows("select * from dispatch_file order by task_id, fileID") +
               probe.Rows("select * from small_file order by id");
    }

    QTemporaryDir dir;
};

// The source identity columns follow the original ones (SQLite adds a column before the
// table's constraints), as they are added to an older file.
TEST_F(NorixDaoTest, NewFileHoldsTheTablesExactlyAsWritten) {
    Open();
    Probe probe(TaskDb());
    const QString sourceColumns =
        ", source_device integer, source_inode integer, source_size bigint, source_mtime_ns "
        "integer, source_ctime_ns integer";
    QString file = kDispatchFileSql, member = kSmallFileSql;
    file.insert(file.indexOf(",primary key(fileID, task_id)"), sourceColumns);
    member.insert(member.size() - 1, sourceColumns);
    EXPECT_EQ(probe.Rows("select sql from sqlite_master where type='table' order by rowid"),
              QStringList({kDispatchTaskSql, file, member}));
}

TEST_F(NorixDaoTest, OlderFileGetsFileNumFileOnceAndKeepsItsRows) {
    {
        Probe probe(TaskDb());
        QString oldTask = kDispatchTaskSql;
        oldTask.replace(",fileNumFile         integer", "");
        probe.Exec(oldTask);
        probe.Exec(kDispatchFileSql);
        probe.Exec(kSmallFileSql);
        probe.Exec(
            "insert into dispatch_task values('old',"
            "'n',1,10,100,0,0,0,'p','t','pr','pn',1,'',0)");
        probe.Exec(
            "insert into dispatch_file values('f','0','fn',1,10,'/','/a','p','t','pr',"
            "'pn',3,0,0,0,'old',0)");
    }
    Open();
    Open();  // a second session finds the column and adds nothing
    QList<DispatchTask*> tasks;
    EXPECT_TRUE(Open()->SearchDispatchTask(NRX_DOWNLOAD, false, &tasks));
    ASSERT_EQ(tasks.size(), 1);
    EXPECT_EQ(tasks[0]->task_id, "old");
    EXPECT_EQ(tasks[0]->fileNumFile, 0);
    ASSERT_EQ(tasks[0]->files.size(), 1);
    EXPECT_EQ(tasks[0]->files[0]->fileID, "f");
    for (DispatchTask* t : tasks) destroy_task(t);
    Probe probe(TaskDb());
    EXPECT_EQ(probe.Rows("select count(*) from pragma_table_info('dispatch_task') where "
                         "name='fileNumFile'"),
              QStringList({"1"}));
}

// An upload source's identity lives in five columns that stores written before them gain at
// open; a row without one reads unknown until it is given one, and keeps it across sessions.
TEST_F(NorixDaoTest, SourceIdentitiesAreAddedToOlderFilesAndKeptAcrossSessions) {
    {
        Probe probe(TaskDb());
        probe.Exec(kDispatchTaskSql);
        probe.Exec(kDispatchFileSql);
        probe.Exec(kSmallFileSql);
        probe.Exec(
            "insert into dispatch_task values('old','n',0,10,100,0,0,0,'p','t','pr','pn',"
            "1,'',0,1)");
        probe.Exec(
            "insert into dispatch_file values('f','0','fn',1,10,'/','/a','p','t','pr',"
            "'pn',3,0,0,0,'old',0)");
        probe.Exec(
            "insert into small_file(file_abs,file_path,file_size,file_mode,"
            "combination_fname,cursor,delete_tag) values('/m','/m',5,420,'/e.append',0,0)");
    }
    varn::FileIdentity identity;
    identity.known = true;
    identity.device = 0x8000000000000003ULL;  // the top bit survives SQLite's signed integers
    identity.inode = 0xfffffffffffffff0ULL;
    identity.size = 10;
    identity.mtime_ns = 1700000000123456789LL;
    identity.ctime_ns = -5;
    {
        auto dao = Open();
        QList<DispatchTask*> tasks;
        ASSERT_TRUE(dao->SearchDispatchTask(NRX_UPLOAD, false, &tasks));
        ASSERT_EQ(tasks.size(), 1);
        ASSERT_EQ(tasks[0]->files.size(), 1);
        EXPECT_FALSE(tasks[0]->files[0]->source.known) << "stored before identities";
        for (DispatchTask* t : tasks) destroy_task(t);
        QList<SFile*> members;
        ASSERT_TRUE(dao->SearchSmallFile(&members));
        ASSERT_EQ(members.size(), 1);
        EXPECT_FALSE(members[0]->source.known);
        members[0]->source = identity;
        EXPECT_TRUE(dao->UpdateSmallFileSource(*members[0]));
        qDeleteAll(members);
        EXPECT_TRUE(dao->UpdateDispatchFileSource("old", "f", identity));

        TaskPtr fresh = NewTask("new", 0, 2);
        fresh->files[1]->source = identity;
        ASSERT_TRUE(dao->InsertDispatchTask(fresh.get()));
        SFile member;
        member.file_abs = "/n";
        member.combination_fname = "/n.append";
        member.source = identity;
        const QList<SFile*> added{&member};
        ASSERT_TRUE(dao->InsertSmallFile(&added));
    }
    Open();  // a later session finds the columns and adds none
    auto dao = Open();
    for (const char* id : {"old", "new"}) {
        DispatchTask task;
        ASSERT_TRUE(dao->SearchDispatchTask(QString(id), &task)) << id;
        const DispatchFile* withSource = task.files.last();
        EXPECT_EQ(withSource->source, identity) << id;
        if (task.files.size() > 1) {
            EXPECT_FALSE(task.files.first()->source.known);
        }
        qDeleteAll(task.files);
    }
    QList<SFile*> members;
    ASSERT_TRUE(dao->SearchSmallFile(&members));
    ASSERT_EQ(members.size(), 2);
    for (const SFile* m : members) EXPECT_EQ(m->source, identity) << m->file_abs.toStdString();
    qDeleteAll(members);
    Probe probe(TaskDb());
    for (const char* table : {"dispatch_file", "small_file"}) {
        EXPECT_EQ(probe.Rows(QString("select count(*) from pragma_table_info('%1') where name "
                                     "like 'source_%'")
                                 .arg(table)),
                  QStringList({"5"}))
            << table;
    }
}

TEST_F(NorixDaoTest, TasksFilesAndMembersRoundTrip) {
    auto dao = Open();
    TaskPtr upload = NewTask("up1", 0, 3);
    TaskPtr download = NewTask("down1", 1, 2);
    TaskPtr finished = NewTask("done1", 0, 1);
    finished->task_finishTime = 1700000500;
    finished->files[0]->fileState = Finished;
    ASSERT_TRUE(dao->InsertDispatchTask(upload.get()));
    ASSERT_TRUE(dao->InsertDispatchTask(download.get()));
    ASSERT_TRUE(dao->InsertDispatchTask(finished.get()));

    QList<DispatchTask*> uploads;
    ASSERT_TRUE(dao->SearchDispatchTask(NRX_UPLOAD, false, &uploads));
    ASSERT_EQ(uploads.size(), 1);
    ExpectSameTask(*uploads[0], *upload);
    for (DispatchTask* t : uploads) destroy_task(t);

    TaskPtr byId(new DispatchTask, destroy_task);
    ASSERT_TRUE(dao->SearchDispatchTask("down1", byId.get()));
    ExpectSameTask(*byId, *download);

    int total = -1;
    QList<DispatchTask*> done;
    ASSERT_TRUE(dao->SearchFinishedDispatchTask(0, 0, &total, &done));
    EXPECT_EQ(total, 1);
    ASSERT_EQ(done.size(), 1);
    ExpectSameTask(*done[0], *finished);
    for (DispatchTask* t : done) destroy_task(t);

    // The single form writes times and file states only.
    upload->task_name = "not written";
    upload->task_startTime = 1700000100;
    upload->files[1]->fileState = Transferred;
    upload->files[1]->file_finishTime = 99;
    ASSERT_TRUE(dao->UpdateDispatchTask(upload.get()));
    TaskPtr reread(new DispatchTask, destroy_task);
    ASSERT_TRUE(dao->SearchDispatchTask("up1", reread.get()));
    EXPECT_EQ(reread->task_name, "name of up1");
    EXPECT_EQ(reread->task_startTime, 1700000100);
    EXPECT_EQ(reread->files[1]->fileState, Transferred);
    EXPECT_EQ(reread->files[1]->file_finishTime, 99);

    // The list form rewrites the task rows and leaves file rows alone.
    QList<DispatchTask*> queue{upload.get()};
    upload->files[1]->fileState = Waiting;
    ASSERT_TRUE(dao->UpdateDispatchTask(&queue));
    TaskPtr rewritten(new DispatchTask, destroy_task);
    ASSERT_TRUE(dao->SearchDispatchTask("up1", rewritten.get()));
    EXPECT_EQ(rewritten->task_name, "not written");
    EXPECT_EQ(rewritten->files[1]->fileState, Transferred);

    // Deleted files stay in the table for the merged-entry search only.
    ASSERT_TRUE(dao->DeleteDispatchFile("up1", {"up1-f0"}));
    QList<DispatchFile*> files;
    ASSERT_TRUE(dao->SearchDispatchFile("up1", &files));
    EXPECT_EQ(files.size(), 2);
    qDeleteAll(files);
    QStringList merged;
    dao->SearchMergeFile({"up1", "down1"}, merged);
    EXPECT_EQ(merged, QStringList({"/abs/up1/file0", "/abs/down1/file0"}));

    // Members of two calls interleave by cursor and keep each entry's order.
    SFile a0{"/m/a0", "/a0", 1, 0644, "/e/a", {}}, a1{"/m/a1", "/a1", 2, 0600, "/e/a", {}};
    SFile a2{"/m/a2", "/a2", 5000000000ULL, 0644, "/e/a", {}},
        b0{"/m/b0", "/b0", 3, 0644, "/e/b", {}};
    QList<SFile*> first{&a0, &a1, &a2};
    QList<SFile*> second{&b0};
    ASSERT_TRUE(dao->InsertSmallFile(&first));
    ASSERT_TRUE(dao->InsertSmallFile(&second));
    QList<SFile*> members;
    ASSERT_TRUE(dao->SearchSmallFile(&members));
    QStringList order;
    for (SFile* m : members) order << m->file_abs;
    EXPECT_EQ(order, QStringList({"/m/a0", "/m/b0", "/m/a1", "/m/a2"}));
    EXPECT_EQ(members[3]->file_size, 5000000000ULL);
    EXPECT_EQ(members[2]->file_mode, 0600);
    EXPECT_EQ(members[3]->combination_fname, "/e/a");
    qDeleteAll(members);
    members.clear();
    ASSERT_TRUE(dao->DeleteSmallFile({"/e/a"}));
    ASSERT_TRUE(dao->SearchSmallFile(&members));
    ASSERT_EQ(members.size(), 1);
    qDeleteAll(members);

    ASSERT_TRUE(dao->DeleteDispatchTask(QStringList{"up1", "down1"}));
    Probe probe(TaskDb());
    EXPECT_EQ(probe.Rows("select task_id from dispatch_file"), QStringList({"done1"}));
    EXPECT_EQ(probe.Rows("select task_id from dispatch_task"), QStringList({"done1"}));
}

TEST_F(NorixDaoTest, FinishedPagesCountEveryFinishedTask) {
    auto dao = Open();
    for (int i = 1; i <= 25; ++i) {
        TaskPtr task = NewTask(QString("t%1").arg(i, 2, 10, QChar('0')), i % 2, 0);
        task->task_finishTime = 1000 + i;
        ASSERT_TRUE(dao->InsertDispatchTask(task.get()));
    }
    TaskPtr negative = NewTask("negative", 0, 0);
    negative->task_finishTime = -5;
    ASSERT_TRUE(dao->InsertDispatchTask(negative.get()));

    int total = 0;
    QList<DispatchTask*> page;
    ASSERT_TRUE(dao->SearchFinishedDispatchTask(3, 10, &total, &page));
    EXPECT_EQ(total, 25);
    QStringList ids;
    for (DispatchTask* t : page) ids << t->task_id;
    EXPECT_EQ(ids, QStringList({"t05", "t04", "t03", "t02", "t01"}));
    qDeleteAll(page);
    EXPECT_FALSE(dao->SearchFinishedDispatchTask(1, 10, nullptr, &page));

    QList<DispatchTask*> unfinished;
    EXPECT_FALSE(dao->SearchDispatchTask(NRX_UPLOAD, false, &unfinished));
}

TEST_F(NorixDaoTest, FailureMidwayLeavesTheDatabaseAsItWas) {
    auto dao = Open();
    TaskPtr kept = NewTask("kept", 0, 2);
    ASSERT_TRUE(dao->InsertDispatchTask(kept.get()));
    SFile member{"/m", "/p", 1, 0644, "/e", {}};
    QList<SFile*> members{&member, &member};
    {
        Probe probe(TaskDb());
        probe.Exec(
            "create trigger fail_file before insert on dispatch_file when "
            "new.fileID='bad-f1' begin select raise(abort, 'injected'); end");
        probe.Exec(
            "create trigger fail_task before insert on dispatch_task when "
            "new.task_id='kept' and new.task_name='second' begin select "
            "raise(abort, 'injected'); end");
        probe.Exec(
            "create trigger fail_member before insert on small_file when "
            "new.cursor=1 begin select raise(abort, 'injected'); end");
        probe.Exec(
            "create trigger fail_delete before delete on dispatch_task when "
            "old.task_id='kept' begin select raise(abort, 'injected'); end");
    }
    const QStringList before = Everything();

    TaskPtr bad = NewTask("bad", 0, 3);
    EXPECT_FALSE(dao->InsertDispatchTask(bad.get()));  // no task row without its files

    // The rewrite deletes "other" and "kept" and fails on re-inserting the second.
    TaskPtr other = NewTask("other", 1, 0);
    kept->task_name = "second";
    QList<DispatchTask*> queue{other.get(), kept.get()};
    EXPECT_FALSE(dao->UpdateDispatchTask(&queue));
    EXPECT_FALSE(dao->InsertSmallFile(&members));
    EXPECT_FALSE(dao->DeleteDispatchTask("kept"));
    EXPECT_EQ(Everything(), before);
}

TEST_F(NorixDaoTest, HostileIdsAreStoredAndFoundAsText) {
    auto dao = Open();
    const QString id = "x'; drop table dispatch_task; --\"'';";
    TaskPtr task = NewTask(id, 1, 1);
    task->files[0]->fileID = "f' or '1'='1";
    ASSERT_TRUE(dao->InsertDispatchTask(task.get()));
    QList<DispatchTask*> queue{task.get()};
    ASSERT_TRUE(dao->UpdateDispatchTask(&queue));
    TaskPtr found(new DispatchTask, destroy_task);
    ASSERT_TRUE(dao->SearchDispatchTask(id, found.get()));
    ExpectSameTask(*found, *task);
    EXPECT_FALSE(dao->SearchDispatchTask("x", found.get()));
    ASSERT_TRUE(dao->DeleteDispatchFile(id, {"f' or '1'='1"}));
    QList<DispatchFile*> files;
    EXPECT_FALSE(dao->SearchDispatchFile(id, &files));
    ASSERT_TRUE(dao->DeleteDispatchTask(id));
    EXPECT_EQ(Everything(), QStringList());
}

TEST_F(NorixDaoTest, ClashingTaskIdGetsTheFirstFreeNumber) {
    auto dao = Open();
    TaskPtr upload = NewTask("1700000000file1", 0, 1);
    TaskPtr download = NewTask("1700000000file1", 1, 1);
    TaskPtr third = NewTask("1700000000file1", 1, 0);
    ASSERT_TRUE(dao->InsertDispatchTask(upload.get()));
    ASSERT_TRUE(dao->InsertDispatchTask(download.get()));
    ASSERT_TRUE(dao->InsertDispatchTask(third.get()));
    EXPECT_EQ(upload->task_id, "1700000000file1");
    EXPECT_EQ(download->task_id, "1700000000file1-1");
    EXPECT_EQ(download->files[0]->task_id, "1700000000file1-1");
    EXPECT_EQ(third->task_id, "1700000000file1-2");
    TaskPtr found(new DispatchTask, destroy_task);
    ASSERT_TRUE(dao->SearchDispatchTask("1700000000file1-1", found.get()));
    ExpectSameTask(*found, *download);
}

TEST_F(NorixDaoTest, ThreadsWriteAndReadThroughTheirOwnConnections) {
    auto dao = Open();
    constexpr int kThreads = 8;
    constexpr int kTasksEach = 20;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTasksEach; ++i) {
                TaskPtr task = NewTask(QString("t%1-%2").arg(t).arg(i), t % 2, 2);
                if (!dao->InsertDispatchTask(task.get())) ++failures;
                task->files[0]->fileState = Finished;
                if (!dao->UpdateDispatchTask(task.get())) ++failures;
                QList<DispatchFile*> files;
                if (!dao->SearchDispatchFile(task->task_id, &files) || files.size() != 2)
                    ++failures;
                qDeleteAll(files);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    Probe probe(TaskDb());
    EXPECT_EQ(probe.Rows("select count(*) from dispatch_file where fileState=2"),
              QStringList({QString::number(kThreads * kTasksEach)}));
}

struct LookupCase {
    const char* pathAbs;
    int composition;
    int state;
    const char* expected;
};

TEST_F(NorixDaoTest, ReceivedFileIsFoundByItsKitRecord) {
    const LookupCase cases[] = {
        {"/dl/a.bin", 0, 1, "/dl/a.binID.norix"},
        {"/dl/a.bin", 0, 2, "/dl/a.bin"},
        {"/dl/sub/pack.append", 2, 2, "/dl/sub/"},
        {"/dl/sub/", 3, 2, "/dl/sub/"},
        {"noslash", 4, 2, ""},
    };
    auto dao = Open();
    for (const LookupCase& c : cases) {
        {
            QFile::remove(FileDb());
            Probe probe(FileDb());
            probe.Exec(kFileDownloadSql);
            probe.Exec(QString("insert into file_download(File_ID,FileComposition,FilePath_Abs,"
                               "FileState) values('ID',%1,'%2',%3)")
                           .arg(c.composition)
                           .arg(c.pathAbs)
                           .arg(c.state));
        }
        QString path = "unchanged";
        dao->SearchDispatchFile("ID", path);
        EXPECT_EQ(path, QString(c.expected)) << c.pathAbs;
        path = "unchanged";
        dao->SearchDispatchFile("other", path);
        EXPECT_EQ(path, "unchanged");
    }
}

}  // namespace
