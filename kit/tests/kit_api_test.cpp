// The handle, its options and the last-error rule, through the shared library only.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "NorixKit.h"

namespace {

struct HandleTest : ::testing::Test {
    void SetUp() override {
        handle = NRXC_Open(0, "127.0.0.1", 8090);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override { NRXC_Close(handle); }
    NRXHandle_t* handle = nullptr;
};

int Notify(void*, int, void*, void*) {
    return 0;
}

enum class Kind { Int, U64, Text, Callback };

struct OptionCase {
    unsigned option;
    Kind kind;
    bool settable;
    bool gettable;
};

// Every valid option number with how it can be used.
const OptionCase kOptions[] = {
    {NRXOPT_USER_ID, Kind::Text, false, true},
    {NRXOPT_USER_NAME, Kind::Text, false, true},
    {NRXOPT_TOKEN, Kind::Text, false, true},
    {NRXOPT_SERVER_HOST, Kind::Text, false, true},
    {NRXOPT_SERVER_PORT, Kind::Int, false, true},
    {NRXOPT_SERVER_VERSION, Kind::Text, false, true},
    {NRXOPT_PROTOCOL_VERSION, Kind::Text, false, true},
    {NRXOPT_KIT_VERSION, Kind::Text, false, true},
    {NRXOPT_TASK_LIMIT, Kind::Int, false, true},
    {NRXOPT_LOG_LEVEL, Kind::Int, true, true},
    {NRXOPT_LOG_FILE, Kind::Text, true, true},
    {NRXOPT_UPLOAD_BITRATE, Kind::U64, true, true},
    {NRXOPT_DOWNLOAD_BITRATE, Kind::U64, true, true},
    {NRXOPT_ENCRYPTION_TYPE, Kind::Int, true, true},
    {NRXOPT_ENCRYPTION_BLOCK, Kind::Int, true, true},
    {NRXOPT_DIGEST_METHOD, Kind::Int, true, true},
    {NRXOPT_PROTOCOL_BACKEND, Kind::Int, true, true},
    {NRXOPT_TLS_CA_FILE, Kind::Text, true, true},
    {NRXOPT_TLS_VERIFY, Kind::Int, true, true},
    {NRXOPT_SEGMENT_SALT, Kind::Text, true, false},
    {NRXOPT_CANCEL_REQUESTS, Kind::Int, true, true},
    {NRXOPT_UPLOAD_EVENT_CALLBACK, Kind::Callback, true, false},
    {NRXOPT_DOWNLOAD_EVENT_CALLBACK, Kind::Callback, true, false},
    {NRXOPT_SERVER_RATE, Kind::Int, true, false},
};

const unsigned kInvalidOptions[] = {0,         0x1000009, 0x2000006, 0x2000008,  0x200000f,
                                    0x2000015, 0x2000100, 0x3000003, 0xffffffffu};

}  // namespace

TEST_F(HandleTest, SettableOptionsReadBackWhatWasSet) {
    for (const auto& c : kOptions) {
        if (!c.settable || !c.gettable || c.option == NRXOPT_LOG_FILE) continue;
        SCOPED_TRACE(c.option);
        if (c.kind == Kind::Int) {
            int value = c.option == NRXOPT_LOG_LEVEL ? 3 : 1234567;
            ASSERT_EQ(NRXC_SetOpt(handle, c.option, &value, sizeof value), 0);
            int back = -1;
            ASSERT_EQ(NRXC_GetOpt(handle, c.option, &back, sizeof back), 0);
            EXPECT_EQ(back, value);
        } else if (c.kind == Kind::Text) {
            const char value[] = "/etc/norix/ca.pem";
            ASSERT_EQ(NRXC_SetOpt(handle, c.option, value, sizeof value - 1), 0);
            char back[64];
            ASSERT_EQ(NRXC_GetOpt(handle, c.option, back, sizeof back), 0);
            EXPECT_STREQ(back, value);
        } else {
            uint64_t value = UINT64_MAX - 7;
            ASSERT_EQ(NRXC_SetOpt(handle, c.option, &value, sizeof value), 0);
            uint64_t back = 0;
            ASSERT_EQ(NRXC_GetOpt(handle, c.option, &back, sizeof back), 0);
            EXPECT_EQ(back, value);
        }
    }
    int level = 1;
    NRXC_SetOpt(handle, NRXOPT_LOG_LEVEL, &level, sizeof level);
}

TEST_F(HandleTest, RefusalsByOptionTable) {
    char text[64];
    int value = 1;
    for (const auto& c : kOptions) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(NRXC_SetOpt(handle, c.option, nullptr, 4), NRX_E_BAD_ARG) << "null value";
        EXPECT_EQ(NRXC_GetOpt(handle, c.option, nullptr, 4), NRX_E_BAD_ARG) << "null out";
        if (!c.settable) {
            std::strcpy(text, "x");
            const void* v = c.kind == Kind::Text ? static_cast<const void*>(text) : &value;
            EXPECT_EQ(NRXC_SetOpt(handle, c.option, v, 4), NRX_E_BAD_ARG) << "get-only";
        }
        if (!c.gettable) {
            EXPECT_EQ(NRXC_GetOpt(handle, c.option, text, sizeof text), NRX_E_BAD_ARG)
                << "set-only";
        }
    }
    for (unsigned option : kInvalidOptions) {
        SCOPED_TRACE(option);
        EXPECT_EQ(NRXC_SetOpt(handle, option, &value, sizeof value), NRX_E_BAD_ARG);
        EXPECT_EQ(NRXC_GetOpt(handle, option, text, sizeof text), NRX_E_BAD_ARG);
    }
    // The user session options need an active session.
    EXPECT_EQ(NRXC_GetOpt(handle, NRXOPT_USER_ID, text, sizeof text), NRX_E_NOT_ACTIVE);
    EXPECT_EQ(NRXC_GetOpt(handle, NRXOPT_TOKEN, text, sizeof text), NRX_E_NOT_ACTIVE);
}

