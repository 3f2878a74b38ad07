// The member table of a merged small-file entry as the merged-stream library reads it.
#pragma once

#include "dispatch/SFile.h"

#include "mfile.h"

#include <QList>

#include <string>
#include <vector>

// One entry per member, in member order, each with the identity its member was recorded
// with (a member without one is never read). A member's path inside the package starts with
// "/" ("/F/a.txt"); the stream carries it relative ("F/a.txt"). The entries point into the
// table's own texts, each path at its length, so the table is neither copied nor moved. The
// table holds all of its members, so that it can be their only copy.
class MergedFileTable {
public:
    explicit MergedFileTable(const QList<SFile*>& members);
    MergedFileTable(const MergedFileTable&) = delete;
    MergedFileTable& operator=(const MergedFileTable&) = delete;

    // Null without members.
    const MergedFileEntry* Entries() const { return entries_.empty() ? nullptr : entries_.data(); }
    int Count() const { return static_cast<int>(entries_.size()); }
    // The members again, as the merged entry at mergedPath holds them.
    QList<SFile> Members(const QString& mergedPath) const;

private:
    // The member's path inside the package, as it was given.
    const char* PathText(size_t index) const;

    std::string texts_;  // every member's two paths, each ending in a zero
    std::vector<MergedFileEntry> entries_;
};

// The table of one merged entry that every stream opened over the entry reads: made once,
// indexed once by the stream library, never changed, and kept by each open stream until it
// closes.
class SharedMemberTable {
public:
    explicit SharedMemberTable(const QList<SFile*>& members);
    ~SharedMemberTable();
    SharedMemberTable(const SharedMemberTable&) = delete;
    SharedMemberTable& operator=(const SharedMemberTable&) = delete;

    const MergedFileEntry* Entries() const { return table_.Entries(); }
    int Count() const { return table_.Count(); }
    QList<SFile> Members(const QString& mergedPath) const { return table_.Members(mergedPath); }

private:
    const MergedFileTable table_;
};
