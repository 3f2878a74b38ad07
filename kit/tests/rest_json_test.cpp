// The REST client's bodies and answer readers as pure functions over JSON text: member
// order and values of every body, and answers that are partial, hostile or out of range.
#include <gtest/gtest.h>

#include <cJSON.h>

#include <string>
#include <vector>

#include "rest/CHttpSession.h"
#include "rest/RestJson.h"

using namespace Norix;

namespace {

// The body reprinted compactly, so member order and values can be compared whole.
std::string Compact(const std::string& body) {
    // The JsonPtr owns the parsed tree and frees it on every return path, so the raw pointer from
    // get() may be used only while root is in scope.
    JsonPtr root = ParseJson(body);
    EXPECT_TRUE(root) << body;
    // The expectation above records the failure but does not stop the function, and gtest's fatal
    // ASSERT macros cannot be used in a function that returns a value. The early return keeps a
    // null tree away from the printer, and the empty text makes the caller's comparison fail as
    // well.
    if (!root) return std::string();
    // cJSON hands back a heap buffer that the caller must release. It is copied into out first and
    // then freed with cJSON's own function, which matches whatever allocator cJSON uses.
    char* text = cJSON_PrintUnformatted(root.get());
    std::string out(text);
    cJSON_free(text);
    return out;
}

// Builds a file record with fixed values, so the expected texts differ only in name, digest and
// remote path. Method 0 gets an empty digest and any other method gets "abc", which lets a test
// see what a body does with a file that has no digest.
NRXFileEntity_t Entity(const char* name, int digestMethod, const char* remotePath) {
    NRXFileEntity_t f;
    f.name = name;
    f.type = 1;
    f.mode = 420;
    f.composition = 4;
    // 4294967296 is 2 to the power 32, one more than 32 bits can hold. A size cut to 32 bits on
    // its way into the body would print as 0.
    f.size = 4294967296;
    f.originSize = 4294967296;
    f.path = "/docs/";
    f.absPath = "/home/u/docs/a";
    f.remotePath = remotePath;
    f.digestMethod = digestMethod;
    f.digest = digestMethod ? "abc" : "";
    f.encryptionType = 1;
    f.encryptionBlockSize = 1024;
    return f;
}

// gtest builds a new fixture for each test, so each one starts with its own session and no last
// error from another test. The tests on it only hand answer texts to the session's parsers; the
// second argument is the address that a transfer answer without a host falls back to.
struct SessionTest : ::testing::Test {
    CHttpSessionConnect session{"server.example", "192.0.2.7", 8090};
};

}  // namespace

