#include "ChildTransferTest.h"

#include "store/CSqlOperator.h"

namespace kittest {

ChildTransferTest::ChildTransferTest(uint64_t segmentSize) {
    nrx::test::DevServerConfig config;
    config.extraArgs = {"--segment-size", std::to_string(segmentSize)};
    server_ = std::make_unique<nrx::test::DevServerProcess>(config);
}

std::string ChildTransferTest::Path(const std::string& name) const {
    return folder_.path() + "/" + name;
}

Norix::NRXFile_t* ChildTransferTest::StoredRecord(const std::string& store, int direction,
                                                  const std::string& fileId) {
    Norix::CSqlOperator operations;
    operations.SetCurrentDatabase(store);
    Norix::NRXFile_t* record = Norix::NewFileInfo();
    EXPECT_TRUE(operations.GetFileInfo(direction, fileId, record));
    return record;
}

}  // namespace kittest
