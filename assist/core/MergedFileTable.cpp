#include "core/MergedFileTable.h"

namespace {

// The stream carries a member's path inside the package without its leading "/".
const char* Relative(const char* path) {
    while (*path == '/') ++path;
    return path;
}

}  // namespace

MergedFileTable::MergedFileTable(const QList<SFile*>& members) : entries_(members.size()) {
    // The texts first, at their final place: the entries point into them. Their size is
    // counted first, so that a table of many members is made once at its size, not grown
    // by doubling and then copied to fit.
    std::vector<size_t> starts;
    starts.reserve(2 * static_cast<size_t>(members.size()));
    size_t textBytes = 0;
    for (const SFile* member : members) {
        textBytes += static_cast<size_t>(member->file_abs.toUtf8().size() +
                                         member->file_path.toUtf8().size()) +
                     2;
    }
    texts_.reserve(textBytes);
    for (const SFile* member : members) {
        for (const QByteArray& text : {member->file_abs.toUtf8(), member->file_path.toUtf8()}) {
            starts.push_back(texts_.size());
            texts_.append(text.constData(), static_cast<size_t>(text.size()));
            texts_.push_back('\0');
        }
    }
    for (int i = 0; i < members.size(); ++i) {
        const SFile& member = *members[i];
        MergedFileEntry& entry = entries_[i];
        entry = MergedFileEntry{};
        entry.file_abs = texts_.c_str() + starts[2 * i];
        entry.file_path = Relative(texts_.c_str() + starts[2 * i + 1]);
        varn::SetEntryIdentity(entry, member.source);
        entry.size = static_cast<int64_t>(member.file_size);
        entry.mode = member.file_mode;
    }
}

QList<SFile> MergedFileTable::Members(const QString& mergedPath) const {
    QList<SFile> members;
    members.reserve(Count());
    for (size_t i = 0; i < entries_.size(); ++i) {
        const MergedFileEntry& entry = entries_[i];
        SFile member;
        member.file_abs = QString::fromUtf8(entry.file_abs);
        member.file_path = QString::fromUtf8(PathText(i));
        member.file_size = static_cast<uint64_t>(entry.size);
        member.file_mode = entry.mode;
        member.combination_fname = mergedPath;
        member.source = varn::EntryIdentity(entry);
        members.append(member);
    }
    return members;
}

const char* MergedFileTable::PathText(size_t index) const {
    // A member's path inside the package follows its local path's terminator.
    const char* local = entries_[index].file_abs;
    return local + std::char_traits<char>::length(local) + 1;
}

SharedMemberTable::SharedMemberTable(const QList<SFile*>& members) : table_(members) {
    // A table the format cannot carry is refused by every open all the same.
    if (Count() > 0) mfile_share(Entries(), Count());
}

SharedMemberTable::~SharedMemberTable() {
    if (Count() > 0) mfile_unshare(Entries());
}