TEST(RestBodies, PackageBodiesKeepTheirMemberOrder) {
    // The two files differ where the body does. Method 1 prints "digest_method":"md5", while
    // method 0 drops that member but still prints the empty digest and the empty remote path.
    NRXFileEntity_t a = Entity("a", 1, "/srv/a"), b = Entity("b", 0, "");
    NRXPKGV3Entity_t pkg;
    pkg.projectId = "p1";
    pkg.title = "t";
    pkg.notes = "n";
    pkg.receivers = {"r1", "r2"};
    pkg.totalSize = 9;
    // The counts and the total size are deliberately out of step with the two files in the list.
    // The body must repeat the record's own numbers, so 450 is expected for files_num and 9 for
    // size, not values worked out from the list.
    pkg.fileCount = 450;
    pkg.plainFileCount = 1;
    pkg.folderCount = 2;
    pkg.emptyFolderCount = 3;
    // The list holds plain pointers to the locals above, which must outlive the call. The null
    // entry is skipped without leaving a hole or a null in the printed array.
    pkg.files = {&a, nullptr, &b};
    pkg.expiration = NRXExpiration_t{1, 2, -3};
    std::string body;
    ASSERT_TRUE(CHttpSession::PkgV3Entity2Json(pkg, &body));
    // This has to look at the raw body, because Compact drops the line breaks and tabs it searches
    // for.
    EXPECT_NE(body.find("\n\t"), std::string::npos) << "bodies are printed indented";
    const std::string fileA =
        R"({"name":"a","size":4294967296,"type":1,"path":"/docs/","abs_path":"/home/u/docs/a",)"
        R"("mode":420,"composition":4,"origin_size":4294967296,"encryption_type":1,)"
        R"("encryption_block_size":1024,"remote_path":"/srv/a","digest_method":"md5","digest":"abc"})";
    const std::string fileB =
        R"({"name":"b","size":4294967296,"type":1,"path":"/docs/","abs_path":"/home/u/docs/a",)"
        R"("mode":420,"composition":4,"origin_size":4294967296,"encryption_type":1,)"
        R"("encryption_block_size":1024,"remote_path":"","digest":""})";
    // The whole text is compared, so a missing, additional or reordered member fails here just as
    // a wrong value does.
    EXPECT_EQ(Compact(body),
              R"({"project_id":"p1","title":"t","notes":"n","receivers":["r1","r2"],"size":9,)"
              R"("files_num":450,"files_num_file":1,"files_num_dir":2,"files_num_dir_blank":3,)"
              R"("files":[)" +
                  fileA + "," + fileB +
                  R"(],"expiration":{"expires":1,"expires_after_download":2,"expires_at":-3}})");

    // The plain form has no counts and no expiration unless given one.
    NRXPKGEntity_t plain;
    plain.projectId = "p";
    // The same string is passed again without being cleared, and the exact comparison below holds
    // only if the call replaces the old body instead of appending to it. Here files_num stays at 0
    // and the lists print as [], while the three finer counts are absent.
    ASSERT_TRUE(CHttpSession::PkgEntity2Json(plain, &body));
    EXPECT_EQ(Compact(body),
              R"({"project_id":"p","title":"","notes":"","receivers":[],"size":0,"files_num":0,)"
              R"("files":[]})");

    // Added files carry no remote path; SHA-1 is named.
    NRXFileEntity_t c = Entity("c", 2, "/srv/c");
    // The record does have a remote path, so its absence below comes from the kind of body and not
    // from an empty value. The null at the end is skipped as in a package.
    ASSERT_TRUE(CHttpSession::FileEntityList2Json({&c, nullptr}, &body));
    EXPECT_EQ(Compact(body),
              R"([{"name":"c","size":4294967296,"type":1,"path":"/docs/",)"
              R"("abs_path":"/home/u/docs/a","mode":420,"composition":4,)"
              R"("origin_size":4294967296,"encryption_type":1,"encryption_block_size":1024,)"
              R"("digest_method":"sha1","digest":"abc"}])");

    // An empty list of paths still prints its member as [], so the server sees the key in either
    // case.
    ASSERT_TRUE(CHttpSession::PkgDownload2Json("p", {}, &body));
    EXPECT_EQ(Compact(body), R"({"project_id":"p","remote_paths":[]})");
}

