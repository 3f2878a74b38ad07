// Settings: loaded once from preferences.ini by the constructor, then changed key by key.
// A setter checks the network-out flag and its range, pushes the value to where it takes
// effect at once (a kit option, a dispatcher), then stores the member and writes the key.
#include "core/NorixCore.h"

#include "base/Clock.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QTime>

namespace {

const char* const kPlanUploadMode = "Plan/UploadPlanMode";
const char* const kPlanDownloadMode = "Plan/DownloadPlanMode";
const char* const kPlanUploadTime = "Plan/UploadPlanTime";
const QString kTimeFormat = QStringLiteral("hh:mm:ss");
const QString kMidnight = QStringLiteral("00:00:00");

bool isPlanTime(const QString& text) {
    return QTime::fromString(text, kTimeFormat).isValid();
}

bool inRange(int value, int low, int high) {
    return value >= low && value <= high;
}

// What the kit and the transfer protocol take. The kit stores any number, but a file sent
// with another value never gets through: every upload would stay at 0% and retry.
constexpr int kLastEncryptionType = 5;  // 0 (none) to 5
constexpr int kLastDigestMethod = 2;    // 0 none, 1 MD5, 2 SHA-1
constexpr int kLastBackend = 1;         // 0 UDP, 1 WebSocket
// The WebSocket backend refuses an MTU of 0 or less.
constexpr int kSmallestMtu = 1;

// A download folder is a whole path: a relative one would land files wherever the program
// was started, and the file calls would stop at a zero character that the checks read past.
bool isDownloadFolder(const QString& path) {
    return !path.contains(QChar(0)) && QDir::isAbsolutePath(path);
}

QVariant toVariant(bool value) {
    return value;
}
QVariant toVariant(qint32 value) {
    return value;
}
QVariant toVariant(unsigned long long value) {
    return static_cast<quint64>(value);
}
QVariant toVariant(const QString& value) {
    return value;
}

}  // namespace

QString defaultDownloadDir() {
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

bool uploadPlanTimePassed(const QString& planTime, const QTime& now) {
    const QTime planned = QTime::fromString(planTime, kTimeFormat);
    return (planned.isValid() ? planned : QTime(0, 0)) < now;
}

QString preferencesFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/preferences.ini";
}

namespace {

// Reads the typed keys of preferences.ini. A key that is present with text its type cannot
// hold, or a file the INI reader cannot parse, marks the file damaged.
class PreferencesReader {
public:
    explicit PreferencesReader(const QString& path) : file_(path, QSettings::IniFormat) {}

    bool damaged() const { return damaged_ || file_.status() == QSettings::FormatError; }

    qint32 Int(const char* key, qint32 fallback) {
        bool ok = true;
        const qint32 value = file_.value(key, fallback).toInt(&ok);
        return Checked(ok, value, fallback);
    }
    quint64 U64(const char* key, quint64 fallback) {
        bool ok = true;
        const quint64 value = file_.value(key, fallback).toULongLong(&ok);
        return Checked(ok, value, fallback);
    }
    bool Bool(const char* key, bool fallback) {
        if (!file_.contains(key)) return fallback;
        const QString text = file_.value(key).toString().toLower();
        const bool ok = text == "true" || text == "false" || text == "1" || text == "0";
        return Checked(ok, text == "true" || text == "1", fallback);
    }
    QString Text(const char* key, const QString& fallback) {
        return file_.value(key, fallback).toString();
    }

private:
    template <typename Value>
    Value Checked(bool ok, Value value, Value fallback) {
        if (ok) return value;
        damaged_ = true;
        return fallback;
    }

    QSettings file_;
    bool damaged_ = false;
};

}  // namespace

