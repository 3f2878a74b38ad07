// Names from the server (account, workspace and sender names, task ids) used as one
// component of a local path.
#pragma once

#include <QString>

// The name as one harmless path component: "/" and "\" become "_", control characters are
// dropped, and leading dots become "_" so that no "..", "." or hidden name is made.
QString SafePathComponent(const QString& name);
// True when the name can be used as it is: SafePathComponent leaves it unchanged and it
// is not empty.
bool IsSafePathComponent(const QString& name);
// The folder downloads of the named account go to when they are sorted by account: the
// name made safe below the download folder; the download folder itself without a name.
QString AccountDownloadFolder(const QString& downloadDir, const QString& userName);
