// Where stored bytes live under the data folder. Every path is made from a row number
// the server assigned, never from text a client sent, so nothing leaves the folder.
#pragma once

#include <cstdint>
#include <string>

namespace devserver {

class Storage {
public:
    // Creates DIR, DIR/files and DIR/resume when missing. Throws std::runtime_error.
    explicit Storage(const std::string& dataDir);

    std::string DatabasePath() const;
    // The stored bytes of one file row.
    std::string FilePath(int64_t fileRow) const;
    // The receiving side's resume bitmap of one segment row.
    std::string ResumePath(int64_t segmentRow) const;

    // Copies a file's stored bytes to another row; nothing when the source has none yet.
    void CopyFile(int64_t fromRow, int64_t toRow) const;
    // Removes a file's stored bytes; a missing file is no error.
    void RemoveFile(int64_t fileRow) const;
    void RemoveResume(int64_t segmentRow) const;

private:
    std::string dataDir_;
};

}  // namespace devserver
