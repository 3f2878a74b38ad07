// Opening the kit's own files (its log, its store) only where a regular file stands: never
// through a link, never waiting for the other end of a FIFO or on a device. Any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace Norix {

// path opened with flags and O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY (mode for
// O_CREAT), kept only when it is a regular file of one name. The descriptor, or -1 with errno
// set (ELOOP for a link, EISDIR for a folder, ENXIO for a FIFO without a reader, EMLINK for a
// file with other names too, EINVAL for any other kind of file).
int OpenRegularFile(const std::string& path, int flags, mode_t mode = 0);

}  // namespace Norix
