// Micro-benchmarks of the protocol's per-packet paths: data-packet encode and decode, the
// sender's block scheduler and the receiver's bitmap, the acknowledgement builder and
// parser, and the payload cipher per block.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "blocks/bitmap.h"
#include "v2_backend/v2_packet.h"
#include "zelt/zelt.h"
#include "zsys/evpossl.h"
#include "zsys/payload_cipher.h"

namespace {

constexpr int32_t kBlock = 1316;
constexpr int64_t kFileBytes = 512LL << 20;

void BM_DataHeaderEncode(benchmark::State& state) {
    ZeltBlock block{};
    block.sessionId = 0x12345678;
    block.payloadLength = kBlock;
    uint32_t id = 0;
    for (auto _ : state) {
        // The sequence numbers run one ahead of blockId because id has already moved on: the first
        // pass has blockId 0 and both sequences 1. The casts wrap them to 0 when id reaches 65536.
        block.blockId = id++;
        block.channelSeq = static_cast<uint16_t>(id);
        block.sessionSeq = static_cast<uint16_t>(id);
        initVripHeader(&block);
        benchmark::DoNotOptimize(block.packet);
    }
}
BENCHMARK(BM_DataHeaderEncode);

void BM_DataPacketParse(benchmark::State& state) {
    ZeltBlock block{};
    block.payloadLength = kBlock;
    // The header is written once, before timing starts, so the loop measures parsing alone.
    initVripHeader(&block);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ParseDataPacket(&block, kVripHeaderSize + kBlock));
    }
}
BENCHMARK(BM_DataPacketParse);

// The deleter is part of the pointer, so assigning a fresh list to an existing one also destroys
// the old list.
std::unique_ptr<BitmapList, int32_t (*)(BitmapList*)> NewList() {
    return {CreateBitmapList(kFileBytes, 0, kBlock, 0), DestroyBitmapList};
}

// The sender's scheduler while it opens new blocks, as on a loss-free link.
void BM_SchedulerNewBlocks(benchmark::State& state) {
    auto list = NewList();
    uint32_t now = 1;
    for (auto _ : state) {
        // The list is swapped, with the timer paused, as soon as index totalBits - 1 has been
        // handed out, so the timed calls stay on blocks not sent before.
        if (BitmapListNextBlockAt(list.get(), now) + 1 >= list->totalBits) {
            state.PauseTiming();
            list = NewList();
            state.ResumeTiming();
        }
        ++now;
    }
}
BENCHMARK(BM_SchedulerNewBlocks);

// The scheduler resending a bucket in which every 100th block is missing: one pass over
// the bucket's 64 gaps per iteration.
void BM_SchedulerResends(benchmark::State& state) {
    // The gaps sit at bits 0, 100, 200 and so on, and the + 1 counts the one at bit 0. This agrees
    // with the loop below only while the chunk's bit count is not a multiple of 100.
    constexpr int kGaps = kAckChunkBytes * 8 / 100 + 1;
    auto list = NewList();
    std::vector<uint8_t> report(kAckChunkBytes, 0xFF);
    // Bits count from the top of each byte, and a cleared bit reports a missing block: i = 100
    // gives byte 12 and mask 0x80 >> 4 = 0x08, which leaves 0xF7.
    for (int i = 0; i < kAckChunkBytes * 8; i += 100) report[i / 8] &= ~(0x80 >> (i % 8));
    // The clock stands still during the first pass. That pass ends on the first index beyond the
    // bucket, so one block of the next bucket has been handed out as well.
    uint32_t now = 1;
    // Send the first bucket once.
    while (BitmapListNextBlockAt(list.get(), now) < kAckChunkBytes * 8) {
    }
    for (auto _ : state) {
        state.PauseTiming();
        BitmapListUpdateInfo(list.get(), report.data(), kAckChunkBytes, 0);
        now += kDefaultRtmo + 1;  // the bucket is due again
        state.ResumeTiming();
        for (int i = 0; i < kGaps; ++i)
            benchmark::DoNotOptimize(BitmapListNextBlockAt(list.get(), now));
    }
    state.SetItemsProcessed(state.iterations() * kGaps);
}
BENCHMARK(BM_SchedulerResends);

