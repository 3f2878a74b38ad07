// Package creation in groups, file pages, files by id, sender segments and transfer
// sessions against the development server.
#include <gtest/gtest.h>

#include <algorithm>

#include "DevServerFixture.h"
#include "rest/PackageCreate.h"

using namespace Norix;
using kittest::DevServerTest;
using kittest::Entities;
using kittest::Received;

namespace {

// Files in a package body (its "files") or in an add-files body (a bare array).
int FilesInBody(const std::string& body) {
    // The array pointer refers into the tree that root holds, so the count is taken before root
    // goes out of scope.
    JsonPtr root = ParseJson(body);
    const cJSON* files = cJSON_IsArray(root.get()) ? root.get() : Member(root.get(), "files");
    return cJSON_GetArraySize(files);
}

// Keeps list order and duplicates, so comparing the result with the ids asked for also catches a
// swapped or repeated record.
std::vector<std::string> Ids(const NRXFileList& files) {
    std::vector<std::string> ids;
    for (const NRXFile_t* f : files) ids.push_back(f->File_ID);
    return ids;
}

// Owns the records a listing call fills in: the destructor releases them even when a failed ASSERT
// leaves the test early. Pass it around by reference, since a copy would destroy the same records
// again.
struct Listed {
    int result = -1;
    // Starts at -1 so that a call which never writes the total can be told from one that reports 0
    // files.
    int total = -1;
    NRXFileList files;
    ~Listed() { DestroyFileList(files); }
};

// A page answer of count files named n0, n1, ...; total_num left out when total < 0.
std::string PageAnswer(int total, int count) {
    std::string files;
    for (int i = 0; i < count; ++i)
        files += (i ? "," : "") + std::string(R"({"id":"n)") + std::to_string(i) + "\"}";
    // PageAnswer(300, 1) gives {"total_num":300,"files":[{"id":"n0"}]}, and PageAnswer(-1, 1)
    // gives {"files":[{"id":"n0"}]}. The total and the count are independent, which lets a test
    // announce more files than the page brings.
    std::string head = total < 0 ? "{" : R"({"total_num":)" + std::to_string(total) + ",";
    return head + R"("files":[)" + files + "]}";
}

}  // namespace

