// Where the one-instance lock and its socket live. The user's runtime folder serves when it
// is a real folder of this user that no one else can enter. Without XDG_RUNTIME_DIR the
// runtime folder is a fixed name in the shared temporary folder, which another user can make
// first (a folder, a link, a file); then the lock goes to a private folder in the program's
// own cache folder, so that the guard still holds and no lock is tried at a shared or root
// path.
#pragma once

#include <QString>

// The folder, made when missing; empty when not even the cache folder is the user's own.
QString InstanceLockFolder();
