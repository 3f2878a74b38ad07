// Writes the seed corpus of every fuzz target: a few valid inputs made by the encoders
// themselves and a few near-valid ones (one field off), so the fuzzers start at the
// interesting branches. Deterministic: the same files every run.
//
//   fuzz_seeds <corpus folder>     writes <corpus folder>/<target>/<seed>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ack_setup.h"
#include "blocks/bitmap.h"
#include "blocks/rbm_file.h"
#include "compress/file_compress.h"
#include "fuzz_support.h"
#include "mfile_format.h"
#include "repeated_names.h"
#include "rest_parsers.h"
#include "tlv.h"
#include "v2_backend/v2_packet.h"
#ifdef NRX_FUZZ_PROGRAM
#include "write_program_seeds.h"
#endif
#include "ws_backend/ws_handshake.h"
#include "ws_backend/ws_message.h"
#include "zsys/crc32.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::string;

// Set once by main before any seeds are written. It must be absolute: AppendSeeds changes the
// current directory and calls Write while it is changed, so a relative root would put those seeds
// in the temporary folder.
fs::path g_root;

// Creates the target's folder on demand and replaces an older seed of the same name, so a second
// run into the same corpus leaves no stale tail. A file that cannot be opened ends the whole
// program with exit code 1.
void Write(const std::string& target, const std::string& seed, const Bytes& bytes) {
    fs::create_directories(g_root / target);
    std::ofstream out(g_root / target / seed, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), seed.c_str());
        std::exit(1);
    }
}

// Copies the bytes, so callers can encode the next packet into the same local buffer.
Bytes Of(const uint8_t* data, size_t length) {
    return Bytes(reinterpret_cast<const char*>(data), length);
}

// Bytes 0, 1, 2, ... as a recognisable payload or bitmap.
Bytes Counting(size_t length) {
    Bytes bytes(length, 0);
    // The cast keeps the low eight bits, so the pattern starts again at 0 after byte 255: byte 256
    // is 0 and byte 991 is 223.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i);
    return bytes;
}

// The name is copied without a length check and must fit body.name. Everything not set here stays
// zero, so callers add only the fields their seed is about.
HandshakeBody Body(uint8_t direction, int64_t fileSize, const std::string& name) {
    HandshakeBody body{};
    body.direction = direction;
    body.fileSize = fileSize;
    body.blockSize = 992;
    std::memcpy(body.name, name.data(), name.size());
    body.nameLength = static_cast<int32_t>(name.size());
    return body;
}

Bytes EncodeBody(const HandshakeBody& body) {
    uint8_t out[kHandshakeRequestLimit];
    const int length = EncodeHandshakeBody(body, out, kHandshakeRequestLimit);
    return Of(out, static_cast<size_t>(length));
}

// Only the channel differs between reports; the fixed figures keep the seeds the same from run to
// run.
ChannelReport Report(int channel) {
    return ChannelReport{channel, 20, 3, 1200, 900, 12, 8000000, 1000000};
}

// Encodes one acknowledgement. The reports argument takes that many entries from the front of the
// three prepared below, so it must not exceed 3.
Bytes Ack(uint16_t number, bool finished, uint32_t firstBit, const Bytes& bitmap,
          uint32_t chunkFirst, int reports) {
    const AckHeader header{0x0A0B0C0D, 5000, false, number};
    const ChannelReport all[] = {Report(0), Report(1), Report(15)};
    // The item only points into the bitmap, which the caller's string keeps alive until EncodeAck
    // has run.
    const AckBitmap item{finished, firstBit, chunkFirst,
                         reinterpret_cast<const uint8_t*>(bitmap.data()),
                         static_cast<int32_t>(bitmap.size())};
    uint8_t out[kAckPacketSize];
    const int length = EncodeAck(out, sizeof out, header, all, reports, item);
    return Of(out, static_cast<size_t>(length));
}