TEST_F(HandleTest, LogLevelBounds) {
    struct {
        int level;
        int answer;
        int after;
    } cases[] = {{4, 0, 4}, {5, 1, 4}, {-1, 1, 4}, {0, 0, 0}, {1, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(NRXC_SetOpt(handle, NRXOPT_LOG_LEVEL, &c.level, sizeof c.level), c.answer);
        int now = -1;
        NRXC_GetOpt(handle, NRXOPT_LOG_LEVEL, &now, sizeof now);
        EXPECT_EQ(now, c.after);
    }
}

TEST_F(HandleTest, TextOptionsAreCutIntoSmallBuffers) {
    struct {
        unsigned option;
        int length;
        const char* expected;
    } cases[] = {
        {NRXOPT_KIT_VERSION, 32, "2.1.10"}, {NRXOPT_KIT_VERSION, 4, "2.1"},
        {NRXOPT_KIT_VERSION, 1, ""},        {NRXOPT_PROTOCOL_VERSION, 32, "3.0.6"},
        {NRXOPT_SERVER_VERSION, 32, ""},    {NRXOPT_SERVER_HOST, 32, "127.0.0.1"},
        {NRXOPT_SERVER_HOST, 5, "127."},    {NRXOPT_TLS_CA_FILE, 32, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.option) + "/" + std::to_string(c.length));
        char buf[40];
        std::memset(buf, 'Z', sizeof buf);
        ASSERT_EQ(NRXC_GetOpt(handle, c.option, buf + 4, c.length), 0);
        EXPECT_STREQ(buf + 4, c.expected);
        EXPECT_EQ(buf[3], 'Z') << "nothing written before the buffer";
        for (int i = 4 + c.length; i < static_cast<int>(sizeof buf); ++i) EXPECT_EQ(buf[i], 'Z');
    }
    // A text buffer of length 0 or less is refused and left untouched.
    for (int length : {0, -1, -100}) {
        char buf[16];
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(NRXC_GetOpt(handle, NRXOPT_KIT_VERSION, buf + 8, length), NRX_E_BAD_ARG);
        for (char ch : buf) EXPECT_EQ(ch, 'Z');
    }
    int port = 0, limit = 0;
    EXPECT_EQ(NRXC_GetOpt(handle, NRXOPT_SERVER_PORT, &port, sizeof port), 0);
    EXPECT_EQ(port, 8090);
    EXPECT_EQ(NRXC_GetOpt(handle, NRXOPT_TASK_LIMIT, &limit, sizeof limit), 0);
    EXPECT_EQ(limit, 6);
    int verify = 0;
    EXPECT_EQ(NRXC_GetOpt(handle, NRXOPT_TLS_VERIFY, &verify, sizeof verify), 0);
    EXPECT_EQ(verify, 1) << "certificates are verified unless switched off";
}

