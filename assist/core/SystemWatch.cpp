/*
 * Polls a provider for the front folder on a dedicated thread and keeps the latest answer for
 * callers on other threads. The constructor moves the timer and the object to that thread, and
 * each timeout runs the query slot there. The flag and the path have a mutex each, and neither is
 * held during the provider call, so a slow answer does not block readers.
 */
#include "core/SystemWatch.h"

#include "base/Clock.h"

#include <QStandardPaths>
#include <QTimer>

namespace {

constexpr int kQueryIntervalMs = 1000;
// The answer is read as the first line of at most this many bytes.
constexpr int kAnswerBytes = 255;

QString desktopFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

}  // namespace

QString DesktopFolderProvider::frontFolder() {
    return desktopFolder();
}

SystemWatch::SystemWatch(std::unique_ptr<FrontFolderProvider> provider, QObject* parent)
    : QObject(parent),
      m_Provider(provider ? std::move(provider) : std::make_unique<DesktopFolderProvider>()),
      m_FrontFinderPath(desktopFolder()) {
    m_Timer = new QTimer();
    m_Timer->setSingleShot(true);
    m_Timer->setInterval(nrx::currentClock().timerIntervalMs(kQueryIntervalMs));
    connect(m_Timer, &QTimer::timeout, this, &SystemWatch::onSystemMousePressed);
    // The timer lives with the watcher, so the query re-arms it on the watcher's thread.
    m_Timer->moveToThread(&m_Thread);
    moveToThread(&m_Thread);
    m_Thread.start(QThread::InheritPriority);
    // A QTimer may only be started from its own thread, so the start is queued and runs in the
    // event loop of m_Thread.
    QMetaObject::invokeMethod(m_Timer, qOverload<>(&QTimer::start), Qt::QueuedConnection);
}

// The timer goes before quit because the blocking call needs the event loop still running; it also
// waits out a query in progress. Destroy the watcher from another thread, since a blocking call to
// the current thread would deadlock.
SystemWatch::~SystemWatch() {
    if (m_Timer) {
        QTimer* timer = m_Timer;
        // A timer is stopped and deleted on its own thread.
        QMetaObject::invokeMethod(
            timer, [timer] { delete timer; }, Qt::BlockingQueuedConnection);
        m_Timer = nullptr;
    }
    if (!m_Thread.isFinished()) {
        m_Thread.quit();
        m_Thread.wait();
    }
}

void SystemWatch::StartUpdate() {
    QMutexLocker lock(&m_mutex_update);
    m_NeedUpdate = true;
}

void SystemWatch::StopUpdate() {
    QMutexLocker lock(&m_mutex_update);
    m_NeedUpdate = false;
}

bool SystemWatch::IsNeedUpdate() {
    QMutexLocker lock(&m_mutex_update);
    return m_NeedUpdate;
}

QString SystemWatch::FrontFinderPath() {
    QMutexLocker lock(&m_mutex_path);
    return m_FrontFinderPath;
}

void SystemWatch::SetFrontFinderPath(const QString& path) {
    QMutexLocker lock(&m_mutex_path);
    m_FrontFinderPath = path;
}

void SystemWatch::onSystemMousePressed() {
    if (IsNeedUpdate()) {
        const QString folder = NormalizeAnswer(m_Provider->frontFolder());
        SetFrontFinderPath(folder);
    }
    // Re-armed even while updates are off, so StartUpdate only has to set the flag and takes
    // effect at the next timeout.
    if (m_Timer) {
        m_Timer->start();
    }
}

// The line feed has to go before the slash, which stands in front of it: "/a/b/\nx" is cut to
// "/a/b/\n", then "/a/b/", then "/a/b". The cap counts UTF-8 bytes, not characters, and includes
// the line feed.
QString SystemWatch::NormalizeAnswer(const QString& answer) {
    QByteArray text = answer.toUtf8();
    const int lineEnd = text.indexOf('\n');
    if (lineEnd >= 0) {
        text.truncate(lineEnd + 1);
    }
    text.truncate(kAnswerBytes);
    if (text.endsWith('\n')) {
        text.chop(1);
    }
    if (text.endsWith('/')) {
        text.chop(1);
    }
    const QString folder = QString::fromUtf8(text);
    return folder.startsWith('/') ? folder : desktopFolder();
}
