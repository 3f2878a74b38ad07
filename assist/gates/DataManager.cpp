/*
 * Keeps the loaded gates in one ordered list and the database of each gate in a map beside it,
 * both keyed by the exact gate path. Loading reads the user's record database first, then each
 * gate's definition file and file database; later calls find the gate under m_mutex_gates and its
 * database under m_lock_TGFileDao. Calls on a gate's file database take a reference under the lock
 * and run the statement after letting it go. Queue edits and dropped gates raise m_queueEdits,
 * which lets the detection of new entries notice that its database answer has gone stale.
 */
#include "gates/DataManager.h"

#include "base/StoredFile.h"
#include "core/NorixCore.h"
#include "gates/GateFiles.h"
#include "gates/GateLog.h"
#include "gates/TGBaseFile.h"
#include "gates/TGFileDao.h"
#include "gates/TGRecordDao.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// A user id names one folder of the application data; anything else would lead elsewhere.
bool IsPlainFolderName(const QString& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/');
}

// Gates are found by comparing path strings, so one folder must have one spelling. "/a/b" passes,
// while "b", "/a/b/" and "/a/../b" are refused, and so is the root "/", as it ends with a slash.
bool IsCleanAbsolutePath(const QString& path) {
    return QDir::isAbsolutePath(path) && QDir::cleanPath(path) == path && !path.endsWith('/');
}

// How many suffixed keys are tried when one owner makes gates within one second.
constexpr int kMaxRecordIdTries = 1000;

}  // namespace

DataManager::DataManager(NorixCore* core, QObject* parent) : QObject(parent), m_pCore(core) {}

// Each database gives its connection's name back to the pool as it closes; the pool stays,
// as another store (one left behind with a stuck thread) may still hold names of it.
DataManager::~DataManager() {
    m_dispatchGates.clear();
    m_mTGFileDao.clear();
    m_pTGRecordDao.reset();
}

bool DataManager::CloseDatabasesWithin(QDeadlineTimer deadline) {
    std::unique_lock<std::shared_mutex> lock(m_lock_TGFileDao);
    bool closed = !m_pTGRecordDao || m_pTGRecordDao->CloseWithin(deadline);
    for (auto& [tgPath, dao] : m_mTGFileDao) {
        // CloseWithin stands before the &&, so each database is told to close even when an earlier
        // one did not make it. The deadline is one point in time shared by them, not an allowance
        // for each.
        closed = dao->CloseWithin(deadline) && closed;
    }
    return closed;
}

QString DataManager::TGRecordDbPath(const QString& userID) {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/" + userID +
           "/data/" + "4" + "/" + "tg_record.db";
}

bool DataManager::GetTGBaseInfo(const QString& tgPath, const QString& ownerID, TGBase& out) {
    return ReadTGBaseFile(tgPath, ownerID, out);
}

bool DataManager::SetAsideDamagedGateFile(const QString& tgPath) {
    const QString file = TGMetaFilePath(tgPath, "tgbase.dat");
    LogError(tgPath, "tgbase.dat is damaged and is set aside");
    SetAside(file, StandsInTheWay(file) ? SetAsideFile::Why::NotAFile : SetAsideFile::Why::Damaged);
    // Success is judged by the path being free afterwards, since SetAside reports nothing back.
    return !SomethingStandsAt(file);
}

void DataManager::SetAside(const QString& path, SetAsideFile::Why why) {
    if (m_pCore) {
        m_pCore->SetAsideStoredFile(path, why, {});
    } else {
        // With no core the file is still moved, but the reason is dropped.
        SetAsideDamagedFile(path);
    }
}

// The leading :: picks the free function; the member of the same name would otherwise hide it and
// call itself.
void DataManager::MakeWayForStore(const QString& store) {
    ::MakeWayForStore(store,
                      [this](const QString& path) { SetAside(path, SetAsideFile::Why::NotAFile); });
}

