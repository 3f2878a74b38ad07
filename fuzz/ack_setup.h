// The first frame of an acknowledgement fuzz input: the sending transfer the packets are
// applied to. Ten bytes, big-endian: file size u32, block size u16, resume offset u32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "v2_backend/v2_packet.h"
#include "zsys/byteorder.h"

struct SenderSetup {
    int64_t fileSize;   // 1 to 2^24: larger lists only cost time
    int32_t blockSize;  // 1 to kMaxBlockSize
    int64_t offset;     // taken modulo the file size
};

constexpr size_t kSenderSetupBytes = 10;
constexpr int64_t kSenderMaxFileSize = int64_t{1} << 24;

inline bool DecodeSenderSetup(const uint8_t* frame, size_t length, SenderSetup* setup) {
    if (length < kSenderSetupBytes) return false;
    setup->fileSize = get_be32(frame);
    setup->blockSize = get_be16(frame + 4);
    if (setup->fileSize < 1 || setup->fileSize > kSenderMaxFileSize) return false;
    if (setup->blockSize < 1 || setup->blockSize > kMaxBlockSize) return false;
    setup->offset = get_be32(frame + 6) % setup->fileSize;
    return true;
}

inline std::string EncodeSenderSetup(const SenderSetup& setup) {
    uint8_t frame[kSenderSetupBytes];
    put_be32(frame, static_cast<uint32_t>(setup.fileSize));
    put_be16(frame + 4, static_cast<uint16_t>(setup.blockSize));
    put_be32(frame + 6, static_cast<uint32_t>(setup.offset));
    return std::string(reinterpret_cast<const char*>(frame), sizeof frame);
}
