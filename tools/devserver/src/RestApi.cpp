/*
 * Answers the REST calls. Handle looks up the route by method and path, resolves the caller's
 * token to an account, lets the catalog expire due packages and then runs the route's handler.
 * Handlers follow one pattern: they turn ids, query and body into plain records, refuse malformed
 * input before calling the catalog, pass the account's row along, and render the result as JSON or
 * an errno answer.
 */
#include "RestApi.h"

#include <openssl/rand.h>

#include <ctime>

#include "Answers.h"
#include "HexText.h"
#include "Ids.h"
#include "RestJson.h"
#include "RoutePattern.h"
#include "ServerErrno.h"

namespace devserver {

// Lives for one Handle call. It refers to the request and owns the parsed body, so cJSON pointers
// a handler takes from the body must not be kept after it returns.
struct RestApi::Call {
    const HttpRequest& request;
    std::string id;          // the text in the place of "{id}"
    const Account* account;  // null only for login
    JsonPtr body;            // the parsed body, when it is JSON
};

// One row for each method and pattern, so a path with several methods appears several times. Rows
// are tried from the top and the first that fits both wins, which matters if a new pattern
// overlaps an existing one.
const RestApi::Route RestApi::kRoutes[] = {
    {"POST", "login", &RestApi::Login},
    {"POST", "logout", &RestApi::Acknowledge},
    {"POST", "active_app", &RestApi::ActiveApp},
    {"GET", "user", &RestApi::CurrentUser},
    {"POST", "deactivate_app", &RestApi::Acknowledge},
    {"POST", "keepalive", &RestApi::KeepAlive},
    {"POST", "packages", &RestApi::CreatePackage},
    {"POST", "packages_upload", &RestApi::CreatePackage},
    {"POST", "packages_download", &RestApi::CreateDownloadPackage},
    {"DELETE", "packages", &RestApi::DeletePackages},
    {"PUT", "packages/{id}/files", &RestApi::AddFiles},
    {"GET", "packages/{id}/files", &RestApi::ListFiles},
    {"GET", "packages/{id}", &RestApi::GetPackage},
    {"DELETE", "packages/{id}", &RestApi::DeletePackage},
    {"POST", "packages/{id}/transfer", &RestApi::ResetDownloads},
    {"GET", "projects/{id}", &RestApi::GetProject},
    {"GET", "projects/{id}/members/permissions", &RestApi::GetPermissions},
    {"POST", "files_bunch/get", &RestApi::GetFiles},
    {"GET", "files/{id}", &RestApi::GetFile},
    {"POST", "files/{id}/transfer", &RestApi::OpenTransfer},
    {"POST", "transfer_error", &RestApi::ReportTransferError},
};

RestApi::RestApi(Catalog& catalog, const Accounts& accounts, RestSettings settings)
    : catalog_(catalog), accounts_(accounts), settings_(std::move(settings)) {}

// Separate from the constructor because a peer told to listen on port 0 learns its real port only
// once it has started. OpenTransfer hands these numbers to clients, so they must be set before it
// is first called.
void RestApi::SetPeerPorts(int udpPort, int wsPort) {
    settings_.udpPort = udpPort;
    settings_.wsPort = wsPort;
}

// A row whose path fits but whose method does not is passed over, not taken as the end of the
// search: GET "packages/p12/files" meets the PUT row first and is served by the next one.
// pathKnown records such a near miss, so that the caller can tell a wrong method from an unknown
// path.
const RestApi::Route* RestApi::Find(const std::string& method, const std::string& apiPath,
                                    std::string* id, bool* pathKnown) {
    *pathKnown = false;
    for (const Route& route : kRoutes) {
        if (!MatchRoutePattern(route.pattern, apiPath, id)) continue;
        *pathKnown = true;
        if (method == route.method) return &route;
    }
    return nullptr;
}

// Compares the pattern's own text, so "packages/{id}" is found but "packages/p12" is not. An empty
// method stands for any method.
bool RestApi::HasRoute(const std::string& method, const std::string& pattern) {
    for (const Route& route : kRoutes) {
        if (pattern == route.pattern && (method.empty() || method == route.method)) return true;
    }
    return false;
}

HttpResponse RestApi::Handle(const HttpRequest& request, const std::string& apiPath) {
    std::string id;
    bool pathKnown = false;
    const Route* route = Find(request.method, apiPath, &id, &pathKnown);
    if (!route) {
        HttpResponse answer = ErrnoAnswer(SRV_E_NO_ROUTE);
        // Only the HTTP status changes; the body still carries the no-route errno.
        if (pathKnown) answer.status = 405;
        return answer;
    }
    // A body that is missing or not JSON leaves a null pointer here and is no error yet; each
    // handler that needs a body refuses it itself.
    Call call{request, id, nullptr, ParseJson(request.body)};
    // Login is the one call made without a token. Every other handler may use call.account without
    // a null check because of this block.
    if (route->handler != &RestApi::Login) {
        call.account = accounts_.ByToken(request.Header("x-us-token"));
        if (!call.account) return ErrnoAnswer(SRV_E_SESSION);
    }
    // Tested after the token, so an oversized request without a valid session is told about the
    // session.
    if (request.bodyTooLarge) return ErrnoAnswer(SRV_E_BAD_REQUEST);
    // Expiry is applied as requests arrive, ahead of the handler, so that the handler works on
    // packages whose due expirations have already been handled.
    catalog_.ExpireDue(time(nullptr));
    return (this->*(route->handler))(call);
}

namespace {

// Only the exact text "1" switches a flag on; "true", an empty value and an absent parameter all
// count as off.
bool QueryFlag(const HttpRequest& request, const char* name) {
    const std::string* value = request.Query(name);
    return value && *value == "1";
}

// The "op" query parameter; absent or unknown fails.
bool QueryDirection(const HttpRequest& request, Direction* direction) {
    const std::string* op = request.Query("op");
    return op && ParseDirection(*op, direction);
}

// An absent parameter succeeds and leaves the caller's default in place. Nine digits at most keep
// the sum far from overflow, and even page number times page size stays below 10^18, which fits in
// int64_t. "25" builds up as 2, then 2 * 10 + 5; "0" and "000" are refused.
bool QueryPositive(const HttpRequest& request, const char* name, int64_t* value) {
    const std::string* text = request.Query(name);
    if (!text) return true;
    if (text->empty() || text->size() > 9) return false;
    int64_t parsed = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return false;
        parsed = parsed * 10 + (c - '0');
    }
    if (parsed == 0) return false;
    *value = parsed;
    return true;
}

std::string RandomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    return HexText(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

}  // namespace

// Hands out the token configured for the account, the same at each login, which the client then
// sends as x-us-token. A missing account or password does not fail the reader; it reaches the
// lookup as empty text.
HttpResponse RestApi::Login(const Call& call) {
    JsonReader reader(call.body.get());
    std::string account;
    std::string password;
    reader.String("account", &account);
    reader.String("password", &password);
    if (!reader.ok()) return ErrnoAnswer(SRV_E_BAD_REQUEST);
    const Account* found = accounts_.ByLogin(account, password);
    if (!found) return ErrnoAnswer(SRV_E_LOGIN);
    JsonPtr answer = OkObject();
    AddString(answer.get(), "user_id", FormatId(IdKind::kUser, found->row));
    AddString(answer.get(), "token", found->credentials.token);
    return JsonAnswer(answer);
}

// Logout and deactivation end nothing here: the token stays valid for its account.
HttpResponse RestApi::Acknowledge(const Call&) {
    return OkAnswer();
}

HttpResponse RestApi::ActiveApp(const Call& call) {
    // Any JSON object will do, as its members are not read. cJSON_IsObject is false for null, so a
    // missing or unparsable body is refused here too.
    if (!cJSON_IsObject(call.body.get())) return ErrnoAnswer(SRV_E_BAD_REQUEST);
    return OkAnswer();
}

HttpResponse RestApi::CurrentUser(const Call& call) {
    JsonPtr answer = OkObject();
    AddString(answer.get(), "id", FormatId(IdKind::kUser, call.account->row));
    AddString(answer.get(), "name", call.account->credentials.name);
    return JsonAnswer(answer);
}

// The answer is a bare array with no errno around it, empty when the account has no events.
HttpResponse RestApi::KeepAlive(const Call& call) {
    JsonPtr answer(cJSON_CreateArray());
    for (const PackageEvent& event : catalog_.TakeEvents(call.account->row)) {
        // The array takes ownership of the rendered item, so it is freed together with the answer.
        cJSON_AddItemToArray(answer.get(), RenderEvent(event));
    }
    return JsonAnswer(answer);
}

namespace {

// Shared by both ways of creating a package. The package sits under its own "package" member, with
// sender and receivers always included, whereas GetPackage puts its fields at the top level and
// includes those two on request.
HttpResponse PackageAnswer(const PackageView& package) {
    JsonPtr answer = OkObject();
    cJSON_AddItemToObject(answer.get(), "package", RenderPackage(package, true, true));
    return JsonAnswer(answer);
}

}  // namespace

HttpResponse RestApi::CreatePackage(const Call& call) {
    PackageSpec spec;
    if (!ParsePackageSpec(call.body.get(), &spec)) return ErrnoAnswer(SRV_E_BAD_REQUEST);
    PackageView package;
    int result = catalog_.CreatePackage(call.account->row, spec, &package);
    return result == SRV_OK ? PackageAnswer(package) : ErrnoAnswer(result);
}

HttpResponse RestApi::CreateDownloadPackage(const Call& call) {
    JsonReader reader(call.body.get());
    std::string projectId;
    std::vector<std::string> remotePaths;
    reader.String("project_id", &projectId);
    const cJSON* paths = reader.Member("remote_paths");
    // An absent project_id passes the reader and leaves the string empty, so the emptiness test is
    // what makes it required. At least one path is required as well.
    if (!reader.ok() || projectId.empty() || !ParseStringArray(paths, &remotePaths) ||
        remotePaths.empty()) {
        return ErrnoAnswer(SRV_E_BAD_REQUEST);
    }
    PackageView package;
    int result =
        catalog_.CreatePackageFromRemote(call.account->row, projectId, remotePaths, &package);
    return result == SRV_OK ? PackageAnswer(package) : ErrnoAnswer(result);
}

// The body is a bare array of ids. All of them are parsed before the catalog is called, so a
// single malformed id refuses the whole request with nothing deleted.
HttpResponse RestApi::DeletePackages(const Call& call) {
    std::vector<std::string> ids;
    if (!ParseStringArray(call.body.get(), &ids)) return ErrnoAnswer(SRV_E_BAD_REQUEST);
    std::vector<int64_t> rows;
    for (const std::string& id : ids) {
        std::optional<int64_t> row = ParseId(IdKind::kPackage, id);
        if (!row) return ErrnoAnswer(SRV_E_PACKAGE_NOT_FOUND);
        rows.push_back(*row);
    }
    int result = catalog_.DeletePackages(call.account->row, rows);
    return result == SRV_OK ? OkAnswer() : ErrnoAnswer(result);
}

HttpResponse RestApi::DeletePackage(const Call& call) {
    std::optional<int64_t> row = ParseId(IdKind::kPackage, call.id);
    if (!row) return ErrnoAnswer(SRV_E_PACKAGE_NOT_FOUND);
    // A list of one, so that a single deletion follows the same catalog rules as a batch.
    int result = catalog_.DeletePackages(call.account->row, {*row});
    return result == SRV_OK ? OkAnswer() : ErrnoAnswer(result);
}

HttpResponse RestApi::AddFiles(const Call& call) {
    std::optional<int64_t> row = ParseId(IdKind::kPackage, call.id);
    // The id is judged before the body: when both are bad, the client hears that the package was
    // not found.
    if (!row) return ErrnoAnswer(SRV_E_PACKAGE_NOT_FOUND);
    std::vector<FileSpec> files;
    if (!ParseFileSpecs(call.body.get(), &files)) return ErrnoAnswer(SRV_E_BAD_REQUEST);
    int result = catalog_.AddFiles(call.account->row, *row, files);
    return result == SRV_OK ? OkAnswer() : ErrnoAnswer(result);
}

HttpResponse RestApi::ListFiles(const Call& call) {
    std::optional<int64_t> row = ParseId(IdKind::kPackage, call.id);
    if (!row) return ErrnoAnswer(SRV_E_PACKAGE_NOT_FOUND);
    Direction direction;
    // Defaults for a request that names no page: the first page, of 200 files.
    int64_t pageNum = 1;
    int64_t pageSize = 200;
    if (!QueryDirection(call.request, &direction) ||
        !QueryPositive(call.request, "page_num", &pageNum) ||
        !QueryPositive(call.request, "page_size", &pageSize)) {
        return ErrnoAnswer(SRV_E_BAD_REQUEST);
    }
    int64_t total = 0;
    std::vector<FileView> files;
    int result =
        catalog_.ListFiles(call.account->row, *row, direction, pageNum, pageSize, &total, &files);
    if (result != SRV_OK) return ErrnoAnswer(result);
    const bool withState = QueryFlag(call.request, "with_state");
    const bool withSegments = QueryFlag(call.request, "with_segs");
    JsonPtr answer = OkObject();
    // The total is reported by the catalog separately from the page, so it need not equal the
    // length of the array below.
    AddInt(answer.get(), "total_num", total);
    cJSON* array = cJSON_AddArrayToObject(answer.get(), "files");
    for (const FileView& file : files) {
        cJSON_AddItemToArray(array, RenderFile(file, withState, withSegments));
    }
    return JsonAnswer(answer);
}

HttpResponse RestApi::GetPackage(const Call& call) {
    std::optional<int64_t> row = ParseId(IdKind::kPackage, call.id);
    if (!row) return ErrnoAnswer(SRV_E_PACKAGE_NOT_FOUND);
    Direction direction;
    // Here op is optional, unlike in ListFiles: leaving it out is fine, but an unknown value is
    // still refused.
    if (call.request.Query("op") && !QueryDirection(call.request, &direction)) {
        return ErrnoAnswer(SRV_E_BAD_REQUEST);
    }
    PackageView package;
    int result = catalog_.GetPackage(call.account->row, *row, &package);
    if (result != SRV_OK) return ErrnoAnswer(result);
    // The rendered package is itself the answer object, and errno is added beside its fields.
    JsonPtr answer(RenderPackage(package, QueryFlag(call.request, "with_sender"),
                                 QueryFlag(call.request, "with_receivers")));
    AddInt(answer.get(), "errno", SRV_OK);
    return JsonAnswer(answer);
}

HttpResponse RestApi::ResetDownloads(const Call& call) {
    std::optional<int64_t> row = ParseId(IdKind::kPackage, call.id);
    if (!row) return ErrnoAnswer(SRV_E_PACKAGE_NOT_FOUND);
    JsonReader reader(call.body.get());
    std::string op;
    reader.String("op", &op);
    // Only the download side can be reset. An absent op leaves the string empty and is refused by
    // the same test.
    if (!reader.ok() || op != "download") return ErrnoAnswer(SRV_E_BAD_REQUEST);
    int result = catalog_.ResetDownloads(call.account->row, *row);
    return result == SRV_OK ? OkAnswer() : ErrnoAnswer(result);
}

// Projects are not looked up: any id gets an answer, with a name derived from the id and both
// expiry settings at 0.
HttpResponse RestApi::GetProject(const Call& call) {
    JsonPtr answer = OkObject();
    AddString(answer.get(), "id", call.id);
    AddString(answer.get(), "name", ProjectNameOf(call.id));
    AddInt(answer.get(), "pkg_expire", 0);
    AddInt(answer.get(), "pkg_expire_after_download", 0);
    AddInt(answer.get(), "allow_pkg_level_expiration", 1);
    return JsonAnswer(answer);
}

// Every user is a plain member (role 1) allowed to upload and download (operation bits 0
// and 1), capped at the server's announced bit rate.
HttpResponse RestApi::GetPermissions(const Call&) {
    JsonPtr answer = OkObject();
    AddInt(answer.get(), "role", 1);
    AddInt(answer.get(), "operation", 3);
    AddInt(answer.get(), "upload_max_bps", static_cast<int64_t>(settings_.maxBitrate));
    AddInt(answer.get(), "download_max_bps", static_cast<int64_t>(settings_.maxBitrate));
    return JsonAnswer(answer);
}

HttpResponse RestApi::GetFiles(const Call& call) {
    JsonReader reader(call.body.get());
    std::string op;
    int64_t withSegments = 0;
    std::vector<std::string> ids;
    Direction direction;
    reader.String("op", &op);
    reader.Int("with_segs", &withSegments);
    // Here op and with_segs come from the body, not the query. with_segs is a number, off when
    // absent and on for any value but 0; a string such as "1" fails the reader.
    if (!reader.ok() || !ParseDirection(op, &direction) ||
        !ParseStringArray(reader.Member("fileids"), &ids)) {
        return ErrnoAnswer(SRV_E_BAD_REQUEST);
    }
    // Ids that name no file are left out of the answer, as unknown rows are.
    std::vector<int64_t> rows;
    for (const std::string& id : ids) {
        if (std::optional<int64_t> row = ParseId(IdKind::kFile, id)) rows.push_back(*row);
    }
    std::vector<FileView> files;
    catalog_.GetFiles(call.account->row, rows, direction, &files);
    JsonPtr answer(cJSON_CreateArray());
    for (const FileView& file : files) {
        cJSON_AddItemToArray(answer.get(), RenderFile(file, true, withSegments != 0));
    }
    return JsonAnswer(answer);
}

// Answers in one of two shapes: a bare array of segments when only_seg is set, otherwise the file
// object with errno added. With only_seg the other two flags have no effect.
HttpResponse RestApi::GetFile(const Call& call) {
    std::optional<int64_t> row = ParseId(IdKind::kFile, call.id);
    if (!row) return ErrnoAnswer(SRV_E_FILE_NOT_FOUND);
    Direction direction;
    if (!QueryDirection(call.request, &direction)) return ErrnoAnswer(SRV_E_BAD_REQUEST);
    FileView file;
    int result = catalog_.GetFile(call.account->row, *row, direction, &file);
    if (result != SRV_OK) return ErrnoAnswer(result);
    if (QueryFlag(call.request, "only_seg")) {
        JsonPtr answer(cJSON_CreateArray());
        for (const SegmentView& segment : file.segments) {
            cJSON_AddItemToArray(answer.get(), RenderSegment(segment));
        }
        return JsonAnswer(answer);
    }
    JsonPtr answer(RenderFile(file, QueryFlag(call.request, "with_state"),
                              QueryFlag(call.request, "with_segs")));
    AddInt(answer.get(), "errno", SRV_OK);
    return JsonAnswer(answer);
}

// Checks the request, asks the catalog which segments the account may move, and answers with the
// peer to connect to and the segments granted. The bytes themselves travel over that peer, not
// through this API.
HttpResponse RestApi::OpenTransfer(const Call& call) {
    std::optional<int64_t> row = ParseId(IdKind::kFile, call.id);
    if (!row) return ErrnoAnswer(SRV_E_FILE_NOT_FOUND);
    JsonReader reader(call.body.get());
    std::string operation;
    std::vector<std::string> segs;
    std::vector<std::string> doneSegs;
    int64_t maxBitrate = 0;
    int64_t reset = 0;
    int64_t backend = 0;
    reader.String("operation", &operation);
    reader.Int("max_bitrate", &maxBitrate);
    reader.Int("reset", &reset);
    reader.Int("zelt_backend", &backend);
    // Leaving the list out is allowed and gives an empty one. A list of the wrong form marks the
    // reader failed, so the single check below covers it along with the plain members.
    if (const cJSON* member = reader.Member("segs")) {
        if (!ParseStringArray(member, &segs)) reader.Fail();
    }
    if (const cJSON* member = reader.Member("done_segs")) {
        if (!ParseStringArray(member, &doneSegs)) reader.Fail();
    }
    TransferRequest request;
    // 0 is the UDP peer and 1 the WebSocket peer; a client that names none gets UDP, because an
    // absent member leaves the 0 in place.
    if (!reader.ok() || !ParseDirection(operation, &request.direction) || backend < 0 ||
        backend > 1) {
        return ErrnoAnswer(SRV_E_BAD_REQUEST);
    }
    for (const std::string& id : segs) {
        std::optional<int64_t> segment = ParseId(IdKind::kSegment, id);
        // Stricter than GetFiles, which skips ids it cannot parse: one bad segment id refuses the
        // request before the catalog has opened anything.
        if (!segment) return ErrnoAnswer(SRV_E_SEGMENT_NOT_FOUND);
        request.segments.push_back(*segment);
    }
    request.reset = reset != 0;

    std::vector<int64_t> granted;
    int result = catalog_.OpenTransfer(call.account->row, *row, request, &granted);
    if (result != SRV_OK) return ErrnoAnswer(result);
    JsonPtr answer = OkObject();
    AddString(answer.get(), "host", settings_.zeltHost);
    AddInt(answer.get(), "port", backend == 0 ? settings_.udpPort : settings_.wsPort);
    AddString(answer.get(), "token", RandomHex(16));
    cJSON* array = cJSON_AddArrayToObject(answer.get(), "segs");
    // Lists what the catalog granted, not what the client asked for, so clients must go by this
    // list.
    for (int64_t segment : granted) {
        cJSON_AddItemToArray(array,
                             cJSON_CreateString(FormatId(IdKind::kSegment, segment).c_str()));
    }
    AddInt(answer.get(), "max_bitrate", static_cast<int64_t>(settings_.maxBitrate));
    AddInt(answer.get(), "zelt_backend", backend);
    return JsonAnswer(answer);
}

// Reports are checked and acknowledged; nothing here acts on them.
HttpResponse RestApi::ReportTransferError(const Call& call) {
    JsonReader reader(call.body.get());
    std::string packageId;
    std::string operation;
    std::string message;
    int64_t code = 0;
    reader.String("package_id", &packageId);
    reader.String("operation", &operation);
    reader.String("errmsg", &message);
    reader.Int("errno", &code);
    // The reader lets absent members pass, so the two required ones are looked for by name; code
    // alone could not tell a missing errno from a reported 0. The operation and message may be
    // left out, but must be strings when present.
    if (!reader.ok() || !reader.Member("package_id") || !reader.Member("errno")) {
        return ErrnoAnswer(SRV_E_BAD_REQUEST);
    }
    return OkAnswer();
}

}  // namespace devserver