bool DataManager::RestoreDamagedGate(TGRecord& record, TGBase& base) {
    // The damaged file has to be gone before a new one is written under its name; if it cannot be
    // moved, neither the record nor the definition is touched.
    if (!SetAsideDamagedGateFile(record.tgPath)) {
        return false;
    }
    base = GateCreationDefaults();
    base.tgPath = record.tgPath;
    base.tgName = QFileInfo(record.tgPath).fileName();
    base.ownerID = record.ownerID;
    base.createTime = record.buildTime;
    // `record` is the caller's own entry, so the list handed back by LoadUsrTGData shows the gate
    // as stopped too, and the gate built from it starts with the same value.
    record.enable = 0;
    if (m_pTGRecordDao) {
        m_pTGRecordDao->DisableTGRecord(record.tgPath);
    }
    LogError(record.tgPath, "the gate is restored from its record, stopped");
    return WriteTGBaseFile(record.tgPath, base);
}

bool DataManager::LoadUsrTGData(const QString& userID, QList<TGRecord>& records,
                                QList<TGFile>& files) {
    if (!IsPlainFolderName(userID)) {
        return false;
    }
    const QString recordDb = TGRecordDbPath(userID);
    MakeWayForStore(recordDb);
    m_pTGRecordDao = std::make_unique<TGRecordDao>(recordDb);
    // The caller's list may already hold records. With 3 in it on entry, the loop starts at index
    // 3 and leaves those alone.
    const int firstNew = records.size();
    m_pTGRecordDao->SearchTGRecord(records);
    for (int i = firstNew; i < records.size(); ++i) {
        TGRecord& record = records[i];
        TGBase base;
        if (TGBaseFileIsDamaged(record.tgPath)) {
            if (!RestoreDamagedGate(record, base)) {
                // Skipping a gate here or below leaves its record in `records`; only the gate and
                // its file rows are missing.
                continue;
            }
        } else if (!GetTGBaseInfo(record.tgPath, record.ownerID, base)) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex_gates);
            // Records come newest first, so of two overlapping gates the newer one is kept. The
            // check comes before the database is opened, so no tgfile.db is opened for a gate that
            // is left out.
            if (OverlapsAGate(record.tgPath)) {
                continue;
            }
        }
        // Opened and read with no lock held: the gate's disk may keep this thread waiting.
        const QString fileDb = TGMetaFilePath(record.tgPath, "tgfile.db");
        MakeWayForStore(fileDb);
        auto dao = std::make_unique<TGFileDao>(fileDb);
        dao->SearchTGFile(files);
        std::lock_guard<std::mutex> lock(m_mutex_gates);
        {
            std::unique_lock<std::shared_mutex> daoLock(m_lock_TGFileDao);
            // The database is stored before the gate joins the list, both under m_mutex_gates, so
            // whoever finds a loaded gate there can also reach its database.
            m_mTGFileDao[record.tgPath] = std::move(dao);
        }
        auto gate = std::make_unique<DispatchGate>();
        // Assigns the TGBase part alone; what DispatchGate adds, such as the queue and its lock,
        // is left as constructed.
        static_cast<TGBase&>(*gate) = base;
        gate->enable = record.enable;
        m_dispatchGates.push_back(std::move(gate));
    }
    return true;
}

bool DataManager::WithTGFileDao(const QString& tgPath,
                                const std::function<bool(TGFileDao&)>& call) {
    std::shared_ptr<TGFileDao> dao;
    {
        std::shared_lock<std::shared_mutex> lock(m_lock_TGFileDao);
        const auto found = m_mTGFileDao.find(tgPath);
        if (found != m_mTGFileDao.end()) {
            // The copied pointer keeps the database object alive if RemoveDispatchGate drops the
            // gate while the statement runs; the last holder then closes it.
            dao = found->second;
        }
    }
    return dao && call(*dao);
}

bool DataManager::SearchLocalTGFile(const QString& tgPath, const QString& fileID,
                                    QList<TGFile>& out) {
    return WithTGFileDao(tgPath, [&](TGFileDao& dao) { return dao.SearchTGFile(fileID, out); });
}

bool DataManager::InsertLocalTGFile(const QString& tgPath, const QList<TGFile>& files) {
    return WithTGFileDao(tgPath, [&](TGFileDao& dao) { return dao.InsertTGFile(files); });
}

