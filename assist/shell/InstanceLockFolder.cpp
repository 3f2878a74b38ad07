#include "shell/InstanceLockFolder.h"

#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

#include "core/SessionFolders.h"

namespace {

// A link is not followed: whoever owns it can point it elsewhere later.
bool IsPrivateFolderOfThisUser(const QString& path) {
    struct stat info;
    return !path.isEmpty() && lstat(QFile::encodeName(path).constData(), &info) == 0 &&
           S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

QString InstanceLockFolder() {
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (IsPrivateFolderOfThisUser(runtime)) return runtime;
    const QString own =
        QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/instance";
    return MakePrivateFolder(own) ? own : QString();
}