// Values are taken as the file holds them, except those no transfer gets through with (a plan
// time that is no time falls back to midnight; see the end): the file stays as it is.
// A damaged file is moved aside and every setting takes its default, as without a file.
int NorixCore::LoadConfig(SettingOptions& o) {
    const SettingOptions d;
    bool damaged;
    {
        PreferencesReader file(preferencesFilePath());
        o.LogLevel = file.Int("LogLevel", d.LogLevel);
        o.DownloadDir = file.Text("DownloadDir", defaultDownloadDir());
        o.subDirAccount = file.Bool("subDirAccount", d.subDirAccount);
        o.subDirSender = file.Bool("subDirSender", d.subDirSender);
        o.subDirWorkspace = file.Bool("subDirWorkspace", d.subDirWorkspace);
        o.MaxUploadBitrate = file.U64("MaxUploadBitrate", d.MaxUploadBitrate);
        o.MaxDownloadBitrate = file.U64("MaxDownloadBitrate", d.MaxDownloadBitrate);
        o.SmallFileUnit = file.U64("SmallFileUnit", d.SmallFileUnit);
        o.MergeFileUnit = file.U64("MergeFileUnit", d.MergeFileUnit);
        o.MaxUploadConcurrentNum = file.Int("MaxUploadConcurrentNum", d.MaxUploadConcurrentNum);
        o.MaxDownloadConcurrentNum =
            file.Int("MaxDownloadConcurrentNum", d.MaxDownloadConcurrentNum);
        o.EncryptionType = file.Int("EncryptionType", d.EncryptionType);
        o.MtuSize = file.Int("MtuSize", d.MtuSize);
        o.TreatSmallFileType = file.Int("TreatSmallFileType", d.TreatSmallFileType);
        o.DigestMethod = file.Int("DigestMethod", d.DigestMethod);
        o.ZeltBackendType = file.Int("ZeltBackendType", d.ZeltBackendType);
        o.Language = file.Int("Language", d.Language);
        o.UploadPlanMode = file.Int(kPlanUploadMode, d.UploadPlanMode);
        o.DownloadPlanMode = file.Int(kPlanDownloadMode, d.DownloadPlanMode);
        o.UploadPlanTime = file.Text(kPlanUploadTime, d.UploadPlanTime);
        damaged = file.damaged();
    }
    if (damaged) {
        o = d;
        o.DownloadDir = defaultDownloadDir();
        SetAsideStoredFile(preferencesFilePath());
    }
    if (!isPlanTime(o.UploadPlanTime)) {
        o.UploadPlanTime = kMidnight;
    }
    // A value the setters refuse, stored by hand or by an earlier version, would stop every
    // transfer: it takes its default, and the file stays as it is.
    if (!inRange(o.EncryptionType, 0, kLastEncryptionType)) o.EncryptionType = d.EncryptionType;
    if (!inRange(o.DigestMethod, 0, kLastDigestMethod)) o.DigestMethod = d.DigestMethod;
    if (!inRange(o.ZeltBackendType, 0, kLastBackend)) o.ZeltBackendType = d.ZeltBackendType;
    if (o.MtuSize < kSmallestMtu) o.MtuSize = d.MtuSize;
    if (!isDownloadFolder(o.DownloadDir)) o.DownloadDir = defaultDownloadDir();
    return 0;
}

void NorixCore::ApplySettings(const SettingOptions& o) {
    QMutexLocker lock(&m_mutex_state);
    m_LogLevel = o.LogLevel;
    m_DownloadDir = o.DownloadDir;
    m_SubDirAccount = o.subDirAccount;
    m_SubDirSender = o.subDirSender;
    m_SubDirWorkspace = o.subDirWorkspace;
    m_MaxUploadBitrate = o.MaxUploadBitrate;
    m_MaxDownloadBitrate = o.MaxDownloadBitrate;
    m_SmallFileUnit = o.SmallFileUnit;
    m_MergeFileUnit = o.MergeFileUnit;
    m_MaxUploadConcurrentNum = o.MaxUploadConcurrentNum;
    m_MaxDownloadConcurrentNum = o.MaxDownloadConcurrentNum;
    m_EncryptionType = o.EncryptionType;
    m_MtuSize = o.MtuSize;
    m_TreatSmallFileType = o.TreatSmallFileType;
    m_DigestMethod = o.DigestMethod;
    m_ZeltBackendType = o.ZeltBackendType;
    m_Language = o.Language;
    m_UploadPlanMode = o.UploadPlanMode;
    m_DownloadPlanMode = o.DownloadPlanMode;
    m_UploadPlanTime = o.UploadPlanTime;
}

