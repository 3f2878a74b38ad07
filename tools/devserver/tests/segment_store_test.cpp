// The segment store the protocol peers use, over a real catalog in a temporary folder.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Catalog.h"
#include "Ids.h"
#include "Options.h"
#include "SegmentAuth.h"
#include "SegmentStore.h"
#include "Storage.h"
#include "TempDir.h"

namespace devserver {
namespace {

// Small enough to follow by hand: the 25-byte test file becomes s1 at offset 0, s2 at 10 and s3 at
// 20 with 5 bytes.
constexpr uint64_t kSegmentSize = 10;

// The inner digest goes into the outer one as 40 hex characters, not as 20 raw bytes. Sha1Hex is
// checked first on its own, so a failure further down points to how the value is put together.
TEST(SegmentAuthTest, ValueIsHexSha1OfHexSha1OfIdColonSalt) {
    EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(SegmentAuthValue("s1", "salt"), "3ecb265ecf571c77be584e7152c2d9db59726773");
    // Pins the built-in salt: clients carry the same text.
    EXPECT_EQ(SegmentAuthValue("s1", kDefaultSegmentSalt),
              "ad8d1faeafb2f775e664ab87c402c69cdfcbac51");
}

// 25 bytes, the size of the test file. Each segment has its own kind of character, digits, small
// letters and capitals, so bytes written at a wrong offset are easy to see.
constexpr char kStoredBytes[] = "0123456789abcdefghijKLMNO";

// Puts one package with one file of three segments into a fresh catalog. The tests refer to its
// segments as s1 to s3 and can rely on those names because each test gets its own fixture and
// folder.
class SegmentStoreTest : public ::testing::Test {
protected:
    // sha1: the digest the file's record carries, none when empty; checkDelayMs: the wait
    // before each digest check.
    explicit SegmentStoreTest(const std::string& sha1 = std::string(), int64_t checkDelayMs = 0)
        : storage_(dir_.path()),
          catalog_(storage_, kSegmentSize),
          store_(catalog_, storage_, "salt", checkDelayMs),
          sender_(catalog_.EnsureUser("sender")),
          receiver_(catalog_.EnsureUser("receiver")) {
        PackageSpec spec;
        spec.projectId = "1";
        spec.receivers = {"receiver"};
        FileSpec file;
        file.name = "a.bin";
        file.type = 1;
        file.size = 25;  // segments of 10, 10 and 5 bytes
        if (!sha1.empty()) {
            // The digest is matched with method 2, for SHA-1; without a digest the file is
            // complete as soon as its segments are.
            file.digestMethod = 2;
            file.digest = sha1;
        }
        spec.files = {file};
        // An ASSERT can't be used in a constructor, since it returns from the function; a failure
        // here is reported and the test goes on.
        EXPECT_EQ(catalog_.CreatePackage(sender_, spec, &package_), 0);
        // Removes the news of the new package, so that tests find the receiver's queue empty.
        catalog_.TakeEvents(receiver_);
    }

    // Looks the segment up afresh on each call, so the record shows its present upload state; a
    // record kept from earlier doesn't change. An unknown id fails the test and yields an empty
    // record.
    SegmentRecord Segment(const std::string& id) {
        std::optional<TransferTarget> target = store_.Resolve(id);
        EXPECT_TRUE(target) << id;
        return target ? target->segment : SegmentRecord();
    }