TEST(RestBodies, SessionAndTransferBodies) {
    NRXAccountEntity_t account;
    account.account = "demo";
    account.password = "pw";
    // The expected login body has no os_type for this value, only the detail text. In the
    // activation body below, type 2 does appear, as the name "macos".
    account.osType = 7;
    account.osDetail = "Debian";
    std::string body;
    ASSERT_TRUE(CHttpSession::AccountEntity2Json(account, &body));
    EXPECT_EQ(Compact(body), R"({"account":"demo","password":"pw","os_detail":"Debian"})");

    NRXAppSession_t app;
    // The token must not show up in the activation body. The session sends it in the x-us-token
    // header instead.
    app.token = "secret";
    app.osType = 2;
    app.osDetail = "14.1";
    app.appVersion = "2.1.10";
    app.appId = "id";
    app.appKey = "key";
    app.deviceUuid = "uuid";
    app.compatibility = 3;
    app.isForce = 1;
    ASSERT_TRUE(CHttpSession::AppSession2Json(app, &body));
    EXPECT_EQ(Compact(body),
              R"({"os_type":"macos","os_detail":"14.1","app_version":"2.1.10","app_id":"id",)"
              R"("app_key":"key","device_uuid":"uuid","compatibility":3,"is_force":1})");

    // Operation 1 is written as "download". The call below passes operation 2 and 0 for segments,
    // and then both members are left out and only the id list remains.
    ASSERT_TRUE(CHttpSession::FileIDList2Json(1, {"a", "b"}, 1, &body));
    EXPECT_EQ(Compact(body), R"({"op":"download","with_segs":1,"fileids":["a","b"]})");
    ASSERT_TRUE(CHttpSession::FileIDList2Json(2, {}, 0, &body));
    EXPECT_EQ(Compact(body), R"({"fileids":[]})");

    NRXTransferParam_t param;
    param.segs = {"s1", "s2"};
    param.maxBitrate = 100000000;
    param.reset = 1;
    param.backend = 1;
    // Operation 0 is written as "upload". The finished segments were never set, yet done_segs is
    // printed as an empty array.
    ASSERT_TRUE(CHttpSession::FileTransferParam2Json(0, param, &body));
    EXPECT_EQ(Compact(body), R"({"operation":"upload","segs":["s1","s2"],"done_segs":[],)"
                             R"("max_bitrate":100000000,"reset":1,"zelt_backend":1})");
}

TEST(RestAnswers, FileObjectsStartClearedAndClampNumbers) {
    // Three objects cover three situations: one with every member and several numbers out of
    // range, one with only an id, and one whose members have the wrong JSON types.
    const std::string answer = R"([
      {"id":"a","composition":3.9,"name":"n","type":1,"mode":420,"size":-5,
       "origin_size":1e30,"path":"/p/","abs_path":"/abs","remote_path":"/r",
       "digest_method":1,"digest":"d","encryption_type":2,"encryption_block_size":1400,
       "package_id":"pk","project_id":"pr",
       "state":{"start_time":-1.5,"finish_time":1e300,"state":3},
       "segments":[{"id":"s0","size":10,"upload_state":2},{"id":"s1","size":-1,"upload_state":1}]},
      {"id":"b"},
      {"id":7,"name":["x"],"type":"folder","size":"big"}
    ])";
    NRXFileList files;
    ASSERT_TRUE(CHttpSession::ParseJson2FileList(answer, 0, &files));
    ASSERT_EQ(files.size(), 3u);
    const NRXFile_t& a = *files[0];
    EXPECT_EQ(a.File_ID, "a");
    // Fractions are cut off, so 3.9 reads as 3 and is not rounded to 4.
    EXPECT_EQ(a.FileComposition, 3);
    EXPECT_EQ(a.FileSize, 0u) << "negative sizes clamp to 0";
    // 1e30 is beyond 64 bits. Converting such a double straight to an integer is undefined in C++,
    // so the limit has to be applied before the conversion.
    EXPECT_EQ(a.FileOriginSize, UINT64_MAX);
    EXPECT_EQ(a.RemotePath, "") << "the array form does not read remote paths";
    EXPECT_EQ(a.DigestMethod, 1);
    // The encryption_block_size member of the answer ends up in MtuSize.
    EXPECT_EQ(a.MtuSize, 1400);
    EXPECT_EQ(a.Pkg_ID, "pk");
    EXPECT_EQ(a.Project_ID, "pr");
    // Times are signed, so a negative one is kept where a size would become 0. Cutting -1.5
    // towards zero gives -1, not -2.
    EXPECT_EQ(a.StartTime, -1);
    EXPECT_EQ(a.FinishTime, INT64_MAX);
    EXPECT_EQ(a.FileState, 3);
    ASSERT_EQ(a.SegmentList.size(), 2u);
    EXPECT_EQ(a.SegmentList[0]->Segment_ID, "s0");
    // The answer carries no index; it is the segment's position in its array, counted from 0.
    EXPECT_EQ(a.SegmentList[1]->SegIndex, 1);
    EXPECT_EQ(a.SegmentList[1]->SegSize, 0u);
    EXPECT_EQ(a.SegmentList[0]->SegState, 2);
    EXPECT_EQ(a.SegmentList[1]->SegState, 1);
    // The second object inherits nothing from the first.
    const NRXFile_t& b = *files[1];
    EXPECT_EQ(b.File_ID, "b");
    EXPECT_EQ(b.FileName, "");
    EXPECT_EQ(b.FileSize, 0u);
    EXPECT_EQ(b.FileState, 0);
    EXPECT_EQ(b.StartTime, 0);
    EXPECT_TRUE(b.SegmentList.empty());
    // Members of the wrong type: texts stay empty, numbers read 0.
    EXPECT_EQ(files[2]->File_ID, "");
    EXPECT_EQ(files[2]->FileName, "");
    EXPECT_EQ(files[2]->FileType, 0);
    // The list holds pointers to records that this call frees. The references a and b point into
    // them, so it has to stay after their last use.
    DestroyFileList(files);
}

