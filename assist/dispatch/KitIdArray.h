// File ids as the kit takes them: an array of separate 128-byte buffers, each holding the
// UTF-8 id cut to 127 bytes and zero-terminated.
#pragma once

#include <QStringList>

#include <array>
#include <vector>

class KitIdArray {
public:
    explicit KitIdArray(const QStringList& ids);
    KitIdArray(const KitIdArray&) = delete;
    KitIdArray& operator=(const KitIdArray&) = delete;

    const char** data() { return pointers_.data(); }
    int size() const { return static_cast<int>(pointers_.size()); }

private:
    std::vector<std::array<char, 128>> buffers_;
    std::vector<const char*> pointers_;
};
