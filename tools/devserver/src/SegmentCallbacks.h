// The file-access table the protocol peers hand their backend. A name is a transfer name:
// a Segment_ID for the segment's bytes (flags 0 read, 2 write), or the segment's resume
// bitmap name (flags 0x100 read, 0x101 write from empty). A name of the wrong kind for its
// flags, or one that names no live segment, fails. Handles wrap SegmentFile objects.
//
// Uploads go only into segments not yet uploaded and never truncate (a resumed upload
// keeps what arrived). When the access says so, an upload that has written every byte of
// its segment through one handle marks the segment uploaded at that write (the receivers
// write only what they received). Only an uploaded segment has a size
// (stat), which both backends ask before they send, so only uploaded bytes go out; reading
// opens whatever is stored, since the WebSocket receiver probes with it whether a partial
// upload is there to resume. The stored bytes are never deleted through the table. Every
// slot may be called on any thread.
#pragma once

#include "SegmentStore.h"
#include "zelt/zelt.h"

namespace devserver {

// What a table reaches: the store, and whether an upload is recorded once the bytes
// written through one handle cover its segment (for a receiver that does not say itself
// when a segment is whole).
struct SegmentAccess {
    SegmentStore* store = nullptr;
    bool recordCovered = false;
};

// The table, with `access` as its user value; both must outlive every transfer that uses
// the table.
ZeltIOCallbacks SegmentCallbacks(SegmentAccess* access);

}  // namespace devserver
