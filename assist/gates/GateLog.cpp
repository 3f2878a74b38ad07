#include "gates/GateLog.h"

#include "gates/GateFiles.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

#include <mutex>

namespace {

// The synchroniser, the sender and the controller log to the same gate at once; one line is
// written whole before the next one starts.
std::mutex g_logMutex;

void Log(const QString& tgPath, const QString& levelTag, const QString& text) {
    const QDateTime day = QDateTime::currentDateTime();
    AppendGateLogLine(tgPath, levelTag, text, day, QDateTime::currentDateTime());
}

}  // namespace

void AppendGateLogLine(const QString& tgPath, const QString& levelTag, const QString& text,
                       const QDateTime& day, const QDateTime& stamp) {
    const QString folder = AddSuffix(AddSuffix(tgPath) + ".tg") + "tglog";
    std::lock_guard<std::mutex> lock(g_logMutex);
    QDir().mkpath(folder);
    QFile file(folder + "/" + day.toString("yyyy-MM-dd") + ".log");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return;
    }
    QTextStream out(&file);
    out.setCodec("UTF-8");
    out << levelTag << "[" << stamp.toString("yyyy-MM-dd hh:mm:ss.zzz") << "] "
        << "[NorixPortal] " << text << "\n";
    out.flush();
}

void LogInfo(const QString& tgPath, const QString& text) {
    Log(tgPath, "[INFO] ", text);
}

void LogError(const QString& tgPath, const QString& text) {
    Log(tgPath, "[ERROR] ", text);
}
