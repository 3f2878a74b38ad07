// Stored files found damaged: moved aside beside themselves, never deleted, so that a fresh
// file can take their place and the old one can still be looked at.
#pragma once

#include <QList>
#include <QString>

struct SetAsideFile {
    QString path;     // where the damaged file was
    QString movedTo;  // where it is now
};

// Renames the file to "<path>.damaged-<yyyyMMdd-HHmmss>" (local time; "-2", "-3"... added when
// that name is taken), with its SQLite companions "-wal", "-shm" and "-journal" when present,
// and logs it. The new path, or empty when the file could not be moved.
QString SetAsideDamagedFile(const QString& path);
