// The active user's gate store: the gates in send order with their queues of entries waiting to
// be sent, the owner of the user's gate databases, and the watch list and changed-path queues
// that lead from the watcher to the synchroniser. Every operation may be called from any
// thread.
//
// Lock order: m_mutex_gates, then a gate's liveLock, then m_lock_TGFileDao (a DAO runs its
// statements on its own thread and takes none of these). m_mutex_watch and m_mutex_changed are
// taken alone. None is held while the disk is read or written, so that a gate on a disk that
// stops answering holds its own thread only.
#pragma once

#include "core/DamagedFile.h"
#include "gates/DispatchGate.h"
#include "gates/TGFile.h"
#include "gates/TGRecord.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

class NorixCore;
class TGFileDao;
class TGRecordDao;

class DataManager : public QObject {
    Q_OBJECT

public:
    // `core` is kept for the sender's package and task calls, and is told of a damaged gate
    // file set aside (it may be null).
    explicit DataManager(NorixCore* core, QObject* parent = nullptr);
    // Closes the databases, without a limit: call CloseDatabasesWithin first where one may wait
    // on a disk.
    ~DataManager() override;

    // Closes every gate database and ends its thread by `deadline`; false when one is still
    // busy then (a statement on a stalled disk): this store must then be kept, not destroyed.
    // Nothing may use the databases afterwards.
    bool CloseDatabasesWithin(QDeadlineTimer deadline);

    NorixCore* Core() const { return m_pCore; }

    // Opens the user's tg_record.db (in the user's data folder, which the core makes) and loads
    // every live gate whose tgbase.dat names its path and owner, newest first; a gate inside or
    // around one loaded before it is left out. A gate whose tgbase.dat is damaged is restored
    // from its record, stopped (RestoreDamagedGate). Appends every live
    // record, also of gates that did not load, and every tg_file row of the loaded gates. False,
    // and nothing loaded, for a user id that is not one plain folder name.
    bool LoadUsrTGData(const QString& userID, QList<TGRecord>& records, QList<TGFile>& files);
    static bool GetTGBaseInfo(const QString& tgPath, const QString& ownerID, TGBase& out);
    // Moves the gate's damaged tgbase.dat aside, logs it and tells the core (which tells the
    // user); false when the file could not be moved.
    bool SetAsideDamagedGateFile(const QString& tgPath);
    static QString TGRecordDbPath(const QString& userID);

    // Gate databases: false when the gate path has no tgfile.db open.
    bool SearchLocalTGFile(const QString& tgPath, const QString& fileID, QList<TGFile>& out);
    bool InsertLocalTGFile(const QString& tgPath, const QList<TGFile>& files);
    bool UpdateLocalTGFile(const QString& tgPath, const QList<TGFile>& files);
    bool UpdateLocalTGFile(const QString& tgPath, const TGFile& file);
    bool DeleteLocalTGFile(const QString& tgPath, const QString& tgfid);
    // Inserts the record; when its tgID is taken (two gates of one owner in one second), a
    // suffix "-2", "-3" ... makes it unique and `record.tgID` tells the one stored.
    bool InsertTGRecord(TGRecord& record);
    bool DeleteTGRecord(const QString& tgPath);

    // A new gate at the end of the send order with its tgfile.db opened. False when its path is
    // not absolute and clean (no trailing "/", no "." or ".." parts), or when it equals, lies
    // inside or contains the path of a gate in the store.
    bool AppendDispatchGate(const TGBase& base, qint8 uploadedOption, int enable);
    // Replaces the definition of the gate with base.tgPath; false when there is none or its
    // owner differs.
    bool UpdateDispatchGate(const TGBase& base);
    // Drops the gate with its queue and closes its tgfile.db; its record, watch-list entries and
    // changed paths stay.
    void RemoveDispatchGate(const QString& tgPath);
    bool GetDispatchGateInfo(const QString& tgPath, RealTimeGate& out);
    void GetDispatchGateInfo(QList<RealTimeGate>& out);
    QStringList GetTGPaths();
    qint8 FindTGUploadedOption(const QString& tgPath);
    // The gate that holds `path` (the gate folder itself or anything below it); "" when none.
    QString FindTGPath(const QString& path);
    bool FindTGOption(const QString& tgPath, int& fileSortType, int& depth, bool& showHidden);
    bool FindTGOptionFromFile(const QString& path, int& fileSortType, int& depth, bool& showHidden);
    bool MoveDispatchGate2Up(const QString& tgPath);
    bool MoveDispatchGate2Down(const QString& tgPath);
    bool MoveDispatchGate2Begin(const QString& tgPath);
    bool MoveDispatchGate2End(const QString& tgPath);
    bool SetDispatchGateIndex(const QString& tgPath, int index);
    bool StartDispatchGate(const QString& tgPath);
    bool StopDispatchGate(const QString& tgPath);

