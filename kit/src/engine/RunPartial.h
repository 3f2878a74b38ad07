// A download's temporary file as one run holds it: opened once, never through a link and
// never waiting on a FIFO, its writes going through the task's descriptor; a path that no
// longer names that very file is someone else's.
//
// Threading: Open and Close on the dispatching thread, before the first segment starts and
// after the last has ended; Named and KeepIdentity on the segments' threads too (the
// descriptor and the file's device and inode do not change meanwhile). Ownership: the run
// owns it; the descriptor is the task's (partialFd), closed by Close.
#pragma once

#include "engine/RunRecord.h"

namespace Norix {

class RunPartial {
public:
    explicit RunPartial(RunRecord* record) : record_(record) {}

    bool IsOpen() const { return record_->task->partialFd >= 0; }
    bool Exists() const;
    // The temporary file's path still names the file the run opened: not gone, not
    // replaced by another, with no second name.
    bool Named() const;

    enum class Opened {
        kYes,
        kNoFolder,  // its folder cannot be made (*error)
        kRefused,   // the system refuses it a place (*error)
        kLink,      // a link stands at its name
        kFailed,    // any other failure (*error)
        kChanged,   // something other than the file the kit left stands at its name
    };
    // The run's one open of its temporary file (PartialFile): the file the build found, as
    // the record has it, or, when the download starts afresh, a new one made here and
    // recorded, whatever stood at its name moved aside.
    Opened Open(int* error);
    // The file as the run has written it so far, taken on the run's own descriptor and
    // kept with the record it is stored with: a later build or verification then tells the
    // kit's own writes from anyone else's. A crash between a write and its record only
    // costs a new fetch. A path that names another file keeps none. Uploads keep nothing.
    void KeepIdentity();
    // Once every segment has ended: the identity kept, the descriptor closed.
    void Close();

private:
    RunRecord* const record_;
};

}  // namespace Norix
