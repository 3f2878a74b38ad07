/*
 * Runs the gate engine of the active user's session and carries out the gate operations on it.
 * Session signals from the core arrive queued on the controller's thread, where on_usrActiveApp
 * builds the engine and TakeEngine followed by EndEngine dismantles it. The gate operations come
 * in on their callers' threads and pass through InSession, which shares m_mutex with the building
 * and the taking out, so an operation meets either a complete engine or none. Shutdown takes two
 * steps: RequestStop queues the end, and WaitStopped then waits for the thread.
 */
#include "gates/HGateWorkThread.h"

#include "base/LeftBehind.h"
#include "base/UniqueString.h"
#include "core/NorixCore.h"
#include "gates/CoreGateUploadCalls.h"
#include "gates/DataManager.h"
#include "gates/FileAutoOverlayIcon.h"
#include "gates/FileAutoSend.h"
#include "gates/FileAutoSync.h"
#include "gates/FileAutoWatch.h"
#include "gates/GateEngine.h"
#include "gates/GateFiles.h"
#include "gates/GateLog.h"
#include "gates/GatePathRules.h"
#include "gates/TGBaseFile.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSysInfo>

namespace {

bool HoldsGateDefinition(const QString& folder) {
    // A gate is recognised on disk by its definition file, even where the store lists no gate for
    // the folder.
    return QFile::exists(TGMetaFilePath(folder, "tgbase.dat"));
}

// A folder above the new gate that is a gate already, walking up while the folders exist.
bool SomeFolderAboveIsGate(const QString& tgPath) {
    // tgPath itself is not tested, only what lies above: for "/a/b/c" these are "/a/b", "/a" and
    // "/". At the root the parent equals the folder, which ends the loop.
    QString folder = tgPath;
    for (;;) {
        const QString parent = QFileInfo(folder).path();
        if (parent == folder || !QFileInfo(parent).isDir()) {
            return false;
        }
        if (HoldsGateDefinition(parent)) {
            return true;
        }
        folder = parent;
    }
}

QStringList GatePathsOf(DataManager& store) {
    QList<RealTimeGate> gates;
    store.GetDispatchGateInfo(gates);
    QStringList paths;
    for (const RealTimeGate& gate : gates) {
        paths.append(gate.tgPath);
    }
    return paths;
}

// Whether tgPath names the folder of a gate in gatePaths, in any spelling: the same folder
// reached through a linked parent is the same gate.
bool IsSpellingOfAGate(const QString& tgPath, const QStringList& gatePaths) {
    const QString resolved = ResolvedPath(tgPath);
    for (const QString& gate : gatePaths) {
        // Without the test for empty, two paths that both fail to resolve would count as the same
        // gate.
        if (gate == tgPath || (!resolved.isEmpty() && ResolvedPath(gate) == resolved)) {
            return true;
        }
    }
    return false;
}

// Takes back what a failed creation wrote: the ".tg" folder when the creation made it, else
// the definition and database files in it.
void UndoNewGate(const QString& tgPath, bool madeMeta) {
    const QString meta = AddSuffix(tgPath) + ".tg";
    if (madeMeta) {
        RemovefilesInDir(meta);
        return;
    }
    // A ".tg" folder that was there before keeps its other files. The three suffixed names are the
    // companions SQLite puts beside a database, and they go with it.
    for (const char* name :
         {"tgbase.dat", "tgfile.db", "tgfile.db-wal", "tgfile.db-shm", "tgfile.db-journal"}) {
        QFile::remove(TGMetaFilePath(tgPath, name));
    }
}

}  // namespace

HGateWorkThread::HGateWorkThread(NorixCore* core, QObject* parent)
    : QObject(parent), m_pCore(core), m_pUploadCalls(std::make_unique<CoreGateUploadCalls>(core)) {
    connect(m_pCore, &NorixCore::sig_usrActiveApp, this, &HGateWorkThread::on_usrActiveApp);
    connect(m_pCore, &NorixCore::sig_usrCloseActiveApp, this,
            &HGateWorkThread::on_usrCloseActiveApp);
    connect(m_pCore, &NorixCore::sig_tgFile_uploadStart, this,
            &HGateWorkThread::on_tgFile_uploadStart);
    connect(m_pCore, &NorixCore::sig_tgFile_uploadInterrupt, this,
            &HGateWorkThread::on_tgFile_uploadStop);
    connect(m_pCore, &NorixCore::sig_tgFile_uploadFinish, this,
            &HGateWorkThread::on_tgFile_uploadFinish);
    // Qt moves only an object that has no parent. The connections above may precede the move,
    // because the thread a slot runs on is decided when the signal is emitted.
    moveToThread(&m_thread);
    m_thread.start();
}

