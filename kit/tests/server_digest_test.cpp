// An upload whose record carries its digest, against a server whose check of the whole
// file takes longer than the sender waits for the acknowledgement of its last block, as
// hashing a file of gigabytes does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TransferFixture.h"

using kittest::ReadFileBytes;
using kittest::SameBytes;

namespace {

class SlowServerDigestTest : public kittest::TransferTest {
protected:
    SlowServerDigestTest() : TransferTest({"--digest-check-delay-ms", "7000"}) {}
};

TEST_F(SlowServerDigestTest, AnUploadWithItsMd5IsVerifiedOnceTheServerHasCheckedIt) {
    const int md5 = 1;
    ASSERT_EQ(NRXC_SetOpt(handle, NRXOPT_DIGEST_METHOD, &md5, sizeof md5), 0);
    const std::string source = Source("checked.bin", 3 * 4096 + 11, 31);
    ASSERT_EQ(NRXC_SendFile2(handle, "project-1", source.c_str(), nullptr, 0, 0), 0);
    std::string id;
    events.WaitUntil([&](const std::vector<kittest::Heard>& heard) {
        for (const kittest::Heard& h : heard) {
            if (h.event == NRXEVT_UPLOAD_VERIFIED || h.event == NRXEVT_UPLOAD_STOP) {
                id = h.info.fileId;
                return true;
            }
        }
        return false;
    });
    EXPECT_EQ(FileEvents(id), (std::vector<std::string>{"16:0", "18:0", "19:0"}));
    // The server's bytes, fetched back; the download checks the digest too.
    ASSERT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), 0), 0);
    WaitFileEvent(id, NRXEVT_DOWNLOAD_VERIFIED);
    EXPECT_TRUE(SameBytes(ReadFileBytes(downloads + "/checked.bin"), ReadFileBytes(source)));
}

}  // namespace
