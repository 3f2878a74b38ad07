#include "base/TraceDebug.h"

#include "base/Clock.h"
#include "base/StoredFile.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

std::mutex g_msgMutex;
FILE* g_msgFp = nullptr;
QByteArray g_msgPath;

QString traceFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/msg";
}

// Starts the file anew once it holds kMaxTraceFileBytes: the full one becomes the ".old"
// file, replacing an earlier one, so the log never takes more than twice the bound.
bool MakeRoomFor(size_t lineBytes) {
    const long size = std::ftell(g_msgFp);
    if (size < 0 || static_cast<quint64>(size) + lineBytes <= kMaxTraceFileBytes) return true;
    std::fclose(g_msgFp);
    const QByteArray old = g_msgPath + ".old";
    std::rename(g_msgPath.constData(), old.constData());
    g_msgFp = OpenStoredFileForAppend(QFile::decodeName(g_msgPath), /*truncate=*/true);
    return g_msgFp != nullptr;
}

}  // namespace

void TraceDebug(const QString& text) {
    const QString folder = traceFolder();
    QDir().mkpath(folder);
    QByteArray utf8 = text.toUtf8();
    if (static_cast<quint64>(utf8.size()) > kMaxTraceLineBytes) {
        utf8.truncate(static_cast<int>(kMaxTraceLineBytes));
        utf8 += "...";
    }

    std::unique_lock<std::mutex> lock(g_msgMutex);
    const time_t now = static_cast<time_t>(nrx::currentClock().epochSeconds());
    struct tm local {};
    localtime_r(&now, &local);
    if (!g_msgFp) {
        char day[16];
        strftime(day, sizeof(day), "%Y%m%d", &local);
        g_msgPath = QFile::encodeName(folder + "/msg-" + day + ".txt");
        // Something else in the file's place (a FIFO) loses the line, never waits; the core
        // hears of it, moves it aside and tells the user.
        g_msgFp = OpenStoredFileForAppend(QFile::decodeName(g_msgPath));
        if (!g_msgFp) {
            const QString path = QFile::decodeName(g_msgPath);
            lock.unlock();
            if (StandsInTheWay(path)) ReportInTheWay(path);
            return;
        }
        std::fseek(g_msgFp, 0, SEEK_END);  // so that ftell gives the size
    }
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    char prefix[64];
    const int prefixBytes = std::snprintf(prefix, sizeof(prefix), "[%s] [Trace] ", stamp);
    if (!MakeRoomFor(static_cast<size_t>(prefixBytes) + static_cast<size_t>(utf8.size()) + 1)) {
        return;
    }
    fwrite(prefix, 1, static_cast<size_t>(prefixBytes), g_msgFp);
    fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), g_msgFp);
    fputc('\n', g_msgFp);
    fflush(g_msgFp);
}

void CloseTraceLog() {
    std::lock_guard<std::mutex> lock(g_msgMutex);
    if (g_msgFp) {
        fclose(g_msgFp);
        g_msgFp = nullptr;
    }
}
