/*
 * Copies the row a SQLite query stands on into the kit's records. The list readers make a record
 * for each row, fill it and append it, while the single-record readers fill the one the caller
 * passes. Both kinds share the two fill functions, which go through the row's columns and pick the
 * field by column name, so a query may select its columns in any order. A non-zero return ends the
 * query, here for a null output or a record that cannot be made.
 */
#include "store/StoreRows.h"

#include <sqlite3.h>

#include <cstring>

#include "CDataStruct.h"

namespace Norix {
namespace {

// A null column gives an empty string, so the two cannot be told apart afterwards. The length is
// asked for after the text, because fetching the text may convert the value and the length must be
// that of the converted form. Passing it on also keeps zero bytes inside the text.
std::string ColumnText(sqlite3_stmt* row, int column) {
    const unsigned char* text = sqlite3_column_text(row, column);
    if (!text) return std::string();
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(row, column)));
}

int32_t ColumnInt(sqlite3_stmt* row, int column) {
    return sqlite3_column_int(row, column);
}
int64_t ColumnI64(sqlite3_stmt* row, int column) {
    return sqlite3_column_int64(row, column);
}
// Unsigned values are stored as the signed 64-bit integer with the same bits.
uint64_t ColumnU64(sqlite3_stmt* row, int column) {
    // The inverse of Bits in StoreStatements.cpp: a stored -1 comes back as 18446744073709551615.
    return static_cast<uint64_t>(sqlite3_column_int64(row, column));
}

// One of a file identity's five columns (device, inode, size, modification and change
// times), when name is one of columns; false otherwise.
bool ReadIdentityColumn(const char* const (&columns)[5], const char* name, sqlite3_stmt* row,
                        int column, varn::FileIdentity* identity) {
    // Ends at 5 when no name matches, which the default case turns into false, so the caller can
    // try the next set of columns.
    int which = 0;
    while (which < 5 && std::strcmp(name, columns[which]) != 0) ++which;
    switch (which) {
        case 0:
            identity->device = ColumnU64(row, column);
            return true;
        case 1:
            // Written all together or not at all: the inode stands for the five.
            identity->known = sqlite3_column_type(row, column) != SQLITE_NULL;
            // Read after the type check, since SQLite leaves a column's type undefined once its
            // value has been converted. A null inode reads as 0 here; known is what tells it from
            // a stored 0.
            identity->inode = ColumnU64(row, column);
            return true;
        case 2:
            identity->size = ColumnU64(row, column);
            return true;
        case 3:
            identity->mtime_ns = ColumnI64(row, column);
            return true;
        case 4:
            identity->ctime_ns = ColumnI64(row, column);
            return true;
        default:
            return false;
    }
}

// A field whose column is not in the row keeps the value it had, and a column that matches no
// field is skipped. No lock of the record is taken here.
void FillFileRow(NRXFile_t* record, sqlite3_stmt* row) {
    const int columns = sqlite3_column_count(row);
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(row, i);
        // SQLite gives a null name when it runs out of memory; the field then stays as it was.
        if (!name) continue;
        auto is = [name](const char* column) { return std::strcmp(name, column) == 0; };
        if (is("File_ID"))
            record->File_ID = ColumnText(row, i);
        else if (is("FileComposition"))
            record->FileComposition = ColumnInt(row, i);
        else if (is("FileName"))
            record->FileName = ColumnText(row, i);
        else if (is("FileType"))
            record->FileType = ColumnInt(row, i);
        else if (is("FileMode"))
            record->FileMode = ColumnInt(row, i);
        else if (is("FileSize"))
            record->FileSize = ColumnU64(row, i);
        else if (is("FileOriginSize"))
            record->FileOriginSize = ColumnU64(row, i);
        else if (is("FilePath"))
            record->FilePath = ColumnText(row, i);
        else if (is("FilePath_Abs"))
            record->FilePath_Abs = ColumnText(row, i);
        else if (is("DigestMethod"))
            record->DigestMethod = ColumnInt(row, i);
        else if (is("Digest"))
            record->Digest = ColumnText(row, i);
        else if (is("EncryptionType"))
            record->EncryptionType = ColumnInt(row, i);
        else if (is("MtuSize"))
            record->MtuSize = ColumnInt(row, i);
        else if (is("Pkg_ID"))
            record->Pkg_ID = ColumnText(row, i);
        else if (is("Project_ID"))
            record->Project_ID = ColumnText(row, i);
        else if (is("StartTime"))
            record->StartTime = ColumnI64(row, i);
        else if (is("FinishTime"))
            record->FinishTime = ColumnI64(row, i);
        else if (is("LastTime"))
            record->LastTime = ColumnI64(row, i);
        else if (is("TotalPauseTime"))
            record->TotalPauseTime = ColumnU64(row, i);
        else if (is("FinishSize"))
            record->FinishSize = ColumnU64(row, i);
        else if (is("TotalBytes"))
            record->TotalBytes = ColumnU64(row, i);
        else if (is("FileState"))
            record->FileState = ColumnInt(row, i);
        else
            ReadIdentityColumn(kSourceIdentityColumns, name, row, i, &record->SourceIdentity) ||
                ReadIdentityColumn(kPartialIdentityColumns, name, row, i,
                                   &record->PartialIdentity) ||
                ReadIdentityColumn(kJournalIdentityColumns, name, row, i, &record->UnpackJournal);
    }
}