    // Queue access for the synchroniser and the sender: `edit` runs with the gate list and the
    // gate's queue locked. It must not call the store's gate-list, watch-list or changed-queue
    // operations (the gate databases may be used). False when there is no such gate.
    using QueueEdit =
        std::function<void(const RealTimeGate& gate, QList<DispatchLiveFile>& liveFiles)>;
    bool EditGateQueue(const QString& tgPath, const QueueEdit& edit);
    // The same for the first gate in send order whose queue is not empty.
    bool EditFirstQueuedGate(const QueueEdit& edit);

    // Watch list.
    void AddWatchFiles(const QStringList& paths);
    void AddWatchFile(const QString& path);
    // The paths that lie below the gate within `depth` folder levels (0: all).
    void AddWatchFiles(const QString& tgPath, int depth, const QStringList& paths);
    void RemoveWatchFiles(const QStringList& paths);
    void RemoveWatchFile(const QString& path);
    void RemoveTGWatchQueue(const QString& tgPath);
    QStringList WatchFiles();

    // Changed-path queues, oldest first; a path stays queued until it is removed.
    void AddChangedFile(const QString& path);
    void AddChangedDir(const QString& path);
    void AddChangedDirs(const QStringList& paths);
    void RemoveChangedFile(const QString& path);
    void RemoveChangedFiles(const QStringList& paths);
    void RemoveChangedDir(const QString& path);
    void RemoveChangedDirs(const QStringList& paths);
    QString GetFrontChangedFile();
    QString GetFrontChangedDir();
    void RemoveTGChangedQueue(const QString& tgPath);

    // Queues the listed entries that are new to the gate: neither recorded in its tgfile.db with
    // the same path, type and size nor already queued (a queued entry takes the listed size).
    // Answers copies of the entries queued. Sets *changed when it queued any or when a file's
    // size could not be read; never clears it.
    QList<DispatchLiveFile> FindAndAddNewDispatchFile(const QString& tgPath,
                                                      const QList<QFileInfo>& listing,
                                                      bool* changed);

signals:
    // Emitted under the watch-list lock: receivers get them queued (the watcher's own thread).
    void req_AddWatchFiles(const QStringList& paths);
    void req_RemoveWatchFiles(const QStringList& paths);
    void req_autoSendFirstPackage();
    void req_autoSendNextPackage();

private:
    // Moves the file aside through the core, which tells the user.
    void SetAside(const QString& path, SetAsideFile::Why why);
    // Sets aside whatever stands in the way of the store's driver (StorePathsInTheWay).
    void MakeWayForStore(const QString& store);
    // The definition of a gate with a damaged tgbase.dat, rebuilt from its record with the
    // creation defaults and written anew; the gate is stopped, in memory and in its record,
    // since its receivers, project and options are lost. False when nothing could be restored.
    bool RestoreDamagedGate(TGRecord& record, TGBase& base);
    // Under m_mutex_gates: the gate with exactly this path, or the one holding `path`.
    DispatchGate* FindGate(const QString& tgPath) const;
    DispatchGate* FindGateHolding(const QString& path) const;
    int GateIndex(const QString& tgPath) const;  // -1 when none
    // A file inside two gates would be sent twice: gates never lie in one another.
    bool OverlapsAGate(const QString& tgPath) const;
    // Runs `call` with the gate's DAO, which it keeps alive, with no lock held (a statement may
    // wait on the gate's disk); false when it has none.
    bool WithTGFileDao(const QString& tgPath, const std::function<bool(TGFileDao&)>& call);
    bool MoveGate(const QString& tgPath, const std::function<int(int from, int count)>& target);

    NorixCore* const m_pCore;
    std::unique_ptr<TGRecordDao> m_pTGRecordDao;
    std::map<QString, std::shared_ptr<TGFileDao>> m_mTGFileDao;  // by gate path
    std::shared_mutex m_lock_TGFileDao;
    QStringList m_watchFiles;
    std::mutex m_mutex_watch;
    QStringList m_changedFiles;
    QStringList m_changedDirs;
    std::mutex m_mutex_changed;
    std::vector<std::unique_ptr<DispatchGate>> m_dispatchGates;  // in send order
    quint64 m_queueEdits = 0;  // edits of a queue, and gates dropped, so far
    std::mutex m_mutex_gates;  // guards the two above
};