// Checks the grouping from both ends: the bodies the server received show how the files were
// split, and reading the package back shows that nothing was lost or reordered between groups.
TEST_F(DevServerTest, PackagesAreCreatedInGroupsOf200) {
    auto session = NewSession();
    Activate(*session);
    // The counts sit on both sides of the group limit: 200 files fit into the create request, 201
    // leave one file for an addition, and 2000 need the create plus nine additions. An empty
    // package still takes one create request. The one-file case sets a remote path on its first
    // file and expects the other route.
    struct {
        int count;
        const char* firstRemotePath;
        const char* route;
        std::vector<int> bodies;  // files per request: the create, then each addition
    } cases[] = {
        {0, "", "packages", {0}},
        {1, "/srv/a", "packages_upload", {1}},
        {200, "", "packages", {200}},
        {201, "", "packages", {200, 1}},
        {2000, "", "packages", {200, 200, 200, 200, 200, 200, 200, 200, 200, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        Entities entities(c.count);
        // With a count of 0 there is no first file to touch.
        if (c.count > 0) entities.files[0].remotePath = c.firstRemotePath;
        NRXPKGV3Entity_t pkg;
        pkg.projectId = "project-1";
        pkg.title = "groups";
        pkg.files = entities.list;
        pkg.fileCount = c.count;
        pkg.plainFileCount = c.count;
        // The sum is sent with the package and compared below with the size the server reports.
        for (const auto& f : entities.files) pkg.totalSize += f.size;
        NRXPackageStat_t stat;
        // Empties the request log, so that made holds this case's creation requests and not the
        // reads that ended the case before.
        Since();
        ASSERT_EQ(CreatePackageInGroups(*session, pkg, &stat), 0);
        ASSERT_FALSE(stat.packageId.empty());

        std::vector<Received> made = Since();
        // Must stop the case on a mismatch, because the loop below indexes c.bodies by request
        // number.
        ASSERT_EQ(made.size(), c.bodies.size());
        EXPECT_EQ(made[0].method, "POST");
        EXPECT_EQ(made[0].path, std::string("/norix/api/v1/") + c.route);
        for (size_t i = 0; i < made.size(); ++i) {
            if (i > 0) {
                EXPECT_EQ(made[i].method, "PUT");
                EXPECT_EQ(made[i].path, "/norix/api/v1/packages/" + stat.packageId + "/files");
            }
            EXPECT_EQ(FilesInBody(made[i].body), c.bodies[i]) << "request " << i;
        }

        // The server holds every file, in order.
        NRXPackageStat_t read;
        ASSERT_EQ(session->GetPackageInfo(0, stat.packageId, &read), 0);
        EXPECT_EQ(read.fileCount, c.count);
        EXPECT_EQ(read.size, pkg.totalSize);
        EXPECT_EQ(read.senderName, "demo");
        Listed listed;
        ASSERT_EQ(session->GetFileInfos(0, stat.packageId, 0, 0, &listed.total, &listed.files), 0);
        ASSERT_EQ(listed.files.size(), static_cast<size_t>(c.count));
        // The index in the name exposes groups that arrive in the wrong order, which the file
        // count alone would miss.
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(listed.files[i]->FileName, "file" + std::to_string(i));
    }
}

// 401 files would go out as 200, 200 and 1. The first addition is refused, so the last group is
// never sent and the package already created is removed, which leaves three requests. The caller
// gets the errno of the refusal, not the result of the delete.
TEST_F(DevServerTest, ARefusedGroupDeletesThePackage) {
    auto session = NewSession();
    Activate(*session);
    Entities entities(401);
    NRXPKGEntity_t pkg;
    pkg.projectId = "project-1";
    pkg.files = entities.list;
    pkg.fileCount = 401;
    FaultErrno("PUT", "packages/{id}/files", 1, 120);
    NRXPackageStat_t stat;
    Since();
    EXPECT_EQ(CreatePackageInGroups(*session, pkg, &stat), 120);
    std::vector<Received> made = Since();
    ASSERT_EQ(made.size(), 3u) << "create, the refused group, delete";
    EXPECT_EQ(made[2].method, "DELETE");
    // The package id is still filled in after the failure, and the checks here depend on it.
    EXPECT_EQ(made[2].path, "/norix/api/v1/packages/" + stat.packageId);
    NRXPackageStat_t gone;
    EXPECT_EQ(session->GetPackageInfo(0, stat.packageId, &gone), 1);

    // A create answer without a package is a failure, not an empty id.
    FaultBody("POST", "packages", 1, R"({"errno":0})");
    NRXPackageStat_t none;
    EXPECT_EQ(session->CreatePKG(pkg, &none), 1);
}

// Covers the walk over all pages, then a single page picked by number and size.
TEST_F(DevServerTest, AllPagesAndOnePage) {
    auto session = NewSession();
    Activate(*session);
    // An empty package still costs one request, and exactly 200 files cost no second one: the walk
    // ends once the total is reached instead of asking for an empty page.
    struct {
        int files;
        size_t requests;
    } cases[] = {{0, 1}, {200, 1}, {201, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        const std::string id = CreatePackage(*session, c.files);
        Since();
        Listed all;
        ASSERT_EQ(session->GetFileInfos(0, id, 0, 0, &all.total, &all.files), 0);
        EXPECT_EQ(all.total, c.files);
        EXPECT_EQ(all.files.size(), static_cast<size_t>(c.files));
        std::vector<Received> made = Since();
        ASSERT_EQ(made.size(), c.requests);
        for (size_t page = 0; page < made.size(); ++page) {
            EXPECT_EQ(made[page].path, "/norix/api/v1/packages/" + id +
                                           "/files?with_state=1&op=upload&page_size=200&page_num=" +
                                           std::to_string(page + 1));
        }
    }
    const std::string id = CreatePackage(*session, 201);
    Listed page;
    Since();
    ASSERT_EQ(session->GetFileInfos(0, id, 2, 50, &page.total, &page.files), 0);
    // The total counts the whole package, not the 50 files of this page.
    EXPECT_EQ(page.total, 201);
    ASSERT_EQ(page.files.size(), 50u);
    // Pages count from 1, so page 2 at 50 a page starts after files 0 to 49.
    EXPECT_EQ(page.files[0]->FileName, "file50");
    EXPECT_EQ(page.files[0]->Pkg_ID, id);
    EXPECT_EQ(Since().at(0).path, "/norix/api/v1/packages/" + id +
                                      "/files?with_state=1&op=upload&page_size=50&page_num=2");
    // Page number 0 means every page, 200 a page, whatever the size asked.
    Listed zero;
    ASSERT_EQ(session->GetFileInfos(0, id, 0, 50, &zero.total, &zero.files), 0);
    EXPECT_EQ(zero.files.size(), 201u);
    EXPECT_EQ(Since().size(), 2u);
}

TEST_F(DevServerTest, AnInconsistentServerCannotKeepThePageWalkGoing) {
    auto session = NewSession();
    Activate(*session);
    const std::string id = CreatePackage(*session, 1);
    const std::string route = "packages/{id}/files";
    // The announced 450 takes three pages of 200: 400 records are still short of it, 600 are not,
    // and the repeated ids are kept. A missing total reads as 0 and ends the walk after the first
    // page. After the broken page the 200 earlier records stay in the list, but the total keeps
    // its initial -1.
    struct {
        const char* what;
        std::vector<std::string> pages;  // answers of the successive page requests
        int result;
        size_t requests;
        size_t files;
        int total;
    } cases[] = {
        {"a page that adds nothing", {PageAnswer(300, 1), PageAnswer(300, 0)}, 0, 2, 1, 300},
        {"no total at all", {PageAnswer(-1, 3)}, 0, 1, 3, 0},
        {"the same full page again and again", std::vector<std::string>(10, PageAnswer(450, 200)),
         0, 3, 600, 450},
        {"a broken page keeps the pages before it",
         {PageAnswer(500, 200), "<html>"},
         1,
         2,
         200,
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each answer is good for one request, so the successive page requests get them in this
        // order.
        for (const std::string& answer : c.pages) FaultBody("GET", route, 1, answer);
        Since();
        Listed listed;
        EXPECT_EQ(session->GetFileInfos(0, id, 0, 0, &listed.total, &listed.files), c.result);
        EXPECT_EQ(Since().size(), c.requests);
        EXPECT_EQ(listed.files.size(), c.files);
        EXPECT_EQ(listed.total, c.total);
        // Clear faults left unused by this case.
        for (size_t i = c.requests; i < c.pages.size(); ++i) {
            Listed drain;
            // The repeated-page case uses 3 of its 10 answers, so seven single-page requests
            // consume the rest. Otherwise they would answer the next case's requests. Neither
            // result nor total matters here, hence the null total.
            session->GetFileInfos(0, id, 1, 1, nullptr, &drain.files);
        }
    }
}

// Asking for no ids sends no request at all, and the records of several groups come back in the
// order asked.
TEST_F(DevServerTest, FilesByIdGoInGroupsOf200) {
    auto session = NewSession();
    Activate(*session);
    const std::vector<std::string> ids = FileIdsOf(*session, CreatePackage(*session, 201));
    struct {
        size_t count;
        std::vector<int> groups;
    } cases[] = {{0, {}}, {200, {200}}, {201, {200, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // Takes the first count ids of the 201 created, so a case must not ask for more than that.
        std::vector<std::string> asked(ids.begin(), ids.begin() + c.count);
        Since();
        Listed got;
        ASSERT_EQ(session->GetFileInfos(0, asked, &got.files), 0);
        EXPECT_EQ(Ids(got.files), asked);
        std::vector<Received> made = Since();
        ASSERT_EQ(made.size(), c.groups.size());
        for (size_t i = 0; i < made.size(); ++i) {
            EXPECT_EQ(made[i].path, "/norix/api/v1/files_bunch/get");
            JsonPtr body = ParseJson(made[i].body);
            EXPECT_EQ(cJSON_GetArraySize(Member(body.get(), "fileids")), c.groups[i]);
            // This lookup leaves the segment option out of its body altogether.
            EXPECT_EQ(Member(body.get(), "with_segs"), nullptr);
        }
    }
    // Unknown ids simply bring no record; a refused group ends the walk with its errno.
    Listed some;
    ASSERT_EQ(session->GetFileInfos(0, {ids[0], "no-such-file"}, &some.files), 0);
    EXPECT_EQ(Ids(some.files), std::vector<std::string>{ids[0]});
    FaultErrno("POST", "files_bunch/get", 1, 120);
    Listed refused;
    // The 201 ids would need two groups; the fault hits the first, so no record has been collected
    // yet.
    EXPECT_EQ(session->GetFileInfos(0, ids, &refused.files), 120);
    EXPECT_TRUE(refused.files.empty());
}

struct SegmentedTest : DevServerTest {
    // 1000-byte files in 100-byte segments: ten segments each.
    SegmentedTest()
        : DevServerTest(
              nrx::test::DevServerConfig{{}, false, true, {}, {"--segment-size", "100"}}) {}
};

// The steps build on each other: the segment marked as uploaded here decides what the sender
// lists, the offered files and the transfer session return further down.
TEST_F(SegmentedTest, OneFileItsSegmentsAndATransferSession) {
    auto session = NewSession();
    Activate(*session);
    const std::vector<std::string> ids = FileIdsOf(*session, CreatePackage(*session, 3));

    NRXFile_t* file = NewFileInfo();
    ASSERT_EQ(session->GetFileInfo(0, ids[1], file), 0);
    EXPECT_EQ(file->File_ID, ids[1]);
    EXPECT_EQ(file->FileName, "file1");
    EXPECT_EQ(file->FileSize, 1001u);
    // 1001 bytes in 100-byte segments make ten full ones and an eleventh of 1 byte, at index 10.
    ASSERT_EQ(file->SegmentList.size(), 11u);
    EXPECT_EQ(file->SegmentList[10]->SegIndex, 10);
    EXPECT_EQ(file->SegmentList[10]->SegSize, 1u);

    // The sender has uploaded one segment of the second file.
    const std::string uploaded = file->SegmentList[4]->Segment_ID;
    std::string answer;
    // Sets the state through the development server's own route, so no real transfer is needed.
    ASSERT_EQ(session->Post(server.BaseUrl() + "/_devserver/segments/" + uploaded + "/upload_state",
                            R"({"upload_state":2})", &answer),
              0);
    NRXSegmentList own;
    ASSERT_EQ(session->GetFileSenderSegList(0, ids[1], &own), 0);
    ASSERT_EQ(own.size(), 11u);
    EXPECT_EQ(ParseSegmentState(own, uploaded), 2);
    EXPECT_EQ(ParseSegmentState(own, file->SegmentList[0]->Segment_ID), 0);
    DestroySegmentList(own);

    // Offered files: only the second has an uploaded segment; the third is not wanted.
    NRXFileList offered;
    NRXSegmentList segments;
    ASSERT_EQ(session->GetFilesSenderSegList(0, ids, {ids[1], ids[2]}, &offered, &segments), 0);
    // ids[1] is the one file that is both in the second id list and has an uploaded segment.
    EXPECT_EQ(Ids(offered), std::vector<std::string>{ids[1]});
    // The segment list is not narrowed to the offered file, which accounts for only 11 of the 32.
    EXPECT_EQ(segments.size(), 32u) << "every segment of every file of the group";
    EXPECT_EQ(ParseSegmentState(segments, uploaded), 2);
    DestroyFileList(offered);
    DestroySegmentList(segments);

    NRXTransferParam_t param;
    // Two segments are named in the request, yet the answer below lists ten: the session takes the
    // server's list, not this one.
    param.segs = {file->SegmentList[0]->Segment_ID, file->SegmentList[1]->Segment_ID};
    NRXTransferSession_t transfer;
    transfer.maxBitrate = 99;
    ASSERT_EQ(session->CreateTransferSession(0, ids[1], param, &transfer), 0);
    EXPECT_EQ(transfer.host, "127.0.0.1");
    EXPECT_EQ(transfer.port, server.UdpPort());
    EXPECT_FALSE(transfer.token.empty());
    // The server names the segments it still needs: all but the uploaded one.
    EXPECT_EQ(transfer.segs.size(), 10u);
    EXPECT_EQ(std::count(transfer.segs.begin(), transfer.segs.end(), uploaded), 0);
    EXPECT_EQ(transfer.backend, 0);

    // Ids travel percent-encoded and cannot change the path or the query.
    Since();
    NRXFile_t* other = NewFileInfo();
    // The slash, question mark, equals sign and ampersand are escaped, so the whole text stays one
    // path element and names a file that does not exist. The query keeps its single op=upload.
    EXPECT_NE(session->GetFileInfo(0, "../" + ids[0] + "?op=download&x=", other), 0);
    EXPECT_EQ(Since().at(0).path, "/norix/api/v1/files/..%2F" + ids[0] +
                                      "%3Fop%3Ddownload%26x%3D?with_state=1&with_segs=1&op=upload");
    DestroyFile(other);
    DestroyFile(file);
}