// A null digest becomes -1, the value UpdateSegmentDigests stores as null, so "no digest" survives
// the round trip while 0 stays a real digest. Null pieces reach ParsePieces as an empty text.
void FillSegmentRow(NRXSegment_t* record, sqlite3_stmt* row) {
    const int columns = sqlite3_column_count(row);
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(row, i);
        if (!name) continue;
        if (std::strcmp(name, "Segment_ID") == 0)
            record->Segment_ID = ColumnText(row, i);
        else if (std::strcmp(name, "SegIndex") == 0)
            record->SegIndex = ColumnInt(row, i);
        else if (std::strcmp(name, "SegSize") == 0)
            record->SegSize = ColumnU64(row, i);
        else if (std::strcmp(name, "SegState") == 0)
            record->SegState = ColumnInt(row, i);
        else if (std::strcmp(name, kSegmentDigestColumn) == 0)
            record->SegDigest = sqlite3_column_type(row, i) == SQLITE_NULL ? -1 : ColumnI64(row, i);
        else if (std::strcmp(name, kSegmentPiecesColumn) == 0)
            record->Received = ParsePieces(ColumnText(row, i));
    }
}

}  // namespace

// Appends one record per row, so a query that is aborted part-way leaves the records of the
// earlier rows in the list, still to be freed by its owner.
int StoreRows::CallBackFileInfos(NRXFileList* list, sqlite3_stmt* row) {
    if (!list) return 1;
    NRXFile_t* record = NewFileInfo();
    if (!record) return 1;
    FillFileRow(record, row);
    list->push_back(record);
    return 0;
}

int StoreRows::CallBackFileInfo(NRXFile_t* record, sqlite3_stmt* row) {
    if (!record) return 1;
    FillFileRow(record, row);
    return 0;
}

int StoreRows::CallBackSegmentInfos(NRXSegmentList* list, sqlite3_stmt* row) {
    if (!list) return 1;
    NRXSegment_t* record = NewSegmentInfo();
    if (!record) return 1;
    FillSegmentRow(record, row);
    list->push_back(record);
    return 0;
}

int StoreRows::CallBackSegmentInfo(NRXSegment_t* record, sqlite3_stmt* row) {
    if (!record) return 1;
    FillSegmentRow(record, row);
    return 0;
}

// Reads by position, unlike the other readers: the query must select the three columns in the
// declared order. Without a row this is not called, so the caller sets *found to false beforehand.
// Neither pointer is checked.
int StoreRows::CallBackSavedPath(StoredPath* path, bool* found, sqlite3_stmt* row) {
    *path = StoredPath{ColumnI64(row, 0), ColumnI64(row, 1), ColumnI64(row, 2)};
    *found = true;
    return 0;
}

// The query has to name its first column CountItems. Under another name *count is left alone and
// the query still goes on, so the caller gives it a starting value.
int StoreRows::CallBackItemCount(int* count, sqlite3_stmt* row) {
    if (!count) return 1;
    const char* name = sqlite3_column_name(row, 0);
    if (name && std::strcmp(name, "CountItems") == 0) *count = sqlite3_column_int(row, 0);
    return 0;
}

}  // namespace Norix