HGateWorkThread::~HGateWorkThread() {
    // A QThread must not be destroyed while it runs, hence the wait without limit. If RequestStop
    // was called earlier, the engine's end keeps that call's deadline and only the wait is
    // unlimited.
    Stop(QDeadlineTimer(QDeadlineTimer::Forever));
}

void HGateWorkThread::RequestStop(QDeadlineTimer deadline) {
    if (m_stopRequested) {
        return;
    }
    m_stopRequested = true;
    // Cutting the connections first means no later notification can queue a new session behind the
    // end; calls queued already still run.
    disconnect(m_pCore, nullptr, this, nullptr);
    // The engine was made on the controller's thread (the watcher's timer belongs to it), so
    // it ends there, after the slots queued before.
    QMetaObject::invokeMethod(
        this,
        [this, deadline] {
            EndEngine(TakeEngine(), deadline);
            // Leaves the event loop only after the engine has ended, because ending it needs this
            // thread.
            m_thread.quit();
        },
        Qt::QueuedConnection);
}

bool HGateWorkThread::WaitStopped(QDeadlineTimer deadline) {
    if (!m_thread.wait(deadline)) {
        NoteThreadLeftBehind("The transfer gates' controller");
        return false;
    }
    // The flag is never reset, so an engine left behind by any earlier session makes this false
    // too. It is read after the thread has ended, when nothing can set it any more.
    return !m_engineLeftBehind;
}

bool HGateWorkThread::IsOverlayActive() {
    return QSysInfo::productType() == "osx" && QSysInfo::productVersion().toDouble() >= 10.1;
}

qint8 HGateWorkThread::UpdatedUploadedOption(qint8 given) {
    // Without icons 0 becomes 2, while 1 and 2 stay as given.
    return !IsOverlayActive() && given == 0 ? qint8(2) : given;
}

// The mutex is not recursive, so an operation must not call another gate operation: it would wait
// for itself. The lambdas cast their codes to int so that all their returns deduce one type.
template <typename Operation>
int HGateWorkThread::InSession(Operation operation) {
    QMutexLocker lock(&m_mutex);
    if (!m_bActive || m_pDataManager == nullptr) {
        return kNoSession;
    }
    return operation();
}

void HGateWorkThread::on_usrActiveApp(QString userId) {
    // A session that was not closed first.
    EndEngine(TakeEngine(), QDeadlineTimer(kEngineEndLimit));
    // Locked only now, because TakeEngine above takes the same mutex. From here to the end of the
    // slot gate operations wait, so none sees the active flag with a half-built engine.
    QMutexLocker lock(&m_mutex);
    m_userId = userId;
    m_bActive = true;

    m_engine = std::make_unique<GateEngine>();
    m_engine->icons = std::make_unique<FileAutoOverlayIcon>();
    m_engine->store = std::make_unique<DataManager>(m_pCore);
    m_pOverlayIcon = m_engine->icons.get();
    m_pDataManager = m_engine->store.get();
    QList<TGRecord> records;
    QList<TGFile> files;
    m_pDataManager->LoadUsrTGData(userId, records, files);
    // The upload calls belong to the controller, not to the engine, and are used again by the next
    // session.
    m_engine->sender = std::make_unique<FileAutoSend>(m_pDataManager, m_pUploadCalls.get());
    m_engine->sync = std::make_unique<FileAutoSync>(m_pDataManager);
    m_engine->watcher = std::make_unique<FileAutoWatch>(m_pDataManager);
    connect(m_pOverlayIcon, &FileAutoOverlayIcon::reqOverlayParentSuccessIcon, this,
            &HGateWorkThread::onUpdateParentIcon);

    // Only enabled gates are registered and watched; the rows of the others are loaded but get no
    // icon.
    QStringList enabled;
    for (const TGRecord& record : records) {
        if (record.enable != 0) {
            enabled.append(record.tgPath);
            m_pOverlayIcon->RegisterPath(record.tgPath);
        }
    }
    for (const TGFile& file : files) {
        if (!enabled.contains(file.tgPath)) {
            continue;
        }
        // The numbers are those MarkUploadState stores: 0 waiting, 1 sending, 2 sent, 3 stopped.
        // Another value requests no icon.
        switch (file.tgfstate) {
            case 0:
                m_pOverlayIcon->OverlayFileWaitingIcon(file.tgfpath_Abs);
                break;
            case 1:
                m_pOverlayIcon->OverlayFileSendingIcon(file.tgfpath_Abs);
                break;
            case 2:
                m_pOverlayIcon->OverlayFileSuccessIcon(file.tgfpath_Abs);
                break;
            case 3:
                m_pOverlayIcon->OverlayFileStopIcon(file.tgfpath_Abs);
                break;
            default:
                break;
        }
    }
    // The lock is still held, so no start or stop of a gate can fall between reading the records
    // and watching their folders.
    m_pDataManager->AddWatchFiles(enabled);
    m_pDataManager->AddChangedDirs(enabled);
}

