// preferences.ini: every setting read at once, in the table's order, and keys written one
// by one. Loading never creates the file.
#pragma once

#include "core/SettingsTable.h"

#include <QSettings>
#include <QVariant>

// The settings as the file holds them; a missing file or key gives the default. damaged is
// set when a present key holds text its type cannot hold or the file is no INI text.
SettingOptions readPreferences(bool& damaged);

// Makes preferences.ini anew from `text`, an earlier file's, without `keys`, which then read
// as their defaults; false when the file is there already or cannot be written.
bool writePreferencesWithout(const QByteArray& text, const QStringList& keys);

// The file opened for changing keys: they are written when the writer goes.
class PreferencesWriter {
public:
    PreferencesWriter() : m_file(preferencesFilePath(), QSettings::IniFormat) {}

    template <typename Value>
    void Set(const Setting<Value>& setting, const Value& value) {
        m_file.setValue(setting.key, QVariant::fromValue(value));
    }

private:
    QSettings m_file;
};
