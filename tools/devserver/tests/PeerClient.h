// A zelt client as the kit's engine drives one segment against the server's protocol
// peers: a handle of its own, the file's cipher, the segment's authentication value, and
// the Segment_ID as the transfer name. Local files live in a TempFolderFiles folder,
// one file per segment, named by its Segment_ID.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "temp_folder_files.h"
#include "zelt/zelt.h"

namespace devserver::test {

struct SegmentTransfer {
    int32_t backend = ZELT_BACKEND_UDP;
    int port = 0;
    std::string segmentId;
    std::string auth;  // sent as it is; empty: none
    int32_t encryption = 0;
    int32_t maxBitsPerSecond = 0;  // 0: the protocol's default
};

// The authentication value the kit computes for a segment (the server's salt).
std::string AuthFor(const std::string& segmentId);

// `size` bytes from a generator seeded with `seed`.
std::vector<uint8_t> SeededBytes(size_t size, uint64_t seed);

// The progress of a transfer running on another thread.
class TransferProgress {
public:
    // Bytes the running transfer counts as done (UDP: acknowledged; WebSocket: sent); -1
    // when none runs.
    int64_t BytesDone();
    // The running transfer's statistics; false when none runs.
    bool Stat(TransferStat* stat);
    // Stops the running transfer, as the kit's stop call does; nothing when none runs.
    void Stop();
    // The handle of the running transfer; null once it has returned.
    void Set(ZeltHandle* handle);

private:
    std::mutex lock_;
    ZeltHandle* handle_ = nullptr;
};

// Sends (upload: true, the local file named by the Segment_ID, `size` bytes) or receives
// (upload: false, into that file) one segment on the calling thread. 0 or the ZeltError.
// `progress` follows it while it runs.
int32_t RunSegment(const SegmentTransfer& transfer, bool upload, TempFolderFiles* files,
                   int64_t size, TransferProgress* progress = nullptr);

}  // namespace devserver::test