TEST(RestAnswers, DownloadSegmentStatesAndTheOfferedFilter) {
    // A download takes no segment state from the server unless the file is finished.
    const std::string answer = R"([
      {"id":"done","type":1,"state":{"state":2},"segments":[{"id":"d0","upload_state":0}]},
      {"id":"part","type":1,"state":{"state":1},
       "segments":[{"id":"p0","upload_state":2},{"id":"p1","upload_state":0}]},
      {"id":"none","type":1,"segments":[{"id":"n0","upload_state":1}]},
      {"id":"folder","type":0,"segments":[{"id":"f0","upload_state":0}]},
      {"id":"empty","type":1,"segments":[]}
    ])";
    NRXFileList all;
    ASSERT_TRUE(CHttpSession::ParseJson2FileList(answer, 1, &all));
    ASSERT_EQ(all.size(), 5u);
    // With operation 1 the file's own state decides. File done has state 2, so its segment reads 2
    // although the answer says 0. File part has state 1 and file none has no state, so their
    // segments read 0 although the answer says 2 and 1.
    EXPECT_EQ(all[0]->SegmentList[0]->SegState, 2);
    EXPECT_EQ(all[1]->SegmentList[0]->SegState, 0);
    EXPECT_EQ(all[2]->SegmentList[0]->SegState, 0);
    DestroyFileList(all);

    NRXFileList offered;
    // The same answer goes through the filtering form. File part stays with one segment at
    // upload_state 2, while done and none, whose only segments stand at 0 and 1, are dropped. The
    // entry of type 0 stays although its segment is at 0, and so does the file with no segments at
    // all.
    ASSERT_TRUE(CHttpSession::ParseJson2FileList_withUploadedSeg(answer, 1, &offered));
    std::vector<std::string> ids;
    for (const NRXFile_t* f : offered) ids.push_back(f->File_ID);
    EXPECT_EQ(ids, (std::vector<std::string>{"part", "folder", "empty"}));
    DestroyFileList(offered);

    NRXSegmentList segments;
    // This form joins the segments of all files into one list, 1 + 2 + 1 + 1 + 0 = 5, and keeps
    // the server's upload states as they came. So p0 reads 2 here, where the download form above
    // gave 0.
    ASSERT_TRUE(CHttpSession::ParseJson2FilesUploadSegList(answer, &segments));
    ASSERT_EQ(segments.size(), 5u);
    EXPECT_EQ(segments[1]->Segment_ID, "p0");
    EXPECT_EQ(segments[1]->SegState, 2);
    EXPECT_EQ(segments[2]->SegIndex, 1) << "indexes count within each file";
    EXPECT_EQ(segments[3]->SegState, 1);
    DestroySegmentList(segments);

    NRXSegmentList only;
    // The answer for a single file is the segment array itself, without a file object around it. A
    // segment without upload_state reads 0.
    ASSERT_TRUE(CHttpSession::ParseJson2FileUploadSegList(
        R"([{"id":"x","size":5,"upload_state":2},{"id":"y"}])", &only));
    ASSERT_EQ(only.size(), 2u);
    EXPECT_EQ(only[0]->SegState, 2);
    EXPECT_EQ(only[1]->SegIndex, 1);
    EXPECT_EQ(only[1]->SegState, 0);
    DestroySegmentList(only);

    // The page form reads the total and remote paths; a page without files gives none.
    NRXFileList page;
    // Starting at -1 shows that the 12 below really came from the answer.
    int total = -1;
    ASSERT_TRUE(CHttpSession::ParseJson2FileList(
        R"({"total_num":12,"files":[{"id":"a","remote_path":"/r"}]})", 0, &total, &page));
    EXPECT_EQ(total, 12);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]->RemotePath, "/r");
    DestroyFileList(page);
    // The freed pointers must go before the list is used again, and page.empty() below means
    // something only if the list was empty before the call.
    page.clear();
    total = 5;
    // A files member of the wrong type is no error: the call succeeds with no files, and the
    // caller's total of 5 stays because the answer names none. Only text that is not JSON, as in
    // the last check, makes the parser return false.
    ASSERT_TRUE(CHttpSession::ParseJson2FileList(R"({"files":"no"})", 0, &total, &page));
    EXPECT_EQ(total, 5);
    EXPECT_TRUE(page.empty());
    EXPECT_FALSE(CHttpSession::ParseJson2FileList("<html>", 0, &page));
}

