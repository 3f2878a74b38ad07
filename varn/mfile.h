// Merged small-file streams: many small files carried as one transfer file.
//
// Stream format (all numbers big-endian):
//   magic "NRXMRG01" (8 bytes), member count (u32), then per member:
//   path length (u16), path (UTF-8, relative, '/'-separated, no "." or ".." parts),
//   size (u64), mode (u32, permission bits);
//   then the members' bytes one after another in header order.
//
// A sending stream (kind 0) reads that format from the member files; a receiving stream
// (kind 1) is a plain read/write stream over the temporary file the transfer fills, which
// mfile_unzip later unpacks once the file has been verified.
#pragma once

#include <cstddef>
#include <cstdint>

// A member is read only while its path names, without a link, the regular file recorded
// when its entry was built (device, inode, size and times below, size being `size`); a
// member that is no longer that file fails the read before any of its bytes.
// The paths are the caller's zero-terminated texts, held as the entry is (a table of many
// members keeps each path at its own length); an entry without them is never readable.
struct MergedFileEntry {
    const char* file_abs;   // member's local path (UTF-8)
    const char* file_path;  // member's path inside the package (UTF-8)
    int64_t size;
    int32_t mode;
    int32_t identified;  // 1: the fields below hold the member's identity; 0: never readable
    uint64_t device;
    uint64_t inode;
    int64_t mtime_ns;
    int64_t ctime_ns;
};

enum MergedFileKind : int32_t { MFILE_KIND_SEND = 0, MFILE_KIND_RECEIVE = 1 };

struct MergedFileDesc {
    int32_t kind;                    // MergedFileKind
    int32_t count;                   // entries (send)
    const MergedFileEntry* entries;  // send: read until mfclose, never copied
    char name[512];                  // receive: the file the stream reads and writes
    char root[512];                  // receive: the folder members are unpacked into later
};
static_assert(sizeof(MergedFileDesc) == 1040, "MergedFileDesc layout");

namespace varn {
struct FileIdentity;
// Records identity as the entry's member file; its size goes to `size`.
void SetEntryIdentity(MergedFileEntry& entry, const FileIdentity& identity);
// The identity recorded in the entry, its size being `size`.
FileIdentity EntryIdentity(const MergedFileEntry& entry);
}  // namespace varn

typedef struct MFILE MFILE;

// Opens a stream: kind 0 with mode "rb", kind 1 with mode "rb+" (the file must exist).
// Null on bad arguments or when the file cannot be opened. A sending stream reads the
// caller's entries until mfclose: the array stays valid and unchanged until then. It finds
// a member by its offset in the stream, so a stream read in order, or at any place, costs
// the same per byte whatever the member count. The caller owns the stream and ends it with
// mfclose; one thread at a time.
MFILE* mfopen(const MergedFileDesc* desc, const char* mode);
// Moves size*count bytes at the current position; answers the number of whole elements.
// A sending stream whose member is no longer its recorded file stops short before that
// member's bytes and fails from then on (mferror).
size_t mfread(void* buffer, size_t size, size_t count, MFILE* stream);
// Non-zero once a read of the stream failed for a reason other than its end.
int mferror(MFILE* stream);
size_t mfwrite(const void* buffer, size_t size, size_t count, MFILE* stream);
// Positions the stream; origin must be 0 (from the start). 0, or -1 on failure.
int mfseek(MFILE* stream, int64_t offset, int origin);
// Closes the stream and frees it; 0 on success.
int mfclose(MFILE* stream);
// Bytes a sending stream over these entries yields; -1 for entries the format cannot carry.
int64_t mfile_get_size(const MergedFileEntry* entries, int count);
// A sending stream indexes its entry array (the header and where each member starts) when it
// opens. An array shared here is indexed once, and every stream later opened over it (the
// same array and count) uses that index; the array stays valid and unchanged until
// mfile_unshare. 0, or -1 for entries the format cannot carry. Any thread.
int mfile_share(const MergedFileEntry* entries, int count);
// Forgets the array's index; streams open over it keep theirs until they close. Any thread.
void mfile_unshare(const MergedFileEntry* entries);

enum MfileUnzipResult {
    MFILE_UNZIP_OK = 0,
    MFILE_UNZIP_OPEN_FAILED = 1,   // the stream file cannot be read
    MFILE_UNZIP_MALFORMED = 2,     // bad magic, truncated or oversized header, bad path, bad size
    MFILE_UNZIP_WRITE_FAILED = 3,  // a member file or folder cannot be made
    MFILE_UNZIP_STOPPED = 4,       // mfile_unzip_stop was called
    MFILE_UNZIP_NAME_TAKEN = 5,    // a member's name is taken and no free name was found
};

// Writes into out (length bytes) a free name for path, "name(n).ext" style: 0, or non-zero
// when none can be formed.
typedef int (*MfileFreeName)(const char* path, char* out, size_t length);

// Prepares unpacking (clears an earlier stop). Any thread.
int mfile_unzip_init(void);
// Unpacks the stream file at path (a regular file, never opened through a link), which must
// be exactly size bytes, into folder.
// Every member lands inside folder as a file of its own (member_file.h); nothing is written
// for a malformed stream. A name taken by anything (a user's file, a link, a FIFO, a folder:
// never replaced, followed or opened for writing) gives the member the name free_name
// answers, or MFILE_UNZIP_NAME_TAKEN when free_name is null or finds none. An unpacking that
// fails or is stopped removes the members it made; another unpacking of the same stream file
// first removes what the last one made, until varn::ForgetUnpacking (member_file.h).
int mfile_unzip(const char* path, uint64_t size, const char* folder, MfileFreeName free_name);
// As mfile_unzip, from the stream file open on fd (read at offsets; the caller keeps and
// closes it), which path names: the very file its caller checked, whatever path names by
// now. The unpacking's journal goes beside path.
int mfile_unzip_fd(int fd, const char* path, uint64_t size, const char* folder,
                   MfileFreeName free_name);
// Makes every unpacking in progress return MFILE_UNZIP_STOPPED, also after a later
// mfile_unzip_init. Any thread.
void mfile_unzip_stop(void);
