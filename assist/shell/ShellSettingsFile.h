// The shell's own settings: an INI file named after the application in the application data
// folder, with the keys Language, AutoStart and MiniTray at its top level.
#pragma once

#include <QString>

struct ShellSettings {
    int language = 0;  // 0 English, 1 Chinese
    bool autoStart = true;
    bool miniTray = true;
};

// The file in the application data folder.
QString ShellSettingsPath();

// The file's values; each missing key keeps its default.
ShellSettings ReadShellSettings(const QString& path);
// Writes all three keys, creating the folder when missing.
void WriteShellSettings(const QString& path, const ShellSettings& settings);
