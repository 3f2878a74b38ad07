// Where the front file-manager window looks: the folder dropped files most likely come
// from. The watcher asks a provider once a second while a session is active; Linux has no
// front file-manager window to ask, so its provider answers the user's Desktop folder.
#pragma once

#include <QString>

class FrontFolderProvider {
public:
    virtual ~FrontFolderProvider() = default;
    // The folder's absolute path as the platform reports it (a trailing "/" and line feed
    // allowed); anything that does not start with "/" means "no answer". Called on the
    // watcher's thread; it may take long.
    virtual QString frontFolder() = 0;
};

// The Linux default: the Desktop folder of the user.
class DesktopFolderProvider final : public FrontFolderProvider {
public:
    QString frontFolder() override;
};
