#include "verify/SegmentCrc.h"

#include <isa-l/crc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace Norix {
namespace {

// Copied out in pieces this size, the file is read as fast as in megabytes.
constexpr size_t kReadChunk = 64 << 10;

// A read buffer mapped apart from the heaps: the readers are threads of their own, each of
// which would otherwise leave its buffer's pages in the allocator's arena it used.
class ReadBuffer {
public:
    explicit ReadBuffer(size_t size) : size_(size) {
        void* memory =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data_ = memory == MAP_FAILED ? nullptr : static_cast<unsigned char*>(memory);
    }
    ~ReadBuffer() {
        if (data_) munmap(data_, size_);
    }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    unsigned char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    unsigned char* data_;
    size_t size_;
};

// The CRC of data following bytes whose CRC is crc (0 for none).
uint32_t Continued(uint32_t crc, const void* data, size_t length) {
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), length);
}

// The CRC of a followed by b (length bytes).
uint32_t Joined(uint32_t a, uint32_t b, uint64_t length) {
    return static_cast<uint32_t>(crc32_combine64(a, b, static_cast<z_off64_t>(length)));
}

}  // namespace

bool RangeCrc(int fd, uint64_t offset, uint64_t length, uint32_t* crc,
              const std::function<bool()>& stop) {
    const ReadBuffer buffer(static_cast<size_t>(std::min<uint64_t>(length, kReadChunk)));
    if (length > 0 && !buffer.data()) return false;
    uint32_t sum = 0;
    while (length > 0) {
        if (stop && stop()) return false;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sum = Continued(sum, buffer.data(), static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
    }
    *crc = sum;
    return true;
}

SegmentCrcBuilder::SegmentCrcBuilder(uint64_t size, const std::vector<SegmentPiece>& kept)
    : size_(size) {
    uint64_t at = 0;
    for (const SegmentPiece& piece : kept) {
        if (piece.offset < at || piece.length == 0 || piece.offset > size_ ||
            piece.length > size_ - piece.offset)
            continue;
        pieces_.emplace_hint(pieces_.end(), piece.offset, Piece{piece.length, piece.crc});
        at = piece.offset + piece.length;
    }
}

void SegmentCrcBuilder::Add(uint64_t offset, const void* data, size_t length) {
    if (length == 0 || offset > size_ || length > size_ - offset) return;
    uint64_t begin = offset;
    uint64_t end = offset + length;
    std::lock_guard<std::mutex> lock(lock_);
    auto next = pieces_.lower_bound(offset);
    if (next != pieces_.begin()) {
        auto before = std::prev(next);
        const uint64_t beforeEnd = before->first + before->second.length;
        // The usual case, blocks written in order: the piece before goes on.
        if (beforeEnd == offset && (next == pieces_.end() || next->first > end)) {
            before->second.crc = Continued(before->second.crc, data, length);
            before->second.length += length;
            return;
        }
        begin = std::max(begin, std::min(end, beforeEnd));
    }
    while (next != pieces_.end() && next->first < end) {
        if (next->first + next->second.length > end) {
            end = next->first;
            break;
        }
        next = pieces_.erase(next);
    }
    if (begin >= end) return;
    Piece piece{end - begin,
                Continued(0, static_cast<const unsigned char*>(data) + (begin - offset),
                          static_cast<size_t>(end - begin))};
    // Adjacent pieces become one, so that a segment written in order is a single piece.
    if (next != pieces_.end() && next->first == end) {
        piece.crc = Joined(piece.crc, next->second.crc, next->second.length);
        piece.length += next->second.length;
        next = pieces_.erase(next);
    }
    if (next != pieces_.begin()) {
        auto before = std::prev(next);
        if (before->first + before->second.length == begin) {
            before->second.crc = Joined(before->second.crc, piece.crc, piece.length);
            before->second.length += piece.length;
            return;
        }
    }
    pieces_.emplace_hint(next, begin, piece);
}

bool SegmentCrcBuilder::Finish(uint32_t* crc) {
    std::lock_guard<std::mutex> lock(lock_);
    uint32_t sum = 0;
    uint64_t at = 0;
    for (const auto& [offset, piece] : pieces_) {
        if (offset != at) return false;
        sum = Joined(sum, piece.crc, piece.length);
        at += piece.length;
    }
    if (at != size_) return false;
    *crc = sum;
    return true;
}

std::vector<SegmentPiece> SegmentCrcBuilder::Pieces() {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<SegmentPiece> pieces;
    pieces.reserve(pieces_.size());
    for (const auto& [offset, piece] : pieces_) pieces.push_back({offset, piece.length, piece.crc});
    return pieces;
}

}  // namespace Norix
