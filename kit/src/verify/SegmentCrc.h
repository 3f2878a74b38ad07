// The kit's own digest of a download segment: the CRC-32 of its bytes (the one of gzip,
// zlib and PNG), taken with ISA-L (carry-less multiplication: some 50 GB/s a core here, seven
// times zlib's own, so that writing and checking a file cost little beside moving it) and
// joined with zlib's crc32_combine, which gives the CRC of adjacent pieces from theirs: so
// the digest of a segment whose blocks were written out of order, in pieces of any size, by
// several sessions, is the one its bytes give when read back in order: the check before
// the verdict reads the file plainly, segments side by side. A change of the bytes escapes
// it by chance only (one in 2^32), never by the way it was made: a CRC catches every error
// burst of up to 32 bits and every odd number of flipped bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "filemem/file_memory.h"

namespace Norix {

// The CRC-32 of length bytes of fd from offset, read in order, into *crc; false when the
// file ends first, a read fails, or once stop answers true (asked between reads). Any
// thread.
bool RangeCrc(int fd, uint64_t offset, uint64_t length, uint32_t* crc,
              const std::function<bool()>& stop = {});

// The pieces of one segment of size bytes written so far, each with the CRC of its bytes
// as they were handed to the file; the bytes themselves are never read back, so that what
// anyone else writes into the file meanwhile shows as a difference at verification. Any
// thread; its own lock.
class SegmentCrcBuilder {
public:
    // kept: what earlier runs wrote (NRXSegment_t::Received); pieces outside the segment or
    // not apart from the ones before are left out.
    SegmentCrcBuilder(uint64_t size, const std::vector<SegmentPiece>& kept);

    // length bytes at offset from the segment's start went to the file whole. A piece
    // written again whole is replaced; of one written again in part (a resumed session may
    // begin inside an earlier run's last piece) the earlier CRC stays and the new piece
    // counts only beside it: both came from the sender as the same bytes.
    void Add(uint64_t offset, const void* data, size_t length);
    // The segment's CRC, once its pieces cover it whole; false while bytes are not covered
    // (bytes an earlier run wrote without a kept piece: they have no digest).
    bool Finish(uint32_t* crc);
    // The pieces so far, in order.
    std::vector<SegmentPiece> Pieces();

private:
    struct Piece {
        uint64_t length;
        uint32_t crc;
    };
    const uint64_t size_;
    std::mutex lock_;
    std::map<uint64_t, Piece> pieces_;  // by offset; apart from and not touching each other
};

}  // namespace Norix
