// Login, logout, activation, current user, deactivation and keep-alive.
#include <cstring>
#include <new>

#include "base/KitLog.h"
#include "rest/RestJson.h"
#include "rest/RestSignIn.h"

namespace Norix {
namespace {

// An osType outside 0 to 4 gives null, which AddOs turns into an absent member rather than a
// failed body.
const char* OsWord(int osType) {
    static const char* const kWords[] = {"linux", "windows", "macos", "ios", "android"};
    return osType >= 0 && osType < 5 ? kWords[osType] : nullptr;
}

// Null for a number outside 0 to 2, so LanguageHeader(3) comes out empty while LanguageHeader(1)
// gives "accept-language:zh-cn".
const char* LanguageWord(int language) {
    static const char* const kWords[] = {"en", "zh-cn", "zh-tw"};
    return language >= 0 && language < 3 ? kWords[language] : nullptr;
}

// A header value may not end its line or carry other control characters.
bool IsHeaderSafe(const std::string& value) {
    // The bytes are read as unsigned: in a signed char, UTF-8 bytes from 0x80 up would be
    // negative, fall below 0x20 and be refused.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// os_type (only for a known system) and os_detail, the members both sign-in bodies share.
bool AddOs(cJSON* object, int osType, const std::string& osDetail) {
    // An unknown system leaves os_type out and still succeeds; false means that cJSON could not
    // add a member.
    const char* word = OsWord(osType);
    if (word && !cJSON_AddStringToObject(object, "os_type", word)) return false;
    return AddText(object, "os_detail", osDetail);
}

// "finished_all" and "new" carry their direction in the type, so operation counts only for
// "deleted" and "expired": 1 picks the sent code, 2 the received one. "deleted" with operation 2
// gives 513, with operation 0 it gives 0, as does an unknown type.
int PackageEventCode(const std::string& type, int operation) {
    if (type == "finished_all") return 256;
    if (type == "new") return 512;
    const int sent = operation == 1, received = operation == 2;
    if (type == "deleted") return sent ? 257 : received ? 513 : 0;
    if (type == "expired") return sent ? 258 : received ? 514 : 0;
    return 0;
}

// The language and time-zone header lines; no language line for a language without a name.
std::string LanguageHeader(int language) {
    const char* word = LanguageWord(language);
    return word ? std::string("accept-language:") + word : std::string();
}

std::string TimeZoneHeader(int timeZone) {
    return "time-zone:" + std::to_string(timeZone);
}

}  // namespace

bool RestSignIn::AccountEntity2Json(const NRXAccountEntity_t& account, std::string* body) {
    JsonPtr root(cJSON_CreateObject());
    // The chain stops at the first member that cannot be added, so only a complete object is ever
    // printed into body.
    if (!root || !AddText(root.get(), "account", account.account) ||
        !AddText(root.get(), "password", account.password) ||
        !AddOs(root.get(), account.osType, account.osDetail))
        return false;
    return PrintJson(root.get(), body);
}

bool RestSignIn::AppSession2Json(const NRXAppSession_t& app, std::string* body) {
    JsonPtr root(cJSON_CreateObject());
    if (!root || !AddOs(root.get(), app.osType, app.osDetail) ||
        !AddText(root.get(), "app_version", app.appVersion) ||
        !AddText(root.get(), "app_id", app.appId) || !AddText(root.get(), "app_key", app.appKey) ||
        !AddText(root.get(), "device_uuid", app.deviceUuid) ||
        !AddNumber(root.get(), "compatibility", app.compatibility) ||
        !AddNumber(root.get(), "is_force", app.isForce))
        return false;
    return PrintJson(root.get(), body);
}

bool RestSignIn::ParseJson2UsrSession(const std::string& answer, NRXUserSession_t* user) {
    JsonPtr root = ParseJson(answer);
    if (!root) return false;
    // Emptied only once the answer has parsed, so an unreadable answer leaves the session as it
    // was, while an id or token of an earlier sign-in cannot pass for one this answer lacks.
    // userName is left alone because Login sets it just before.
    user->userId.clear();
    user->token.clear();
    TakeText(root.get(), "user_id", &user->userId);
    TakeText(root.get(), "token", &user->token);
    return true;
}

bool RestSignIn::ParseJson2PkgEventList(const std::string& answer, NRXPackageEventList* events) {
    JsonPtr root = ParseJson(answer);
    if (!root) return false;
    // Valid JSON that is no array counts as an answer without events, not as a failure.
    if (!cJSON_IsArray(root.get())) return true;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, root.get()) {
        const cJSON* topic = Member(item, "topic");
        const cJSON* pkg = Member(item, "pkg");
        // Entries on other topics, or without a "pkg" member, are passed over; the rest of the
        // array is still read.
        if (!cJSON_IsString(topic) || std::strcmp(topic->valuestring, "pkg") != 0 || !pkg) continue;
        auto* event = new (std::nothrow) NRXPackageEvent_t;
        // Events appended before memory ran out stay in the list, so the caller frees the list
        // after a failure too.
        if (!event) return false;
        TakeText(pkg, "package_id", &event->packageId);
        TakeText(pkg, "project_id", &event->projectId);
        // The event's type and operation sit beside "pkg"; a server may put them inside.
        const cJSON* operation = Member(item, "operation");
        const cJSON* type = Member(item, "type");
        if (!operation) operation = Member(pkg, "operation");
        if (!type) type = Member(pkg, "type");
        const std::string typeText = cJSON_IsString(type) ? type->valuestring : "";
        // An event of unknown type is still appended, with code 0; the receiver of the list has to
        // expect that code.
        event->eventCode = PackageEventCode(typeText, IntOf(operation));
        if (typeText == "new") NRXLOG_INFO("new pkg=%s", event->packageId.c_str());
        events->push_back(event);
    }
    return true;
}

int RestSignIn::Login(const NRXAccountEntity_t& account) {
    // Set before the request so that the login itself already carries them; they stay on the
    // connection even when it fails.
    connection_.SetLanguageHeaders(LanguageHeader(account.language),
                                   TimeZoneHeader(account.timeZone));
    std::string body, answer;
    if (!AccountEntity2Json(account, &body)) return kRestLocalFailure;
    int rc = connection_.Request(Method::Post, connection_.BaseUrl() + "/norix/api/v1/login", &body,
                                 &answer);
    if (rc != 0) return rc;
    // The answer is read for the id and token only, so the account name from the request serves as
    // the user name, and only after the server has accepted it.
    userSession_.userName = account.account;
    return ParseJson2UsrSession(answer, &userSession_) ? 0 : kRestLocalFailure;
}

int RestSignIn::Logout() {
    std::string answer;
    const std::string empty;
    int rc = connection_.Request(Method::PostSessionEnd,
                                 connection_.BaseUrl() + "/norix/api/v1/logout", &empty, &answer);
    // The headers go only after the server has confirmed the end; after a failed logout they are
    // still there for another try.
    if (rc == 0) connection_.DropTokenHeaders(/*languageToo=*/true);
    return rc;
}

int RestSignIn::ActiveApp(const NRXAppSession_t& app) {
    // The token is pasted into a header line as it is, so a line break in it would begin a second
    // header. Checked before SetTokenHeaders, so a refused token leaves the connection's headers
    // unchanged.
    if (!IsHeaderSafe(app.token)) {
        NRXLOG_ERROR("the activation token holds a control character; nothing sent");
        return kRestLocalFailure;
    }
    // Must come before both requests below: the activation body has no token, and the user request
    // relies on the same headers.
    connection_.SetTokenHeaders("x-us-authtype:1", "x-us-token:" + app.token,
                                LanguageHeader(app.language), TimeZoneHeader(app.timeZone));
    std::string body, answer;
    if (!AppSession2Json(app, &body)) return kRestLocalFailure;
    int rc = connection_.Request(Method::Post, connection_.BaseUrl() + "/norix/api/v1/active_app",
                                 &body, &answer);
    if (rc != 0) return rc;
    userSession_.token = app.token;
    // The result is that of the user request, so an error here can follow an activation the server
    // accepted. Only the id and name are rewritten; the token stored above stays.
    return GetCurrentUserInfo(&userSession_);
}

int RestSignIn::GetCurrentUserInfo(NRXUserSession_t* user) {
    std::string answer;
    int rc = connection_.Request(Method::Get, connection_.BaseUrl() + "/norix/api/v1/user", nullptr,
                                 &answer);
    // A failed request returns before the clearing below, so *user keeps its earlier id and name.
    if (rc != 0) return rc;
    JsonPtr root = ParseJson(answer);
    user->userId.clear();
    user->userName.clear();
    TakeText(root.get(), "id", &user->userId);
    TakeText(root.get(), "name", &user->userName);
    return 0;
}

int RestSignIn::CloseActiveApp() {
    std::string answer;
    const std::string empty;
    int rc = connection_.Request(Method::PostSessionEnd,
                                 connection_.BaseUrl() + "/norix/api/v1/deactivate_app", &empty,
                                 &answer);
    // Unlike Logout, this keeps the language and time-zone headers for later requests.
    if (rc == 0) connection_.DropTokenHeaders(/*languageToo=*/false);
    return rc;
}

int RestSignIn::KeepAlive(NRXPackageEventList* events) {
    std::string answer;
    const std::string empty;
    int rc = connection_.Request(Method::PostKeepAlive,
                                 connection_.BaseUrl() + "/norix/api/v1/keepalive", &empty, &answer,
                                 /*quiet=*/true);
    if (rc != 0) return rc;
    // New events are added behind those already in the list. A failure while parsing may come
    // after some were added.
    return ParseJson2PkgEventList(answer, events) ? 0 : kRestLocalFailure;
}

}  // namespace Norix
