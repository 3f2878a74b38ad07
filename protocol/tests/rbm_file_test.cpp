#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "blocks/bitmap.h"
#include "blocks/rbm_file.h"
#include "temp_folder_files.h"
#include "zelt/zelt_error.h"
#include "zsys/byteorder.h"
#include "zsys/crc32.h"

namespace {

struct ListDeleter {
    void operator()(BitmapList* l) const { DestroyBitmapList(l); }
};
using List = std::unique_ptr<BitmapList, ListDeleter>;

constexpr int32_t kBs = 992;

// 20 blocks with blocks 0-9, 12 and 17 received.
List receiver_list() {
    List list(CreateBitmapList(kBs * 20, 0, kBs, 0));
    for (int b = 0; b < 10; b++) BitmapListSetBit(list.get(), b);
    BitmapListSetBit(list.get(), 12);
    BitmapListSetBit(list.get(), 17);
    return list;
}

// What receiver_list() saves: the bitmap from its first incomplete byte (byte 1) up to the
// reported extent, behind a start offset of 8 blocks.
const std::vector<uint8_t> kGolden = {0x52, 0x42, 0x4D, 0x02, 0x00, 0x00, 0x00, 0x19, 0x03, 0xE0,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x4D, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x1F, 0x00, 0xC8, 0x39, 0x5F, 0x33, 0xED};

// A version 2 file with a correct checksum over whatever the fields say.
std::vector<uint8_t> framed(uint32_t lengthField, uint16_t blockSize, int64_t fileSize,
                            int64_t offset, const std::vector<uint8_t>& bitmap) {
    std::vector<uint8_t> f(32 + bitmap.size() + 4, 0);
    std::memcpy(f.data(), "RBM\x02", 4);
    put_be32(&f[4], lengthField);
    put_be16(&f[8], blockSize);
    put_be64(&f[16], static_cast<uint64_t>(fileSize));
    put_be64(&f[24], static_cast<uint64_t>(offset));
    std::copy(bitmap.begin(), bitmap.end(), f.begin() + 32);
    put_be32(&f[32 + bitmap.size()], zelt_crc32(f.data(), 32 + bitmap.size()));
    return f;
}

}  // namespace

TEST(ResumeFile, SavesGoldenBytesAndLoadsThemBack) {
    TempFolderFiles files;
    List list = receiver_list();
    ASSERT_EQ(0, SaveRBMFile(list.get(), files.callbacks(), "seg-7"));
    EXPECT_EQ(kGolden, files.get(".seg-7.rbm"));

    List loaded(LoadRBMFile(files.callbacks(), "seg-7"));
    ASSERT_NE(nullptr, loaded);
    EXPECT_EQ(kBs * 20, loaded->fileSize);
    EXPECT_EQ(kBs, loaded->blockSize);
    EXPECT_EQ(8 * kBs, loaded->offset);
    EXPECT_EQ(8, loaded->firstBlock);
    EXPECT_EQ(12u, loaded->totalBits);
    EXPECT_EQ(1, loaded->posEnd);
    EXPECT_EQ(0xC8, loaded->bits[0]);
    EXPECT_EQ(0, loaded->bits[1]);
    EXPECT_EQ(3u, loaded->bitsCount);
    EXPECT_EQ(BitmapListGetCount(list.get()), BitmapListGetCount(loaded.get()));
    EXPECT_EQ(0, BitmapListSetBit(loaded.get(), 9));  // before the saved offset: done
    EXPECT_EQ(1, BitmapListSetBit(loaded.get(), 11));
    EXPECT_TRUE(BitmapListMatches(loaded.get(), kBs * 20, kBs));
    EXPECT_FALSE(BitmapListMatches(loaded.get(), kBs * 20 + 1, kBs));
    EXPECT_FALSE(BitmapListMatches(loaded.get(), kBs * 20, 980));

    ASSERT_EQ(0, DeleteRBMFile(files.callbacks(), "seg-7"));
    EXPECT_FALSE(files.exists(".seg-7.rbm"));
    EXPECT_EQ(nullptr, LoadRBMFile(files.callbacks(), "seg-7"));
}

TEST(ResumeFile, DroppedCompleteBytesMoveTheOffset) {
    TempFolderFiles files;
    List list(CreateBitmapList(int64_t{kBs} * 2000, 0, kBs, 0));
    for (int b = 0; b < 800; b++) BitmapListSetBit(list.get(), b);
    BitmapListSetBit(list.get(), 805);
    BitmapListSetBit(list.get(), 900);
    ASSERT_EQ(100, list->posFirst);
    ASSERT_EQ(0, SaveRBMFile(list.get(), files.callbacks(), "big"));
    const auto bytes = files.get(".big.rbm");
    ASSERT_EQ(32u + 12 + 4, bytes.size());
    EXPECT_EQ(800u * kBs, get_be64(&bytes[24]));

    List loaded(LoadRBMFile(files.callbacks(), "big"));
    ASSERT_NE(nullptr, loaded);
    EXPECT_EQ(800, loaded->firstBlock);
    EXPECT_EQ(BitmapListGetCount(list.get()), BitmapListGetCount(loaded.get()));

    // A list with no bits whose offset counts bytes written in order (the WebSocket
    // receiver's form) stores that offset rounded down to whole blocks.
    List ordered(CreateBitmapList(int64_t{kBs} * 10, 0, kBs, 0));
    ordered->offset = 5000;
    ASSERT_EQ(0, SaveRBMFile(ordered.get(), files.callbacks(), "ws"));
    List back(LoadRBMFile(files.callbacks(), "ws"));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(5 * kBs, back->offset);
    EXPECT_EQ(0, back->posEnd);
}

