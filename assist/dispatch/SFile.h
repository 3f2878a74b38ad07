// One member file of a merged small-file entry (a small_file row of task_record.db).
#pragma once

#include <QString>

#include "file_identity.h"

#include <cstdint>

struct SFile {
    QString file_abs;   // the member's absolute local path
    QString file_path;  // its path inside the package: relative path, then name
    uint64_t file_size = 0;
    int file_mode = 0;          // the member's mode word
    QString combination_fname;  // the absolute path of the merged entry that holds it
    // The member file as the package was built; unknown in rows of older stores until the
    // entry's next transfer starts.
    varn::FileIdentity source;
};
