// The per-user folders of a session and their removal.
#pragma once

#include <QString>

// The folder that holds this OS user's session temporary folders: "temp" in the user's own
// cache folder. A fixed name in the shared temporary folder could be made first by another
// user, who would then hold every sign-in of this one. Not the runtime folder: that is often
// a small memory file system, and bundles are zipped here.
QString UserTempParent();

// Makes folder and its missing parents with mode 0700, then checks that folder and its
// parent are real folders (no symbolic links) owned by this user, and leaves both 0700.
// False when one of them is not; a folder of another user is never changed.
bool MakePrivateFolder(const QString& folder);
// True when something is at path that is not a real folder of this user: a file, a link, a
// folder of another owner.
bool IsOtherThanOwnFolder(const QString& path);

// Removes a folder tree without following symbolic links: a link is removed, never what it
// points to. Read-only entries are made writable by their owner first. True when the folder
// is gone (or never existed); every entry is tried even after a failure.
bool close_active_app_helper(const QString& folder);
