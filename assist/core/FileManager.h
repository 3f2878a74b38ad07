// Showing a place on disk in the desktop's file manager. The desktop asks the file manager
// over the freedesktop D-Bus interface (org.freedesktop.FileManager1.ShowItems), and when
// no file manager answers there, opens the folder with the desktop's default handler
// (xdg-open). Both take the path as an argument of their own, never inside a command line.
#pragma once

#include <QString>

class FileManager {
public:
    virtual ~FileManager() = default;
    // Asks the file manager to show the file or folder selected in its folder; true when it
    // took the request.
    virtual bool ShowItem(const QString& path) = 0;
    // Opens the folder with the desktop's default handler; true when that was started.
    virtual bool OpenFolder(const QString& folder) = 0;
};

class DesktopFileManager final : public FileManager {
public:
    // The user's session bus, reached on first use, unless a test names another connection.
    explicit DesktopFileManager(QString busConnection = QString());
    bool ShowItem(const QString& path) override;
    bool OpenFolder(const QString& folder) override;

private:
    QString m_BusConnection;
};

// 0 when the file manager was asked to show the path (or its folder was opened), -1 when
// the path does not exist or neither could be started.
int OpenFileLocation(const QString& path, FileManager& manager);
