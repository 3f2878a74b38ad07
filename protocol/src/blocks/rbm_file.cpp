/*
 * Turns a list's reported bitmap bytes into a checksummed image and back, and moves that image
 * through the caller's callbacks. Saving builds the whole image in memory before it opens the file
 * for writing; loading reads the whole file, checks its mark and version, then has the parser lay
 * out and fill an empty list. Save, load and delete derive the file name through one helper, so
 * they agree on it. A loaded list is rebased: its local bit 0 is the first block of the byte that
 * was posFirst when it was saved.
 */
#include "blocks/rbm_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "front/zelt_log.h"
#include "zsys/byteorder.h"
#include "zsys/crc32.h"

namespace {

constexpr size_t kNameBytes = 1024;
constexpr uint8_t kVersion = 2;
// Largest file a valid list can have: a full 32-bit bitmap and the frame around it.
constexpr int64_t kMaxFileBytes = kRbmHeaderBytes + (int64_t{1} << 29) + kRbmTrailerBytes;

struct ByteArrayDeleter {
    void operator()(uint8_t* p) const { delete[] p; }
};
using Bytes = std::unique_ptr<uint8_t[], ByteArrayDeleter>;

// Closes the file through the callbacks when it leaves scope.
struct OpenFile {
    const ZeltIOCallbacks* callbacks;
    void* handle;
    // Does nothing after an explicit Close, which nulls the handle first, so a file is closed at
    // most once.
    ~OpenFile() { Close(); }
    // Closes now: whether the close succeeded (a written resume file takes its name there).
    bool Close() {
        void* open = handle;
        handle = nullptr;
        // Without a close callback this is false, and a save then fails even if every byte was
        // written.
        return open && callbacks->close && callbacks->close(open, callbacks->user) == 0;
    }
};

// The bytes of the named resume file, or null.
Bytes read_whole(const ZeltIOCallbacks* cb, const char* fileName, int64_t* size) {
    *size = 0;
    if (!cb->stat || !cb->open || !cb->read) return nullptr;
    if (cb->stat(fileName, ZELT_FILE_RESUME, size, cb->user) < 0 || *size <= 0 ||
        *size > kMaxFileBytes)
        return nullptr;
    Bytes bytes(new (std::nothrow) uint8_t[*size]);
    if (!bytes) return nullptr;
    OpenFile file{cb, cb->open(fileName, ZELT_FILE_RESUME, cb->user)};
    if (!file.handle) return nullptr;
    // The cast cannot overflow: the size was capped at 2^29 + 36 bytes, well under 2^31.
    const int32_t want = static_cast<int32_t>(*size);
    // A short read counts as failure; the file closes on either path as `file` leaves scope.
    if (cb->read(file.handle, bytes.get(), want, cb->user) != want) return nullptr;
    return bytes;
}

}  // namespace

int32_t GetBitmapFilename(const char* name, char* buffer, size_t size) {
    // The name gains five characters and a terminating zero. With 1024 bytes the longest name
    // accepted is 1017, as 1017 + 6 = 1023 is below the size.
    if (!name || std::strlen(name) + 6 >= size) return ZELT_E_BAD_ARG;
    std::snprintf(buffer, size, ".%s.rbm", name);
    return 0;
}

int32_t SaveRBMFile(BitmapList* list, const ZeltIOCallbacks* cb, const char* name) {
    char fileName[kNameBytes];
    if (GetBitmapFilename(name, fileName, sizeof fileName) != 0) return ZELT_E_BAD_ARG;
    // Zero must also be refused because the start computation below divides by the block size.
    if (list->blockSize <= 0 || list->blockSize > 0xFFFF) return ZELT_E_BAD_ARG;
    // The result is ignored; a file that could not be created shows up when the open below fails.
    if (cb->create) cb->create(fileName, 1, ZELT_FILE_RESUME, cb->user);

    // Bytes before posFirst are all 0xFF, so the start offset stands for them; bytes from posEnd
    // on are not stored and load as missing.
    const int32_t n = list->bits ? std::max(0, list->posEnd - list->posFirst) : 0;
    const size_t total = kRbmHeaderBytes + static_cast<size_t>(n) + kRbmTrailerBytes;
    // The trailing () zeroes the buffer, which gives header bytes 10 to 15 their zeros.
    Bytes buf(new (std::nothrow) uint8_t[total]());
    if (!buf) return ZELT_E_NO_MEMORY;

    // With firstBlock 0, posFirst 3 and 1000-byte blocks, start is 24 * 1000 = 24000. The 64-bit
    // cast keeps the product from overflowing in large files.
    int64_t start = (list->firstBlock + static_cast<int64_t>(list->posFirst) * 8) * list->blockSize;
    if (list->firstBlock == 0 && list->posFirst == 0)
        start = list->offset / list->blockSize * list->blockSize;
    uint8_t* p = buf.get();
    std::memcpy(p, "RBM", 3);
    p[3] = kVersion;
    put_be32(p + 4, static_cast<uint32_t>(n + 24));
    put_be16(p + 8, static_cast<uint16_t>(list->blockSize));
    put_be64(p + 16, static_cast<uint64_t>(list->fileSize));
    put_be64(p + 24, static_cast<uint64_t>(start));
    if (n > 0)
        std::memcpy(p + kRbmHeaderBytes, list->bits + list->posFirst, static_cast<size_t>(n));
    const uint32_t crc = zelt_crc32(p, kRbmHeaderBytes + static_cast<size_t>(n));
    put_be32(p + kRbmHeaderBytes + n, crc);

    if (!cb->open || !cb->write) return ZELT_E_FILE_ACCESS;
    OpenFile file{cb, cb->open(fileName, ZELT_FILE_RESUME_WRITE, cb->user)};
    if (!file.handle) return ZELT_E_FILE_ACCESS;
    const int32_t written = cb->write(file.handle, p, static_cast<int32_t>(total), cb->user);
    // Closed by hand because the destructor would drop the result.
    const bool closed = file.Close();
    ZLOG_DEBUG("Save RBM file: crc-> 0x%x, len->%d\n", crc, static_cast<int32_t>(total));
    return written == static_cast<int32_t>(total) && closed ? 0 : ZELT_E_FILE_ACCESS;
}

