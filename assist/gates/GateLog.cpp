#include "gates/GateLog.h"

#include "base/StoredFile.h"
#include "gates/GateFiles.h"

#include <QDir>

namespace {

void Log(const QString& tgPath, const QString& levelTag, const QString& text) {
    const QDateTime day = QDateTime::currentDateTime();
    AppendGateLogLine(tgPath, levelTag, text, day, QDateTime::currentDateTime());
}

}  // namespace

void AppendGateLogLine(const QString& tgPath, const QString& levelTag, const QString& text,
                       const QDateTime& day, const QDateTime& stamp) {
    // The synchroniser, the sender and the controller log to the same gate at once: each line
    // goes in one write, and no lock is held while one gate's disk keeps a thread waiting.
    const QString folder = AddSuffix(AddSuffix(tgPath) + ".tg") + "tglog";
    QDir().mkpath(folder);
    const QString line = levelTag + "[" + stamp.toString("yyyy-MM-dd hh:mm:ss.zzz") + "] " +
                         "[NorixPortal] " + text + "\n";
    AppendToStoredFile(folder + "/" + day.toString("yyyy-MM-dd") + ".log", line.toUtf8());
}

void LogInfo(const QString& tgPath, const QString& text) {
    Log(tgPath, "[INFO] ", text);
}

void LogError(const QString& tgPath, const QString& text) {
    Log(tgPath, "[ERROR] ", text);
}
