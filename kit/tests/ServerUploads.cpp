#include "ServerUploads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kittest {
namespace {

struct Range {
    uint64_t offset;
    uint64_t size;
};

// The segments of the file that the server's catalog in dataDir records as uploaded.
std::vector<Range> RecordedUploaded(const std::string& dataDir, const std::string& fileId) {
    std::vector<Range> ranges;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((dataDir + "/state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        ADD_FAILURE() << "the server's catalog cannot be opened";
        sqlite3_close(db);
        return ranges;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(
            db, "SELECT seg_offset, size FROM segments WHERE file = ? AND upload_state = 2", -1,
            &query, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(query, 1, std::stoll(fileId.substr(1)));
        while (sqlite3_step(query) == SQLITE_ROW) {
            ranges.push_back({static_cast<uint64_t>(sqlite3_column_int64(query, 0)),
                              static_cast<uint64_t>(sqlite3_column_int64(query, 1))});
        }
    } else {
        ADD_FAILURE() << sqlite3_errmsg(db);
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    return ranges;
}

}  // namespace

std::string ServerFile(const std::string& dataDir, const std::string& fileId) {
    return dataDir + "/files/" + fileId.substr(1) + ".bin";
}

bool RecordsUploaded(const std::string& dataDir, const std::string& fileId, uint64_t offset) {
    const std::vector<Range> ranges = RecordedUploaded(dataDir, fileId);
    return std::any_of(ranges.begin(), ranges.end(),
                       [offset](const Range& range) { return range.offset == offset; });
}

void ExpectRecordedSegmentsHold(const std::string& dataDir, const std::string& fileId,
                                const std::string& data) {
    const int stored = open(ServerFile(dataDir, fileId).c_str(), O_RDONLY | O_CLOEXEC);
    for (const Range& range : RecordedUploaded(dataDir, fileId)) {
        std::string got(range.size, '\0');
        const bool whole = pread(stored, &got[0], range.size, static_cast<off_t>(range.offset)) ==
                               static_cast<ssize_t>(range.size) &&
                           got.compare(0, range.size, data, range.offset, range.size) == 0;
        EXPECT_TRUE(whole) << "segment at " << range.offset
                           << " is recorded uploaded but holds other bytes";
    }
    if (stored >= 0) close(stored);
}

}  // namespace kittest
