// The REST API over real HTTP: each route's answer and its refusals.
#include <gtest/gtest.h>

#include "ServerFixture.h"

namespace devserver::test {
namespace {

using RestApiTest = ServerFixture;

// Logs in by name and password, then checks the answer from a second side: the fixture's
// ready-made bob client must be the same user that the login answer names.
TEST_F(RestApiTest, LoginAnswersTheAccountsIdAndToken) {
    ApiClient anonymous(server_.BaseUrl(), "");
    // The client carries no token, so this call succeeds only because login asks for none.
    ApiResult login = anonymous.Api("POST", "login",
                                    R"({"account":"bob","password":"bob",)"
                                    R"("os_type":"macos","os_detail":"14"})");
    EXPECT_EQ(login.Errno(), 0) << login.body;
    EXPECT_EQ(login.String("token"), "bob-token");
    // Comparing with the user route avoids writing a fixed id into the test; a login answering
    // another account's id would fail on the next line.
    ApiResult user = bob_.Api("GET", "user");
    EXPECT_EQ(user.String("id"), login.String("user_id"));
    EXPECT_EQ(user.String("name"), "bob");

    // 102 covers credentials that don't fit, and a missing password counts as such. 101 is for a
    // body that can't be used: a password of the wrong type, or text that isn't JSON.
    struct Case {
        const char* body;
        int expected;
    } cases[] = {
        {R"({"account":"bob","password":"demo"})", 102},
        {R"({"account":"nobody","password":"bob"})", 102},
        {R"({"account":"bob"})", 102},
        {R"({"account":"bob","password":7})", 101},
        {"not json", 101},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(anonymous.Api("POST", "login", c.body).Errno(), c.expected) << c.body;
    }
}

// Walks the protected routes with two clients, one with an empty token and one with a token the
// server doesn't know. Both must get errno 163 with HTTP status 401. A new route that needs a
// token belongs in this table.
TEST_F(RestApiTest, EveryRouteButLoginNeedsAKnownToken) {
    const char* routes[][2] = {
        {"POST", "logout"},
        {"POST", "active_app"},
        {"GET", "user"},
        {"POST", "deactivate_app"},
        {"POST", "keepalive"},
        {"POST", "packages"},
        {"POST", "packages_upload"},
        {"POST", "packages_download"},
        {"DELETE", "packages"},
        {"PUT", "packages/p1/files"},
        {"GET", "packages/p1/files?op=upload"},
        {"GET", "packages/p1"},
        {"DELETE", "packages/p1"},
        {"POST", "packages/p1/transfer"},
        {"GET", "projects/7"},
        {"GET", "projects/7/members/permissions"},
        {"POST", "files_bunch/get"},
        {"GET", "files/f1?op=upload"},
        {"POST", "files/f1/transfer"},
        {"POST", "transfer_error"},
    };
    // The catalog holds a package before the routes are tried, so the refusals are not those of an
    // empty server.
    CreatePackage();
    ApiClient anonymous(server_.BaseUrl(), "");
    ApiClient stranger(server_.BaseUrl(), "demo-token-2");
    for (const auto& route : routes) {
        for (const ApiClient* client : {&anonymous, &stranger}) {
            // The body "{}" doesn't suit every route: adding files, for instance, takes an array
            // and answers an object with 101. Getting 163 there too shows that the token is
            // checked before the body.
            ApiResult result = client->Api(route[0], route[1], "{}");
            EXPECT_EQ(result.Errno(), 163) << route[0] << " " << route[1] << ": " << result.body;
            EXPECT_EQ(result.status, 401);
        }
    }
}

// These routes are compared by their whole body, so an extra member in the answer fails the test
// as much as a wrong errno does.
TEST_F(RestApiTest, SessionRoutesAcknowledge) {
    const char* activation = R"({"os_type":"macos","os_detail":"14","app_version":"2.1.10",)"
                             R"("app_id":"{x}","app_key":"k","device_uuid":"u",)"
                             R"("compatibility":3,"is_force":0})";
    EXPECT_EQ(demo_.Api("POST", "active_app", activation).body, R"({"errno":0})");
    // Activation does read its body: an empty one is malformed. Deactivation and logout below are
    // sent without a body and still succeed.
    EXPECT_EQ(demo_.Api("POST", "active_app", "").Errno(), 101);
    EXPECT_EQ(demo_.Api("POST", "deactivate_app").body, R"({"errno":0})");
    EXPECT_EQ(demo_.Api("POST", "logout").body, R"({"errno":0})");
    // Logging out ends nothing here: the token still works.
    EXPECT_EQ(demo_.Api("GET", "user").String("name"), "demo");
    // Keepalive answers a bare array rather than an object with an errno, which is why the raw
    // text is compared.
    EXPECT_EQ(demo_.Api("POST", "keepalive").body, "[]");
}

// Creates one package for two receivers, checks the object answered to the creator, then checks
// who hears of it. Events() takes what is queued for a user, so the order of the calls at the end
// matters.
TEST_F(RestApiTest, CreatedPackageIsAnsweredAndAnnouncedToEachReceiver) {
    // bob twice makes one receiver.
    ApiResult created = demo_.Api("POST", "packages", PackageBody(R"(["bob","carol","bob"])"));
    // Stops here on failure, because the package pointer and the id read next depend on a
    // successful answer.
    ASSERT_EQ(created.Errno(), 0) << created.body;
    // The pointer refers into the JSON tree owned by the result, so the result has to stay alive
    // while the package is read.
    const cJSON* package = created.Get("package");
    const std::string id = JsonText(package, "id");
    EXPECT_EQ(id.substr(0, 1), "p");
    EXPECT_EQ(JsonText(package, "project_id"), "7");
    EXPECT_EQ(JsonText(package, "project_name"), "Project 7");
    EXPECT_EQ(JsonText(package, "title"), "Report");
    EXPECT_EQ(JsonText(package, "notes"), "for you");
    // PackageBody names a 25-byte file and a folder unless told otherwise. The folder adds nothing
    // to the size but counts as an entry, giving 25 bytes and 2 entries.
    EXPECT_EQ(JsonNumber(package, "size"), 25);
    EXPECT_EQ(JsonNumber(package, "files_num"), 2);
    EXPECT_GT(JsonNumber(package, "create_at"), 0);
    const cJSON* sender = cJSON_GetObjectItemCaseSensitive(package, "sender");
    EXPECT_EQ(JsonText(cJSON_GetObjectItemCaseSensitive(sender, "user"), "name"), "demo");
    EXPECT_EQ(JsonNumber(sender, "state"), 0);
    const cJSON* receivers = cJSON_GetObjectItemCaseSensitive(package, "receivers");
    // The repeated bob is dropped and the order of first mention is kept, so index 1 is carol. The
    // assertion guards the indexing that follows.
    ASSERT_EQ(cJSON_GetArraySize(receivers), 2);
    EXPECT_EQ(JsonText(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(receivers, 1), "user"),
                       "name"),
              "carol");