TEST_F(SessionTest, ResultRule) {
    // The lastError column is the value expected after the row has run, including what earlier
    // rows left behind. Reordering or removing a row therefore changes what its neighbours must
    // expect.
    struct {
        const char* answer;
        int result;
        int lastError;
    } cases[] = {
        {R"({"errno":163,"msg":"x"})", 163, 163},
        {"<html><body>500</body></html>", 1, 163},
        {"", 1, 163},
        {R"({"ERRNO":7})", 7, 7},
        {R"({"data":1})", 0, 7},
        {"[]", 0, 7},
        {R"({"errno":0})", 0, 0},
        {R"({"errno":"12"})", 0, 0},
        {R"({"errno":1e40})", 2147483647, 2147483647},
    };
    // A numeric errno is both returned and stored. Text that is not JSON returns 1 and leaves the
    // last error alone, so 163 survives two rows; JSON without an errno returns 0 and leaves it
    // too, so 7 survives {"data":1} and []. The upper-case key counts as errno, a text value reads
    // as 0, and 1e40 is limited to the largest int.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(session.ParseJson2Error(c.answer), c.result);
        EXPECT_EQ(session.GetLastError(), c.lastError);
    }
}

TEST_F(SessionTest, TransferSessionAnswers) {
    NRXTransferSession_t s;
    // Both fields are prefilled to show that a missing member is treated differently in each: the
    // cap keeps the caller's 77, while the backend goes back to 0.
    s.maxBitrate = 77;
    s.backend = 1;
    ASSERT_TRUE(session.ParseJson2TransferSession(
        R"({"host":"","port":8091,"token":"t","segs":["a",5,"b"]})", &s));
    EXPECT_EQ(s.host, "192.0.2.7") << "no host: the server's resolved address";
    EXPECT_EQ(s.port, 8091);
    EXPECT_EQ(s.token, "t");
    // The number 5 among the segment ids is passed over and the texts around it keep their order.
    EXPECT_EQ(s.segs, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.maxBitrate, 77u) << "a missing cap leaves the caller's value";
    EXPECT_EQ(s.backend, 0);

    NRXTransferSession_t t;
    ASSERT_TRUE(session.ParseJson2TransferSession(
        R"({"host":"10.0.0.1","max_bitrate":-4,"zelt_backend":1})", &t));
    EXPECT_EQ(t.host, "10.0.0.1");
    // A cap that is present but negative is not the same as a missing one: it is stored, limited
    // to 0.
    EXPECT_EQ(t.maxBitrate, 0u);
    EXPECT_EQ(t.backend, 1);
    EXPECT_FALSE(session.ParseJson2TransferSession("nope", &t));
}

