// A built transfer of one file (HTransferTask_t) and one segment's protocol session within
// its run (SegmentSession): the data the build, the run, stops and progress queries share.
// Their threading is written at each field; CUtilTransfer lists and frees the tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "base/KitHandle.h"
#include "file_identity.h"
#include "verify/SegmentCrc.h"
#include "zelt/zelt.h"

namespace Norix {

class CUtilTransfer;
struct HTransferTask_t;

// One segment's protocol session within a running task; the file-access adapters get it
// as their user value. Lives on the thread that moves the segment.
struct SegmentSession {
    HTransferTask_t* task = nullptr;
    NRXSegment_t* segment = nullptr;
    ZeltHandle* handle = nullptr;  // open, listed in the task's sessions
    bool running = false;          // inside zelt_putFile / zelt_getFile; the task's lock
    // The protocol opened the segment's data (a sending session after its handshake, a
    // receiving one just before it). Only then is the session's progress read: before,
    // it has none of this attempt's.
    std::atomic<bool> dataOpen{false};
    bool pooled = false;  // joined its server's rate pool: leaves it before the handle closes
    // Downloads: the system refused the data a place (no space, a read-only folder, a
    // quota or file-size limit): its reason (an errno), else 0. No retry can mend that.
    std::atomic<int> writeRefused{0};
    // Downloads: the segment's bytes as this run wrote them, over all its attempts.
    std::unique_ptr<SegmentCrcBuilder> written;
    int retries = 0;  // attempts after the first this run made at the segment
};

// One built transfer of one file. Made by the build, freed by CloseTransferTask; the
// engine owns it while it is listed.
struct HTransferTask_t {
    std::string host;  // zelt peer
    int port = 0;
    int backend = 0;            // 0 UDP, 1 WebSocket
    int32_t maxBitrate = 0;     // value of zelt option 0; 0: no cap, the option is not set
    uint64_t serverCap = 0;     // the server's cap of the transfer, bits per second; 0: none
    std::string localPath;      // uploads: the source; downloads: the target path
    varn::FileIdentity source;  // uploads of a plain file: the source as it was taken up
    std::string resumeDir;      // folder of localPath, ending in "/": the resume files
    NRXFile_t* file = nullptr;  // the file cache's shared record
    const IOHandler_t* ioHandler = nullptr;  // the program's table at build time, or null
    // Downloads: the temporary file, opened once by the run without following a link, its
    // own writes going through this descriptor, and what it is (device, inode) by fstat on
    // it: a path that no longer names that file is someone else's. -1 until the run opens
    // it; the dispatching thread opens it before the first segment starts and closes it
    // after the last has ended.
    int partialFd = -1;
    dev_t partialDevice = 0;
    ino_t partialInode = 0;
    // The segments' writers take turns on the local file here: waiting on the file's own
    // lock in the system, a writer spun for as long as another's write took.
    std::mutex writeTurn;

    // Copies taken at build, so that stops and progress queries never touch the record.
    std::string fileId;
    std::string salt;  // segment authentication secret
    CUtilTransfer* engine = nullptr;

    // Guarded by lock, between the worker and stoppers or progress queries.
    std::mutex lock;
    std::condition_variable ended;        // the worker has let go of its protocol handle for good
    std::deque<std::string> segQueue;     // Segment_IDs to move; emptied to stop the task
    std::list<SegmentSession*> sessions;  // the segments whose protocol handle is open
    uint64_t progressShown = 0;           // highest progress answered: it never goes back
    // The worker raised the start event: from here until done it may open sessions, so a
    // stop waits for done.
    bool started = false;
    bool done = false;  // the worker has reached its end
    // Stops waiting for done; the task is freed only once none is left (stoppersGone).
    int stoppers = 0;
    std::condition_variable stoppersGone;
    // A stop waited its full time in vain: later stops and the engine's close do not wait
    // for this run again.
    bool stopOverdue = false;
};

}  // namespace Norix
