#include "core/PreferencesFile.h"

#include <QFile>
#include <QStandardPaths>

QString preferencesFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/preferences.ini";
}

namespace {

// Reads the typed keys of the file, noting a key whose text its type cannot hold.
class PreferencesReader {
public:
    PreferencesReader() : m_file(preferencesFilePath(), QSettings::IniFormat) {}

    bool damaged() const { return m_damaged || m_file.status() == QSettings::FormatError; }

    qint32 Read(const char* key, qint32 fallback) {
        bool ok = true;
        const qint32 value = m_file.value(key, fallback).toInt(&ok);
        return Checked(ok, value, fallback);
    }
    quint64 Read(const char* key, quint64 fallback) {
        bool ok = true;
        const quint64 value = m_file.value(key, fallback).toULongLong(&ok);
        return Checked(ok, value, fallback);
    }
    bool Read(const char* key, bool fallback) {
        if (!m_file.contains(key)) return fallback;
        const QString text = m_file.value(key).toString().toLower();
        const bool ok = text == "true" || text == "false" || text == "1" || text == "0";
        return Checked(ok, text == "true" || text == "1", fallback);
    }
    QString Read(const char* key, const QString& fallback) {
        return m_file.value(key, fallback).toString();
    }

private:
    template <typename Value>
    Value Checked(bool ok, Value value, Value fallback) {
        if (ok) return value;
        m_damaged = true;
        return fallback;
    }

    QSettings m_file;
    bool m_damaged = false;
};

}  // namespace

SettingOptions readPreferences(bool& damaged) {
    const SettingOptions defaults = defaultSettings();
    SettingOptions read;
    PreferencesReader file;
    settings::forEach([&](const auto& setting) {
        read.*setting.field = file.Read(setting.key, defaults.*setting.field);
    });
    damaged = file.damaged();
    return read;
}

bool writePreferencesWithout(const QByteArray& text, const QStringList& keys) {
    QFile file(preferencesFilePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(text) != text.size()) {
        return false;
    }
    file.close();
    QSettings written(preferencesFilePath(), QSettings::IniFormat);
    for (const QString& key : keys) written.remove(key);
    written.sync();
    return written.status() == QSettings::NoError;
}