    // An event is written as type/operation/package id. The operation is 2 in events to receivers
    // and 1 in those to the sender, as in "finished_all/1/" further down.
    EXPECT_EQ(Events(bob_), std::vector<std::string>{"new/2/" + id});
    EXPECT_EQ(Events(carol_), std::vector<std::string>{"new/2/" + id});
    EXPECT_TRUE(Events(bob_).empty());  // taken once
    // The creator isn't told of the new package; the answer to the request already carried it.
    EXPECT_TRUE(Events(demo_).empty());
}

// Checks both sources of the totals: numbers given by the creator are taken as they are, and
// totals left out are worked out from the file list.
TEST_F(RestApiTest, PackageCountsComeFromTheCreatorOrTheFiles) {
    // The body claims 1000 bytes in 450 entries but lists a single file of 3 bytes. If the server
    // counted for itself, it would answer 3 and 1.
    ApiResult announced = demo_.Api(
        "POST", "packages",
        R"({"project_id":"7","title":"t","notes":"","receivers":[],"size":1000,"files_num":450,)"
        R"("files_num_file":449,"files_num_dir":1,"files_num_dir_blank":0,)"
        R"("files":[{"name":"x","size":3,"type":1,"path":"/"}],)"
        R"("expiration":{"expires":1,"expires_after_download":0,"expires_at":4102444800}})");
    const cJSON* package = announced.Get("package");
    EXPECT_EQ(JsonNumber(package, "size"), 1000);
    EXPECT_EQ(JsonNumber(package, "files_num"), 450);
    EXPECT_EQ(JsonNumber(package, "files_num_file"), 449);
    // 4102444800 is larger than a signed 32-bit integer can hold (2147483647), so this also
    // catches a timestamp narrowed on its way through the server.
    EXPECT_EQ(JsonNumber(cJSON_GetObjectItemCaseSensitive(package, "expiration"), "expires_at"),
              4102444800.0);

    ApiResult counted = demo_.Api("POST", "packages", PackageBody("[]"));
    package = counted.Get("package");
    // No totals were sent this time: 25 bytes from a.bin plus none from the folder, and 1 file
    // plus 1 folder make the 2 entries.
    EXPECT_EQ(JsonNumber(package, "size"), 25);
    EXPECT_EQ(JsonNumber(package, "files_num"), 2);
    EXPECT_EQ(JsonNumber(package, "files_num_file"), 1);
    EXPECT_EQ(JsonNumber(package, "files_num_dir"), 1);
}

// Sends one bad request per row and expects its particular errno. The rows share the packages made
// here, so each must be refused without a side effect; a row that succeeded could change the
// outcome of later ones.
TEST_F(RestApiTest, MalformedOrRefusedRequestsAnswerTheirErrno) {
    const std::string p = CreatePackage();
    const std::vector<std::string> files = FileIds(p, demo_);
    const std::string f = files.at(0);
    const std::string s = SegmentIds(f).at(0);
    // A second package supplies a segment id that exists but belongs to another file. Naming it in
    // a transfer must be refused with 113, just like an id that is no segment at all.
    const std::string other = CreatePackage(PackageBody("[]"));
    const std::string foreignSegment = SegmentIds(FileIds(other, demo_).at(0)).at(0);

    // The client is part of the row because the same request can be malformed for the sender,
    // forbidden to a receiver and forbidden to an outsider. Bob receives the first package; carol
    // has no part in it.
    struct Case {
        const ApiClient* client;
        const char* method;
        std::string path;
        std::string body;
        int expected;
    };
    // A well-formed transfer body, so that the rows using it are refused for the file or the user
    // they name and not for their content.
    const std::string transfer = R"({"operation":"upload","segs":[],"done_segs":[]})";
    // In these rows 104 is an unknown route or method, 101 a malformed request, 110 no such
    // package, 112 no such file, 113 no such segment of the file, 114 an unknown receiver and 130
    // a user without the right. An id of the wrong kind, such as a file id in a package route,
    // counts as not found.
    const Case cases[] = {
        {&demo_, "GET", "nothing", "", 104},
        {&demo_, "GET", "packages", "", 104},
        {&demo_, "POST", "packages", "not json", 101},
        {&demo_, "POST", "packages", R"({"title":"no project"})", 101},
        {&demo_, "POST", "packages", R"({"project_id":7})", 101},
        {&demo_, "POST", "packages", PackageBody("[\"nobody\"]"), 114},
        {&demo_, "POST", "packages", PackageBody("[3]"), 101},
        {&demo_, "POST", "packages", PackageBody("[]", R"(,{"name":"n","size":-1,"type":1})"), 101},
        {&demo_, "POST", "packages", PackageBody("[]", R"(,{"size":1,"type":1})"), 101},
        {&demo_, "POST", "packages", PackageBody("[]", R"(,{"name":"n","size":1.5})"), 101},
        {&demo_, "POST", "packages",
         PackageBody("[]", R"(,{"name":"n","size":1,"digest_method":"crc32"})"), 101},
        {&demo_, "POST", "packages",
         PackageBody("[]", R"(,{"name":"n","size":1,"digest_method":3})"), 101},
        {&demo_, "GET", "packages/" + f, "", 110},
        {&demo_, "GET", "packages/p999", "", 110},
        {&demo_, "GET", "packages/p01", "", 110},
        {&carol_, "GET", "packages/" + p, "", 130},
        {&demo_, "GET", "packages/" + p + "?op=sideways", "", 101},
        {&demo_, "GET", "packages/" + p + "/files", "", 101},
        {&demo_, "GET", "packages/" + p + "/files?op=upload&page_num=0", "", 101},
        {&demo_, "GET", "packages/" + p + "/files?op=upload&page_size=x", "", 101},
        {&carol_, "GET", "packages/" + p + "/files?op=download", "", 130},
        {&bob_, "PUT", "packages/" + p + "/files", R"([{"name":"n","size":1}])", 130},
        {&demo_, "PUT", "packages/" + p + "/files", R"({"name":"n","size":1})", 101},
        {&demo_, "PUT", "packages/p999/files", R"([])", 110},
        {&bob_, "DELETE", "packages/" + p, "", 130},
        {&demo_, "DELETE", "packages", R"(["p999"])", 110},
        {&demo_, "DELETE", "packages", R"(["x1"])", 110},
        {&demo_, "DELETE", "packages", R"({"ids":[]})", 101},
        {&demo_, "POST", "packages/" + p + "/transfer", R"({"op":"upload"})", 101},
        {&carol_, "POST", "packages/" + p + "/transfer", R"({"op":"download"})", 130},
        {&demo_, "POST", "packages_download", R"({"project_id":"7","remote_paths":[]})", 101},
        {&demo_, "POST", "packages_download", R"({"project_id":"7","remote_paths":["/no"]})", 112},
        {&demo_, "POST", "files_bunch/get", R"({"fileids":[]})", 101},
        {&demo_, "POST", "files_bunch/get", R"({"op":"upload","fileids":"f1"})", 101},
        {&demo_, "GET", "files/" + f, "", 101},
        {&demo_, "GET", "files/" + p + "?op=upload", "", 112},
        {&demo_, "GET", "files/f999?op=upload", "", 112},
        {&carol_, "GET", "files/" + f + "?op=download", "", 130},
        {&demo_, "POST", "files/f999/transfer", transfer, 112},
        {&bob_, "POST", "files/" + f + "/transfer", transfer, 130},
        {&carol_, "POST", "files/" + f + "/transfer", R"({"operation":"download","segs":[]})", 130},
        {&demo_, "POST", "files/" + f + "/transfer", R"({"operation":"sideways"})", 101},
        {&demo_, "POST", "files/" + f + "/transfer", R"({"operation":"upload","zelt_backend":2})",
         101},
        {&demo_, "POST", "files/" + f + "/transfer", R"({"operation":"upload","segs":[1]})", 101},
        {&demo_, "POST", "files/" + f + "/transfer", R"({"operation":"upload","segs":["f1"]})",
         113},
        {&demo_, "POST", "files/" + f + "/transfer",
         R"({"operation":"upload","segs":[")" + foreignSegment + R"("]})", 113},
        {&demo_, "POST", "transfer_error", R"({"operation":"upload"})", 101},
        {&demo_, "POST", "transfer_error", R"({"package_id":"p1","errno":"x"})", 101},
    };
    for (const Case& c : cases) {
        ApiResult result = c.client->Api(c.method, c.path, c.body);
        // The request is printed with the answer because the rows share this one line, which alone
        // wouldn't tell which of them failed.
        EXPECT_EQ(result.Errno(), c.expected)
            << c.method << " " << c.path << " " << c.body << " -> " << result.body;
        // A refusal must show in the HTTP status as well as in the errno.
        EXPECT_NE(result.status, 200) << c.method << " " << c.path;
    }
    // Nothing above changed the package.
    EXPECT_EQ(FileIds(p, demo_), files);
    // Bob's refused DELETE and demo's refused list deletions must have left the package in place.
    EXPECT_EQ(demo_.Api("GET", "packages/" + p).Number("is_deleted"), 0);
}

// Five files are read back through pages of different sizes. The total must be 5 on each page,
// including one past the end, since a client uses it to know how many pages to ask for.
TEST_F(RestApiTest, FilesArePagedWithTheirTotal) {
    std::string extra;
    for (int i = 0; i < 3; ++i) {
        // Each entry starts with a comma because it is appended to the two files already in the
        // body. The sizes come out as 0, 10 and 20 bytes.
        extra += R"(,{"name":"e)" + std::to_string(i) + R"(","size":)" + std::to_string(10 * i) +
                 R"(,"type":1,"path":"/"})";
    }
    const std::string p = CreatePackage(PackageBody("[\"bob\"]", extra));
    // Pages count from 1. With 2 per page, page 3 holds the one file left over (5 = 2 + 2 + 1),
    // and page 4 is an empty success rather than an error. A page larger than the list simply
    // returns the whole list.
    struct Page {
        int pageNum;
        int pageSize;
        std::vector<std::string> names;
    } pages[] = {
        {1, 2, {"a.bin", "d"}},
        {2, 2, {"e0", "e1"}},
        {3, 2, {"e2"}},
        {4, 2, {}},
        {1, 200, {"a.bin", "d", "e0", "e1", "e2"}},
    };
    for (const Page& page : pages) {
        // Asks for the state but not for the segments; the loop below checks that the first is
        // present and the second absent.
        ApiResult result = bob_.Api("GET", "packages/" + p + "/files?with_state=1&op=download" +
                                               "&page_size=" + std::to_string(page.pageSize) +
                                               "&page_num=" + std::to_string(page.pageNum));
        ASSERT_EQ(result.Errno(), 0) << result.body;
        EXPECT_EQ(result.Number("total_num"), 5);
        std::vector<std::string> names;
        const cJSON* file = nullptr;
        cJSON_ArrayForEach(file, result.Get("files")) {
            names.push_back(JsonText(file, "name"));
            EXPECT_TRUE(cJSON_GetObjectItemCaseSensitive(file, "state"));
            EXPECT_FALSE(cJSON_GetObjectItemCaseSensitive(file, "segments"));
        }
        // Compares names in order, so files must be listed in the order in which the package was
        // given them.
        EXPECT_EQ(names, page.names) << page.pageNum << "/" << page.pageSize;
    }
}

// Reads files one at a time and in a bunch, with and without the optional members. The ids are in
// body order: 0 is a.bin, 1 the folder d, 2 the file s and 3 the file n.
TEST_F(RestApiTest, FileObjectsCarryTheirMembersAndSegments) {
    const std::string p = CreatePackage(PackageBody(
        "[\"bob\"]", R"(,{"name":"s","size":10,"type":1,"digest_method":2,"digest":"EF"},)"
                     R"({"name":"n","size":1,"type":1,"digest_method":"SHA1"})"));
    const std::vector<std::string> ids = FileIds(p, demo_);
    // The lines below index up to ids[3], so a short list must end the test here.
    ASSERT_EQ(ids.size(), 4u);

    ApiResult one = demo_.Api("GET", "files/" + ids[0] + "?with_state=1&with_segs=1&op=upload");
    ASSERT_EQ(one.Errno(), 0) << one.body;
    EXPECT_EQ(one.String("id"), ids[0]);
    EXPECT_EQ(one.String("package_id"), p);
    EXPECT_EQ(one.String("project_id"), "7");
    EXPECT_EQ(one.String("name"), "a.bin");
    EXPECT_EQ(one.String("path"), "/");
    EXPECT_EQ(one.String("abs_path"), "/src/a.bin");
    EXPECT_EQ(one.Number("size"), 25);
    EXPECT_EQ(one.Number("origin_size"), 25);
    EXPECT_EQ(one.Number("type"), 1);
    EXPECT_EQ(one.Number("mode"), 420);
    EXPECT_EQ(one.Number("digest_method"), 1);
    EXPECT_EQ(one.String("digest"), "ABCD");
    EXPECT_EQ(JsonNumber(one.Get("state"), "state"), 0);
    // Sizes are collected as doubles, the type in which cJSON holds numbers.
    std::vector<double> sizes;
    const cJSON* segment = nullptr;
    cJSON_ArrayForEach(segment, one.Get("segments")) {
        sizes.push_back(JsonNumber(segment, "size"));
        EXPECT_EQ(JsonNumber(segment, "upload_state"), 0);
    }
    // 25 bytes are cut into segments of 10; the last one takes the remaining 5 and isn't padded to
    // full size.
    EXPECT_EQ(sizes, (std::vector<double>{10, 10, 5}));

    // Folders and files without data have no segments; digest methods come as words or numbers.
    struct Expect {
        // Rows follow the order of ids. The file s has exactly 10 bytes and gets one segment, with
        // no empty one behind it; n has 1 byte and also gets one. Its method was given as the word
        // "SHA1" and comes back as 2, the same as the number sent for s.
        size_t segments;
        int digestMethod;
    } expected[] = {{3, 1}, {0, 0}, {1, 2}, {1, 2}};
    // Six ids are asked for, two of which, "f999" and "x", name nothing. They are skipped without
    // failing the request, so four files come back.
    ApiResult bunch =
        bob_.Api("POST", "files_bunch/get",
                 R"({"op":"download","with_segs":1,"fileids":[")" + ids[3] + R"(","f999",")" +
                     ids[0] + R"(","x",")" + ids[1] + R"(",")" + ids[2] + R"("]})");
    ASSERT_TRUE(cJSON_IsArray(bunch.json.get())) << bunch.body;
    // The answer keeps the order of the request, not that of the package: n, a.bin, d, s.
    const std::vector<size_t> order = {3, 0, 1, 2};
    ASSERT_EQ(cJSON_GetArraySize(bunch.json.get()), 4);
    for (size_t i = 0; i < order.size(); ++i) {
        const cJSON* file = cJSON_GetArrayItem(bunch.json.get(), static_cast<int>(i));
        EXPECT_EQ(JsonText(file, "id"), ids[order[i]]);
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(file, "segments")),
                  static_cast<int>(expected[order[i]].segments));
        EXPECT_EQ(JsonNumber(file, "digest_method"), expected[order[i]].digestMethod);
    }
    // Without with_segs the member must be missing altogether, not present as an empty array.
    ApiResult plain =
        bob_.Api("POST", "files_bunch/get", R"({"op":"download","fileids":[")" + ids[0] + R"("]})");
    EXPECT_FALSE(
        cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(plain.json.get(), 0), "segments"));
    // Files of packages the user is not part of are left out.
    EXPECT_EQ(
        carol_
            .Api("POST", "files_bunch/get", R"({"op":"download","fileids":[")" + ids[0] + R"("]})")
            .body,
        "[]");
}

