// Where a gate may be made, and which uploaded entries a gate may delete or move. Gates delete
// and move the user's files, so nothing outside a gate folder may ever be touched: every test
// here is made on the path as the file system resolves it, symbolic links followed.
#pragma once

#include "gates/TGFile.h"

#include <QString>
#include <QStringList>

// The folders a new gate is judged against.
struct GatePlaces {
    QString home;                // the user's home folder
    QStringList systemFolders;   // no gate inside one of these
    QStringList programFolders;  // the program's own data: no gate inside or around one
    QStringList gatePaths;       // the user's gates: no new gate inside or around one
    uint ownerId = 0;            // an existing gate folder must belong to this user
};

enum class GatePathVerdict {
    Allowed,
    NotClean,      // not absolute, or with ".", ".." or doubled "/" parts
    SymbolicLink,  // the gate folder itself is a link
    NotAFolder,    // something other than a folder is in the way
    RootOrHome,    // "/", the home folder, or a folder around the home folder
    SystemFolder,
    ProgramFolder,
    OutsideHome,  // a folder to be made outside the home folder
    NotOwned,
    AroundOrInsideGate,
    LinkedMetadata,  // ".tg" or a file in it is a link, so gate writes would land elsewhere
};

// The places of this process: its user's home, the system's folders, the program's folders.
GatePlaces CurrentGatePlaces(const QStringList& gatePaths);

GatePathVerdict CheckGatePath(const QString& tgPath, const GatePlaces& places);

// The path with every symbolic link resolved, also for a path whose last parts do not exist
// yet (they are appended to the resolved existing folder); empty when it cannot be resolved.
QString ResolvedPath(const QString& path);
// True when `path` equals `folder` or lies below it (both resolved, plain text compare).
bool IsAtOrBelow(const QString& path, const QString& folder);

// True when an uploaded entry may be deleted or moved out of its gate: the gate is a real
// folder; the entry is a regular file of the recorded size (a file row) or a real folder (a
// folder row), no symbolic link, lying below the gate once resolved, and in no ".tg" or
// "Sent" folder.
bool MayRemoveUploadedEntry(const QString& tgPath, const TGFile& row);