    // The three segments share one stored file, so the row found through s1 leads to the bytes of
    // them all.
    std::string StoredBytes() {
        std::ifstream in(storage_.FilePath(Segment("s1").fileRow), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void UploadAll() {
        for (int i = 0; i < 3; ++i) {
            SegmentRecord segment = Segment("s" + std::to_string(i + 1));
            std::unique_ptr<SegmentFile> file = store_.OpenForUpload(segment);
            ASSERT_TRUE(file);
            // The segment's offset in the file serves as the index into the sample: s3 writes 5
            // bytes from position 20, "KLMNO".
            ASSERT_EQ(file->Write(kStoredBytes + segment.offset, segment.size), segment.size);
            ASSERT_TRUE(store_.MarkUploaded(segment));
        }
    }

    std::vector<int> UploadStates() {
        std::vector<int> states;
        for (const char* id : {"s1", "s2", "s3"}) states.push_back(Segment(id).uploadState);
        return states;
    }

    // The order matters: storage_ is built from dir_, catalog_ from storage_, and store_ from
    // both. Destruction runs backwards, so the folder goes last.
    nrx::test::TempDir dir_;
    Storage storage_;
    Catalog catalog_;
    SegmentStore store_;
    int64_t sender_;
    int64_t receiver_;
    PackageView package_;
};

// A plain name leads to the segment, and a name like ".s3.rbm" to the resume data of the same
// segment.
TEST_F(SegmentStoreTest, ResolvesSegmentsAndResumeNamesOnly) {
    std::optional<TransferTarget> second = store_.Resolve("s2");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->resumeFile);
    EXPECT_EQ(second->segment.offset, 10);
    EXPECT_EQ(second->segment.size, 10);
    std::optional<TransferTarget> resume = store_.Resolve(".s3.rbm");
    ASSERT_TRUE(resume);
    EXPECT_TRUE(resume->resumeFile);
    EXPECT_EQ(resume->segment.offset, 20);
    EXPECT_EQ(resume->segment.size, 5);

    // Near misses: zero, a leading zero, a number past the last segment, ids of other kinds,
    // paths, half a resume name, and a number too large for 64 bits. A lenient number parser would
    // let some of these through.
    for (const char* name :
         {"", "s", "s0", "s01", "s4", "f1", "p1", "../s1", "s1/..", "/etc/passwd", ".s1", "s1.rbm",
          ".s1.rbm.rbm", "..rbm", "s-1", "s99999999999999999999"}) {
        EXPECT_FALSE(store_.Resolve(name)) << name;
    }
}

TEST_F(SegmentStoreTest, AcceptsOnlyTheExactAuthenticationValue) {
    const std::string good = SegmentAuthValue("s1", "salt");
    EXPECT_TRUE(store_.CheckAuth("s1", good.data(), good.size()));

    std::string flipped = good;
    // Changes the last of the 40 characters, so a comparison that stops early would be caught.
    flipped[39] = flipped[39] == '0' ? '1' : '0';
    const std::string other = SegmentAuthValue("s2", "salt");
    const std::string otherSalt = SegmentAuthValue("s1", kDefaultSegmentSalt);
    // 40 characters plus 88 zero bytes make 128. The value is passed with its length, so a
    // comparison as a C string, which ends at the first zero, would wrongly accept it.
    const std::string padded = good + std::string(88, '\0');
    for (const std::string& bad :
         {flipped, other, otherSalt, good.substr(0, 39), padded, std::string()}) {
        EXPECT_FALSE(store_.CheckAuth("s1", bad.data(), bad.size())) << bad;
    }
}

TEST_F(SegmentStoreTest, UploadLandsAtSegmentOffsetsAndNeverPastTheSegment) {
    // Segment 2 first, and with more bytes than it holds: only its 10 bytes are taken.
    std::unique_ptr<SegmentFile> second = store_.OpenForUpload(Segment("s2"));
    ASSERT_TRUE(second);
    // 14 bytes are offered at the start of a 10-byte segment and 10 are taken. The other 4 would
    // have landed in s3.
    EXPECT_EQ(second->WriteAt(0, "abcdefghijXXXX", 14), 10);
    // At the segment's end a write takes 0 bytes, which is no error. A position outside the
    // segment, such as 11 or -1, gives -1.
    EXPECT_EQ(second->Write("X", 1), 0);
    EXPECT_EQ(second->WriteAt(10, "X", 1), 0);
    EXPECT_EQ(second->Seek(11), -1);
    EXPECT_EQ(second->WriteAt(-1, "X", 1), -1);
    second.reset();

    std::unique_ptr<SegmentFile> third = store_.OpenForUpload(Segment("s3"));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->Write("KL", 2), 2);
    // Two of the 5 bytes are already written, so just 3 more fit.
    EXPECT_EQ(third->Write("MNOPQ", 5), 3);
    third.reset();
    std::unique_ptr<SegmentFile> first = store_.OpenForUpload(Segment("s1"));
    EXPECT_EQ(first->WriteAt(0, "0123456789", 10), 10);
    first.reset();