TEST_F(SessionTest, PackageAnswers) {
    NRXPackageStat_t stat;
    EXPECT_FALSE(session.ParseJson2NewPkgInfo(R"({"errno":0})", &stat)) << "no package";
    EXPECT_FALSE(session.ParseJson2NewPkgInfo(R"({"package":{"size":1}})", &stat)) << "no id";
    // The refused answer did carry a size of 1. A package without an id must leave the record
    // untouched, so the size is still 0.
    EXPECT_EQ(stat.size, 0u);
    ASSERT_TRUE(session.ParseJson2NewPkgInfo(R"({"package":{"id":"p","size":5}})", &stat));
    EXPECT_EQ(stat.packageId, "p");
    EXPECT_EQ(stat.size, 5u);

    // Each member on its own; a deleted package fills nothing.
    ASSERT_TRUE(session.ParseJson2PkgInfo(R"({"id":"q","project_name":"pn"})", 0, &stat));
    EXPECT_EQ(stat.packageId, "q");
    EXPECT_EQ(stat.projectName, "pn");
    EXPECT_EQ(stat.size, 5u);
    NRXPackageStat_t deleted;
    EXPECT_FALSE(session.ParseJson2PkgInfo(R"({"id":"z","is_deleted":1})", 0, &deleted));
    EXPECT_EQ(deleted.packageId, "");

    NRXPackageStat_t r;
    ASSERT_TRUE(session.ParseJson2PkgInfo(
        R"({"sender":{"user":{"id":"s","name":"Sam"}},"size":-1,"create_at":1.7e9,
            "expiration":{"expires":1,"expires_after_download":2,"expires_at":3},
            "receivers":[{"user":{"id":"1","name":"A"}},{"state":2},{"user":{"name":"C"}}]})",
        1, &r));
    EXPECT_EQ(r.senderName, "Sam");
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.createTime, 1700000000);
    EXPECT_EQ(r.expiresAt, 3);
    // The count is the length of the receivers array, but only entries with a user give a name.
    // The two can differ, here 3 against 2, so receiverCount must not be used as a bound for
    // receiverNames.
    EXPECT_EQ(r.receiverCount, 3);
    EXPECT_EQ(r.receiverNames, (std::vector<std::string>{"A", "C"}));

    NRXProjectStat_t project;
    ASSERT_TRUE(CHttpSession::ParseJson2ProjectInfo(
        R"({"id":"p","name":"n","pkg_expire":7,"allow_pkg_level_expiration":1})", &project));
    EXPECT_EQ(project.name, "n");
    EXPECT_EQ(project.pkgExpire, 7);
    EXPECT_EQ(project.allowPkgLevelExpiration, 1);
    UserPermission_t permission;
    ASSERT_TRUE(CHttpSession::ParseJson2UsrPerssion(
        R"({"role":2,"upload_max_bps":1e12,"download_max_bps":-1})", &permission));
    EXPECT_EQ(permission.role, 2);
    // 1e12 needs more than 32 bits, so the rate limits have to be held in a 64-bit field.
    EXPECT_EQ(permission.uploadMaxBps, 1000000000000u);
    EXPECT_EQ(permission.downloadMaxBps, 0u);
}

