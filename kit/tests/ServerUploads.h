// What the development server keeps of an upload: the segments its catalog records as
// uploaded, and whether each of them holds the expected bytes in the server's stored file.
#pragma once

#include <cstdint>
#include <string>

namespace kittest {

// The server keeps a file's bytes under its row number, the id's digits.
std::string ServerFile(const std::string& dataDir, const std::string& fileId);

// Whether the server records the file's segment that starts at offset as uploaded.
bool RecordsUploaded(const std::string& dataDir, const std::string& fileId, uint64_t offset);

// Every segment the server records as uploaded holds data's bytes at its place.
void ExpectRecordedSegmentsHold(const std::string& dataDir, const std::string& fileId,
                                const std::string& data);

}  // namespace kittest