// Adds a file to an existing package and checks that it is listed last and gets segments like a
// file named at creation.
TEST_F(RestApiTest, AddedFilesJoinThePackage) {
    const std::string p = CreatePackage();
    ApiResult added = demo_.Api("PUT", "packages/" + p + "/files",
                                R"([{"name":"late","size":12,"type":1,"path":"/x/"}])");
    EXPECT_EQ(added.body, R"({"errno":0})");
    ApiResult page = demo_.Api("GET", "packages/" + p + "/files?op=upload&page_size=10&page_num=1");
    // The two files from the default body plus the one just added.
    EXPECT_EQ(page.Number("total_num"), 3);
    EXPECT_EQ(JsonText(cJSON_GetArrayItem(page.Get("files"), 2), "name"), "late");
    // 12 bytes make one segment of 10 and one of 2.
    EXPECT_EQ(SegmentIds(FileIds(p, demo_).at(2)).size(), 2u);
}

// Follows an upload from the first session to the finished package. SetUploadState stands in for
// the data transfer: state 2 marks a segment as uploaded, and the server's answers are checked
// between those steps.
TEST_F(RestApiTest, UploadSessionNamesMissingSegmentsUntilThePackageIsComplete) {
    const std::string p = CreatePackage();
    const std::vector<std::string> files = FileIds(p, demo_);
    const std::vector<std::string> segments = SegmentIds(files[0]);
    ASSERT_EQ(segments.size(), 3u);

    // The client offers just the first of three segments, to show that the offer doesn't limit
    // what the server asks for.
    ApiResult session =
        demo_.Api("POST", "files/" + files[0] + "/transfer",
                  R"({"operation":"upload","segs":[")" + segments[0] +
                      R"("],"done_segs":[],"max_bitrate":0,"reset":0,"zelt_backend":0})");
    ASSERT_EQ(session.Errno(), 0) << session.body;
    EXPECT_EQ(session.String("host"), "127.0.0.1");
    // The backend picks the port in the answer: 0 gives the UDP port, and 1, requested below,
    // gives the WebSocket port.
    EXPECT_EQ(session.Number("port"), server_.UdpPort());
    EXPECT_EQ(session.String("token").size(), 32u);
    EXPECT_EQ(session.Number("max_bitrate"), 5000);
    EXPECT_EQ(session.Number("zelt_backend"), 0);
    // The server asks for everything it lacks, whatever the client offered.
    EXPECT_EQ(PrintJson(session.Get("segs")),
              R"([")" + segments[0] + R"(",")" + segments[1] + R"(",")" + segments[2] + R"("])");
    // The lists of segments are left out here, which is allowed; they need to be well-formed only
    // when they are sent.
    ApiResult ws = demo_.Api("POST", "files/" + files[0] + "/transfer",
                             R"({"operation":"upload","zelt_backend":1})");
    EXPECT_EQ(ws.Number("zelt_backend"), 1);
    EXPECT_EQ(ws.Number("port"), server_.WsPort());

    // The middle segment is finished first, so the next answer must have a gap: the first and
    // third are named, and the second isn't. A server that tracked only how far the upload had got
    // would fail here.
    SetUploadState(segments[1], 2);
    ApiResult rest =
        demo_.Api("POST", "files/" + files[0] + "/transfer", R"({"operation":"upload"})");
    EXPECT_EQ(PrintJson(rest.Get("segs")),
              R"([")" + segments[0] + R"(",")" + segments[2] + R"("])");
    ApiResult file = demo_.Api("GET", "files/" + files[0] + "?with_state=1&op=upload");
    // The file's state goes from 0, untouched, through 1, under way, to 2, finished. One stored
    // segment of three leaves it at 1.
    EXPECT_EQ(JsonNumber(file.Get("state"), "state"), 1);
    EXPECT_GT(JsonNumber(file.Get("state"), "start_time"), 0);

    SetUploadState(segments[0], 2);
    // Two of three segments are stored, so nothing may be announced yet. The check has to stand
    // between the two calls, or an announcement made too early would go unnoticed.
    EXPECT_TRUE(Events(demo_).empty());
    SetUploadState(segments[2], 2);
    // The folder carries no data: the last segment completes the package.
    EXPECT_EQ(Events(demo_), std::vector<std::string>{"finished_all/1/" + p});
    // Bob's queue still holds just the news of the package: the end of the upload is told to the
    // sender and not to the receivers.
    EXPECT_EQ(Events(bob_), std::vector<std::string>{"new/2/" + p});

    file = demo_.Api("GET", "files/" + files[0] + "?with_state=1&op=upload");
    EXPECT_EQ(JsonNumber(file.Get("state"), "state"), 2);
    ApiResult done =
        demo_.Api("POST", "files/" + files[0] + "/transfer", R"({"operation":"upload"})");
    // Opening a session for a finished file is no error; the empty list tells the client that
    // nothing is left to send.
    EXPECT_EQ(PrintJson(done.Get("segs")), "[]");
    ApiResult package = demo_.Api("GET", "packages/" + p + "?with_sender=1&op=upload");
    const cJSON* sender = package.Get("sender");
    EXPECT_EQ(JsonNumber(sender, "state"), 2);
    EXPECT_EQ(JsonNumber(sender, "finish_size"), 25);
    EXPECT_EQ(JsonNumber(sender, "finish_times"), 1);
    // Only the sender was asked for, so the receivers are left out of the answer.
    EXPECT_FALSE(package.Get("receivers"));
    EXPECT_TRUE(Events(demo_).empty());  // announced once
}

