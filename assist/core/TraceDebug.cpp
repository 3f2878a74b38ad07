#include "core/TraceDebug.h"

#include "core/Clock.h"

#include <QDir>
#include <QStandardPaths>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

std::mutex g_msgMutex;
FILE* g_msgFp = nullptr;

QString traceFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/msg";
}

}  // namespace

void TraceDebug(const QString& text) {
    const QString folder = traceFolder();
    QDir().mkpath(folder);
    const QByteArray utf8 = text.toUtf8();

    std::lock_guard<std::mutex> lock(g_msgMutex);
    const time_t now = static_cast<time_t>(nrx::currentClock().epochSeconds());
    struct tm local {};
    localtime_r(&now, &local);
    if (!g_msgFp) {
        char day[16];
        strftime(day, sizeof(day), "%Y%m%d", &local);
        const QByteArray path = QFile::encodeName(folder + "/msg-" + day + ".txt");
        g_msgFp = fopen(path.constData(), "a");
        if (!g_msgFp) {
            return;
        }
    }
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    fprintf(g_msgFp, "[%s] [Trace] ", stamp);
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
