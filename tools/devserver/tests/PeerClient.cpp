/*
 * Runs one segment transfer as a client, on a handle opened and closed within the call. RunSegment
 * blocks, so another thread watches or stops it through TransferProgress, whose lock guards the
 * handle that RunSegment publishes and then withdraws.
 */
#include "PeerClient.h"

#include <cstring>
#include <random>

#include "Options.h"
#include "SegmentAuth.h"

namespace devserver::test {

// Matches the server only while it runs with the default salt.
std::string AuthFor(const std::string& segmentId) {
    return SegmentAuthValue(segmentId, kDefaultSegmentSalt);
}

std::vector<uint8_t> SeededBytes(size_t size, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<uint8_t> bytes(size);
    // Keeps the low byte of each 64-bit draw. The standard fixes this generator's output, so a
    // seed gives the same bytes on every platform.
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

int64_t TransferProgress::BytesDone() {
    TransferStat stat{};
    return Stat(&stat) ? stat.bytesDone : -1;
}

bool TransferProgress::Stat(TransferStat* stat) {
    std::lock_guard<std::mutex> guard(lock_);
    // The lock is held during the call, so RunSegment cannot withdraw and close the handle in the
    // middle of it.
    return handle_ && zelt_getOpt(handle_, ZELT_OPT_STAT, stat, sizeof *stat) == 0;
}

void TransferProgress::Stop() {
    std::lock_guard<std::mutex> guard(lock_);
    if (handle_) zelt_stopPutFile(handle_);
}

void TransferProgress::Set(ZeltHandle* handle) {
    std::lock_guard<std::mutex> guard(lock_);
    handle_ = handle;
}

int32_t RunSegment(const SegmentTransfer& transfer, bool upload, TempFolderFiles* files,
                   int64_t size, TransferProgress* progress) {
    zelt_global_init();
    ZeltHandle* client = zelt_open(ZELT_ROLE_CLIENT, transfer.backend);
    if (!client) return ZELT_E_NO_MEMORY;
    // From here the first error skips the remaining steps, but the handle is still closed and that
    // error returned.
    int32_t rc = zelt_setCallbacks(client, files->callbacks());
    if (rc == 0) rc = zelt_setOpt(client, ZELT_OPT_ENCRYPTION, &transfer.encryption, 4);
    if (rc == 0 && transfer.maxBitsPerSecond > 0) {
        rc = zelt_setOpt(client, ZELT_OPT_MAX_BITRATE, &transfer.maxBitsPerSecond, 4);
    }
    if (rc == 0 && !transfer.auth.empty()) {
        ZeltAuthData auth{};
        std::memcpy(auth.data, transfer.auth.data(), transfer.auth.size());
        auth.length = static_cast<int32_t>(transfer.auth.size());
        rc = zelt_setOpt(client, ZELT_OPT_AUTH_DATA, &auth, sizeof auth);
    }
    if (rc == 0) {
        const uint16_t port = static_cast<uint16_t>(transfer.port);
        const char* name = transfer.segmentId.c_str();
        if (progress) progress->Set(client);
        rc = upload ? zelt_putFile(client, "127.0.0.1", port, name, nullptr, size)
                    : zelt_getFile(client, "127.0.0.1", port, name);
        // Withdrawn before zelt_close, so a watcher never reaches a closed handle.
        if (progress) progress->Set(nullptr);
    }
    zelt_close(client);
    return rc;
}

}  // namespace devserver::test