// The user id is ignored: whichever user is named, the running session ends.
void HGateWorkThread::on_usrCloseActiveApp(QString) {
    EndEngine(TakeEngine(), QDeadlineTimer(kEngineEndLimit));
}

void HGateWorkThread::UnregisterEnabledGates() {
    if (m_pDataManager == nullptr || m_pOverlayIcon == nullptr) {
        return;
    }
    // Disconnected before the paths are unregistered, so the ending messenger starts no further
    // parent checks.
    disconnect(m_pOverlayIcon, &FileAutoOverlayIcon::reqOverlayParentSuccessIcon, this,
               &HGateWorkThread::onUpdateParentIcon);
    for (const QString& path : m_pDataManager->GetTGPaths()) {
        m_pOverlayIcon->UnRegisterPath(path);
    }
}

std::unique_ptr<GateEngine> HGateWorkThread::TakeEngine() {
    QMutexLocker lock(&m_mutex);
    m_bActive = false;
    // Has to come before the pointers are cleared, since it works through both of them.
    UnregisterEnabledGates();
    m_pDataManager = nullptr;
    m_pOverlayIcon = nullptr;
    // The move leaves m_engine empty, so a second call hands out a null pointer.
    return std::move(m_engine);
}

// No lock is held: a gate operation of the local API finds no session meanwhile.
void HGateWorkThread::EndEngine(std::unique_ptr<GateEngine> engine, QDeadlineTimer deadline) {
    if (!GateEngine::End(std::move(engine), deadline)) {
        m_engineLeftBehind = true;
    }
}

// Must run inside a session, under its lock, as both pointers are used untested. UnwatchGate
// undoes the same three registrations.
void HGateWorkThread::WatchGate(const QString& tgPath) {
    m_pOverlayIcon->RegisterPath(tgPath);
    m_pDataManager->AddWatchFile(tgPath);
    m_pDataManager->AddChangedDir(tgPath);
}

void HGateWorkThread::UnwatchGate(const QString& tgPath) {
    m_pDataManager->RemoveTGWatchQueue(tgPath);
    m_pDataManager->RemoveTGChangedQueue(tgPath);
    m_pOverlayIcon->UnRegisterPath(tgPath);
}