// Expects the caller to have checked the mark and version, which are not looked at here. Every
// check comes before the bitmap is copied, so a refused file leaves the list empty.
int32_t ParseRBMVer2(BitmapList* list, const uint8_t* bytes, size_t length) {
    if (length < static_cast<size_t>(kRbmHeaderBytes + kRbmTrailerBytes))
        return ZELT_E_RESUME_MALFORMED;
    const size_t body = length - kRbmTrailerBytes;
    const uint32_t crc = zelt_crc32(bytes, body);
    if (get_be32(bytes + body) != crc) {
        ZLOG_ERR("CRC incorrect 0x%x, length: %d \n", crc, static_cast<int32_t>(length));
        return ZELT_E_RESUME_CHECKSUM;
    }
    const uint32_t lengthField = get_be32(bytes + 4);
    const int32_t blockSize = get_be16(bytes + 8);
    const auto fileSize = static_cast<int64_t>(get_be64(bytes + 16));
    const auto offset = static_cast<int64_t>(get_be64(bytes + 24));
    // Ten bitmap bytes make a 46-byte file whose field holds 34, which is 46 - 12. With the
    // minimum length checked above, this also keeps `stored` from going below zero.
    if (lengthField != length - 12) return ZELT_E_RESUME_MALFORMED;
    // Saved offsets are block boundaries; any other would leave the file's last block
    // outside the list, and the transfer would end complete without it.
    if (blockSize > 0 && offset % blockSize != 0) return ZELT_E_RESUME_MALFORMED;
    const int32_t rc = BitmapListLayout(list, fileSize, offset, blockSize);
    if (rc != 0) return rc;

    const uint32_t stored = lengthField - 24;
    const uint32_t taken = stored > list->bitmapBytes ? list->bitmapBytes - 1 : stored;
    std::memcpy(list->bits, bytes + kRbmHeaderBytes, taken);
    // Bits past the last block are not blocks; a stray one must not count as one.
    if (taken == list->bitmapBytes && list->totalBits % 8 != 0)
        list->bits[taken - 1] &= static_cast<uint8_t>(0xFF00u >> (list->totalBits % 8));
    list->posFirst = 0;
    list->posEnd = static_cast<int32_t>(taken);
    // Counted after the mask above, so stray bits stay out; blocks before the list's offset are
    // not included.
    list->bitsCount = CountBits(list->bits, taken);
    ZLOG_INFO("Load rbm-> file size: %lld, offset: %lld, bits: %d, bits_count:%d\n",
              static_cast<long long>(fileSize), static_cast<long long>(offset),
              static_cast<int32_t>(list->totalBits), static_cast<int32_t>(list->bitsCount));
    return 0;
}

BitmapList* LoadRBMFile(const ZeltIOCallbacks* cb, const char* name) {
    char fileName[kNameBytes];
    if (GetBitmapFilename(name, fileName, sizeof fileName) != 0) return nullptr;
    int64_t size = 0;
    Bytes bytes = read_whole(cb, fileName, &size);
    // Only version 2 carries a bitmap; a list without one counts as no list.
    if (!bytes || size < 4 || std::memcmp(bytes.get(), "RBM", 3) != 0 || bytes[3] != kVersion)
        return nullptr;
    BitmapList* list = CreateBitmapList(0, 0, 0, 0);
    if (!list) return nullptr;
    if (ParseRBMVer2(list, bytes.get(), static_cast<size_t>(size)) != 0) {
        DestroyBitmapList(list);
        return nullptr;
    }
    return list;
}

int32_t DeleteRBMFile(const ZeltIOCallbacks* cb, const char* name) {
    char fileName[kNameBytes];
    if (GetBitmapFilename(name, fileName, sizeof fileName) != 0) return ZELT_E_BAD_ARG;
    // The callback's result is dropped, so 0 means the name fitted, not that a file was removed.
    if (cb->del) cb->del(fileName, ZELT_FILE_RESUME, cb->user);
    return 0;
}