// One block is changed step by step, so each data seed inherits whatever the one before it set.
// The order of these steps therefore decides the content of the later seeds.
void UdpDatagramSeeds() {
    const std::string t = "udp_datagram";
    ZeltBlock block{};
    block.sessionId = 0x0A0B0C0D;
    block.channelHigh = block.channelLow = 1;
    block.sessionSeq = 7;
    block.channelSeq = 3;
    block.ackNumber = 2;
    block.sendTime = 1234;
    block.blockId = 5;
    block.sendRate = 5242880;
    block.payloadLength = 992;
    const Bytes payload = Counting(992);
    std::memcpy(block.payload(), payload.data(), payload.size());
    initVripHeader(&block);
    Write(t, "data-full-block", Of(block.packet, kVripHeaderSize + 992));
    block.echo = block.encrypted = 1;
    block.blockId = 1008;  // the short last block of a 1000000-byte file
    // Blocks 0 to 1007 cover 1008 * 992 = 999936 bytes, which leaves 64 for this one.
    block.payloadLength = 1000000 - 1008 * 992;
    // Run again because fields changed since the first call; the packet is written out only after
    // this.
    initVripHeader(&block);
    Write(t, "data-last-block-echo", Of(block.packet, kVripHeaderSize + block.payloadLength));
    // Patched directly in the finished packet, after the last initVripHeader. The seed keeps the
    // echo block's other fields but only the first 16 of its 64 payload bytes.
    block.packet[0] = 0x40;  // version 1
    Write(t, "data-version-1", Of(block.packet, kVripHeaderSize + 16));

    uint8_t header[kVripHeaderSize];
    EncodeHandshakeHeader(header, 0x0A0B0C0D, 2, 1);
    // A handshake datagram is the header followed directly by the encoded body.
    Write(t, "handshake-request", Of(header, sizeof header) + EncodeBody(Body(1, 2500, "seg-1")));
    Write(t, "ack-two-reports", Ack(9, false, 0, Counting(16), 0, 2));

    // Shared by both short packets. Each seed takes only its own packet's size, so nothing left
    // from the first gets into the second.
    uint8_t small[kRstAckSize];
    EncodeRstAck(small, sizeof small, AckHeader{0x0A0B0C0D, 77, true, 10});
    Write(t, "rst-ack", Of(small, kRstAckSize));
    EncodeFin(small, sizeof small, 0x0A0B0C0D);
    Write(t, "fin", Of(small, kFinSize));
}

void UdpHandshakeSeeds() {
    const std::string t = "udp_handshake";
    HandshakeBody request = Body(1, 123456, "seg-1");
    request.authLength = 16;
    std::memset(request.auth, 0xA5, 16);
    Write(t, "send-request-with-auth", EncodeBody(request));

    // 64 bytes: 320 one bits, then the counting pattern. The answer below holds a pointer to this
    // string, so it must outlive both EncodeBody calls.
    const Bytes bitmap = Bytes(40, '\xFF') + Counting(24);
    HandshakeBody answer = Body(1, 123456, "seg-1");
    answer.hasBitmap = true;
    answer.bitmap = reinterpret_cast<const uint8_t*>(bitmap.data());
    answer.bitmapLength = static_cast<int32_t>(bitmap.size());
    Write(t, "answer-with-bitmap", EncodeBody(answer));
    // Byte 7936, exactly on a block boundary.
    answer.bitmapOffset = 8 * 992;
    Write(t, "answer-with-resume-offset", EncodeBody(answer));

    Write(t, "receive-request-empty-name", EncodeBody(Body(0, 0, "")));
    HandshakeBody refusal = Body(0, 0, "seg-2");
    refusal.status = 4;
    Write(t, "answer-refused-busy", EncodeBody(refusal));

    Bytes cut = EncodeBody(request);
    // The item still announces 16 bytes of authentication data, but only 13 are left.
    cut.resize(cut.size() - 3);  // the authentication item runs past the body
    Write(t, "item-cut-short", cut);
    Bytes unknown = EncodeBody(Body(1, 99, "abc"));
    // The length is given explicitly because the literal contains zero bytes; without it the
    // string would end after the first byte.
    unknown += Bytes("\x09\x00\x00\x02zz", 6);
    Write(t, "unknown-item", unknown);
}