bool DataManager::UpdateLocalTGFile(const QString& tgPath, const QList<TGFile>& files) {
    return WithTGFileDao(tgPath, [&](TGFileDao& dao) { return dao.UpdateTGFile(files); });
}

bool DataManager::UpdateLocalTGFile(const QString& tgPath, const TGFile& file) {
    return WithTGFileDao(tgPath, [&](TGFileDao& dao) { return dao.UpdateTGFile(file); });
}

bool DataManager::DeleteLocalTGFile(const QString& tgPath, const QString& tgfid) {
    return WithTGFileDao(tgPath, [&](TGFileDao& dao) { return dao.DeleteTGFile(tgfid); });
}

bool DataManager::InsertTGRecord(TGRecord& record) {
    if (!m_pTGRecordDao) {
        return false;
    }
    const QString baseID = record.tgID;
    // Each round tries the current id and prepares the next. With "A", the round n = 2 tries "A"
    // and sets "A-2", the round n = 3 tries "A-2" and sets "A-3".
    for (int n = 2; n <= kMaxRecordIdTries; ++n) {
        if (m_pTGRecordDao->InsertTGRecord(record)) {
            return true;
        }
        // The insert failed although the id is free, so another suffix would not help.
        if (!m_pTGRecordDao->HasTGRecordId(record.tgID)) {
            return false;
        }
        record.tgID = baseID + "-" + QString::number(n);
    }
    // Gives the caller its own id back, as no suffixed one was stored.
    record.tgID = baseID;
    return false;
}

bool DataManager::DeleteTGRecord(const QString& tgPath) {
    return m_pTGRecordDao && m_pTGRecordDao->DeleteTGRecord(tgPath);
}

DispatchGate* DataManager::FindGate(const QString& tgPath) const {
    const int index = GateIndex(tgPath);
    return index < 0 ? nullptr : m_dispatchGates[size_t(index)].get();
}

// Gates never lie in one another, so at most one can hold the path and the first match is the
// answer.
DispatchGate* DataManager::FindGateHolding(const QString& path) const {
    for (const auto& gate : m_dispatchGates) {
        if (IsInsideGate(path, gate->tgPath)) {
            return gate.get();
        }
    }
    return nullptr;
}

// Both directions are tested: with a gate at "/a/b", a new "/a/b/c" lies inside it and a new "/a"
// would contain it. Callers hold m_mutex_gates, and the answer is good only until they release it.
bool DataManager::OverlapsAGate(const QString& tgPath) const {
    for (const auto& gate : m_dispatchGates) {
        if (IsInsideGate(tgPath, gate->tgPath) || IsInsideGate(gate->tgPath, tgPath)) {
            return true;
        }
    }
    return false;
}

int DataManager::GateIndex(const QString& tgPath) const {
    for (size_t i = 0; i < m_dispatchGates.size(); ++i) {
        if (m_dispatchGates[i]->tgPath == tgPath) {
            return int(i);
        }
    }
    return -1;
}

bool DataManager::AppendDispatchGate(const TGBase& base, qint8 uploadedOption, int enable) {
    if (!IsCleanAbsolutePath(base.tgPath)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex_gates);
        // The check and the append share one lock, so two threads adding overlapping paths cannot
        // both succeed. The gate is listed before its database is opened, which reserves the path
        // while the disk is used without a lock.
        if (OverlapsAGate(base.tgPath)) {
            return false;
        }
        auto gate = std::make_unique<DispatchGate>();
        static_cast<TGBase&>(*gate) = base;
        gate->uploadedOption = uploadedOption;
        gate->enable = enable;
        m_dispatchGates.push_back(std::move(gate));
    }
    const QString fileDb = TGMetaFilePath(base.tgPath, "tgfile.db");
    MakeWayForStore(fileDb);
    auto dao = std::make_unique<TGFileDao>(fileDb);
    std::unique_lock<std::shared_mutex> lock(m_lock_TGFileDao);
    m_mTGFileDao[base.tgPath] = std::move(dao);
    return true;
}

