// Resume file of a receiving transfer: the block bitmap kept across interruptions, so that
// a broken transfer continues where it stopped. Read and written only through the
// transfer's ZeltIOCallbacks (flags ZELT_FILE_RESUME and ZELT_FILE_RESUME_WRITE); the
// callbacks decide the folder. Named "." + transfer name + ".rbm".
//
// Layout (version 2, big-endian): "RBM", version 2, u32 bitmap bytes + 24, u16 block size,
// 6 zero bytes, i64 file size, i64 start offset (a block boundary), the bitmap from the
// first incomplete byte, u32 zelt_crc32 of everything before it.
//
// Threads: called on the transfer's own thread while no other thread uses the list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blocks/bitmap.h"
#include "zelt/zelt.h"

constexpr int32_t kRbmHeaderBytes = 32;
constexpr int32_t kRbmTrailerBytes = 4;

// ".<name>.rbm" into buffer. 0, or ZELT_E_BAD_ARG when it does not fit (callers use 1024 bytes).
int32_t GetBitmapFilename(const char* name, char* buffer, size_t size);

// Writes the list's resume file. 0, ZELT_E_BAD_ARG (name too long or a block size the format
// cannot hold), ZELT_E_NO_MEMORY, or ZELT_E_FILE_ACCESS (the file cannot be opened, fully
// written or closed).
int32_t SaveRBMFile(BitmapList* list, const ZeltIOCallbacks* callbacks, const char* name);

// A new list from the resume file (the caller owns it), or null when the file is missing,
// empty, unreadable, not a version 2 resume file, or fails its checks. A list that loads
// starts at the saved offset; check it with BitmapListMatches before using it.
BitmapList* LoadRBMFile(const ZeltIOCallbacks* callbacks, const char* name);

// Fills an empty list (CreateBitmapList(0, 0, 0, 0)) from the bytes of a version 2 file.
// 0, ZELT_E_RESUME_CHECKSUM, ZELT_E_RESUME_MALFORMED or ZELT_E_NO_MEMORY.
int32_t ParseRBMVer2(BitmapList* list, const uint8_t* bytes, size_t length);

// Removes the resume file. 0, or ZELT_E_BAD_ARG for a name too long.
int32_t DeleteRBMFile(const ZeltIOCallbacks* callbacks, const char* name);