// A file of 0 bytes has no segments, so no segment upload could ever complete the package. Opening
// the file's transfer does it instead.
TEST_F(RestApiTest, PackageWithoutDataCompletesWhenItsTransfersOpen) {
    const std::string p =
        CreatePackage(R"({"project_id":"7","title":"t","notes":"","receivers":[],)"
                      R"("files":[{"name":"empty","size":0,"type":1,"path":"/"}]})");
    // Creating the package must not complete it yet, even though no data is outstanding.
    EXPECT_TRUE(Events(demo_).empty());
    const std::string f = FileIds(p, demo_).at(0);
    ApiResult session = demo_.Api("POST", "files/" + f + "/transfer", R"({"operation":"upload"})");
    EXPECT_EQ(PrintJson(session.Get("segs")), "[]");
    EXPECT_EQ(Events(demo_), std::vector<std::string>{"finished_all/1/" + p});
}

// Follows a receiver's download while the upload is still in progress, then checks the file's
// state, the receiver's state and what a reset leaves behind.
TEST_F(RestApiTest, DownloadGetsUploadedSegmentsAndRecordsCompletion) {
    const std::string p = CreatePackage();
    const std::vector<std::string> files = FileIds(p, bob_);
    const std::vector<std::string> segments = SegmentIds(files[0]);
    // The middle segment is left out on purpose, so that the request below asks for one segment
    // the server can't deliver yet.
    SetUploadState(segments[0], 2);
    SetUploadState(segments[2], 2);

    const std::string all =
        R"([")" + segments[0] + R"(",")" + segments[1] + R"(",")" + segments[2] + R"("])";
    ApiResult session =
        bob_.Api("POST", "files/" + files[0] + "/transfer",
                 R"({"operation":"download","segs":)" + all +
                     R"(,"done_segs":[],"max_bitrate":0,"reset":1,"zelt_backend":0})");
    ASSERT_EQ(session.Errno(), 0) << session.body;
    // The answer is the part of the request that is already uploaded: segments 0, 1 and 2 were
    // asked for, and 0 and 2 are named.
    EXPECT_EQ(PrintJson(session.Get("segs")),
              R"([")" + segments[0] + R"(",")" + segments[2] + R"("])");
    ApiResult file = bob_.Api("GET", "files/" + files[0] + "?with_state=1&op=download");
    EXPECT_EQ(JsonNumber(file.Get("state"), "state"), 1);

    // An empty ask before the sender is done records nothing.
    const std::string empty = R"({"operation":"download","segs":[],"done_segs":[]})";
    // The same empty request is sent twice, before and after the last segment arrives. An empty
    // list means the receiver lacks nothing, but that can't be true while the sender still has
    // data to send.
    bob_.Api("POST", "files/" + files[0] + "/transfer", empty);
    file = bob_.Api("GET", "files/" + files[0] + "?with_state=1&op=download");
    EXPECT_EQ(JsonNumber(file.Get("state"), "state"), 1);

    SetUploadState(segments[1], 2);
    // Now that all three segments are uploaded, the identical request records the file as
    // downloaded.
    bob_.Api("POST", "files/" + files[0] + "/transfer", empty);
    file = bob_.Api("GET", "files/" + files[0] + "?with_state=1&op=download");
    EXPECT_EQ(JsonNumber(file.Get("state"), "state"), 2);
    EXPECT_GT(JsonNumber(file.Get("state"), "finish_time"), 0);
    // The sender's own view of the file is its upload.
    file = demo_.Api("GET", "files/" + files[0] + "?with_state=1&op=download");
    EXPECT_EQ(JsonNumber(file.Get("state"), "state"), 0);

    ApiResult package = bob_.Api("GET", "packages/" + p + "?with_receivers=1&op=download");
    const cJSON* bob = cJSON_GetArrayItem(package.Get("receivers"), 0);
    // a.bin is finished but the folder isn't, so the receiver as a whole remains in state 1 and no
    // finished run is counted.
    EXPECT_EQ(JsonNumber(bob, "state"), 1);
    EXPECT_EQ(JsonNumber(bob, "finish_times"), 0);
    // The folder has no data, yet the receiver must report it as well; this request is what
    // completes the package for bob.
    bob_.Api("POST", "files/" + files[1] + "/transfer", empty);  // the folder
    package = bob_.Api("GET", "packages/" + p + "?with_receivers=1&op=download");
    bob = cJSON_GetArrayItem(package.Get("receivers"), 0);
    EXPECT_EQ(JsonNumber(bob, "state"), 2);
    // The 25 bytes are those of a.bin; the folder adds none.
    EXPECT_EQ(JsonNumber(bob, "finish_size"), 25);
    EXPECT_EQ(JsonNumber(bob, "finish_times"), 1);

    // Resetting the package's download starts the receiver over.
    EXPECT_EQ(bob_.Api("POST", "packages/" + p + "/transfer", R"({"op":"download"})").body,
              R"({"errno":0})");
    package = bob_.Api("GET", "packages/" + p + "?with_receivers=1&op=download");
    bob = cJSON_GetArrayItem(package.Get("receivers"), 0);
    EXPECT_EQ(JsonNumber(bob, "state"), 0);
    // The state goes back to 0, but the count of finished downloads is a history and survives the
    // reset.
    EXPECT_EQ(JsonNumber(bob, "finish_times"), 1);
    file = bob_.Api("GET", "files/" + files[0] + "?with_state=1&op=download");
    // The reset reaches the files too; otherwise the receiver would start over with files already
    // marked as finished.
    EXPECT_EQ(JsonNumber(file.Get("state"), "state"), 0);
}

