// Transfers through the kit against a development server started for the test: an active
// session with its own store and notifier, source files of seeded random bytes, packages
// made of them, and the file events each file raised.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "KitApiFixture.h"
#include "TempDir.h"
#include "engine/CUtilTransfer.h"

namespace kittest {

struct FileDeleter {
    void operator()(Norix::NRXFile_t* file) const { Norix::DestroyFile(file); }
};
using FilePtr = std::unique_ptr<Norix::NRXFile_t, FileDeleter>;

class TransferTest : public KitApiTest {
protected:
    // extraArgs go to the server; segments are 4096 bytes unless they say otherwise.
    explicit TransferTest(std::vector<std::string> extraArgs = {});

    // Activates, registers a store in the test folder and the notifier; verification
    // attempts are 100 ms apart.
    void SetUp() override;

    // A file of size bytes drawn from seed, under the test folder; its path.
    std::string Source(const std::string& name, size_t size, uint32_t seed);
    static FileEntity_t FileEntry(const std::string& path);
    static FileEntity_t FolderEntry(const std::string& name);
    // A package of the entries; its file ids in the entries' order.
    std::vector<std::string> Package(std::vector<FileEntity_t> entries);
    // The server's segment ids of a file, in index order.
    std::vector<std::string> SegmentIds(const std::string& fileId);

    // The file's events so far as "event:code", in arrival order.
    std::vector<std::string> FileEvents(const std::string& fileId);
    // Blocks until the file has raised event; its events up to then.
    std::vector<std::string> WaitFileEvent(const std::string& fileId, int event);
    // Blocks until the file's upload is verified or stopped; its events then.
    std::vector<std::string> WaitUploadEnd(const std::string& fileId);
    // The stored record of a file, or null.
    FilePtr Stored(int direction, const std::string& fileId);
    Norix::CUtilTransfer& Engine(int direction);

    nrx::test::TempDir folder;
    std::string downloads;  // an empty download folder
};

using nrx::test::ReadFileBytes;
using nrx::test::SameBytes;
bool PathExists(const std::string& path);

}  // namespace kittest
