// A resume file as a receiving transfer loads it. Input byte 0 bit 0 set: the checksum
// trailer is recomputed first, so the fuzzer reaches the checks behind it; the rest of
// the input is the file. A list that loads covers every block of its file from its start
// on, counts only real bits, saves to a file that loads to the same list, and completes
// once every block is set.
#include <memory>
#include <string>

#include "blocks/bitmap.h"
#include "blocks/rbm_file.h"
#include "fuzz_support.h"
#include "zsys/byteorder.h"
#include "zsys/crc32.h"

namespace {

struct ListDelete {
    void operator()(BitmapList* list) const { DestroyBitmapList(list); }
};
using List = std::unique_ptr<BitmapList, ListDelete>;

constexpr char kName[] = "seg";
constexpr char kFileName[] = ".seg.rbm";
constexpr int64_t kMaxBits = int64_t{1} << 23;  // 1 MiB of bitmap: bigger lists only cost time
constexpr int64_t kMaxCompletedBits = 1 << 16;

// The blocks a header asks for, or 0 when the header cannot be read.
int64_t DeclaredBits(const std::string& file) {
    if (file.size() < static_cast<size_t>(kRbmHeaderBytes)) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(file.data());
    const int64_t blockSize = get_be16(p + 8);
    const auto fileSize = static_cast<int64_t>(get_be64(p + 16));
    const auto offset = static_cast<int64_t>(get_be64(p + 24));
    if (blockSize <= 0 || fileSize <= 0 || offset < 0 || offset >= fileSize) return 0;
    return (fileSize - offset - 1) / blockSize + 1;
}

void CheckLoaded(BitmapList* list) {
    CheckListShape(list);
    FUZZ_CHECK(list->bits != nullptr);
    // Block ids are absolute: the list must reach the file's last block.
    const int64_t fileBlocks = (list->fileSize - 1) / list->blockSize + 1;
    FUZZ_CHECK(list->firstBlock + static_cast<int64_t>(list->totalBits) == fileBlocks);
    FUZZ_CHECK(list->bitsCount == CountBits(list->bits, list->bitmapBytes));
    if (list->totalBits % 8 != 0) {
        const uint8_t pastEnd = static_cast<uint8_t>(0xFFu >> (list->totalBits % 8));
        FUZZ_CHECK((list->bits[list->bitmapBytes - 1] & pastEnd) == 0);
    }
}

void CheckSavedAgain(BitmapList* list, MemoryFiles* files) {
    files->files().clear();
    FUZZ_CHECK(SaveRBMFile(list, files->callbacks(), kName) == 0);
    List again(LoadRBMFile(files->callbacks(), kName));
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(again->fileSize == list->fileSize && again->blockSize == list->blockSize);
    FUZZ_CHECK(again->firstBlock + static_cast<int64_t>(again->totalBits) ==
               list->firstBlock + static_cast<int64_t>(list->totalBits));
    FUZZ_CHECK(BitmapListGetCount(again.get()) == BitmapListGetCount(list));
}

void CheckCompletes(BitmapList* list) {
    if (list->totalBits > kMaxCompletedBits) return;
    const int64_t end = list->firstBlock + static_cast<int64_t>(list->totalBits);
    for (int64_t block = list->firstBlock; block < end; ++block) BitmapListSetBit(list, block);
    FUZZ_CHECK(BitmapListCheckCompleted(list));
    CheckListShape(list);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietProtocolLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
    if (DeclaredBits(file) > kMaxBits) return 0;
    if ((data[0] & 1) && file.size() >= static_cast<size_t>(kRbmTrailerBytes)) {
        const size_t body = file.size() - kRbmTrailerBytes;
        put_be32(reinterpret_cast<uint8_t*>(&file[body]),
                 zelt_crc32(reinterpret_cast<const uint8_t*>(file.data()), body));
    }
    MemoryFiles files;
    files.files()[kFileName] = file;
    List list(LoadRBMFile(files.callbacks(), kName));
    if (!list) return 0;
    CheckLoaded(list.get());
    CheckSavedAgain(list.get(), &files);
    CheckCompletes(list.get());
    return 0;
}
