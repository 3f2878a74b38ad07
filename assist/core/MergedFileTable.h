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

// The table of one merged entry that every stream opened over the entry reads: made once,
// indexed once by the stream library, never changed, and kept by each open stream until it
// closes.
class SharedMemberTable {
public:
    explicit SharedMemberTable(const QList<SFile*>& members);
    ~SharedMemberTable();
    SharedMemberTable(const SharedMemberTable&) = delete;
    SharedMemberTable& operator=(const SharedMemberTable&) = delete;

    // Null without members.
    const MergedFileEntry* Entries() const { return entries_.empty() ? nullptr : entries_.data(); }
    int Count() const { return static_cast<int>(entries_.size()); }

private:
    const std::vector<MergedFileEntry> entries_;
};
