// A download's partial file: the kit's own from the moment it exists. It is made new at its
// name (never adopting what another process put there), its identity is recorded with the
// download, and every later use (resume, verification, move, removal) goes through that
// identity: a file of another identity, or with a second name, is never written, moved into
// place or removed. Whatever else stands at the name (a user's file, a link, a dangling one
// too, a FIFO) is moved aside to a free name, never written or removed, so that it neither
// receives the download nor blocks it. No state beyond the name; any thread.
#pragma once

#include <string>

#include "file_identity.h"

namespace Norix {

class PartialFile {
public:
    explicit PartialFile(std::string path) : path_(std::move(path)) {}

    const std::string& Path() const { return path_; }

    // Nothing at the name: the recorded file (the kit's own, whatever it holds now) is
    // removed, anything else moved aside. Where the folder's entries cannot change, the
    // recorded file is emptied in place instead, its new identity in *kept (else unknown).
    // False with errno when the name cannot be cleared.
    bool Clear(const varn::FileIdentity& recorded, varn::FileIdentity* kept) const;

    // A new partial file open for reading and writing, created with O_CREAT | O_EXCL |
    // O_NOFOLLOW once what stands at the name is taken away as Clear does (the recorded file
    // emptied in place is the one opened then). -1 with errno when no file can be had
    // (EEXIST: other processes keep taking the name).
    int Create(const varn::FileIdentity& recorded, int mode) const;

    // The recorded partial file open for reading and writing: the name names it without a
    // link, it has no other name and is unchanged since it was recorded. -1 with errno
    // otherwise (ESTALE: something else stands there; ENOENT: nothing does).
    int Open(const varn::FileIdentity& recorded) const;

    // Removes the name while it names the recorded file; whatever else came to stand there
    // stays. True once nothing of the kit's is left there.
    bool Remove(const varn::FileIdentity& recorded) const;

    // Sets the modification time of the file open on fd two seconds before its last write's,
    // before a check reads it: a write by anyone after that takes the clock's time, later
    // whatever the file system's granularity, where the change time cannot tell a write in
    // the same tick as the check's own start. Its identity then; unknown when it cannot be
    // set.
    static varn::FileIdentity Seal(int fd);

    // True when `now` is the `recorded` file but for a seal cut short before its identity was
    // recorded (the process ended between the two): its modification time lies exactly the
    // seal's two seconds before the recorded one, and only its change time moved since. A
    // write by anyone would have taken the clock's time.
    static bool SealCutShort(const varn::FileIdentity& now, const varn::FileIdentity& recorded);

    // Moves the file checked, open on fd, to finalPath or, when anything stands there, the
    // first free "name(n).ext" (never replacing it); *used gets the name. Before the move the
    // file must still be exactly `checked` (sealed before the check: nothing wrote to it since
    // the check began), and after it the name used must open to that very file, with one name,
    // its size and modification time unchanged. -1 when the move fails, 0 when it is done
    // and holds, 1 when it does not: the kit's file, written by another process, is taken
    // away again, and anything else at the name stays where it is.
    int MoveInto(const std::string& finalPath, int fd, const varn::FileIdentity& checked,
                 std::string* used) const;

private:
    // What stands at the name taken away as Clear does: *emptied the recorded file's
    // descriptor when it was emptied in place, else -1. False with errno when it cannot be.
    bool TakeAway(const varn::FileIdentity& recorded, int* emptied) const;
    bool MoveAside() const;

    std::string path_;
};

}  // namespace Norix
