// The files an unpacking makes for the members of a container: every member of every
// container kind (merged streams, append containers) is created here and nowhere else.
// A member never replaces, follows or waits on whatever already stands at its name (a
// user's file, a link, a FIFO, a device, a folder): it is created as a new regular file,
// and a taken name gives it the free name its caller's rule answers ("name(n).ext"). A
// member's folder is a folder of its own, never a link: a folder name taken by anything
// else (a user's file, a link, even to a folder) gives the folder a free name the same way,
// which every member of that folder then shares. Folders and files are made through the
// descriptors of the folders above them, so that no link put on the way meanwhile leads
// elsewhere.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mfile.h"

namespace varn {

// Where the unpackings' owner records the journal of a container's last unpacking (the kit:
// its store, with the download). Given one, only the journal recorded there, by device and
// inode, is taken as an earlier unpacking's: a file of a journal's shape put at its name by
// anyone else is never read, and nothing it names is removed. A new journal is recorded
// before any member is made.
class JournalLedger {
public:
    virtual ~JournalLedger() = default;
    // The device and inode of the journal recorded; false when none is.
    virtual bool Recorded(uint64_t* device, uint64_t* inode) = 0;
    // Records the journal (known) or that there is none any more; false when it cannot be
    // recorded.
    virtual bool Record(bool known, uint64_t device, uint64_t inode) = 0;
};

// The ledger of every unpacking (and ForgetUnpacking) the constructing thread runs while the
// scope lives; without one, a journal is told by its shape alone. One thread.
class LedgerScope {
public:
    explicit LedgerScope(JournalLedger* ledger);
    ~LedgerScope();
    LedgerScope(const LedgerScope&) = delete;
    LedgerScope& operator=(const LedgerScope&) = delete;

private:
    JournalLedger* const previous_;
};

// One unpacking of one container: what it created, so that an unpacking that fails or is
// stopped takes its members away again and a later one starts from the same place. What it
// made is also noted in a journal beside the container (its path + ".unpacking"), which stays
// after a finished unpacking too until ForgetUnpacking: the next unpacking of the container
// first takes away what the last one made, whether the process ended in the middle of it or
// its owner could not record it. The journal is the unpacking's own: created new (never
// written through whatever stood at its name), and read only while it is a regular file of
// this user's with no other name; of what it lists, only entries inside the container's
// folder that are still the very files and folders made are taken away. One thread.
class MemberFiles {
public:
    // A file or folder an unpacking made, as its journal lists it.
    struct Made {
        std::string path;
        dev_t device;
        ino_t inode;
    };

    explicit MemberFiles(const std::string& container);
    ~MemberFiles();
    MemberFiles(const MemberFiles&) = delete;
    MemberFiles& operator=(const MemberFiles&) = delete;

    // Removes the members (and emptied folders) an earlier unpacking of the container left
    // and starts a new journal. False when the journal cannot be made (errno set; EEXIST:
    // something other than a journal of ours stands at its name): nothing can be unpacked
    // then.
    bool Begin();
    // Creates the member at root + relative (relative begins with "/" or not; root exists)
    // with mode under the process umask: every folder on the way is made (0755) or is a
    // folder already, a taken folder name taking free_name's answer; then the file with
    // O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, a taken name taking free_name's answer,
    // again while other processes take the answers first. The open descriptor, which the
    // caller closes, and the name used in *used; -1 with errno set (EEXIST: no free name, or
    // free_name is null).
    int Create(const std::string& root, const std::string& relative, mode_t mode,
               MfileFreeName free_name, std::string* used);
    // Removes every member and folder made so far, each only while its name still names
    // what was made (a folder only once empty), and the journal.
    void Undo();
    // The members stay, and so does the journal.
    void Keep();

private:
    bool Note(int fd, const std::string& path);
    int Folder(int parent, const std::string& path, MfileFreeName free_name, std::string* used);
    void CloseJournal();

    JournalLedger* const ledger_;  // the thread's at construction; null: none
    std::string journal_;
    std::string folder_;  // the container's folder, where the journal's entries must lie
    int journalFd_ = -1;
    std::vector<Made> made_;
    std::map<std::string, std::string> renamed_;  // a taken folder name → the free one used
};

// Drops the journal of the container's last unpacking (only a journal of ours, the one
// recorded where the thread has a ledger): what it made is the user's now.
void ForgetUnpacking(const std::string& container);

}  // namespace varn
