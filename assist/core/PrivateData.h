// The program's data (settings, the databases with every uploaded path and title, logs, the
// trace log, keys) are the user's alone. One call at start-up covers every part that writes
// there: from then on each file made there is 0600 and each folder 0700, and what an earlier
// version left in the data folder is made so too. The process's file creation mask stays the
// user's, so what the program makes elsewhere (downloads above all) gets the user's usual modes.
#pragma once

#include <QString>

// Makes `folder` when it is missing, takes the group and other permission bits from it and
// from everything below it, and gives each folder there an owner-only default access list, so
// that new entries are made private whatever the creation mask. Symbolic links are neither
// changed nor followed. False when `folder` is not a real folder of this user or cannot be made.
bool MakeProgramDataPrivate(const QString& folder);
