// The fixture of tests that change a file under a transfer between runs of
// kit_transfer_child clients: a development server of its own that cuts files into
// segments of a given size, a temporary folder, and the records a client left in its store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "DevServerProcess.h"
#include "TempDir.h"
#include "filemem/file_memory.h"

namespace kittest {

// A change made to the file at path.
using Change = std::function<void(const std::string& path)>;

class ChildTransferTest : public ::testing::Test {
protected:
    explicit ChildTransferTest(uint64_t segmentSize);

    // name in the test's folder.
    std::string Path(const std::string& name) const;
    // The file's record of direction in the store file at store, with its segments; the
    // caller frees it with DestroyFile.
    Norix::NRXFile_t* StoredRecord(const std::string& store, int direction,
                                   const std::string& fileId);

    nrx::test::TempDir folder_;
    std::unique_ptr<nrx::test::DevServerProcess> server_;
};

}  // namespace kittest