void UdpAckSeeds() {
    const std::string t = "udp_ack";
    // Builds the target's input: the first frame is the encoded sender setup, and each packet
    // follows in its own frame, in the order given.
    auto input = [](const SenderSetup& setup, const std::vector<Bytes>& packets) {
        Bytes in;
        const Bytes frame = EncodeSenderSetup(setup);
        AppendFrame(&in, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
        for (const Bytes& p : packets) {
            AppendFrame(&in, reinterpret_cast<const uint8_t*>(p.data()), p.size());
        }
        return in;
    };
    // 100000 bytes in blocks of 992 make 101 blocks, numbered 0 to 100. The second packet's 4
    // bytes cover bits 16 to 47, overlapping the first one's 0 to 63, and the finished one starts
    // at 101, just past the last block.
    Write(t, "two-acks-then-finished",
          input({100000, 992, 0},
                {Ack(1, false, 0, Counting(8), 0, 2), Ack(2, false, 16, Bytes(4, '\x0F'), 16, 1),
                 Ack(3, true, 101, "", 0, 1)}));
    // The setup's offset is 80 whole blocks of 980 bytes, so the bitmap starts at bit 80 as well;
    // its 20 bytes reach bit 239.
    Write(t, "resumed-sender",
          input({400000, 980, 80 * 980}, {Ack(1, false, 80, Bytes(20, '\xF0'), 80, 3)}));

    // A round of two packets for an 801-byte valid bitmap, 6400 blocks apart.
    const Bytes valid = Counting(801);
    const AckHeader header{0x0A0B0C0D, 100, false, 4};
    const ChannelReport reports[] = {Report(0)};
    uint8_t packets[2][kAckPacketSize];
    int lengths[2];
    // 6400 blocks are 800 bitmap bytes, so the 801st byte needs the second packet, for bits 6400
    // to 6407. The setup of 8000 blocks used below has room for both.
    const int count =
        BuildAckRound(header, reports, 1, false, 0, reinterpret_cast<const uint8_t*>(valid.data()),
                      static_cast<int>(valid.size()), 0, packets, lengths, 2);
    std::vector<Bytes> round;
    for (int i = 0; i < count; ++i)
        round.push_back(Of(packets[i], static_cast<size_t>(lengths[i])));
    Write(t, "two-packet-round", input({8000 * 992, 992, 0}, round));

    uint8_t rst[kRstAckSize];
    EncodeRstAck(rst, sizeof rst, AckHeader{0x0A0B0C0D, 7, false, 5});
    Write(t, "reset", input({5000, 100, 0}, {Of(rst, sizeof rst)}));
}

// Lets unique_ptr release a list through DestroyBitmapList, the counterpart of CreateBitmapList,
// instead of delete.
struct ListDelete {
    void operator()(BitmapList* list) const { DestroyBitmapList(list); }
};

// Input byte 0 of the resume-file target: 1 asks it to recompute the checksum.
void WriteRbm(const std::string& seed, uint8_t mode, const Bytes& file) {
    // The mode byte is put in front only here, so the byte positions edited in RbmSeeds count from
    // the start of the resume file itself.
    Write("rbm_file", seed, Bytes(1, static_cast<char>(mode)) + file);
}

// Saves real resume files into memory, then derives the near-valid ones from the first by changing
// a few bytes. Mode 1 goes with edits that should be judged on their own, since the stale checksum
// would otherwise differ too.
void RbmSeeds() {
    MemoryFiles files;
    std::unique_ptr<BitmapList, ListDelete> list(CreateBitmapList(992 * 20, 0, 992, 0));
    // Twelve of the 20 blocks are marked: a run from 0 to 9, then 12 and 17 alone, so the bitmap
    // has gaps.
    for (int b = 0; b < 10; ++b) BitmapListSetBit(list.get(), b);
    BitmapListSetBit(list.get(), 12);
    BitmapListSetBit(list.get(), 17);
    SaveRBMFile(list.get(), files.callbacks(), "s");
    // A copy is needed, because the next list is saved under the same name.
    const Bytes saved = files.files()[".s.rbm"];
    WriteRbm("partial", 0, saved);

    // The start offset 1200 is a whole number of blocks, 12 of 100 bytes.
    std::unique_ptr<BitmapList, ListDelete> late(CreateBitmapList(5000, 1200, 100, 0));
    BitmapListSetBit(late.get(), 13);
    SaveRBMFile(late.get(), files.callbacks(), "s");
    WriteRbm("offset-start", 0, files.files()[".s.rbm"]);

    Bytes version1 = saved;
    version1[3] = 1;
    WriteRbm("version-1", 1, version1);
    Bytes flipped = saved;
    // Flips one bit and uses mode 0, so the stored checksum stays as it was and no longer fits.
    flipped[33] = static_cast<char>(flipped[33] ^ 0x10);
    WriteRbm("checksum-wrong", 0, flipped);
    Bytes longer = saved;
    // The four bytes add 32 bits to a bitmap for only 20 blocks.
    longer.insert(32, Bytes(4, '\xFF'));  // more bitmap than the file has blocks
    WriteRbm("bitmap-too-long", 1, longer);
    Bytes misaligned = saved;
    // The saved list starts at offset 0; changing this byte gives an offset that is no multiple of
    // 992.
    misaligned[31] = 5;  // an offset inside a block
    WriteRbm("offset-inside-block", 1, misaligned);
}

void AppendSeeds() {
    // Version 1 records where the writer read each member: relative paths keep the
    // seeds the same from run to run.
    const fs::path dir = fs::temp_directory_path() / ("nrx-seeds-" + std::to_string(getpid()));
    // The process id in the folder name keeps runs at the same time apart. It does not reach the
    // seeds, since the members are named by relative paths.
    fs::create_directories(dir / "src");
    const fs::path back = fs::current_path();
    // This changes the directory of the whole process. It is set back before the folder is
    // removed, and the files in between are opened relative to it.
    fs::current_path(dir);
    const std::string a = "src/a.txt", b = "src/b.bin";
    // The unnamed stream closes at the end of the statement, so the data is on file before the
    // container writer reads it. The 5 and 40 bytes written match the sizes passed for the
    // members.
    std::ofstream(a, std::ios::binary) << "alpha";
    std::ofstream(b, std::ios::binary) << Counting(40);
    auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    // Input byte 0 of the container target: 1 for version 2, 0 for version 1.
    Norix::ToAppend_V2({{a, "/a.txt", 5}, {b, "/x/b.bin", 40}}, "v2");
    const Bytes v2 = read("v2");
    Write("append_container", "v2-two-members", "\x01" + v2);
    Norix::ToAppend({{a, "", 5}, {b, "sub/", 40}}, "v1");
    const Bytes v1 = read("v1");
    // The zero byte is built by count, because a "\0" literal would convert to an empty string and
    // the selector would be lost.
    Write("append_container", "v1-two-members", Bytes(1, '\0') + v1);
    fs::current_path(back);

    Bytes promised = v2;
    // The text must occur in the container: if find fails, replace throws std::out_of_range. The
    // replacement has the same length, so no later byte moves.
    promised.replace(promised.find("*40*"), 4, "*41*");  // one byte more than is there
    Write("append_container", "v2-size-past-end", "\x01" + promised);
    Bytes climbing = v2;
    // Turns "/x/b.bin" into "/../b.bin", a path that steps out of its folder.
    climbing.replace(climbing.find("/x/"), 3, "/../");
    Write("append_container", "v2-parent-path", "\x01" + climbing);
    fs::remove_all(dir);
}

// A merged stream is the encoded header followed by the members' bytes back to back, here 5 + 40.
// The damaged seeds are cut or patched from that one stream.
void MergedSeeds() {
    const std::string t = "merged_stream";
    Bytes header;
    varn::EncodeMergedHeader({{"a.txt", 5, 0644}, {"x/y/b.bin", 40, 0600}}, &header);
    const Bytes stream = header + "alpha" + Counting(40);
    Write(t, "two-members", stream);
    Bytes empty;
    varn::EncodeMergedHeader({}, &empty);
    Write(t, "no-members", empty);
    Write(t, "header-cut", stream.substr(0, header.size() - 3));
    Bytes climbing = stream;
    // Three characters replace three, so "x/y/b.bin" becomes "..//b.bin" at the same length and
    // the rest of the header still lines up.
    climbing.replace(climbing.find("x/y"), 3, "../");
    Write(t, "parent-path", climbing);
    // The last member has 39 of its 40 bytes.
    Write(t, "member-past-end", stream.substr(0, stream.size() - 1));
}

handshake_info WsInfo(int32_t method, const char* name) {
    handshake_info info{};
    info.method = method;
    // snprintf ends the name with a zero and shortens one that is too long for the field.
    std::snprintf(info.name, sizeof info.name, "%s", name);
    info.file_size = 3000000;
    info.mtu_size = 1400;
    return info;
}

Bytes WsBody(const handshake_info& info) {
    uint8_t body[4096];
    const int32_t length = handshake_build(&info, body, sizeof body);
    return Of(body, static_cast<size_t>(length));
}

Bytes WsMessage(uint8_t type, const Bytes& rest) {
    uint8_t header[WS_MSG_HEADER_SIZE];
    msg_build_header(header, type);
    return Of(header, sizeof header) + rest;
}

void WsSeeds() {
    handshake_info put = WsInfo(WS_METHOD_PUT, "seg-1");
    put.auth_len = 20;
    std::memset(put.auth_data, 0x5C, 20);
    handshake_info get = WsInfo(WS_METHOD_GET, "seg-2");
    // The requested range lies inside the file: 3000000 - 1048576 leaves 1951424 bytes, more than
    // the 1000000 asked for.
    get.offset = 1048576;
    get.size = 1000000;
    get.max_bitrate = 80000000;
    // The answer carries no name, unlike the requests made by WsInfo.
    handshake_info answer{};
    answer.method = WS_METHOD_GET;
    answer.file_size = 3000000;
    answer.offset = 1048576;
    answer.max_bitrate = 50000000;

    const std::string h = "ws_handshake";
    Write(h, "put-request", WsBody(put));
    Write(h, "get-request-resuming", WsBody(get));
    Write(h, "answer", WsBody(answer));
    Bytes inner = WsBody(WsInfo(WS_METHOD_PUT, "abcd"));
    // The name becomes "ab", zero, "d". Its item keeps the full length, so a reader using C
    // strings sees a shorter name than the item states.
    inner[inner.find("abcd") + 2] = '\0';  // a zero byte inside the name
    Write(h, "name-with-zero", inner);
    uint8_t item[16];
    const int32_t n = tlv_raw_put(item, sizeof item, 5, "\0\0\0\1", 4);
    // The extra item follows a complete valid request, so parsing gets as far as the item before
    // anything is unusual.
    Write(h, "refused-item-type", WsBody(put) + Of(item, static_cast<size_t>(n)));
    const Bytes full = WsBody(get);
    Write(h, "item-cut-short", full.substr(0, full.size() - 2));

    const std::string m = "ws_message";
    uint8_t req[WS_MSG_REQ_SIZE];
    msg_build_req(req, WS_REQ_HANDSHAKE, 1, 0);
    Write(m, "handshake-request", WsMessage(WS_MSG_REQ, Of(req, sizeof req) + WsBody(put)));
    // Overwrites the same buffer. The request-cut-short seed further down therefore holds the
    // first 10 bytes of this bitrate request, not of the handshake.
    msg_build_req(req, WS_REQ_ADJUST_BITRATE, 7, 20000000);
    Write(m, "bitrate-request", WsMessage(WS_MSG_REQ, Of(req, sizeof req)));
    // A response repeats the kind and sequence number of the request it answers; these match the
    // handshake request above.
    const msg_req asked{WS_REQ_HANDSHAKE, 1, 0};
    uint8_t rsp[WS_MSG_RSP_SIZE];
    msg_build_rsp(rsp, &asked, 0);
    Write(m, "handshake-answer", WsMessage(WS_MSG_RSP, Of(rsp, sizeof rsp) + WsBody(answer)));
    // The negative code marks a refusal, and no handshake body follows it.
    msg_build_rsp(rsp, &asked, -396);
    Write(m, "handshake-refused", WsMessage(WS_MSG_RSP, Of(rsp, sizeof rsp)));
    Write(m, "data", WsMessage(WS_MSG_DATA, Counting(300)));
    Write(m, "request-cut-short", WsMessage(WS_MSG_REQ, Of(req, 10)));
    Write(m, "unknown-type", WsMessage(9, Counting(8)));
}

// The first input byte packs the parser and the direction, 0 for upload and 1 for download; the
// JSON text follows it unchanged.
void WriteRest(const std::string& seed, RestParser parser, int direction, const Bytes& json) {
    Write("rest_answer", seed, Bytes(1, static_cast<char>(RestSelector(parser, direction))) + json);
}

void RestSeeds() {
    // A complete record whose parts agree: segments of 2048 and 952 bytes add up to the size of
    // 3000, and only the first is marked as uploaded.
    const Bytes file =
        R"({"id":"f1","composition":0,"name":"a.bin","type":1,"mode":420,"size":3000,)"
        R"("origin_size":3000,"path":"/p/","abs_path":"/abs/a.bin","remote_path":"/r",)"
        R"("digest_method":1,"digest":"900150983cd24fb0d6963f7d28e17f72","encryption_type":0,)"
        R"("encryption_block_size":992,"package_id":"pk1","project_id":"pr1",)"
        R"("state":{"start_time":1700000000,"finish_time":0,"state":2},)"
        R"("segments":[{"id":"s0","size":2048,"upload_state":2},)"
        R"({"id":"s1","size":952,"upload_state":0}]})";
    // A folder, type 0, with most fields absent, so lists holding both records also cover missing
    // keys.
    const Bytes folder = R"({"id":"f2","name":"dir","type":0,"size":0})";
    WriteRest("file-page", kRestFilePage, 0,
              R"({"total_num":2,"files":[)" + file + "," + folder + "]}");
    WriteRest("file-array-download", kRestFileArray, 1, "[" + file + "," + folder + "]");
    WriteRest("offered-files", kRestOfferedFiles, 1, "[" + file + "]");
    WriteRest("file-info-download", kRestFileInfo, 1, file);
    WriteRest("sender-segments", kRestSenderSegments, 0,
              R"([{"id":"f1","segments":[{"id":"s0","size":10,"upload_state":2}]}])");
    WriteRest("file-segments", kRestFileSegments, 0,
              R"([{"id":"s0","size":10,"upload_state":2},{"id":"s1","size":1,"upload_state":1}])");
    WriteRest("transfer-session", kRestTransferSession, 0,
              R"({"host":"198.51.100.7","port":7000,"token":"tk","segs":["s0","s1"],)"
              R"("max_bitrate":100000000,"zelt_backend":1})");
    // Besides the missing host, the segment list holds a number where the other seed has strings.
    WriteRest("transfer-session-no-host", kRestTransferSession, 1, R"({"port":7000,"segs":[1]})");
    // Three shapes of event: type and operation beside the topic, the same two inside the package
    // object, and another topic with no package at all.
    WriteRest("package-events", kRestPackageEvents, 0,
              R"([{"topic":"pkg","type":"new","operation":1,)"
              R"("pkg":{"package_id":"pk1","project_id":"pr1"}},)"
              R"({"topic":"pkg","pkg":{"package_id":"pk2","type":"delete","operation":0}},)"
              R"({"topic":"other"}])");
    WriteRest("user-session", kRestUserSession, 0, R"({"user_id":"u1","token":"secret"})");
    const Bytes package =
        R"({"id":"pk1","project_id":"pr1","project_name":"P","title":"T","notes":"N",)"
        R"("create_at":1700000000,"size":3000,"files_num":2,)"
        R"("expiration":{"expires":1,"expires_after_download":0,"expires_at":1800000000},)"
        R"("sender":{"user":{"id":"","name":"me"},"start_at":1,"finish_at":2,"state":2},)"
        R"("receivers":[{"user":{"id":"u2","name":"you"}},{"user":{"id":"","name":"me"}}]})";
    WriteRest("new-package", kRestNewPackage, 0, R"({"package":)" + package + "}");
    WriteRest("package-upload", kRestPackage, 0, package);
    WriteRest("package-deleted", kRestPackage, 1, R"({"id":"pk1","is_deleted":1})");
    WriteRest("project", kRestProject, 0,
              R"({"id":"pr1","name":"P","pkg_expire":7,"pkg_expire_after_download":1,)"
              R"("allow_pkg_level_expiration":1,"role":2,"operation":3,)"
              R"("upload_max_bps":1000000,"download_max_bps":2000000})");
    // The sensitive keys differ in letter case and depth: one at the top level, one inside a
    // nested object.
    WriteRest("error-with-secrets", kRestResult, 0,
              R"({"errno":1101,"msg":"denied","Password":"p","nested":{"TOKEN":"t"}})");
    WriteRest("not-json", kRestResult, 0, "<html>bad gateway</html>");
    // Each to a parser that reads a text of its shape.
    const RestParser parsers[] = {kRestResult, kRestFilePage, kRestFileArray, kRestPackage};
    // Parsers and texts are paired by position. This catches a text added without a parser, but
    // not two entries in the wrong order.
    static_assert(std::size(parsers) == std::size(kRepeatedNameSeeds));
    for (size_t i = 0; i < std::size(parsers); ++i) {
        WriteRest(kRepeatedNameSeeds[i].name, parsers[i], 0, kRepeatedNameSeeds[i].text);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    // Must come before the first seed function, since Write builds its paths from it.
    g_root = fs::absolute(argv[1]);
    UdpDatagramSeeds();
    UdpHandshakeSeeds();
    UdpAckSeeds();
    RbmSeeds();
    AppendSeeds();
    MergedSeeds();
    WsSeeds();
    RestSeeds();
#ifdef NRX_FUZZ_PROGRAM
    // Passes the same Write, so the program's seeds land under the same corpus root and a failure
    // ends the run in the same way.
    WriteProgramSeeds(&Write);
#endif
    return 0;
}