TEST_F(HandleTest, LastErrorFollowsEachCall) {
    int level = 9;
    char text[16];
    IOHandler_t table{};
    struct Step {
        const char* what;
        int answer;
        int lastError;
        int (*call)(NRXHandle_t*);
    };
    // Each call's code becomes the last error; -1 answers and the reader itself do not.
    static int s_level;
    s_level = level;
    const Step steps[] = {
        {"bad level", 1, 1,
         [](NRXHandle_t* h) { return NRXC_SetOpt(h, NRXOPT_LOG_LEVEL, &s_level, 4); }},
        {"version", 0, 0,
         [](NRXHandle_t* h) {
             char t[16];
             return NRXC_GetOpt(h, NRXOPT_KIT_VERSION, t, sizeof t);
         }},
        {"not active", 3, 3,
         [](NRXHandle_t* h) {
             char t[16];
             return NRXC_GetOpt(h, NRXOPT_USER_ID, t, sizeof t);
         }},
        {"null notifier", -1, 0,
         [](NRXHandle_t* h) { return NRXC_RegistNotifier(h, nullptr, nullptr); }},
        {"bad host", 4, 4, [](NRXHandle_t* h) { return NRXC_SetServerInfo(h, 0, "", 1); }},
        {"unregister", 0, 4,
         [](NRXHandle_t* h) { return NRXC_UnRegistNotifier(h, Notify, nullptr); }},
        {"null host", 1, 1, [](NRXHandle_t* h) { return NRXC_SetServerInfo(h, 0, nullptr, 1); }},
        {"good host", 0, 0,
         [](NRXHandle_t* h) { return NRXC_SetServerInfo(h, 1, "localhost", 443); }},
        {"other direction", 0, 0,
         [](NRXHandle_t* h) {
             IOHandler_t t{};
             return NRXC_SetIOCallbacks(h, 2, &t);
         }},
        {"null table", 1, 1, [](NRXHandle_t* h) { return NRXC_SetIOCallbacks(h, 0, nullptr); }},
        {"table before activation", 3, 3,
         [](NRXHandle_t* h) {
             IOHandler_t t{};
             return NRXC_SetIOCallbacks(h, 1, &t);
         }},
        {"notifier before activation", -1, 0,
         [](NRXHandle_t* h) { return NRXC_RegistNotifier(h, Notify, nullptr); }},
    };
    (void)text;
    (void)table;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.call(handle), s.answer);
        EXPECT_EQ(NRXC_GetLastError(handle), s.lastError);
    }
    char host[64];
    ASSERT_EQ(NRXC_GetOpt(handle, NRXOPT_SERVER_HOST, host, sizeof host), 0);
    EXPECT_STREQ(host, "localhost");
}

TEST(Handle, NullHandleAndUnresolvableHost) {
    int value = 1;
    char text[8];
    EXPECT_EQ(NRXC_Open(0, nullptr, 1), nullptr);
    EXPECT_EQ(NRXC_Open(0, "", 1), nullptr);
    EXPECT_EQ(NRXC_Close(nullptr), -1);
    EXPECT_EQ(NRXC_SetOpt(nullptr, NRXOPT_LOG_LEVEL, &value, 4), -1);
    EXPECT_EQ(NRXC_GetOpt(nullptr, NRXOPT_KIT_VERSION, text, sizeof text), -1);
    EXPECT_EQ(NRXC_GetLastError(nullptr), -1);
    EXPECT_EQ(NRXC_SetServerInfo(nullptr, 0, "localhost", 1), -1);
    EXPECT_EQ(NRXC_RegistNotifier(nullptr, Notify, nullptr), -1);
    EXPECT_EQ(NRXC_UnRegistNotifier(nullptr, Notify, nullptr), 0);
    EXPECT_EQ(NRXC_SetIOCallbacks(nullptr, 0, nullptr), -1);
}

TEST(Handle, WelcomeLineGoesToTheLogFile) {
    std::string path = ::testing::TempDir() + "kit_api_log_" + std::to_string(::getpid()) + ".log";
    std::remove(path.c_str());
    NRXHandle_t* first = NRXC_Open(0, "127.0.0.1", 1);
    ASSERT_NE(first, nullptr);
    int level = 4;
    ASSERT_EQ(NRXC_SetOpt(first, NRXOPT_LOG_LEVEL, &level, sizeof level), 0);
    ASSERT_EQ(NRXC_SetOpt(first, NRXOPT_LOG_FILE, path.c_str(), static_cast<int>(path.size())), 0);
    char name[600];
    ASSERT_EQ(NRXC_GetOpt(first, NRXOPT_LOG_FILE, name, sizeof name), 0);
    EXPECT_EQ(path, name);

    NRXHandle_t* second = NRXC_Open(0, "localhost", 2);
    ASSERT_NE(second, nullptr);
    NRXC_Close(second);  // ends the session: the log stream is closed and its name dropped
    EXPECT_EQ(NRXC_GetOpt(first, NRXOPT_LOG_FILE, name, sizeof name), NRX_E_BAD_ARG);
    level = 1;
    NRXC_SetOpt(first, NRXOPT_LOG_LEVEL, &level, sizeof level);
    NRXC_Close(first);

    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    std::string line = content.str();
    // "[DEBUG] [YYYY-MM-DD HH:MM:SS] [file:line,function] Welcome Norix: 2.1.10 compatibility:3"
    EXPECT_EQ(line.rfind("[DEBUG] [", 0), 0u) << line;
    EXPECT_NE(line.find("Welcome Norix: 2.1.10 compatibility:3\n"), std::string::npos) << line;
    EXPECT_NE(line.find(",NRXC_Open] "), std::string::npos) << line;
    std::remove(path.c_str());
}