int NorixCore::GetAllSettings(SettingOptions& o) {
    QMutexLocker lock(&m_mutex_state);
    o.LogLevel = m_LogLevel;
    o.DownloadDir = m_DownloadDir;
    o.subDirAccount = m_SubDirAccount;
    o.subDirSender = m_SubDirSender;
    o.subDirWorkspace = m_SubDirWorkspace;
    o.MaxUploadBitrate = m_MaxUploadBitrate;
    o.MaxDownloadBitrate = m_MaxDownloadBitrate;
    o.SmallFileUnit = m_SmallFileUnit;
    o.MergeFileUnit = m_MergeFileUnit;
    o.MaxUploadConcurrentNum = m_MaxUploadConcurrentNum;
    o.MaxDownloadConcurrentNum = m_MaxDownloadConcurrentNum;
    o.EncryptionType = m_EncryptionType;
    o.MtuSize = m_MtuSize;
    o.TreatSmallFileType = m_TreatSmallFileType;
    o.DigestMethod = m_DigestMethod;
    o.ZeltBackendType = m_ZeltBackendType;
    o.Language = m_Language;
    o.UploadPlanMode = m_UploadPlanMode;
    o.DownloadPlanMode = m_DownloadPlanMode;
    o.UploadPlanTime = m_UploadPlanTime;
    return 0;
}

#define NRX_SETTING_GETTER(type, name, member) \
    type NorixCore::name() {                   \
        QMutexLocker lock(&m_mutex_state);     \
        return member;                         \
    }
NRX_SETTING_GETTER(int, GetLogLevel, m_LogLevel)
NRX_SETTING_GETTER(QString, GetDownloadDir, m_DownloadDir)
NRX_SETTING_GETTER(bool, GetSubDirAccount, m_SubDirAccount)
NRX_SETTING_GETTER(bool, GetSubDirSender, m_SubDirSender)
NRX_SETTING_GETTER(bool, GetSubDirWorkspace, m_SubDirWorkspace)
NRX_SETTING_GETTER(unsigned long long, GetMaxUploadBitrate, m_MaxUploadBitrate)
NRX_SETTING_GETTER(unsigned long long, GetMaxDownloadBitrate, m_MaxDownloadBitrate)
NRX_SETTING_GETTER(unsigned long long, GetSmallFileUnit, m_SmallFileUnit)
NRX_SETTING_GETTER(unsigned long long, GetMergeFileUnit, m_MergeFileUnit)
NRX_SETTING_GETTER(int, GetMaxUploadConcurrentNum, m_MaxUploadConcurrentNum)
NRX_SETTING_GETTER(int, GetMaxDownloadConcurrentNum, m_MaxDownloadConcurrentNum)
NRX_SETTING_GETTER(int, GetEncryptionType, m_EncryptionType)
NRX_SETTING_GETTER(int, GetMtuSize, m_MtuSize)
NRX_SETTING_GETTER(int, GetTreatSmallFileType, m_TreatSmallFileType)
NRX_SETTING_GETTER(int, GetDigestMethod, m_DigestMethod)
NRX_SETTING_GETTER(int, GetZeltBackendType, m_ZeltBackendType)
NRX_SETTING_GETTER(int, GetLanguage, m_Language)
NRX_SETTING_GETTER(int, GetUploadPlanMode, m_UploadPlanMode)
NRX_SETTING_GETTER(int, GetDownloadPlanMode, m_DownloadPlanMode)
NRX_SETTING_GETTER(QString, GetUploadPlanTime, m_UploadPlanTime)
#undef NRX_SETTING_GETTER

