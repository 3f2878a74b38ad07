/*
 * Exercises the front layer of the zelt API without any network traffic: call forwarding, the
 * backend registry, the version and error tables, and the log. A fake backend stands behind the
 * first two groups. Its recording entries note their slot number in one shared object and return
 * whatever code that object holds, so a test sets the answer, makes a public call, then reads back
 * the result and the slot. That object and the log settings are global, so a test sets what it
 * depends on and does not trust what an earlier one left.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "front/zelt_log.h"
#include "zelt/zelt.h"
#include "zelt/zelt_error.h"

namespace {

// A backend that records which slot was called and answers a chosen code.
struct FakeObject {
    // -1 means that no call was noted; the numbers passed to record() start at 1.
    int last_slot = -1;
    int32_t answer = 0;
};

FakeObject g_object;

int32_t record(int slot) {
    g_object.last_slot = slot;
    return g_object.answer;
}

// The number given to record() must equal the entry's position in ZeltBackendOps, counted from 0,
// because kForwardCases compares against it. The rows marked -1 rely on null entries. Position 0
// hands out the shared object, and position 7 returns null without noting a call.
const ZeltBackendOps kFakeOps = {
    [](int32_t) -> void* { return &g_object; },
    [](void*) { return record(1); },
    [](void*, const ZeltIOCallbacks*) { return record(2); },
    nullptr,
    nullptr,
    [](void*, const char*, uint16_t) { return record(5); },
    [](void*, int32_t) { return record(6); },
    [](void*) -> void* { return nullptr; },
    [](void*, const char*, uint16_t, const char*, void*, int64_t) { return record(8); },
    [](void*, const char*, uint16_t, const char*) { return record(9); },
    [](void*, int32_t, const void*, int32_t) { return record(10); },
    [](void*, int32_t, void*, int32_t) { return record(11); },
    [](void*) { return record(12); },
    [](void*, char*, int32_t) { return record(13); },
    [](void*) { return record(14); },
    [](void*) { return record(15); },
    nullptr,
};

struct ForwardCase {
    const char* name;
    int slot;  // -1: the slot is empty and the call answers ZELT_E_UNSUPPORTED
    int32_t (*call)(ZeltHandle*);
};

// The lambdas capture nothing, so they convert to plain function pointers. Null buffers and zero
// lengths are enough, since the fake reads none of its arguments: getOpt with a null buffer must
// still reach slot 11.
const ForwardCase kForwardCases[] = {
    {"setCallbacks", 2, [](ZeltHandle* h) { return zelt_setCallbacks(h, nullptr); }},
    {"addInterface", -1, [](ZeltHandle* h) { return zelt_addInterface(h); }},
    {"addInterface2", -1, [](ZeltHandle* h) { return zelt_addInterface2(h); }},
    {"bind", 5, [](ZeltHandle* h) { return zelt_bind(h, "127.0.0.1", 1); }},
    {"listen", 6, [](ZeltHandle* h) { return zelt_listen(h, 4); }},
    {"putFile", 8, [](ZeltHandle* h) { return zelt_putFile(h, "h", 1, "n", nullptr, 0); }},
    {"getFile", 9, [](ZeltHandle* h) { return zelt_getFile(h, "h", 1, "n"); }},
    {"setOpt", 10, [](ZeltHandle* h) { return zelt_setOpt(h, 0, nullptr, 0); }},
    {"getOpt", 11, [](ZeltHandle* h) { return zelt_getOpt(h, 4, nullptr, 0); }},
    {"stopPutFile", 12, [](ZeltHandle* h) { return zelt_stopPutFile(h); }},
    {"getName", 13, [](ZeltHandle* h) { return zelt_getName(h, nullptr, 0); }},
    {"getLastError", 14, [](ZeltHandle* h) { return zelt_getLastError(h); }},
    {"wait", 15, [](ZeltHandle* h) { return zelt_wait(h); }},
    {"registNotifier", -1, [](ZeltHandle* h) { return zelt_registNotifier(h, nullptr, nullptr); }},
};

}  // namespace

TEST(ZeltFront, ForwardsEachCallToItsSlotOrAnswersUnsupported) {
    ZeltHandle handle;
    zelt_backend_init(&handle);
    // The handle is wired by hand, so this test needs neither the registry nor zelt_open.
    handle.object = &g_object;
    handle.ops = &kFakeOps;
    for (const auto& c : kForwardCases) {
        SCOPED_TRACE(c.name);
        // Without this reset, a slot left by the previous row could hide a call that never
        // arrived. The odd answer -123 shows that the backend's code comes back unchanged.
        g_object.last_slot = -1;
        g_object.answer = -123;
        int32_t rc = c.call(&handle);
        if (c.slot < 0) {
            EXPECT_EQ(rc, ZELT_E_UNSUPPORTED);
            EXPECT_EQ(g_object.last_slot, -1);
        } else {
            EXPECT_EQ(rc, -123);
            EXPECT_EQ(g_object.last_slot, c.slot);
        }
        EXPECT_EQ(c.call(nullptr), ZELT_E_UNSUPPORTED) << "null handle";
    }
    // An initialised handle without a table gets the same answer as a null handle.
    ZeltHandle no_table;
    zelt_backend_init(&no_table);
    EXPECT_EQ(zelt_wait(&no_table), ZELT_E_UNSUPPORTED);
}

TEST(ZeltFront, RegistryRefusesBadIndexesAndSecondRegistration) {
    zelt_global_init();
    EXPECT_EQ(zelt_backend_register(-1, &kFakeOps), -1);
    EXPECT_EQ(zelt_backend_register(2, &kFakeOps), -1);
    EXPECT_EQ(zelt_backend_register(0, nullptr), -1);
    EXPECT_EQ(zelt_open(0, 2), nullptr);
    EXPECT_EQ(zelt_open(0, -1), nullptr);

    ZeltHandle handle;
    EXPECT_EQ(zelt_backend_set(nullptr, nullptr, 0), ZELT_E_BAD_ARG);
    EXPECT_EQ(zelt_backend_set(&handle, nullptr, -1), ZELT_E_BAD_ARG);
    EXPECT_EQ(zelt_backend_set(&handle, nullptr, 2), ZELT_E_BAD_ARG);
    EXPECT_EQ(zelt_get_backend(nullptr), ZELT_E_BAD_ARG);

    // Find a slot this build leaves empty, fill it once, and check the second fill fails.
    for (int32_t index = 0; index < ZELT_BACKEND_COUNT; ++index) {
        ZeltHandle* probe = zelt_open(ZELT_ROLE_CLIENT, index);
        // An index that opens already has a backend, so it is closed and passed over; only one
        // that answers null can be filled.
        if (probe) {
            EXPECT_EQ(zelt_close(probe), VRIP_SUCCESS);
            continue;
        }
        ASSERT_EQ(zelt_backend_register(index, &kFakeOps), 0);
        EXPECT_EQ(zelt_backend_register(index, &kFakeOps), -2);
        ZeltHandle* h = zelt_open(ZELT_ROLE_CLIENT, index);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(zelt_get_backend(h), index);
        g_object.answer = ZELT_E_BUSY;  // a failed close leaves the handle valid
        EXPECT_EQ(zelt_close(h), ZELT_E_BUSY);
        // The second close uses the same handle, which shows that the failed one left it usable.
        // The fake's answer decides whether close succeeds, so it must be 0 by now.
        g_object.answer = 0;
        EXPECT_EQ(zelt_close(h), VRIP_SUCCESS);
        return;
    }
}

TEST(ZeltFront, VersionAndErrorNames) {
    int32_t major = 0, minor = 0, patch = 0;
    zelt_getVersion(&major, &minor, &patch);
    // Folds the three parts into one number: 3, 0 and 6 give 3 * 10000 + 0 * 100 + 6 = 30006.
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 30006);
    // The literal, not the constant, pins the numeric value, so renumbering the error breaks this
    // test.
    EXPECT_STREQ(zelt_error_name(-483), "ZELT_E_TIMEOUT");
    EXPECT_STREQ(zelt_error_name(0), "VRIP_SUCCESS");
    EXPECT_STREQ(zelt_error_name(-1), "ZELT_E_UNKNOWN");
}

TEST(ZeltFront, FinalResultsOfATransfer) {
    const std::set<int32_t> final = {ZELT_E_BAD_ARG,   ZELT_E_SOCKET,           ZELT_E_STALE_ACK,
                                     ZELT_E_HANDSHAKE, ZELT_E_UNASSIGNED_FINAL, ZELT_E_TIMEOUT};
// Keeps only the name column of each table row, followed by a comma, so the table expands into an
// initializer list. A row added later is checked too, and must be non-final unless it is also
// listed in the set above.
#define ZELT_TABLE_CODE(name, value, text) name,
    std::vector<int32_t> codes = {ZELT_ERROR_TABLE(ZELT_TABLE_CODE)};
#undef ZELT_TABLE_CODE
    // Beside every row: the final code without a row, its neighbour, and codes of no kind.
    codes.insert(codes.end(), {ZELT_E_UNASSIGNED_FINAL, ZELT_E_UNASSIGNED_FINAL + 1, -1, 1});
    for (int32_t code : codes) EXPECT_EQ(zelt_error_is_final(code), final.count(code) == 1) << code;
    // Final without a row: no name, and an authentication callback answering it is refused
    // as any unknown verdict is.
    EXPECT_STREQ(zelt_error_name(ZELT_E_UNASSIGNED_FINAL), "ZELT_E_UNKNOWN");
    EXPECT_EQ(zelt_auth_refusal(ZELT_E_UNASSIGNED_FINAL), ZELT_E_AUTH_DENIED);
}

TEST(ZeltFront, LogLineFormatAndLevelFilter) {
    FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    zelt_setLogFile(stream);
    // Level 2 lets warnings through and drops info lines. The two out-of-range values that follow
    // must leave it in force.
    zelt_setLogLevel(2);
    zelt_setLogLevel(5);   // ignored
    zelt_setLogLevel(-1);  // ignored
    ZLOG_WARN("shown %d\n", 7);
    ZLOG_INFO("hidden\n");
    zelt_setLogLevel(0);
    // The log has to let go of the stream before fclose, or a later log line would write to a
    // closed file.
    zelt_setLogFile(nullptr);

    // C requires a repositioning call between writing to a stream and reading from it.
    std::rewind(stream);
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, stream);
    std::fclose(stream);
    std::string text(buf, n);
    // "[ms][function, file:line]  message"
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    ASSERT_EQ(text.front(), '[');
    size_t close = text.find("][");
    ASSERT_NE(close, std::string::npos);
    EXPECT_NE(text.find("zelt_front_test.cpp:"), std::string::npos);
    EXPECT_NE(text.find("]  shown 7\n"), std::string::npos);
}
