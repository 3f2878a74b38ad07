// The readers of the store's rows: a row of a file or segment table into its record, a
// count into its number, a path row into what was kept of the path. Columns are matched by name.
//
// Threading: the thread of the connection whose query hands the row over; no state.
#pragma once

#include "filemem/file_memory.h"
#include "store/CSqlConnect.h"

struct sqlite3_stmt;

namespace Norix {

class StoreRows {
public:
    // 0 to go on, non-zero to abort the query.
    static int CallBackFileInfos(NRXFileList* list, sqlite3_stmt* row);
    static int CallBackFileInfo(NRXFile_t* record, sqlite3_stmt* row);
    static int CallBackSegmentInfos(NRXSegmentList* list, sqlite3_stmt* row);
    static int CallBackSegmentInfo(NRXSegment_t* record, sqlite3_stmt* row);
    static int CallBackItemCount(int* count, sqlite3_stmt* row);
    // The path row's rate, least round trip and time, in that order; sets *found.
    static int CallBackSavedPath(StoredPath* path, bool* found, sqlite3_stmt* row);
};

}  // namespace Norix