bool DataManager::UpdateDispatchGate(const TGBase& base) {
    std::lock_guard<std::mutex> lock(m_mutex_gates);
    DispatchGate* gate = FindGate(base.tgPath);
    // A definition that names another owner must not take over the gate, even when the path
    // matches.
    if (gate == nullptr || gate->ownerID != base.ownerID) {
        return false;
    }
    // Replaces only the TGBase part, so entries already waiting in the gate's queue stay there.
    static_cast<TGBase&>(*gate) = base;
    return true;
}

void DataManager::RemoveDispatchGate(const QString& tgPath) {
    {
        std::lock_guard<std::mutex> lock(m_mutex_gates);
        const int index = GateIndex(tgPath);
        if (index >= 0) {
            m_dispatchGates.erase(m_dispatchGates.begin() + index);
            // Dropping a gate takes its queue away, so it counts as an edit and makes a running
            // search for new entries ask again.
            ++m_queueEdits;
        }
    }
    std::shared_ptr<TGFileDao> dao;  // closed once the lock is let go
    {
        std::unique_lock<std::shared_mutex> lock(m_lock_TGFileDao);
        const auto found = m_mTGFileDao.find(tgPath);
        if (found != m_mTGFileDao.end()) {
            dao = std::move(found->second);
            m_mTGFileDao.erase(found);
        }
    }
}

bool DataManager::GetDispatchGateInfo(const QString& tgPath, RealTimeGate& out) {
    std::lock_guard<std::mutex> lock(m_mutex_gates);
    const DispatchGate* gate = FindGate(tgPath);
    if (gate == nullptr) {
        return false;
    }
    // Copies only the RealTimeGate part, so the caller's copy comes without the live queue and its
    // lock.
    out = *gate;
    return true;
}

void DataManager::GetDispatchGateInfo(QList<RealTimeGate>& out) {
    std::lock_guard<std::mutex> lock(m_mutex_gates);
    for (const auto& gate : m_dispatchGates) {
        out.append(*gate);
    }
}

QStringList DataManager::GetTGPaths() {
    std::lock_guard<std::mutex> lock(m_mutex_gates);
    QStringList paths;
    for (const auto& gate : m_dispatchGates) {
        // Stopped gates are left out here, whereas GetDispatchGateInfo lists them too.
        if (gate->enable != 0) {
            paths.append(gate->tgPath);
        }
    }
    return paths;
}

qint8 DataManager::FindTGUploadedOption(const QString& tgPath) {
    std::lock_guard<std::mutex> lock(m_mutex_gates);
    const DispatchGate* gate = FindGate(tgPath);
    // An unknown gate answers 0 as well, so the result alone does not tell whether the gate
    // exists.
    return gate == nullptr ? 0 : gate->uploadedOption;
}

QString DataManager::FindTGPath(const QString& path) {
    std::lock_guard<std::mutex> lock(m_mutex_gates);
    const DispatchGate* gate = FindGateHolding(path);
    return gate == nullptr ? QString("") : gate->tgPath;
}

namespace {

void CopyOptions(const DispatchGate& gate, int& fileSortType, int& depth, bool& showHidden) {
    fileSortType = gate.fileSortType;
    depth = gate.depth;
    showHidden = gate.isShowHiddenFile != 0;
}

}  // namespace

bool DataManager::FindTGOption(const QString& tgPath, int& fileSortType, int& depth,
                               bool& showHidden) {
    std::lock_guard<std::mutex> lock(m_mutex_gates);
    const DispatchGate* gate = FindGate(tgPath);
    if (gate == nullptr) {
        return false;
    }
    CopyOptions(*gate, fileSortType, depth, showHidden);
    return true;
}

bool DataManager::FindTGOptionFromFile(const QString& path, int& fileSortType, int& depth,
                                       bool& showHidden) {
    std::lock_guard<std::mutex> lock(m_mutex_gates);
    const DispatchGate* gate = FindGateHolding(path);
    if (gate == nullptr) {
        return false;
    }
    CopyOptions(*gate, fileSortType, depth, showHidden);
    return true;
}

