/*
 * Judges paths before a gate is made or an uploaded entry is removed. CheckGatePath resolves the
 * candidate and the folders from GatePlaces and returns the first verdict that applies, so the
 * order of its tests decides which reason is reported. MayRemoveUploadedEntry compares an entry's
 * kind, size and resolved place with its row, and answers false when the entry cannot be read.
 * Both look at the disk during the call and keep nothing, so they are to be asked directly before
 * acting.
 */
#include "gates/GatePathRules.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Folders of the operating system (Linux and macOS); a gate in one would send and delete
// system files.
const char* const kSystemFolders[] = {
    "/bin",         "/boot",   "/dev",     "/etc",          "/lib",   "/lib32",
    "/lib64",       "/libx32", "/opt",     "/proc",         "/root",  "/run",
    "/sbin",        "/srv",    "/sys",     "/usr",          "/var",   "/private/etc",
    "/private/var", "/System", "/Library", "/Applications", "/cores",
};

// lstat describes a link itself, not its target; the two helpers below depend on that to tell a
// link to a folder from a folder. A missing path gives false.
bool LStat(const QString& path, struct stat* status) {
    return ::lstat(QFile::encodeName(path).constData(), status) == 0;
}

bool IsLink(const QString& path) {
    struct stat status {};
    return LStat(path, &status) && S_ISLNK(status.st_mode);
}

bool IsRealFolder(const QString& path) {
    struct stat status {};
    return LStat(path, &status) && S_ISDIR(status.st_mode);
}

bool IsStrictlyBelow(const QString& path, const QString& folder) {
    return path != folder && IsAtOrBelow(path, folder);
}

// The part of `path` below the resolved gate, "" when it is not below it.
QStringList PartsBelow(const QString& resolved, const QString& resolvedGate) {
    if (!IsStrictlyBelow(resolved, resolvedGate)) {
        return {};
    }
    // With the gate /h/u/g and the path /h/u/g/a/x, mid(7) leaves a/x. For the gate / the root is
    // itself the separator, so only one character is cut.
    const QString below =
        resolvedGate == "/" ? resolved.mid(1) : resolved.mid(resolvedGate.size() + 1);
    return below.split('/');
}

}  // namespace

QString ResolvedPath(const QString& path) {
    QString existing = path;
    QStringList missing;
    // exists() follows links and calls a dangling one missing. IsLink stops the walk there, so the
    // link is not mistaken for a name still to be created.
    while (!QFileInfo::exists(existing) && !IsLink(existing)) {
        const QString parent = QFileInfo(existing).path();
        // The parent of / is / again, so the walk has to end here.
        if (parent == existing) {
            return QString();
        }
        missing.prepend(QFileInfo(existing).fileName());
        existing = parent;
    }
    QString resolved = QFileInfo(existing).canonicalFilePath();
    if (resolved.isEmpty()) {
        return QString();  // a dangling link
    }
    // If /home/u leads to /data/u and holds no "new", the path /home/u/new/sub leaves "new" and
    // "sub" in `missing` and becomes /data/u/new/sub.
    for (const QString& part : missing) {
        resolved = (resolved == "/" ? QString() : resolved) + "/" + part;
    }
    return resolved;
}

bool IsAtOrBelow(const QString& path, const QString& folder) {
    // ResolvedPath reports failure as an empty text. An empty folder would otherwise match every
    // absolute path through the prefix "/".
    if (folder.isEmpty() || path.isEmpty()) {
        return false;
    }
    if (folder == "/") {
        return path.startsWith('/');
    }
    // The slash keeps /home/ab from counting as below /home/a.
    return path == folder || path.startsWith(folder + "/");
}

GatePlaces CurrentGatePlaces(const QStringList& gatePaths) {
    GatePlaces places;
    places.home = QDir::homePath();
    for (const char* folder : kSystemFolders) {
        places.systemFolders.append(QString::fromLatin1(folder));
    }
    for (QStandardPaths::StandardLocation location :
         {QStandardPaths::AppDataLocation, QStandardPaths::AppLocalDataLocation,
          QStandardPaths::AppConfigLocation, QStandardPaths::CacheLocation}) {
        places.programFolders.append(QStandardPaths::writableLocation(location));
    }
    places.programFolders.append(QCoreApplication::applicationDirPath());
    places.gatePaths = gatePaths;
    places.ownerId = ::getuid();
    return places;
}