// The receiver marking blocks as they arrive.
void BM_BitmapSetBit(benchmark::State& state) {
    auto list = NewList();
    int64_t id = 0;
    for (auto _ : state) {
        // Once every bit is set, list and id start over together; resetting only one would time
        // repeated bits or run past totalBits.
        if (id == list->totalBits) {
            state.PauseTiming();
            list = NewList();
            id = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(BitmapListSetBit(list.get(), id++));
    }
}
BENCHMARK(BM_BitmapSetBit);

// One acknowledgement round from a receiver with `range(0)` bitmap bytes to report.
void BM_AckRoundBuild(benchmark::State& state) {
    const int validBytes = static_cast<int>(state.range(0));
    std::vector<uint8_t> valid(validBytes, 0xF7);
    ChannelReport report{0, 50, 2, 1234, 90000, 900, 900000000, 117500000};
    const AckHeader header{0x12345678, 1000, false, 7};
    auto packets = std::make_unique<uint8_t[][kAckPacketSize]>(kAckMaxPackets);
    int lengths[kAckMaxPackets];
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildAckRound(header, &report, 1, false, 0, valid.data(),
                                               validBytes, 0, packets.get(), lengths,
                                               kAckMaxPackets));
    }
    // Counts chunks rounded up: validBytes equal to kAckChunkBytes gives 1, one byte more gives 2.
    state.SetItemsProcessed(state.iterations() * ((validBytes - 1) / kAckChunkBytes + 1));
}
BENCHMARK(BM_AckRoundBuild)->Arg(100)->Arg(800)->Arg(8000);

void BM_AckDecode(benchmark::State& state) {
    std::vector<uint8_t> valid(kAckChunkBytes, 0xF7);
    ChannelReport report{0, 50, 2, 1234, 90000, 900, 900000000, 117500000};
    AckBitmap bitmap{false, 0, 0, valid.data(), kAckChunkBytes};
    uint8_t packet[kAckPacketSize];
    // Encoded once outside the loop; every pass decodes these same bytes into the same view.
    const int length = EncodeAck(packet, sizeof packet, {1, 2, false, 3}, &report, 1, bitmap);
    AckView view;
    for (auto _ : state) benchmark::DoNotOptimize(DecodeAck(packet, length, &view));
}
BENCHMARK(BM_AckDecode);

// One block through the sender's cipher of encryption type `range(0)`.
void BM_CipherPerBlock(benchmark::State& state) {
    uint8_t key[kSessionKeyBytes];
    uint8_t iv[kSessionKeyBytes];
    zelt_default_session_keys(key, iv);
    const int32_t type = static_cast<int32_t>(state.range(0));
    zelt_generate_encrypt_key(type, "zperf-1048576", key, iv);
    EVPOSSL* cipher = nullptr;
    // A zero return is not enough: the loop needs a cipher object, so a null one also skips this
    // type.
    if (zelt_payload_cipher_create(type, ZELT_BACKEND_UDP, key, EVP_DIR_ENCRYPT, &cipher) != 0 ||
        !cipher) {
        state.SkipWithError("no cipher");
        return;
    }
    std::vector<uint8_t> block(kBlock, 0x5A);
    for (auto _ : state) {
        // Encrypts in place, so each pass takes the previous pass's output as its input and no
        // copying is timed.
        benchmark::DoNotOptimize(EVPOSSL_Encrypt(cipher, block.data(), kBlock, block.data()));
    }
    state.SetBytesProcessed(state.iterations() * kBlock);
    EVPOSSL_Destroy(cipher);
}
BENCHMARK(BM_CipherPerBlock)->Arg(1)->Arg(2)->Arg(5);

}  // namespace

int main(int argc, char** argv) {
    zelt_global_init();
    benchmark::Initialize(&argc, argv);
    // Initialize has taken its own flags out of argv by now, so whatever is left is a mistyped
    // option and ends the run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