    EXPECT_EQ(StoredBytes(), "0123456789abcdefghijKLMNO");
}

TEST_F(SegmentStoreTest, StoredSegmentsAreReadByteExact) {
    EXPECT_FALSE(store_.OpenStored(Segment("s2")));  // nothing stored yet
    UploadAll();
    EXPECT_FALSE(store_.OpenForUpload(Segment("s2")));  // an uploaded segment stays as it is

    std::unique_ptr<SegmentFile> second = store_.OpenStored(Segment("s2"));
    ASSERT_TRUE(second);
    char buffer[16] = {};
    // The buffer has room for 16, but reading stops at the segment's 10 bytes although the file
    // goes on with s3.
    EXPECT_EQ(second->ReadAt(0, buffer, sizeof buffer), 10);
    EXPECT_EQ(std::string(buffer, 10), "abcdefghij");
    // A positioned read leaves the position after its bytes.
    EXPECT_EQ(second->ReadAt(2, buffer, 3), 3);
    // The read above took "cde" from offset 2 and left the position at 5, where "fg" begins.
    EXPECT_EQ(second->Read(buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "fg");
    EXPECT_EQ(second->Seek(8), 0);
    EXPECT_EQ(second->Read(buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string(buffer, 2), "ij");
    EXPECT_EQ(second->Read(buffer, sizeof buffer), 0);
}

TEST_F(SegmentStoreTest, CompletedUploadAnnouncesThePackageOnce) {
    UploadAll();
    std::vector<PackageEvent> events = catalog_.TakeEvents(sender_);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "finished_all");
    EXPECT_EQ(events[0].operation, 1);
    EXPECT_EQ(events[0].packageRow, package_.row);
    EXPECT_TRUE(catalog_.TakeEvents(receiver_).empty());

    // Reporting an uploaded segment again succeeds but must not announce the package a second
    // time.
    ASSERT_TRUE(store_.MarkUploaded(Segment("s3")));
    EXPECT_TRUE(catalog_.TakeEvents(sender_).empty());
}

// The file's digest is checked off the caller's thread, after a wait that outlasts the
// test unless a stop cuts it; the checks still queued then run before the stop returns.
class DigestCheckTest : public SegmentStoreTest, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter picks the digest of the real bytes or of other text. The wait is 600000 ms,
    // ten minutes, so the check can't run on its own during the test.
    DigestCheckTest()
        : SegmentStoreTest(Sha1Hex(GetParam() ? kStoredBytes : "other bytes"), 600000) {}
};

// Runs once with a matching and once with a wrong digest. Before the stop both look the same; only
// the check tells them apart.
TEST_P(DigestCheckTest, TheCompletingSegmentIsRecordedOnlyOnceItsFileMatches) {
    const bool matching = GetParam();
    UploadAll();
    // Handed to the check: under check (1), not recorded yet, and a report of it again
    // changes nothing.
    EXPECT_EQ(UploadStates(), (std::vector<int>{2, 2, 1}));
    EXPECT_TRUE(store_.MarkUploaded(Segment("s3")));
    EXPECT_EQ(UploadStates(), (std::vector<int>{2, 2, 1}));
    EXPECT_TRUE(catalog_.TakeEvents(sender_).empty());
    // A server killed during the check and started again over its data never ends it:
    // the segment reads as not uploaded, to be sent again.
    {
        // A second catalog over the same storage plays the restarted server, while the first keeps
        // running.
        Catalog restarted(storage_, kSegmentSize);
        EXPECT_EQ(restarted.FindSegment(Segment("s3").row)->uploadState, 0);
    }

    // Cuts the wait short and returns after the queued check has run, so the results below can be
    // read without a race.
    store_.StopDigestChecks();
    EXPECT_EQ(StoredBytes(), kStoredBytes);
    if (matching) {
        EXPECT_EQ(UploadStates(), (std::vector<int>{2, 2, 2}));
        EXPECT_EQ(catalog_.TakeEvents(sender_).size(), 1u);  // "finished_all"
    } else {
        // The digest covers the whole file and can't tell which segment is wrong, so all three
        // must be sent again.
        EXPECT_EQ(UploadStates(), (std::vector<int>{0, 0, 0}));
        EXPECT_TRUE(catalog_.TakeEvents(sender_).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Digests, DigestCheckTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Matching" : "Mismatching";
                         });

TEST_F(SegmentStoreTest, ResumeBitmapIsKeptPerSegment) {
    SegmentRecord segment = Segment("s1");
    // -1 means that no resume data exists, as distinct from 0 for an empty one.
    EXPECT_EQ(store_.ResumeSize(segment), -1);
    // Opening for reading must fail here and not create anything.
    EXPECT_FALSE(store_.OpenResume(segment, false));
    std::unique_ptr<SegmentFile> writer = store_.OpenResume(segment, true);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->Write("bitmap-bytes", 12), 12);
    // Closes the file before its size is read.
    writer.reset();
    EXPECT_EQ(store_.ResumeSize(segment), 12);
    EXPECT_EQ(store_.ResumeSize(Segment("s2")), -1);

    // Opening for writing starts from empty.
    store_.OpenResume(segment, true).reset();
    EXPECT_EQ(store_.ResumeSize(segment), 0);
    store_.RemoveResume(segment);
    EXPECT_EQ(store_.ResumeSize(segment), -1);
}

// Deletion must close both ways in, the segment's own name and that of its resume data.
TEST_F(SegmentStoreTest, DeletedPackageNamesNoSegment) {
    ASSERT_EQ(catalog_.DeletePackages(sender_, {package_.row}), 0);
    EXPECT_FALSE(store_.Resolve("s1"));
    EXPECT_FALSE(store_.Resolve(".s1.rbm"));
}

TEST_F(SegmentStoreTest, HandshakeRefusalIsUsedAsOftenAsSet) {
    EXPECT_EQ(store_.TakeHandshakeRefusal(), 0);
    // The second argument is the number of uses: 5 is handed out twice, then 0, meaning no
    // refusal. With -1 it is handed out until another value is set.
    store_.SetHandshakeRefusal(5, 2);
    EXPECT_EQ(store_.TakeHandshakeRefusal(), 5);
    EXPECT_EQ(store_.TakeHandshakeRefusal(), 5);
    EXPECT_EQ(store_.TakeHandshakeRefusal(), 0);
    store_.SetHandshakeRefusal(4, -1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(store_.TakeHandshakeRefusal(), 4);
    store_.SetHandshakeRefusal(0, -1);
    EXPECT_EQ(store_.TakeHandshakeRefusal(), 0);
}

}  // namespace
}  // namespace devserver
