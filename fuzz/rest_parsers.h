// How the REST answer fuzz target reads its first input byte; the seed writer writes it.
#pragma once

#include <cstdint>

enum RestParser : uint8_t {
    kRestFilePage,         // a page of a package's files, with its total
    kRestFileArray,        // files by id
    kRestOfferedFiles,     // files by id, only those the sender offers
    kRestFileInfo,         // one file with its segments
    kRestSenderSegments,   // the sender's segments of several files
    kRestFileSegments,     // the sender's segments of one file
    kRestTransferSession,  // a transfer session
    kRestPackageEvents,    // keep-alive events
    kRestUserSession,      // activation and login
    kRestNewPackage,       // a created package
    kRestPackage,          // a package's description
    kRestProject,          // a project and the user's permissions in it
    kRestResult,           // the result rule and the log's redaction
    kRestParserCount,
};

// Byte 0 of an input: the parser, and the direction (0 upload, 1 download).
inline uint8_t RestSelector(RestParser parser, int direction) {
    return static_cast<uint8_t>(parser + kRestParserCount * direction);
}
inline RestParser RestParserOf(uint8_t selector) {
    return static_cast<RestParser>(selector % kRestParserCount);
}
inline int RestDirectionOf(uint8_t selector) {
    return selector / kRestParserCount % 2;
}