// effect runs before the state lock and may refuse the value with a non-zero code. The file
// is written when `file` goes, after the lock is released.
template <typename Value, typename Effect>
int NorixCore::StoreSetting(const char* key, Value NorixCore::*member, Value value, Effect effect) {
    if (IsOutNetwork()) {
        return CORE_NETWORK_OUT;
    }
    const int refused = effect();
    if (refused != 0) {
        return refused;
    }
    QSettings file(preferencesFilePath(), QSettings::IniFormat);
    QMutexLocker lock(&m_mutex_state);
    this->*member = value;
    file.setValue(key, toVariant(value));
    return CORE_OK;
}

// The kit takes the value at once when it has a handle (from the first activation on);
// before that the value reaches it at the next activation. 8 bytes for the rates, 4 else.
template <typename Value>
int NorixCore::StoreKitSetting(const char* key, Value NorixCore::*member, Value value,
                               unsigned option, bool accepted) {
    return StoreSetting(key, member, value, [&] {
        if (!accepted) return int(CORE_OUT_OF_RANGE);
        return m_Session->KitHandle()
                   ? NRXC_SetOpt(m_Session->KitHandle(), option, &value, sizeof(value))
                   : 0;
    });
}

namespace {

auto noEffect = [] { return 0; };

}  // namespace

// 1 to 6: the kit itself runs at most six transfers per direction.
int NorixCore::SetConcurrency(NRXDirection direction, int count) {
    if (!inRange(count, 1, 6)) {
        return CORE_OUT_OF_RANGE;
    }
    DispatchSetConcurrency(direction, count);
    return 0;
}

int NorixCore::SetLogLevel(int level) {
    return StoreSetting("LogLevel", &NorixCore::m_LogLevel, level,
                        [&] { return inRange(level, 0, 4) ? 0 : int(CORE_OUT_OF_RANGE); });
}

int NorixCore::SetDownloadDir(const QString& path) {
    return StoreSetting("DownloadDir", &NorixCore::m_DownloadDir, path, [&] {
        if (!isDownloadFolder(path)) return int(CORE_OUT_OF_RANGE);
        DispatchSetDownloadDir(path);
        return 0;
    });
}

int NorixCore::SetIsSubDirAccount(bool on) {
    return StoreSetting("subDirAccount", &NorixCore::m_SubDirAccount, on, noEffect);
}

int NorixCore::SetIsSubDirSender(bool on) {
    return StoreSetting("subDirSender", &NorixCore::m_SubDirSender, on, noEffect);
}

int NorixCore::SetIsSubDirWorkspace(bool on) {
    return StoreSetting("subDirWorkspace", &NorixCore::m_SubDirWorkspace, on, noEffect);
}

int NorixCore::SetMaxUploadBitrate(unsigned long long bitrate) {
    return StoreKitSetting("MaxUploadBitrate", &NorixCore::m_MaxUploadBitrate, bitrate,
                           NRXOPT_UPLOAD_BITRATE);
}

int NorixCore::SetMaxDownloadBitrate(unsigned long long bitrate) {
    return StoreKitSetting("MaxDownloadBitrate", &NorixCore::m_MaxDownloadBitrate, bitrate,
                           NRXOPT_DOWNLOAD_BITRATE);
}

int NorixCore::SetSmallFileUnit(unsigned long long bytes) {
    return StoreSetting("SmallFileUnit", &NorixCore::m_SmallFileUnit, bytes, noEffect);
}

int NorixCore::SetMergeFileUnit(unsigned long long bytes) {
    return StoreSetting("MergeFileUnit", &NorixCore::m_MergeFileUnit, bytes, noEffect);
}

int NorixCore::SetMaxUploadConcurrentNum(int count) {
    return StoreSetting("MaxUploadConcurrentNum", &NorixCore::m_MaxUploadConcurrentNum, count,
                        [&] { return SetConcurrency(NRX_UPLOAD, count); });
}

