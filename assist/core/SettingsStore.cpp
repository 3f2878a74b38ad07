#include "core/SettingsStore.h"

#include "base/Clock.h"
#include "core/CoreResult.h"
#include "core/PreferencesFile.h"

#include <QDebug>
#include <QFile>
#include <QStringList>

namespace {

// A file whose values load mended is set aside, so that the user is told by the stored-file
// notice and can still look at it, and a copy without the mended keys takes its place: the
// user's other settings stay, and the next start loads clean.
void replaceMendedFile(SettingsHost& host, const QStringList& mendedKeys) {
    const QString path = preferencesFilePath();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    const QByteArray text = file.readAll();
    file.close();
    host.SetAsideStoredFile(path);
    // Not moved: the file stays as it is, and the values are mended at every start.
    if (QFile::exists(path)) return;
    if (!writePreferencesWithout(text, mendedKeys)) {
        qWarning() << "Settings: the mended copy of" << path << "could not be written";
    }
}

}  // namespace

SettingsStore::SettingsStore(SettingsHost& host, const SettingOptions& loaded)
    : m_Host(host), m_Values(loaded), m_UploadPlanWaits(loaded.UploadPlanMode == 2) {}

int SettingsStore::Load(SettingsHost& host, SettingOptions& options) {
    const SettingOptions defaults = defaultSettings();
    bool damaged = false;
    options = readPreferences(damaged);
    if (damaged) {
        options = defaults;
        host.SetAsideStoredFile(preferencesFilePath());
    }
    // A value the setting's setter would refuse, stored by hand or by an earlier version,
    // takes its default.
    QStringList mendedKeys;
    settings::forEach([&](const auto& setting) {
        auto& value = options.*setting.field;
        if (accepted(setting, value) || value == defaults.*setting.field) return;
        value = defaults.*setting.field;
        mendedKeys.append(setting.key);
    });
    // A download folder that cannot be written now (a drive not mounted yet) may be there at
    // the next start: it is mended for this run only, and the file keeps it, untold.
    mendedKeys.removeAll(QString(settings::kDownloadDir.key));
    if (!mendedKeys.isEmpty()) replaceMendedFile(host, mendedKeys);
    return 0;
}

SettingOptions SettingsStore::Get() const {
    QMutexLocker lock(&m_mutex);
    return m_Values;
}

// effect runs before the store's lock and may refuse the value with a non-zero code. The
// file is written when `file` goes, after the lock is released.
template <typename Value, typename Effect>
int SettingsStore::Change(const Setting<Value>& setting, const Value& value, Effect effect) {
    if (m_Host.NetworkOut()) return CORE_NETWORK_OUT;
    if (!accepted(setting, value)) return CORE_OUT_OF_RANGE;
    const int refused = effect();
    if (refused != 0) return refused;
    PreferencesWriter file;
    QMutexLocker lock(&m_mutex);
    m_Values.*setting.field = value;
    file.Set(setting, value);
    return CORE_OK;
}

// The kit takes a value it has an option for at once when it has a handle; 8 bytes for the
// rates, 4 else.
template <typename Value>
int SettingsStore::ChangeForKit(const Setting<Value>& setting, Value value) {
    return Change(setting, value, [&] {
        if (setting.kitOption == 0) return 0;
        return m_Host.SetKitOption(setting.kitOption, &value, int(sizeof value));
    });
}

int SettingsStore::Set(const Setting<qint32>& setting, qint32 value) {
    return ChangeForKit(setting, value);
}

int SettingsStore::Set(const Setting<quint64>& setting, quint64 value) {
    return ChangeForKit(setting, value);
}

int SettingsStore::Set(const Setting<bool>& setting, bool value) {
    return ChangeForKit(setting, value);
}

int SettingsStore::SetConcurrency(NRXDirection direction, int count) {
    const Setting<qint32>& setting = direction == NRX_UPLOAD ? settings::kMaxUploadConcurrentNum
                                                             : settings::kMaxDownloadConcurrentNum;
    return Change(setting, count, [&] {
        m_Host.SetConcurrency(direction, count);
        return 0;
    });
}

int SettingsStore::SetDownloadDir(const QString& path) {
    return Change(settings::kDownloadDir, path, [&] {
        m_Host.SetDownloadFolder(path);
        return 0;
    });
}

int SettingsStore::SetLanguage(int language) {
    const int result = Set(settings::kLanguage, language);
    if (result == CORE_OK) m_Host.LanguageChanged(language);
    return result;
}

// A plan change holds the session use and the plan lock while the dispatcher starts or
// stops, so that the tasks end as the last change says. The file is written last.
int SettingsStore::SetUploadPlan(int mode, const QString& time) {
    if (!accepted(settings::kUploadPlanMode, mode) || (!time.isEmpty() && !isPlanTime(time))) {
        return CORE_OUT_OF_RANGE;
    }
    const SessionUse session = m_Host.UseSession();
    if (session.guard != CORE_OK) return session.guard;
    PreferencesWriter file;
    QMutexLocker plan(&m_mutex_plan);
    const QString planTime = isPlanTime(time) ? time : SettingOptions().UploadPlanTime;
    const bool waits =
        mode == 2 && !uploadPlanTimePassed(planTime, nrx::currentClock().localNow().time());
    {
        QMutexLocker lock(&m_mutex);
        m_Values.UploadPlanMode = mode;
        m_Values.UploadPlanTime = planTime;
        file.Set(settings::kUploadPlanMode, mode);
        file.Set(settings::kUploadPlanTime, planTime);
        m_UploadPlanWaits = waits;
    }
    if (mode == 0 || (mode == 2 && !waits)) {
        m_Host.StartAllTasks(NRX_UPLOAD);
    } else if (mode == 1 || waits) {
        m_Host.StopAllTasks(NRX_UPLOAD);
    }
    return CORE_OK;
}

int SettingsStore::SetDownloadPlan(int mode) {
    if (!accepted(settings::kDownloadPlanMode, mode)) return CORE_OUT_OF_RANGE;
    const SessionUse session = m_Host.UseSession();
    if (session.guard != CORE_OK) return session.guard;
    PreferencesWriter file;
    QMutexLocker plan(&m_mutex_plan);
    {
        QMutexLocker lock(&m_mutex);
        m_Values.DownloadPlanMode = mode;
        file.Set(settings::kDownloadPlanMode, mode);
    }
    if (mode == 0) {
        m_Host.StartAllTasks(NRX_DOWNLOAD);
    } else if (mode == 1) {
        m_Host.StopAllTasks(NRX_DOWNLOAD);
    }
    return CORE_OK;
}

bool SettingsStore::UploadPlanWaits() const {
    QMutexLocker lock(&m_mutex);
    return m_UploadPlanWaits;
}

// Text that is no time of day never comes due.
bool SettingsStore::TakeDueUploadPlan(const QTime& now) {
    QMutexLocker lock(&m_mutex);
    if (m_Values.UploadPlanMode != 2 || !m_UploadPlanWaits) return false;
    const QTime plan = planTimeOf(m_Values.UploadPlanTime);
    if (!plan.isValid() || now <= plan) return false;
    m_UploadPlanWaits = false;
    return true;
}
