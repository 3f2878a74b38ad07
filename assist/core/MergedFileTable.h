// The member table of a merged small-file entry as the merged-stream library reads it.
#pragma once

#include "dispatch/SFile.h"

#include "mfile.h"

#include <QList>

#include <vector>

// One entry per member, in member order, each with the identity its member was recorded
// with (a member without one is never read). A member's path inside the package starts with
// "/" ("/F/a.txt"); the stream carries it relative ("F/a.txt").
std::vector<MergedFileEntry> MergedFileTable(const QList<SFile*>& members);