TEST(ResumeFile, DamagedOrForeignFilesLoadAsNoList) {
    TempFolderFiles files;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> flipped = kGolden;
    flipped[32] ^= 0x04;
    std::vector<uint8_t> version1 = kGolden;
    version1[3] = 1;
    put_be32(&version1[33], zelt_crc32(version1.data(), 33));
    std::vector<uint8_t> badMagic = kGolden;
    badMagic[0] = 'X';
    const Case cases[] = {
        {"one flipped bit", flipped},
        {"version 1", version1},
        {"wrong magic", badMagic},
        {"truncated", std::vector<uint8_t>(kGolden.begin(), kGolden.begin() + 20)},
        {"empty", {}},
        {"length field off by one", framed(26, kBs, kBs * 20, 0, {0xC8})},
        {"block size 0", framed(25, 0, kBs * 20, 0, {0xC8})},
        {"offset at the end", framed(25, kBs, kBs * 20, kBs * 20, {0xC8})},
        {"negative offset", framed(25, kBs, kBs * 20, -kBs, {0xC8})},
        {"no file", framed(25, kBs, 0, 0, {0xC8})},
        {"more blocks than 32 bits", framed(25, 1, int64_t{1} << 40, 0, {0xC8})},
        // An offset inside a block would leave the file's last block outside the list.
        {"offset inside a block", framed(25, 1000, 10500, 2500, {0xC0})},
        {"offset inside a block, found by fuzzing", framed(25, 63519, 16469376, 16376058, {0x37})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        files.put(".r.rbm", c.bytes);
        EXPECT_EQ(nullptr, LoadRBMFile(files.callbacks(), "r"));
    }

    List list(CreateBitmapList(0, 0, 0, 0));
    EXPECT_EQ(ZELT_E_RESUME_CHECKSUM, ParseRBMVer2(list.get(), flipped.data(), flipped.size()));
    const auto badLength = framed(26, kBs, kBs * 20, 0, {0xC8});
    EXPECT_EQ(ZELT_E_RESUME_MALFORMED,
              ParseRBMVer2(list.get(), badLength.data(), badLength.size()));
    EXPECT_EQ(ZELT_E_RESUME_MALFORMED, ParseRBMVer2(list.get(), kGolden.data(), 10));
    const auto inside = framed(25, 1000, 10500, 2500, {0xC0});
    EXPECT_EQ(ZELT_E_RESUME_MALFORMED, ParseRBMVer2(list.get(), inside.data(), inside.size()));
}

TEST(ResumeFile, PaddingBitsOfTheLastByteNeverCountAsBlocks) {
    TempFolderFiles files;
    files.put(".pad.rbm", framed(24 + 2, kBs, kBs * 13, 0, {0xFF, 0xFF}));
    List loaded(LoadRBMFile(files.callbacks(), "pad"));
    ASSERT_NE(nullptr, loaded);
    EXPECT_EQ(13u, loaded->bitsCount);
    EXPECT_TRUE(BitmapListCheckCompleted(loaded.get()));
    EXPECT_EQ(0xF8, loaded->bits[1]);
}

TEST(ResumeFile, RefusesNamesAndFilesItCannotWrite) {
    TempFolderFiles files;
    List list = receiver_list();
    char buf[1024];
    EXPECT_EQ(0, GetBitmapFilename(std::string(1017, 'n').c_str(), buf, sizeof buf));
    EXPECT_EQ(ZELT_E_BAD_ARG, GetBitmapFilename(std::string(1018, 'n').c_str(), buf, sizeof buf));
    EXPECT_EQ(ZELT_E_BAD_ARG,
              SaveRBMFile(list.get(), files.callbacks(), std::string(1018, 'n').c_str()));
    EXPECT_EQ(ZELT_E_BAD_ARG, DeleteRBMFile(files.callbacks(), std::string(1018, 'n').c_str()));
    EXPECT_EQ(ZELT_E_FILE_ACCESS,
              SaveRBMFile(list.get(), files.callbacks(), "sub/dir"));  // refused by the table

    List wide(CreateBitmapList(int64_t{1} << 20, 0, 70000, 0));
    EXPECT_EQ(ZELT_E_BAD_ARG,
              SaveRBMFile(wide.get(), files.callbacks(), "wide"));  // u16 block size
}
