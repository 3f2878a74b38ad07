// Settings: forwards to the settings store, loaded once by the constructor.
#include "core/NorixCore.h"

#include "core/SettingsStore.h"

// Reads and changes the settings through the one store the core holds. A getter asks for a single
// SettingOptions member; a setter passes either a key from the settings namespace with its value,
// or calls a store method made for that setting, and returns the store's result unchanged. No
// setter checks a range here. LoadConfig stands apart: it calls the static Load with the core as
// argument and fills the caller's options without touching m_Settings here.
int NorixCore::LoadConfig(SettingOptions& options) {
    return SettingsStore::Load(*this, options);
}

// Replaces the caller's whole set, and has no failure result: it returns 0 in every case.
int NorixCore::GetAllSettings(SettingOptions& options) {
    options = m_Settings->Get();
    return 0;
}

// The first line below expands to int NorixCore::GetLogLevel() returning
// m_Settings->Get(&SettingOptions::LogLevel). The type is written by hand and has to suit the
// field, since an implicit conversion would compile. The body closes itself, so uses take no
// semicolon.
#define NRX_SETTING_GETTER(type, name, field)           \
    type NorixCore::name() {                            \
        return m_Settings->Get(&SettingOptions::field); \
    }
NRX_SETTING_GETTER(int, GetLogLevel, LogLevel)
NRX_SETTING_GETTER(QString, GetDownloadDir, DownloadDir)
NRX_SETTING_GETTER(bool, GetSubDirAccount, subDirAccount)
NRX_SETTING_GETTER(bool, GetSubDirSender, subDirSender)
NRX_SETTING_GETTER(bool, GetSubDirWorkspace, subDirWorkspace)
NRX_SETTING_GETTER(unsigned long long, GetMaxUploadBitrate, MaxUploadBitrate)
NRX_SETTING_GETTER(unsigned long long, GetMaxDownloadBitrate, MaxDownloadBitrate)
NRX_SETTING_GETTER(unsigned long long, GetSmallFileUnit, SmallFileUnit)
NRX_SETTING_GETTER(unsigned long long, GetMergeFileUnit, MergeFileUnit)
NRX_SETTING_GETTER(int, GetMaxUploadConcurrentNum, MaxUploadConcurrentNum)
NRX_SETTING_GETTER(int, GetMaxDownloadConcurrentNum, MaxDownloadConcurrentNum)
NRX_SETTING_GETTER(int, GetEncryptionType, EncryptionType)
NRX_SETTING_GETTER(int, GetMtuSize, MtuSize)
NRX_SETTING_GETTER(int, GetTreatSmallFileType, TreatSmallFileType)
NRX_SETTING_GETTER(int, GetDigestMethod, DigestMethod)
NRX_SETTING_GETTER(int, GetZeltBackendType, ZeltBackendType)
NRX_SETTING_GETTER(int, GetLanguage, Language)
NRX_SETTING_GETTER(int, GetUploadPlanMode, UploadPlanMode)
NRX_SETTING_GETTER(int, GetDownloadPlanMode, DownloadPlanMode)
NRX_SETTING_GETTER(QString, GetUploadPlanTime, UploadPlanTime)
#undef NRX_SETTING_GETTER

int NorixCore::SetLogLevel(int level) {
    return m_Settings->Set(settings::kLogLevel, level);
}

// No key here: the store has its own method for the folder, and SetDownloadFolder is the core's
// step that takes a path to the session's dispatchers.
int NorixCore::SetDownloadDir(const QString& path) {
    return m_Settings->SetDownloadDir(path);
}

int NorixCore::SetIsSubDirAccount(bool on) {
    return m_Settings->Set(settings::kSubDirAccount, on);
}

int NorixCore::SetIsSubDirSender(bool on) {
    return m_Settings->Set(settings::kSubDirSender, on);
}

int NorixCore::SetIsSubDirWorkspace(bool on) {
    return m_Settings->Set(settings::kSubDirWorkspace, on);
}

int NorixCore::SetMaxUploadBitrate(unsigned long long bitrate) {
    return m_Settings->Set(settings::kMaxUploadBitrate, bitrate);
}

int NorixCore::SetMaxDownloadBitrate(unsigned long long bitrate) {
    return m_Settings->Set(settings::kMaxDownloadBitrate, bitrate);
}

int NorixCore::SetSmallFileUnit(unsigned long long bytes) {
    return m_Settings->Set(settings::kSmallFileUnit, bytes);
}

int NorixCore::SetMergeFileUnit(unsigned long long bytes) {
    return m_Settings->Set(settings::kMergeFileUnit, bytes);
}

// Both limits share one store method, told apart by direction; NorixCore::SetConcurrency takes the
// same pair on to the session.
int NorixCore::SetMaxUploadConcurrentNum(int count) {
    return m_Settings->SetConcurrency(NRX_UPLOAD, count);
}

int NorixCore::SetMaxDownloadConcurrentNum(int count) {
    return m_Settings->SetConcurrency(NRX_DOWNLOAD, count);
}

int NorixCore::SetEncryptionType(int type) {
    return m_Settings->Set(settings::kEncryptionType, type);
}

int NorixCore::SetMtuSize(int size) {
    return m_Settings->Set(settings::kMtuSize, size);
}

int NorixCore::SetTreatSmallFileType(int type) {
    return m_Settings->Set(settings::kTreatSmallFileType, type);
}

int NorixCore::SetDigestMethod(int method) {
    return m_Settings->Set(settings::kDigestMethod, method);
}

int NorixCore::SetZeltBackendType(int backend) {
    return m_Settings->Set(settings::kZeltBackendType, backend);
}

int NorixCore::SetLanguage(int language) {
    return m_Settings->SetLanguage(language);
}

// Mode and time go in one call, so the store never gets one without the other, though the getters
// read them separately.
int NorixCore::SetUploadPlan(int mode, const QString& time) {
    return m_Settings->SetUploadPlan(mode, time);
}

int NorixCore::SetDownloadPlan(int mode) {
    return m_Settings->SetDownloadPlan(mode);
}