GatePathVerdict CheckGatePath(const QString& tgPath, const GatePlaces& places) {
    // cleanPath also cuts a slash at the end, so /home/u/g/ is refused while /home/u/g passes.
    if (!QDir::isAbsolutePath(tgPath) || QDir::cleanPath(tgPath) != tgPath) {
        return GatePathVerdict::NotClean;
    }
    // Tested before QFileInfo is used, which would report on the link's target. Only the last part
    // of the path is looked at; links higher up are followed by ResolvedPath.
    if (IsLink(tgPath)) {
        return GatePathVerdict::SymbolicLink;
    }
    const QFileInfo info(tgPath);
    const bool exists = info.exists();
    if (exists && !info.isDir()) {
        return GatePathVerdict::NotAFolder;
    }
    const QString resolved = ResolvedPath(tgPath);
    const QString home = ResolvedPath(places.home);
    if (resolved.isEmpty() || home.isEmpty()) {
        return GatePathVerdict::NotAFolder;
    }
    // With the home /home/u this refuses /home/u and /home, but not /home/u/g.
    if (resolved == "/" || IsAtOrBelow(home, resolved)) {
        return GatePathVerdict::RootOrHome;
    }
    for (const QString& system : places.systemFolders) {
        const QString resolvedSystem = ResolvedPath(system);
        if (IsAtOrBelow(home, system) || IsAtOrBelow(home, resolvedSystem)) {
            continue;  // a home among the system's folders, as root's is
        }
        // Both spellings are compared because a system folder may itself be a link, as /bin often
        // is to /usr/bin.
        if (IsAtOrBelow(resolved, system) ||
            (!resolvedSystem.isEmpty() && IsAtOrBelow(resolved, resolvedSystem))) {
            return GatePathVerdict::SystemFolder;
        }
    }
    for (const QString& program : places.programFolders) {
        const QString resolvedProgram = ResolvedPath(program);
        if (!resolvedProgram.isEmpty() &&
            (IsAtOrBelow(resolved, resolvedProgram) || IsAtOrBelow(resolvedProgram, resolved))) {
            return GatePathVerdict::ProgramFolder;
        }
    }
    // A folder that already exists outside the home gets past this test, but the next one requires
    // the user to own it.
    if (!exists && !IsStrictlyBelow(resolved, home)) {
        return GatePathVerdict::OutsideHome;
    }
    if (exists && info.ownerId() != places.ownerId) {
        return GatePathVerdict::NotOwned;
    }
    for (const QString& gate : places.gatePaths) {
        const QString resolvedGate = ResolvedPath(gate);
        if (resolvedGate.isEmpty() || resolvedGate == resolved) {
            continue;  // the same gate again is answered by the gate checks
        }
        // Tested in both directions, since the outer of two nested gates would also take in the
        // inner one's files.
        if (IsAtOrBelow(resolved, resolvedGate) || IsAtOrBelow(resolvedGate, resolved)) {
            return GatePathVerdict::AroundOrInsideGate;
        }
    }
    const QString meta = tgPath + "/.tg";
    for (const QString& path : {meta, meta + "/tgbase.dat", meta + "/tgfile.db", meta + "/tglog"}) {
        // IsLink is false for a missing path, so a folder without gate metadata passes.
        if (IsLink(path)) {
            return GatePathVerdict::LinkedMetadata;
        }
    }
    // A plain file named .tg gets the same verdict as a link.
    if (QFileInfo::exists(meta) && !IsRealFolder(meta)) {
        return GatePathVerdict::LinkedMetadata;
    }
    return GatePathVerdict::Allowed;
}

bool MayRemoveUploadedEntry(const QString& tgPath, const TGFile& row) {
    // A text compare that also refuses the gate folder itself. It lets a path such as /g/../x
    // through; the compare of resolved paths at the end refuses that one.
    if (!IsRealFolder(tgPath) || !IsStrictlyBelow(row.tgfpath_Abs, tgPath)) {
        return false;
    }
    struct stat status {};
    if (!LStat(row.tgfpath_Abs, &status)) {
        return false;
    }
    // A file whose size differs from its row is kept: 1000 bytes recorded and 1200 on disk give
    // false.
    const bool isFile =
        row.tgftype == 1 && S_ISREG(status.st_mode) && quint64(status.st_size) == row.tgfsize;
    const bool isFolder = row.tgftype == 0 && S_ISDIR(status.st_mode);
    if (!isFile && !isFolder) {
        return false;
    }
    // Resolving catches a parent folder that is a link leading out of the gate: the list is then
    // empty. Whole names are compared at every depth, so Sent/a is refused and Sent2/a is not.
    const QStringList parts = PartsBelow(QFileInfo(row.tgfpath_Abs).canonicalFilePath(),
                                         QFileInfo(tgPath).canonicalFilePath());
    return !parts.isEmpty() && !parts.contains(".tg") && !parts.contains("Sent");
}