// All checks come before the first lasting write, apart from setting aside a damaged definition.
// Then the definition file, the store's gate and the record are made in that order, and a failure
// takes back what the earlier steps made.
int HGateWorkThread::CreateTransGate(const TGBase& base, int enable, RealTimeGate& out) {
    return InSession([&] {
        const QString& tgPath = base.tgPath;
        // The start flag is stored as the gate's state: only 0 and 1 can be changed later.
        if (tgPath.isEmpty() || (enable != 0 && enable != 1)) {
            return int(kRefused);
        }
        if (base.ownerID != m_userId) {
            return int(kNotOwner);
        }
        const QStringList gatePaths = GatePathsOf(*m_pDataManager);
        // Being around or inside a gate has its own code; each other verdict but Allowed ends as
        // kRefused.
        const GatePathVerdict verdict = CheckGatePath(tgPath, CurrentGatePlaces(gatePaths));
        if (verdict == GatePathVerdict::AroundOrInsideGate) {
            return int(kGateAbove);
        }
        if (verdict != GatePathVerdict::Allowed) {
            return int(kRefused);
        }
        if (IsSpellingOfAGate(tgPath, gatePaths)) {
            return int(kAlreadyGate);
        }
        if (SomeFolderAboveIsGate(tgPath)) {
            return int(kGateAbove);
        }
        // A damaged definition no gate stands on is set aside, so the folder can be a gate again.
        if (TGBaseFileIsDamaged(tgPath) && !m_pDataManager->SetAsideDamagedGateFile(tgPath)) {
            return int(kAlreadyGate);
        }
        // Catches a folder whose readable definition belongs to no gate in the store's list, which
        // the comparison with gatePaths cannot see.
        if (HoldsGateDefinition(tgPath)) {
            return int(kAlreadyGate);
        }
        const QString meta = AddSuffix(tgPath) + ".tg";
        // Noted before mkpath, as afterwards a new folder cannot be told from an old one and
        // UndoNewGate would not know how much to remove.
        const bool madeMeta = !QFileInfo::exists(meta);
        QDir().mkpath(meta);
        // The remains of an earlier gate go; no live gate stands on this folder.
        QFile::remove(TGMetaFilePath(tgPath, "tgfile.db"));
        TGBase stored = base;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // A creation time of 0 means none was given; one that was given is kept, while the
        // record's buildTime is the current time either way.
        if (stored.createTime == 0) {
            stored.createTime = now;
        }
        if (!WriteTGBaseFile(tgPath, stored)) {
            // The gate and its folder with its log are taken back: the program's log tells.
            qWarning().noquote() << "gate" << tgPath << "not made: tgbase.dat could not be written";
            UndoNewGate(tgPath, madeMeta);
            return int(kNoSuchGate);
        }
        if (!m_pDataManager->AppendDispatchGate(stored, stored.uploadedOption, enable)) {
            UndoNewGate(tgPath, madeMeta);
            return int(kNoSuchGate);
        }
        TGRecord record;
        record.tgID = getuniquestring(stored.ownerID);
        record.tgPath = tgPath;
        record.ownerID = stored.ownerID;
        record.buildTime = now;
        record.enable = enable;
        if (!m_pDataManager->InsertTGRecord(record)) {
            qWarning().noquote() << "gate" << tgPath << "not made: its record could not be stored";
            // The store's gate has to be taken back as well here, or it would remain listed
            // without a record and without a definition.
            m_pDataManager->RemoveDispatchGate(tgPath);
            UndoNewGate(tgPath, madeMeta);
            return int(kNoSuchGate);
        }
        // Watching starts last, so none of the failures above has anything to unwatch.
        if (enable != 0) {
            WatchGate(tgPath);
        }
        // The caller gets the gate as the store now holds it, not an echo of what it passed in.
        return int(m_pDataManager->GetDispatchGateInfo(tgPath, out) ? kDone : kNoSuchGate);
    });
}

int HGateWorkThread::DeleteTransGate(const QString& tgPath) {
    return InSession([&] {
        if (tgPath.isEmpty()) {
            return int(kRefused);
        }
        RealTimeGate gate;
        TGBase stored;
        // Only the metadata of a real gate of this user goes, never a folder merely named.
        const bool isGate = m_pDataManager->GetDispatchGateInfo(tgPath, gate) ||
                            ReadTGBaseFile(tgPath, m_userId, stored);
        UnwatchGate(tgPath);
        m_pDataManager->RemoveDispatchGate(tgPath);
        m_pDataManager->DeleteTGRecord(tgPath);
        const QString meta = AddSuffix(tgPath) + ".tg";
        // A ".tg" that is a link is left alone, so nothing outside the gate's folder is emptied.
        // The answer is kDone even if the path was no gate.
        if (isGate && QFileInfo(meta).isDir() && !QFileInfo(meta).isSymLink()) {
            RemovefilesInDir(meta);
        }
        return int(kDone);
    });
}

int HGateWorkThread::UpdateTransGate(const QString& tgPath, const TGBase& base) {
    return InSession([&] {
        // The file is written under tgPath but the store is given base, so the two must name the
        // same gate.
        if (tgPath.isEmpty() || tgPath != base.tgPath) {
            return int(kRefused);
        }
        // One value in memory, in tgbase.dat and in what the page reads back.
        TGBase updated = base;
        updated.uploadedOption = UpdatedUploadedOption(base.uploadedOption);
        RealTimeGate previous;
        // The earlier values are fetched before the update, as they are needed to put the store
        // back if the file cannot be written. An unknown gate and a failed write both answer
        // kNotOwner.
        if (!m_pDataManager->GetDispatchGateInfo(tgPath, previous) ||
            !m_pDataManager->UpdateDispatchGate(updated)) {
            return int(kNotOwner);
        }
        if (!WriteTGBaseFile(tgPath, updated)) {
            // The file keeps the earlier definition; so does the store.
            LogError(tgPath, "[Update] tgbase.dat could not be written");
            m_pDataManager->UpdateDispatchGate(previous);
            return int(kNotOwner);
        }
        return int(kDone);
    });
}

