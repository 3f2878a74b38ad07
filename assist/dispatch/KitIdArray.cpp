#include "dispatch/KitIdArray.h"

#include <algorithm>
#include <cstring>

KitIdArray::KitIdArray(const QStringList& ids) : buffers_(static_cast<size_t>(ids.size())) {
    for (int i = 0; i < ids.size(); ++i) {
        std::array<char, 128>& buffer = buffers_[static_cast<size_t>(i)];
        const QByteArray id = ids[i].toUtf8();
        const size_t length = std::min<size_t>(static_cast<size_t>(id.size()), buffer.size() - 1);
        std::memcpy(buffer.data(), id.constData(), length);
        buffer[length] = '\0';
        pointers_.push_back(buffer.data());
    }
}
