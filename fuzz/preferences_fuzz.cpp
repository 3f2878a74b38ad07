// preferences.ini as the core loads it: a file found damaged is moved aside and every setting
// takes its default; a file that is not damaged gives the same settings when they are
// written back and read again.
#include <QDateTime>
#include <QFile>

#include "core/DamagedFile.h"
#include "core/PreferencesFile.h"
#include "core/SettingsStore.h"
#include "fuzz_support.h"
#include "program_support.h"

namespace {

// The settings' host as far as loading needs one: it moves a damaged file aside.
class LoadingHost : public SettingsHost {
public:
    bool NetworkOut() override { return false; }
    SessionUse UseSession() override { return SessionUse(m_lock); }
    int SetKitOption(unsigned, const void*, int) override { return 0; }
    void SetConcurrency(NRXDirection, int) override {}
    void SetDownloadFolder(const QString&) override {}
    void StartAllTasks(NRXDirection) override {}
    void StopAllTasks(NRXDirection) override {}
    void LanguageChanged(int) override {}
    void SetAsideStoredFile(const QString& path) override {
        movedTo = SetAsideDamagedFile(path);
        FUZZ_CHECK(!movedTo.isEmpty());
    }

    QString movedTo;

private:
    QReadWriteLock m_lock{QReadWriteLock::Recursive};
};

bool Same(const SettingOptions& a, const SettingOptions& b) {
    bool same = true;
    settings::forEach(
        [&](const auto& setting) { same = same && a.*setting.field == b.*setting.field; });
    return same;
}

// QSettings reads a file again only when its size or time changed: every file this target
// writes gets a time of its own.
void PutPreferences(const QByteArray& bytes) {
    static qint64 stamp = 1600000000000;
    PutProgramFile(preferencesFilePath(), bytes);
    QFile file(preferencesFilePath());
    FUZZ_CHECK(file.open(QIODevice::ReadWrite));
    FUZZ_CHECK(file.setFileTime(QDateTime::fromMSecsSinceEpoch(stamp += 1000),
                                QFileDevice::FileModificationTime));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    StartProgramApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PutPreferences(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    LoadingHost host;
    SettingOptions loaded;
    FUZZ_CHECK(SettingsStore::Load(host, loaded) == 0);
    if (!host.movedTo.isEmpty()) {
        if (QFile::exists(preferencesFilePath())) {
            // Mended values: the copy left in the file's place loads as it is, untold.
            LoadingHost again;
            SettingOptions reloaded;
            FUZZ_CHECK(SettingsStore::Load(again, reloaded) == 0);
            FUZZ_CHECK(again.movedTo.isEmpty() && Same(reloaded, loaded));
        } else {
            // A damaged file: every setting has its default.
            FUZZ_CHECK(Same(loaded, defaultSettings()));
        }
        QFile::remove(host.movedTo);
        return 0;
    }

    bool damaged = true;
    const SettingOptions read = readPreferences(damaged);
    FUZZ_CHECK(!damaged);
    PutPreferences(QByteArray());
    {
        PreferencesWriter writer;
        settings::forEach([&](const auto& setting) { writer.Set(setting, read.*setting.field); });
    }
    const SettingOptions again = readPreferences(damaged);
    FUZZ_CHECK(!damaged && Same(read, again));
    return 0;
}