// After deletion the package's header can still be read, marked as deleted, while its files and
// their list are gone. Both sides are told once.
TEST_F(RestApiTest, DeletedPackageIsAnnouncedAndOnlyItsHeaderRemains) {
    const std::string p = CreatePackage();
    const std::string f = FileIds(p, demo_).at(0);
    // Takes the news of the new package from bob's queue, so that the comparison below sees the
    // deletion alone.
    Events(bob_);
    EXPECT_EQ(demo_.Api("DELETE", "packages/" + p).body, R"({"errno":0})");
    EXPECT_EQ(Events(demo_), std::vector<std::string>{"deleted/1/" + p});
    EXPECT_EQ(Events(bob_), std::vector<std::string>{"deleted/2/" + p});

    ApiResult header = bob_.Api("GET", "packages/" + p + "?op=download");
    EXPECT_EQ(header.Errno(), 0);
    EXPECT_EQ(header.Number("is_deleted"), 1);
    // The same deletion is answered in three ways: the header succeeds, a file is not found (112),
    // and the list of files reports the package as not found (110).
    EXPECT_EQ(bob_.Api("GET", "files/" + f + "?op=download").Errno(), 112);
    EXPECT_EQ(bob_.Api("GET", "packages/" + p + "/files?op=download").Errno(), 110);
    EXPECT_EQ(demo_.Api("POST", "files/" + f + "/transfer", R"({"operation":"upload"})").Errno(),
              112);
    // Deleting again changes nothing and announces nothing.
    EXPECT_EQ(demo_.Api("DELETE", "packages/" + p).Errno(), 0);
    EXPECT_TRUE(Events(bob_).empty());
}

