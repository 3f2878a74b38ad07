// The per-user folders of a session and their removal.
#pragma once

#include <QString>

// The folder that holds this OS user's session temporary folders:
// "<temporary location>/<appName>-<uid>", so that users of one machine never share it. Not the
// runtime folder: that is often a small memory file system, and bundles are zipped here.
QString UserTempParent(const QString& appName);

// Makes folder and its missing parents with mode 0700, then checks that folder and its
// parent are real folders (no symbolic links) owned by this user, and leaves both 0700.
// False when one of them is not; a folder of another user is never changed.
bool MakePrivateFolder(const QString& folder);

// Removes a folder tree without following symbolic links: a link is removed, never what it
// points to. Read-only entries are made writable by their owner first. True when the folder
// is gone (or never existed); every entry is tried even after a failure.
bool close_active_app_helper(const QString& folder);
