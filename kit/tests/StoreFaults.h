// Store files with faults a real program could leave behind.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace kittest {

// Turns segment_upload into a view that raises an error at its third row (an integer
// overflow), after giving fileId three segment rows: a segment read then fails half-way.
inline void BreakSegmentReads(const std::string& database, const std::string& fileId) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    const std::string statements =
        "alter table segment_upload rename to segment_rows;"
        "create view segment_upload as select Segment_ID, case when SegIndex = 2 then "
        "abs(-9223372036854775807 - 1) else SegIndex end as SegIndex, SegSize, SegState, File_ID "
        "from segment_rows;"
        "insert into segment_rows values('x0', 0, 1, 2, '" +
        fileId + "'), ('x1', 1, 1, 2, '" + fileId + "'), ('x2', 2, 1, 2, '" + fileId + "');";
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

}  // namespace kittest
