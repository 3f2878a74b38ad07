// The resume files of a download's segments (".<segment>.rbm" beside the data) as the kit
// keeps them itself, whatever file-access callbacks the program gave: they are the kit's own
// files (regular files of this process's user with no other name), and whatever else may
// stand at their names (a user's file linked in, a link, a dangling link, a FIFO, a folder)
// is never read, written through, followed, waited on or replaced. A resume file is written
// whole into a new draft beside it and then takes its name. Any thread; no state.
#pragma once

#include <cstdint>
#include <string>

namespace Norix {

// A descriptor for reading the resume file at path, never through a link, never waiting on a
// FIFO; -1 for anything else.
int OpenResumeFile(const std::string& path);
// The size of the resume file at path; false when none stands there.
bool ResumeFileSize(const std::string& path, int64_t* size);

// A new draft of the resume file at path, made beside it with O_CREAT | O_EXCL (the name
// *draft): its descriptor, open for writing, or -1.
int CreateResumeDraft(const std::string& path, std::string* draft);
// The written draft takes path's name: where nothing stands there, or where an earlier
// resume file does; the draft goes otherwise, and the answer is false.
bool LandResumeDraft(const std::string& draft, const std::string& path);

// Removes the resume file at path when it is one; 0, or -1 when none was removed.
int RemoveResumeFile(const std::string& path);

}  // namespace Norix