int HGateWorkThread::GetTransGate(const QString& tgPath, RealTimeGate& out) {
    return InSession([&] {
        if (tgPath.isEmpty()) {
            return int(kRefused);
        }
        return int(m_pDataManager->GetDispatchGateInfo(tgPath, out) ? kDone : kNoSuchGate);
    });
}

int HGateWorkThread::GetTransGateList(QList<RealTimeGate>& out) {
    return InSession([&] {
        // A store without gates is no error: the answer is still kDone.
        m_pDataManager->GetDispatchGateInfo(out);
        return int(kDone);
    });
}

int HGateWorkThread::MoveTransGate(const QString& tgPath, std::optional<QueueMove> move) {
    return InSession([&] {
        // An absent move is refused before it is dereferenced below.
        if (tgPath.isEmpty() || !move) {
            return int(kRefused);
        }
        bool moved = false;
        switch (*move) {
            case QueueMove::Up:
                moved = m_pDataManager->MoveDispatchGate2Up(tgPath);
                break;
            case QueueMove::Down:
                moved = m_pDataManager->MoveDispatchGate2Down(tgPath);
                break;
            case QueueMove::ToBeginning:
                moved = m_pDataManager->MoveDispatchGate2Begin(tgPath);
                break;
            case QueueMove::ToEnd:
                moved = m_pDataManager->MoveDispatchGate2End(tgPath);
                break;
        }
        return int(moved ? kDone : kRefused);
    });
}

int HGateWorkThread::SetTransGateIndex(const QString& tgPath, int index) {
    return InSession([&] {
        // The index is not checked here; its range is the store's to judge, and a false from it
        // becomes kRefused.
        if (tgPath.isEmpty() || !m_pDataManager->SetDispatchGateIndex(tgPath, index)) {
            return int(kRefused);
        }
        return int(kDone);
    });
}

int HGateWorkThread::StartTransGate(const QString& tgPath) {
    return InSession([&] {
        // The state changes first: when the store refuses, the gate's watching stays as it was.
        // StopTransGate keeps the same order.
        if (tgPath.isEmpty() || !m_pDataManager->StartDispatchGate(tgPath)) {
            return int(kRefused);
        }
        WatchGate(tgPath);
        return int(kDone);
    });
}

int HGateWorkThread::StopTransGate(const QString& tgPath) {
    return InSession([&] {
        if (tgPath.isEmpty() || !m_pDataManager->StopDispatchGate(tgPath)) {
            return int(kRefused);
        }
        UnwatchGate(tgPath);
        return int(kDone);
    });
}

// Checks the folder around `path`: for "/g/a/b.txt" it lists "/g/a" and requests the success icon
// for that folder if DirectoryIsSuccess accepts the entries. This slot can still be queued when
// the session ends, hence the null tests.
void HGateWorkThread::onUpdateParentIcon(QString path) {
    const QString folder = QFileInfo(path).path();
    int sortType = 0;
    int depth = 0;
    bool showHidden = false;
    if (m_pDataManager == nullptr || m_pOverlayIcon == nullptr || !QFileInfo(folder).isDir() ||
        !m_pDataManager->FindTGOptionFromFile(path, sortType, depth, showHidden)) {
        return;
    }
    // Hidden entries take part only if the gate's options show them, so otherwise a hidden file
    // has no say in the folder's icon. Links are left out in both cases.
    const QDir::Filters hidden = showHidden ? QDir::Hidden : QDir::Filters();
    const QList<QFileInfo> entries = QDir(folder).entryInfoList(
        QDir::Files | QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot | hidden);
    if (m_pOverlayIcon->DirectoryIsSuccess(entries)) {
        m_pOverlayIcon->OverlayFileSuccessIcon(QFileInfo(folder).absoluteFilePath());
    }
}
