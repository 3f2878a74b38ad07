#include "core/FileManager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace {

constexpr int kShowItemsTimeoutMs = 5000;

}  // namespace

DesktopFileManager::DesktopFileManager(QString busConnection)
    : m_BusConnection(std::move(busConnection)) {}

bool DesktopFileManager::ShowItem(const QString& path) {
    QDBusConnection bus = m_BusConnection.isEmpty() ? QDBusConnection::sessionBus()
                                                    : QDBusConnection(m_BusConnection);
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                       "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    QDBusMessage reply = bus.call(call, QDBus::Block, kShowItemsTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool DesktopFileManager::OpenFolder(const QString& folder) {
    return QProcess::startDetached("xdg-open", {folder});
}

int OpenFileLocation(const QString& path, FileManager& manager) {
    QFileInfo info(QDir::cleanPath(path));
    if (path.isEmpty() || !info.exists()) return -1;
    if (manager.ShowItem(info.absoluteFilePath())) return 0;
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    return manager.OpenFolder(folder) ? 0 : -1;
}