TEST(RestAnswers, KeepAliveEvents) {
    // Type and operation may stand beside pkg or inside it, as the entry for f shows. The entry
    // with topic PKG is dropped because the topic is compared with its case, and the last one
    // because it has no pkg.
    const std::string answer = R"([
      {"topic":"pkg","type":"finished_all","operation":2,"pkg":{"package_id":"a","project_id":"p"}},
      {"topic":"PKG","type":"new","pkg":{"package_id":"skipped"}},
      {"topic":"pkg","type":"new","pkg":{"package_id":"b"}},
      {"topic":"pkg","type":"deleted","pkg":{"package_id":"c"}},
      {"topic":"pkg","type":"deleted","operation":1,"pkg":{"package_id":"d"}},
      {"topic":"pkg","type":"expired","operation":2,"pkg":{"package_id":"e"}},
      {"topic":"pkg","pkg":{"package_id":"f","type":"expired","operation":1}},
      {"topic":"pkg","type":"other","pkg":{}},
      {"topic":"pkg","type":"new"}
    ])";
    NRXPackageEventList events;
    ASSERT_TRUE(CHttpSession::ParseJson2PkgEventList(answer, &events));
    std::vector<std::pair<std::string, int>> got;
    // For deleted and expired events the operation chooses the base, 256 for 1 and 512 for 2, and
    // the type adds 1 or 2: expired with operation 2 gives 512 + 2 = 514. Without an operation
    // deleted gives 0, and so does an unknown type. For finished_all the code is 256 although its
    // operation is 2, and new gives 512 without one.
    for (const NRXPackageEvent_t* e : events) got.emplace_back(e->packageId, e->eventCode);
    EXPECT_EQ(got,
              (std::vector<std::pair<std::string, int>>{
                  {"a", 256}, {"b", 512}, {"c", 0}, {"d", 257}, {"e", 514}, {"f", 258}, {"", 0}}));
    EXPECT_EQ(events[0]->projectId, "p");
    // The parser allocates each event and the caller owns it.
    for (NRXPackageEvent_t* e : events) delete e;

    NRXPackageEventList none;
    // JSON that is not an array counts as an answer with no events, while empty text is not JSON
    // and fails.
    EXPECT_TRUE(CHttpSession::ParseJson2PkgEventList("{}", &none));
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(CHttpSession::ParseJson2PkgEventList("", &none));
}

TEST(RestText, SecretsAreRedactedAndIdsEncoded) {
    const std::string redacted =
        RedactSecrets(R"({"account":"demo","password":"pw","app_key":"k","nested":{"Token":"t"},)"
                      R"("list":[{"x-us-token":"h"}]})");
    // The values are searched with their quotes, because a bare k or t also occurs in key names
    // that stay in the text. The keys cover another letter case, a nested object and an object
    // inside an array.
    for (const char* secret : {"\"pw\"", "\"k\"", "\"t\"", "\"h\""})
        EXPECT_EQ(redacted.find(secret), std::string::npos) << secret;
    EXPECT_NE(redacted.find("demo"), std::string::npos);
    // Text that does not parse has no members to look at and comes back unchanged.
    EXPECT_EQ(RedactSecrets("not json"), "not json");

    struct {
        const char* id;
        const char* encoded;
    } cases[] = {
        {"abc-123_.~", "abc-123_.~"},
        {"a/b", "a%2Fb"},
        {"../x?y=1&z#", "..%2Fx%3Fy%3D1%26z%23"},
        {"sp ace\r\n", "sp%20ace%0D%0A"},
        {"\xc3\xa9", "%C3%A9"},
        {"", ""},
    };
    // Letters, digits and - _ . ~ pass through and every other byte becomes % with two upper-case
    // hex digits. Encoding the slash keeps an id within one path segment, so "../x" becomes
    // "..%2Fx". Encoding goes byte by byte, so the two UTF-8 bytes of one accented letter give two
    // escapes.
    for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.id), c.encoded) << c.id;
}
