#include "core/MergedFileTable.h"

namespace {

QByteArray InsidePath(const SFile& member) {
    QString path = member.file_path;
    while (path.startsWith('/')) path.remove(0, 1);
    return path.toUtf8();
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
        textBytes +=
            static_cast<size_t>(member->file_abs.toUtf8().size() + InsidePath(*member).size()) + 2;
    }
    texts_.reserve(textBytes);
    for (const SFile* member : members) {
        for (const QByteArray& text : {member->file_abs.toUtf8(), InsidePath(*member)}) {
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
        entry.file_path = texts_.c_str() + starts[2 * i + 1];
        varn::SetEntryIdentity(entry, member.source);
        entry.size = static_cast<int64_t>(member.file_size);
        entry.mode = member.file_mode;
    }
}

SharedMemberTable::SharedMemberTable(const QList<SFile*>& members) : table_(members) {
    // A table the format cannot carry is refused by every open all the same.
    if (Count() > 0) mfile_share(Entries(), Count());
}

SharedMemberTable::~SharedMemberTable() {
    if (Count() > 0) mfile_unshare(Entries());
}