// A list with one forbidden package must delete none of the others, so the rights have to be
// checked for the whole list before the first deletion.
TEST_F(RestApiTest, DeletingSeveralPackagesIsAllOrNothing) {
    const std::string mine1 = CreatePackage();
    const std::string mine2 = CreatePackage();
    // Demo is a receiver of bob's package. That gives the right to read it but not to delete it,
    // hence 130 rather than 110.
    ApiResult bobs = bob_.Api("POST", "packages", PackageBody("[\"demo\"]"));
    const std::string theirs = JsonText(bobs.Get("package"), "id");

    EXPECT_EQ(
        demo_.Api("DELETE", "packages", R"([")" + mine1 + R"(",")" + theirs + R"("])").Errno(),
        130);
    // The permitted package stood first in the refused list. A server that deleted as it went
    // along would have removed it before reaching bob's.
    EXPECT_EQ(demo_.Api("GET", "packages/" + mine1).Number("is_deleted"), 0);
    EXPECT_EQ(demo_.Api("DELETE", "packages", R"([")" + mine1 + R"(",")" + mine2 + R"("])").body,
              R"({"errno":0})");
    EXPECT_EQ(demo_.Api("GET", "packages/" + mine1).Number("is_deleted"), 1);
    EXPECT_EQ(demo_.Api("GET", "packages/" + mine2).Number("is_deleted"), 1);
}

