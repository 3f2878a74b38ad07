// The program's data (settings, the databases with every uploaded path and title, logs, the
// trace log, keys) are the user's alone. One call at start-up covers every part that writes
// there: from then on each file the process makes is 0600 and each folder 0700, and what an
// earlier version left in the data folder is made so too.
#pragma once

#include <QString>

// Sets the process's file creation mask to 077, makes `folder` when it is missing, and takes
// the group and other permission bits from it and from everything below it. Symbolic links
// are neither changed nor followed. False when `folder` is not a real folder of this user or
// cannot be made.
bool MakeProgramDataPrivate(const QString& folder);