// Takes the gate out and puts it back at the position `target` answers. That position counts in
// the finished list: with A, B, C, moving A to 2 leaves B, C after the erase, and inserting at 2
// gives B, C, A. `target` runs under m_mutex_gates and so must not call back into the gate list.
bool DataManager::MoveGate(const QString& tgPath, const std::function<int(int, int)>& target) {
    std::lock_guard<std::mutex> lock(m_mutex_gates);
    const int from = GateIndex(tgPath);
    if (from < 0) {
        return false;
    }
    const int to = target(from, int(m_dispatchGates.size()));
    if (to < 0) {
        return false;
    }
    auto gate = std::move(m_dispatchGates[size_t(from)]);
    m_dispatchGates.erase(m_dispatchGates.begin() + from);
    // The size is read after the erase, so the position is at most the end of the shortened list;
    // inserting past that would be undefined.
    m_dispatchGates.insert(m_dispatchGates.begin() + std::min<int>(to, int(m_dispatchGates.size())),
                           std::move(gate));
    return true;
}

// The move targets answer the new position, or -1 to refuse.
bool DataManager::MoveDispatchGate2Up(const QString& tgPath) {
    // The first gate gives 0 - 1 = -1, so moving it up is refused.
    return MoveGate(tgPath, [](int from, int) { return from - 1; });
}

bool DataManager::MoveDispatchGate2Down(const QString& tgPath) {
    // The last gate gives its own position: with 3 gates, min(2 + 1, 2) is 2. It stays where it is
    // and the call still answers true.
    return MoveGate(tgPath, [](int from, int count) { return std::min(from + 1, count - 1); });
}

bool DataManager::MoveDispatchGate2Begin(const QString& tgPath) {
    return MoveGate(tgPath, [](int, int) { return 0; });
}

bool DataManager::MoveDispatchGate2End(const QString& tgPath) {
    return MoveGate(tgPath, [](int, int count) { return count - 1; });
}

bool DataManager::SetDispatchGateIndex(const QString& tgPath, int index) {
    // A position at or past the count is refused, and a negative index passes through unchanged
    // and is refused by MoveGate.
    return MoveGate(tgPath, [index](int, int count) { return index < count ? index : -1; });
}

bool DataManager::StartDispatchGate(const QString& tgPath) {
    std::lock_guard<std::mutex> lock(m_mutex_gates);
    DispatchGate* gate = FindGate(tgPath);
    // False also means that the gate is already started, so a true answer marks a real change of
    // state.
    if (gate == nullptr || gate->enable != 0) {
        return false;
    }
    gate->enable = 1;
    // The record is switched while m_mutex_gates is held, so a start and a stop on two threads
    // reach memory and database in the same order.
    if (m_pTGRecordDao) {
        m_pTGRecordDao->EnableTGRecord(tgPath);
    }
    return true;
}

bool DataManager::StopDispatchGate(const QString& tgPath) {
    std::lock_guard<std::mutex> lock(m_mutex_gates);
    DispatchGate* gate = FindGate(tgPath);
    if (gate == nullptr || gate->enable != 1) {
        return false;
    }
    gate->enable = 0;
    if (m_pTGRecordDao) {
        m_pTGRecordDao->DisableTGRecord(tgPath);
    }
    return true;
}

bool DataManager::EditGateQueue(const QString& tgPath, const QueueEdit& edit) {
    std::lock_guard<std::mutex> lock(m_mutex_gates);
    DispatchGate* gate = FindGate(tgPath);
    if (gate == nullptr) {
        return false;
    }
    // Taken after m_mutex_gates, as the lock order asks; both stay held until `edit` has returned.
    std::unique_lock<std::shared_mutex> live(gate->liveLock);
    edit(*gate, gate->liveFiles);
    // Counted whether or not `edit` changed anything, as the store cannot tell; at worst a search
    // for new entries asks its database once more.
    ++m_queueEdits;
    return true;
}

// Looks at the queues only, not at `enable`: a stopped gate with waiting entries is handed to
// `edit` too and ends the search.
bool DataManager::EditFirstQueuedGate(const QueueEdit& edit) {
    std::lock_guard<std::mutex> lock(m_mutex_gates);
    for (const auto& gate : m_dispatchGates) {
        std::unique_lock<std::shared_mutex> live(gate->liveLock);
        if (!gate->liveFiles.isEmpty()) {
            edit(*gate, gate->liveFiles);
            ++m_queueEdits;
            return true;
        }
    }
    return false;
}
