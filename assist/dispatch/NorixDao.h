// The task database task_record.db of one user session: tasks, their files and the members
// of merged small-file entries; and where the kit's store file_record.db keeps a received
// file. Every thread that calls it uses a connection of its own; every write is one
// transaction that is rolled back whole when one of its statements fails.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "dispatch/DispatchRecords.h"
#include "dispatch/SFile.h"
#include "dispatch/SqliteConnections.h"

class NorixDao {
public:
    // Opens task_record.db, creating its tables or adding fileNumFile to an older file, and
    // the source identity columns of files and members to every file that lacks them.
    NorixDao(const QString& taskDbPath, const QString& fileDbPath);
    virtual ~NorixDao();

    // Whether task_record.db at path can serve a session: false only when SQLite finds the
    // file damaged or no database, or it lacks the task table; a file busy or unreadable at
    // the moment counts as sound and is left in place, and so does something that is no file,
    // which is never opened (the caller moves it aside first: StorePathsInTheWay).
    static bool TaskStoreIsSound(const QString& path);
    // Whether a task can be recorded now: a write transaction opens and the task table reads.
    bool CanRecordTask();

    // One page of finished tasks, newest finish first, each with its files; page or size 0
    // gives all of them. total: every finished task. False for a null total.
    bool SearchFinishedDispatchTask(int page, int size, int* total, QList<DispatchTask*>* list);
    // The finished or unfinished tasks of a type, each with its files; true when one was read.
    bool SearchDispatchTask(NRXDirection direction, bool finished, QList<DispatchTask*>* list);
    // Fills task from the row with that id, then appends its files; true when found.
    bool SearchDispatchTask(const QString& taskId, DispatchTask* task);
    // Whether a live task row holds that id (its files are not read).
    bool HasDispatchTask(const QString& taskId);
    // Appends the live files of a task; true when one was read.
    bool SearchDispatchFile(const QString& taskId, QList<DispatchFile*>* list);
    // Stores the task and its files. An id that another row holds already is replaced, in the
    // task and its files, by the id followed by "-" and the first free number.
    bool InsertDispatchTask(DispatchTask* task);
    // The task's four times and each file's state and times.
    bool UpdateDispatchTask(const DispatchTask* task);
    // The identity of an upload's source, for a row stored without one.
    bool UpdateDispatchFileSource(const QString& taskId, const QString& fileId,
                                  const varn::FileIdentity& source);
    // The identity of a member (by its entry and path), for a row stored without one.
    bool UpdateSmallFileSource(const SFile& member);
    // Rewrites each task's row whole (delete, then insert); file rows stay as they are.
    bool UpdateDispatchTask(const QList<DispatchTask*>* tasks);
    bool DeleteDispatchTask(const QString& taskId);
    bool DeleteDispatchTask(const QStringList& taskIds);
    // Marks the files deleted; their rows stay until their task is deleted.
    bool DeleteDispatchFile(const QString& taskId, const QStringList& fileIds);
    // Appends the path of every merged entry (composition 4) of the tasks, deleted ones too.
    void SearchMergeFile(const QStringList& taskIds, QStringList& paths);
    // Appends every member row as a new SFile, in ascending cursor; true when one was read.
    bool SearchSmallFile(QList<SFile*>* list);
    bool InsertSmallFile(const QList<SFile*>* members);
    bool DeleteSmallFile(const QStringList& mergedPaths);
    // Where the kit keeps a received file: its partial file while unfinished, the file
    // itself, or the folder of an unpacked entry. path is unchanged when nothing is found.
    void SearchDispatchFile(const QString& fileId, QString& path);

private:
    void CreateTableOnLocalDB();
    bool check_fileNumFile_column_exists_in_dispatch_task_table();
    bool add_fileNumFile_column_to_dispatch_task_table();
    void LoadFiles(const QList<DispatchTask*>& tasks);

    SqliteConnections m_TaskDb;
    QString m_FileDbPath;
};
