#include "shell/ShellSettingsFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

QString ShellSettingsPath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/" +
           QCoreApplication::applicationName() + ".ini";
}

ShellSettings ReadShellSettings(const QString& path) {
    const ShellSettings defaults;
    QSettings file(path, QSettings::IniFormat);
    ShellSettings settings;
    settings.language = file.value("Language", defaults.language).toInt();
    settings.autoStart = file.value("AutoStart", defaults.autoStart).toBool();
    settings.miniTray = file.value("MiniTray", defaults.miniTray).toBool();
    return settings;
}

void WriteShellSettings(const QString& path, const ShellSettings& settings) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSettings file(path, QSettings::IniFormat);
    file.setValue("Language", settings.language);
    file.setValue("AutoStart", settings.autoStart);
    file.setValue("MiniTray", settings.miniTray);
}