// An expired package is disabled but not deleted: its header and files can still be read, while
// transfers and added files are refused with 111.
TEST_F(RestApiTest, ExpiredPackageIsAnnouncedAndRefusesTransfers) {
    const std::string p =
        CreatePackage(R"({"project_id":"7","title":"t","notes":"","receivers":["bob"],)"
                      R"("files":[{"name":"a","size":5,"type":1}],"expiration":{"expires":1,)"
                      R"("expires_after_download":0,"expires_at":1}})");
    // The files are still listed after the expiry, unlike after a deletion.
    const std::string f = FileIds(p, demo_).at(0);
    // The expiry time of 1 is already past at creation, so the test needs no waiting. Bob must get
    // both events, the new package before its expiry.
    EXPECT_EQ(Events(bob_), (std::vector<std::string>{"new/2/" + p, "expired/2/" + p}));
    EXPECT_EQ(Events(demo_), std::vector<std::string>{"expired/1/" + p});
    ApiResult header = bob_.Api("GET", "packages/" + p + "?op=download");
    EXPECT_EQ(header.Number("is_disable"), 1);
    EXPECT_EQ(header.Number("is_deleted"), 0);
    EXPECT_EQ(demo_.Api("POST", "files/" + f + "/transfer", R"({"operation":"upload"})").Errno(),
              111);
    EXPECT_EQ(demo_.Api("PUT", "packages/" + p + "/files", R"([{"name":"n","size":1}])").Errno(),
              111);
}

