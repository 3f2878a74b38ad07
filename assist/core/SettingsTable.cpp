#include "core/SettingsTable.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <algorithm>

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

namespace {

bool hasControlCharacter(const QString& text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.category() == QChar::Other_Control; });
}

// The folder itself when it exists, else the nearest folder above it that does (where the
// missing ones would be made); empty when what exists there is no folder.
QString nearestExistingFolder(const QString& path) {
    QString at = QDir::cleanPath(path);
    while (!QFileInfo::exists(at) && QFileInfo(at).path() != at) at = QFileInfo(at).path();
    return QFileInfo(at).isDir() ? at : QString();
}

// Asked of the file system rather than read from permission bits, which say nothing of a
// folder such as /proc/self or one on a read-only mount.
bool canCreateFilesIn(const QString& folder) {
    QTemporaryFile probe(folder + "/.norix-probe-XXXXXX");
    return probe.open();
}

}  // namespace

bool settings::isDownloadFolder(const QString& path) {
    if (!QDir::isAbsolutePath(path) || hasControlCharacter(path)) return false;
    const QString folder = nearestExistingFolder(path);
    return !folder.isEmpty() && canCreateFilesIn(folder);
}
