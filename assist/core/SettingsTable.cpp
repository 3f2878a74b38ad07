#include "core/SettingsTable.h"

#include <QDir>
#include <QStandardPaths>

QString defaultDownloadDir() {
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

SettingOptions defaultSettings() {
    SettingOptions defaults;
    defaults.DownloadDir = defaultDownloadDir();
    return defaults;
}

QTime planTimeOf(const QString& text) {
    return QTime::fromString(text, QStringLiteral("hh:mm:ss"));
}

bool isPlanTime(const QString& text) {
    return planTimeOf(text).isValid();
}

bool uploadPlanTimePassed(const QString& planTime, const QTime& now) {
    const QTime planned = planTimeOf(planTime);
    return (planned.isValid() ? planned : QTime(0, 0)) < now;
}

bool settings::isDownloadFolder(const QString& path) {
    return !path.contains(QChar(0)) && QDir::isAbsolutePath(path);
}
