/*
 * Lays out the data folder and names the files in it by row number, one .bin for each file row and
 * one .rbm for each segment row. It keeps nothing but the folder's path, so each call works on the
 * disk as it finds it.
 */
#include "Storage.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace devserver {

Storage::Storage(const std::string& dataDir) : dataDir_(dataDir) {
    std::error_code ec;
    for (const char* sub : {"files", "resume"}) {
        fs::create_directories(fs::path(dataDir_) / sub, ec);
        // The error code is tested, not the result, because create_directories also answers false
        // for a folder that already exists.
        if (ec) throw std::runtime_error("cannot create " + dataDir_ + ": " + ec.message());
    }
}

std::string Storage::DatabasePath() const {
    return (fs::path(dataDir_) / "state.db").string();
}

std::string Storage::FilePath(int64_t fileRow) const {
    return (fs::path(dataDir_) / "files" / (std::to_string(fileRow) + ".bin")).string();
}

std::string Storage::ResumePath(int64_t segmentRow) const {
    return (fs::path(dataDir_) / "resume" / (std::to_string(segmentRow) + ".rbm")).string();
}

void Storage::CopyFile(int64_t fromRow, int64_t toRow) const {
    std::error_code ec;
    if (!fs::exists(FilePath(fromRow), ec)) return;
    fs::copy_file(FilePath(fromRow), FilePath(toRow), fs::copy_options::overwrite_existing, ec);
    if (ec) throw std::runtime_error("cannot copy stored file: " + ec.message());
}

void Storage::RemoveFile(int64_t fileRow) const {
    std::error_code ec;
    // The error_code form keeps a missing file or a failed removal from throwing.
    fs::remove(FilePath(fileRow), ec);
}

void Storage::RemoveResume(int64_t segmentRow) const {
    std::error_code ec;
    fs::remove(ResumePath(segmentRow), ec);
}

}  // namespace devserver