// A file uploaded under a remote path is requested by that path, and a new package is made from it
// for the user who asked. The copy has its own ids but takes over what is already uploaded.
TEST_F(RestApiTest, DownloadPackageCopiesFilesByRemotePath) {
    ApiResult source = demo_.Api(
        "POST", "packages_upload",
        R"({"project_id":"7","title":"t","notes":"","receivers":[],"files":[)"
        R"({"name":"r.bin","size":15,"type":1,"path":"/","remote_path":"/share/r.bin"}]})");
    const std::string p = JsonText(source.Get("package"), "id");
    const std::string f = FileIds(p, demo_).at(0);
    EXPECT_EQ(demo_.Api("GET", "files/" + f + "?op=upload").String("remote_path"), "/share/r.bin");
    // 15 bytes make two segments, of 10 and 5. Only the first is marked as uploaded, so the copy
    // can be checked for both states.
    SetUploadState(SegmentIds(f).at(0), 2);

    ApiResult made = bob_.Api("POST", "packages_download",
                              R"({"project_id":"7","remote_paths":["/share/r.bin"]})");
    ASSERT_EQ(made.Errno(), 0) << made.body;
    const cJSON* package = made.Get("package");
    const std::string copy = JsonText(package, "id");
    EXPECT_NE(copy, p);
    EXPECT_EQ(JsonNumber(package, "files_num"), 1);
    EXPECT_EQ(JsonNumber(package, "size"), 15);
    // The user who asked is announced to as a receiver, with operation 2, although the request was
    // his own.
    EXPECT_EQ(Events(bob_), std::vector<std::string>{"new/2/" + copy});
    const std::string copied = FileIds(copy, bob_).at(0);
    EXPECT_NE(copied, f);
    // With only_seg the answer is a bare array of segments instead of a file object, so it is
    // indexed directly.
    ApiResult segments = bob_.Api("GET", "files/" + copied + "?op=download&only_seg=1");
    // The state is copied segment by segment: the first is uploaded, the second isn't. A copy that
    // began empty would show 0 for both.
    EXPECT_EQ(JsonNumber(cJSON_GetArrayItem(segments.json.get(), 0), "upload_state"), 2);
    EXPECT_EQ(JsonNumber(cJSON_GetArrayItem(segments.json.get(), 1), "upload_state"), 0);
    // Another project's storage holds nothing at that path.
    EXPECT_EQ(bob_.Api("POST", "packages_download",
                       R"({"project_id":"8","remote_paths":["/share/r.bin"]})")
                  .Errno(),
              112);
}

// Reads the project's settings and the member's rights, then sends an error report, which is only
// acknowledged.
TEST_F(RestApiTest, ProjectPermissionsAndErrorReports) {
    ApiResult project = demo_.Api("GET", "projects/7");
    EXPECT_EQ(project.String("id"), "7");
    EXPECT_EQ(project.String("name"), "Project 7");
    EXPECT_EQ(project.Number("pkg_expire"), 0);
    EXPECT_EQ(project.Number("pkg_expire_after_download"), 0);
    EXPECT_EQ(project.Number("allow_pkg_level_expiration"), 1);
    ApiResult permissions = demo_.Api("GET", "projects/7/members/permissions");
    EXPECT_EQ(permissions.Number("role"), 1);
    EXPECT_EQ(permissions.Number("operation"), 3);
    // The same 5000 comes back as max_bitrate when an upload session asks for 0.
    EXPECT_EQ(permissions.Number("upload_max_bps"), 5000);
    EXPECT_EQ(permissions.Number("download_max_bps"), 5000);
    // This report is well-formed and its errno is a number; a report without a package id, or with
    // text as its errno, is refused with 101 in the table of malformed requests.
    EXPECT_EQ(demo_
                  .Api("POST", "transfer_error",
                       R"({"package_id":"p1","operation":"upload","errno":18,"errmsg":""})")
                  .body,
              R"({"errno":0})");
}

}  // namespace
}  // namespace devserver::test