int NorixCore::SetMaxDownloadConcurrentNum(int count) {
    return StoreSetting("MaxDownloadConcurrentNum", &NorixCore::m_MaxDownloadConcurrentNum, count,
                        [&] { return SetConcurrency(NRX_DOWNLOAD, count); });
}

int NorixCore::SetEncryptionType(int type) {
    return StoreKitSetting("EncryptionType", &NorixCore::m_EncryptionType, type,
                           NRXOPT_ENCRYPTION_TYPE, inRange(type, 0, kLastEncryptionType));
}

int NorixCore::SetMtuSize(int size) {
    return StoreKitSetting("MtuSize", &NorixCore::m_MtuSize, size, NRXOPT_ENCRYPTION_BLOCK,
                           size >= kSmallestMtu);
}

int NorixCore::SetTreatSmallFileType(int type) {
    return StoreSetting("TreatSmallFileType", &NorixCore::m_TreatSmallFileType, type, noEffect);
}

int NorixCore::SetDigestMethod(int method) {
    return StoreKitSetting("DigestMethod", &NorixCore::m_DigestMethod, method, NRXOPT_DIGEST_METHOD,
                           inRange(method, 0, kLastDigestMethod));
}

int NorixCore::SetZeltBackendType(int backend) {
    return StoreKitSetting("ZeltBackendType", &NorixCore::m_ZeltBackendType, backend,
                           NRXOPT_PROTOCOL_BACKEND, inRange(backend, 0, kLastBackend));
}

int NorixCore::SetLanguage(int language) {
    const int result = StoreSetting("Language", &NorixCore::m_Language, language, [&] {
        return inRange(language, 0, 2) ? 0 : int(CORE_OUT_OF_RANGE);
    });
    if (result == CORE_OK) {
        emit sig_languageChanged(language);
    }
    return result;
}

// The plans need a session: they start or stop every task of their direction, holding the
// state lock while the dispatcher does so, inside the session lock (which the session check
// needs too, and which comes first in the lock order).
int NorixCore::SetUploadPlan(int mode, const QString& time) {
    // No time means midnight; a text that is no time of day is refused.
    if (!time.isEmpty() && !isPlanTime(time)) {
        return CORE_OUT_OF_RANGE;
    }
    const SessionUse session = UseSession();
    const int guard = CheckSession();
    if (guard != CORE_OK) {
        return guard;
    }
    QSettings file(preferencesFilePath(), QSettings::IniFormat);
    QMutexLocker lock(&m_mutex_state);
    m_UploadPlanMode = mode;
    m_UploadPlanTime = isPlanTime(time) ? time : kMidnight;
    file.setValue(kPlanUploadMode, mode);
    file.setValue(kPlanUploadTime, m_UploadPlanTime);
    m_PlanUploadPending = false;
    if (mode == 0) {
        DispatchStartAll(NRX_UPLOAD);
    } else if (mode == 1) {
        DispatchStopAll(NRX_UPLOAD);
    } else if (mode == 2) {
        if (uploadPlanTimePassed(m_UploadPlanTime, nrx::currentClock().localNow().time())) {
            DispatchStartAll(NRX_UPLOAD);
        } else {
            m_PlanUploadPending = true;
            DispatchStopAll(NRX_UPLOAD);
        }
    }
    return CORE_OK;
}

int NorixCore::SetDownloadPlan(int mode) {
    const SessionUse session = UseSession();
    const int guard = CheckSession();
    if (guard != CORE_OK) {
        return guard;
    }
    QSettings file(preferencesFilePath(), QSettings::IniFormat);
    QMutexLocker lock(&m_mutex_state);
    m_DownloadPlanMode = mode;
    file.setValue(kPlanDownloadMode, mode);
    if (mode == 0) {
        DispatchStartAll(NRX_DOWNLOAD);
    } else if (mode == 1) {
        DispatchStopAll(NRX_DOWNLOAD);
    }
    return CORE_OK;
}
