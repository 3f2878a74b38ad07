#include "core/MergedFileTable.h"

#include <cstring>

namespace {

void CopyText(const QString& text, char* field, size_t width) {
    QByteArray bytes = text.toUtf8();
    std::memset(field, 0, width);
    std::memcpy(field, bytes.constData(), std::min<size_t>(bytes.size(), width - 1));
}

}  // namespace

std::vector<MergedFileEntry> MergedFileTable(const QList<SFile*>& members) {
    std::vector<MergedFileEntry> table(members.size());
    for (int i = 0; i < members.size(); ++i) {
        const SFile& member = *members[i];
        MergedFileEntry& entry = table[i];
        std::memset(&entry, 0, sizeof(entry));
        CopyText(member.file_abs, entry.file_abs, sizeof(entry.file_abs));
        QString path = member.file_path;
        while (path.startsWith('/')) path.remove(0, 1);
        CopyText(path, entry.file_path, sizeof(entry.file_path));
        varn::SetEntryIdentity(entry, member.source);
        entry.size = static_cast<int64_t>(member.file_size);
        entry.mode = member.file_mode;
    }
    return table;
}

SharedMemberTable::SharedMemberTable(const QList<SFile*>& members)
    : entries_(MergedFileTable(members)) {
    // A table the format cannot carry is refused by every open all the same.
    if (!entries_.empty()) mfile_share(entries_.data(), Count());
}

SharedMemberTable::~SharedMemberTable() {
    if (!entries_.empty()) mfile_unshare(entries_.data());
}
