// An upload whose record carries its digest, against a server whose check of the whole
// file takes longer than the sender waits for the acknowledgement of its last block, as
// hashing a file of gigabytes does.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Poll.h"
#include "TransferFixture.h"
#include "base/KitHandle.h"
#include "filemem/RecordStates.h"
#include "rest/CHttpSession.h"
#include "verify/CVerifyThread.h"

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

// A check that lasts many times what the kit allows a segment the server has not recorded
// (as a file of many gigabytes takes): the server shows it under way, and the kit waits it
// out. The kit's record time is cut to a second, the check takes eight.
class LongServerCheckTest : public kittest::TransferTest {
protected:
    LongServerCheckTest() : TransferTest({"--digest-check-delay-ms", "8000"}) {}

    void SetUp() override {
        TransferTest::SetUp();
        handle->uploadVerifier = std::make_unique<Norix::CVerifyThread>(
            handle, NRX_UPLOAD, *handle->clock, std::chrono::milliseconds(100),
            std::chrono::milliseconds(1000));
        const int md5 = 1;
        ASSERT_EQ(NRXC_SetOpt(handle, NRXOPT_DIGEST_METHOD, &md5, sizeof md5), 0);
    }

    // Sends the file; its id once its last segment moved.
    std::string Sent(const std::string& source) {
        EXPECT_EQ(NRXC_SendFile2(handle, "project-1", source.c_str(), nullptr, 0, 0), 0);
        const std::string name = source.substr(source.rfind('/') + 1);
        std::string id;
        events.WaitUntil([&](const std::vector<kittest::Heard>& heard) {
            for (const kittest::Heard& h : heard) {
                kittest::FilePtr record = Stored(NRX_UPLOAD, h.info.fileId);
                if (h.event == NRXEVT_UPLOAD_SENT && record && record->FileName == name) {
                    id = h.info.fileId;
                    return true;
                }
            }
            return false;
        });
        return id;
    }

    // The server's upload state of each of the file's segments.
    std::vector<std::pair<std::string, int>> ServerStates(const std::string& id) {
        Norix::NRXSegmentList list;
        EXPECT_EQ(handle->restSession->GetFileSenderSegList(NRX_UPLOAD, id, &list), 0);
        std::vector<std::pair<std::string, int>> states;
        for (const Norix::NRXSegment_t* segment : list)
            if (segment) states.emplace_back(segment->Segment_ID, segment->SegState);
        Norix::DestroySegmentList(list);
        return states;
    }
};

TEST_F(LongServerCheckTest, TheKitWaitsOutTheCheckAndStillStopsASegmentTheServerLost) {
    const std::string source = Source("long.bin", 3 * 4096 + 5, 41);
    const std::string id = Sent(source);
    ASSERT_EQ(WaitUploadEnd(id), (std::vector<std::string>{"16:0", "18:0", "19:0"}));
    ASSERT_EQ(NRXC_ReceiveFile(handle, id.c_str(), downloads.c_str(), 0), 0);
    WaitFileEvent(id, NRXEVT_DOWNLOAD_VERIFIED);
    EXPECT_TRUE(SameBytes(ReadFileBytes(downloads + "/long.bin"), ReadFileBytes(source)));

    // The segment under check goes back to not uploaded, as with a server that lost it:
    // the file stops with 19 long before the check would have recorded it.
    const std::string lost = Sent(Source("lost.bin", 2 * 4096 + 9, 42));
    std::string checked;
    ASSERT_TRUE(nrx::test::PollUntil([&] {
        for (const auto& [segment, state] : ServerStates(lost))
            if (state == 1) checked = segment;
        return !checked.empty();
    }));
    SetUploadState(checked, 0);
    EXPECT_EQ(WaitUploadEnd(lost), (std::vector<std::string>{"16:0", "18:0", "17:19"}));
    EXPECT_EQ(Stored(NRX_UPLOAD, lost)->FileState, Norix::kFileStopped);
}

}  // namespace
