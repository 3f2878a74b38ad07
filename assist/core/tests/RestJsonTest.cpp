// The REST client's bodies, byte for byte, and its reply parsers' copy rules.
#include "core/RestJson.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Fixed texts let a whole body be compared byte for byte; osType is the one field that varies,
// because it decides whether an os_type member is written.
AppSession Session(int osType) {
    AppSession session;
    session.os_type = osType;
    session.os_detail = "Debian 12";
    session.app_version = "1.2.3";
    session.app_id = "{6E0F3A52-9C1B-4D7E-A2F4-58B1C3D9E760}";
    session.app_key = "3FD6932E41431C5F52F51500745DB74B";
    session.device_uuid = "dev-1";
    return session;
}

TEST(RestJsonTest, BodiesAreFormattedWithTheirMembersInOrder) {
    struct Case {
        const char* name;
        bool ok;
        std::string text;
        const char* expected;
    };
    std::vector<Case> cases;
    // The text is taken by value because every formatter writes into the same out, so each case
    // must hold its own copy until the loop below compares them.
    auto add = [&cases](const char* name, bool ok, std::string text, const char* expected) {
        cases.push_back({name, ok, std::move(text), expected});
    };
    std::string out;
    bool ok = AppSession2Json(Session(2), out);
    // Session() sets neither compatibility nor is_force, yet the body must carry them as 3 and 0.
    add("registration", ok, out,
        "{\n\t\"os_type\":\t\"macos\",\n\t\"os_detail\":\t\"Debian 12\",\n\t\"app_version\":\t"
        "\"1.2.3\",\n\t\"app_id\":\t\"{6E0F3A52-9C1B-4D7E-A2F4-58B1C3D9E760}\",\n\t\"app_key\":\t"
        "\"3FD6932E41431C5F52F51500745DB74B\",\n\t\"device_uuid\":\t\"dev-1\",\n\t"
        "\"compatibility\":\t3,\n\t\"is_force\":\t0\n}");
    // System 2 gives "macos"; 7 has no name, so os_type is left out altogether, not written empty,
    // and the other members keep their order.
    ok = AppSession2Json(Session(7), out);
    add("registration, unknown system", ok, out,
        "{\n\t\"os_detail\":\t\"Debian 12\",\n\t\"app_version\":\t\"1.2.3\",\n\t\"app_id\":\t"
        "\"{6E0F3A52-9C1B-4D7E-A2F4-58B1C3D9E760}\",\n\t\"app_key\":\t"
        "\"3FD6932E41431C5F52F51500745DB74B\",\n\t\"device_uuid\":\t\"dev-1\",\n\t"
        "\"compatibility\":\t3,\n\t\"is_force\":\t0\n}");
    ok = DownloadOperation2Json(out);
    add("download reset", ok, out, "{\n\t\"op\":\t\"download\"\n}");
    // First argument 1 writes the op member, and a third argument of 0 leaves with_segs out.
    ok = FileIDList2Json(1, {"a", "b"}, 0, out);
    add("file ids", ok, out, "{\n\t\"op\":\t\"download\",\n\t\"fileids\":\t[\"a\", \"b\"]\n}");
    // The reverse case: 2 writes no op, and 1 puts with_segs ahead of fileids.
    ok = FileIDList2Json(2, {"a"}, 1, out);
    add("file ids, other op, segments", ok, out,
        "{\n\t\"with_segs\":\t1,\n\t\"fileids\":\t[\"a\"]\n}");
    ok = TransferInterrupt2Json("pk1", "upload", 1018, out);
    add("interruption", ok, out,
        "{\n\t\"package_id\":\t\"pk1\",\n\t\"operation\":\t\"upload\",\n\t\"errno\":\t1018,\n\t"
        "\"errmsg\":\t\"\"\n}");
    // This body is a bare array with no object around it.
    ok = DeletePkgID2Json({"pk1", "pk2"}, out);
    add("deletion", ok, out, "[\"pk1\", \"pk2\"]");
    for (const Case& c : cases) {
        EXPECT_TRUE(c.ok) << c.name;
        EXPECT_EQ(c.text, c.expected) << c.name;
    }
    // An empty list is refused by the return value, so no empty array is offered as a body.
    EXPECT_FALSE(DeletePkgID2Json({}, out));
}

TEST(RestJsonTest, DeletedOrDisabledPackageLeavesTheRecordUntouched) {
    // Number 1 and true both count as deleted, and is_disable is enough by itself. The first reply
    // also carries a title, which must not be copied before the refusal.
    for (const char* reply :
         {"{\"is_deleted\":1,\"title\":\"x\"}", "{\"is_disable\":1}", "{\"is_deleted\":true}"}) {
        PackageStat_t package;
        std::memset(&package, 0, sizeof(package));
        std::strcpy(package.title, "kept");
        // Starting from 0 proves that the parser itself writes the -1.
        int32_t deleted = 0;
        EXPECT_FALSE(ParseJson2PkgInfo(reply, &deleted, &package)) << reply;
        EXPECT_EQ(deleted, -1) << reply;
        EXPECT_STREQ(package.title, "kept") << reply;
    }
    PackageStat_t package;
    std::memset(&package, 0, sizeof(package));
    int32_t deleted = 0;
    // Text that isn't JSON also returns false but leaves deleted at 0, so a caller can tell an
    // unreadable reply from a deleted package by that value.
    EXPECT_FALSE(ParseJson2PkgInfo("<html>", &deleted, &package));
    EXPECT_EQ(deleted, 0);
}

TEST(RestJsonTest, PackageMembersAreCopiedOnlyWhenPresent) {
    PackageStat_t package;
    std::memset(&package, 0, sizeof(package));
    std::strcpy(package.projectName, "old");
    package.size = 5;
    int32_t deleted = 0;
    // The fraction is dropped (123.9 becomes 123), the exponent form 17e8 is read as 1700000000,
    // and is_deleted with value 0 doesn't refuse the package. project_name is absent, so "old"
    // stays.
    ASSERT_TRUE(ParseJson2PkgInfo(
        "{\"id\":\"pk\",\"size\":123.9,\"create_at\":17e8,\"files_num\":4,\"files_num_file\":3,"
        "\"is_deleted\":0}",
        &deleted, &package));
    EXPECT_STREQ(package.packageId, "pk");
    EXPECT_STREQ(package.projectName, "old");
    EXPECT_EQ(package.size, 123u);
    EXPECT_EQ(package.createTime, 1700000000);
    EXPECT_EQ(package.fileCount, 4);
    EXPECT_EQ(package.plainFileCount, 3);
    // Parsing again into the same record changes just the member named in the reply; size is still
    // 123 from the first one.
    ASSERT_TRUE(ParseJson2PkgInfo("{\"project_name\":\"new\"}", &deleted, &package));
    EXPECT_STREQ(package.projectName, "new");
    EXPECT_EQ(package.size, 123u);
}

TEST(RestJsonTest, LongTextsAreCutToTheirFieldWidth) {
    FileStat_t file;
    std::memset(&file, 0, sizeof(file));
    std::string name(600, 'n');
    // The 600 letters come back as 511 and a terminator, and the call still succeeds. The boolean
    // true is stored in the numeric type as 1.
    ASSERT_TRUE(ParseJson2FileInfo("{\"name\":\"" + name + "\",\"type\":true,\"size\":7}", &file));
    EXPECT_EQ(std::strlen(file.name), 511u);
    EXPECT_EQ(file.type, 1);
    EXPECT_EQ(file.size, 7);
}

TEST(RestJsonTest, ListedFilesStartFromClearedRecords) {
    QList<FileStat_t> files;
    FileStat_t earlier;
    std::memset(&earlier, 0, sizeof(earlier));
    std::strcpy(earlier.fileId, "earlier");
    // A record already in the list shows that the parsers append and don't replace.
    files.append(earlier);
    int32_t total = 99;
    // The second entry names neither digest nor mode. It must show "" and 0, not the D1 and 420
    // read for the entry before it.
    ASSERT_TRUE(
        ParseJson2FileList_with_totalNum("{\"total_num\":2,\"files\":[{\"id\":\"a\",\"digest\":"
                                         "\"D1\",\"mode\":420},{\"id\":\"b\"}]}",
                                         &total, files));
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(total, 2);
    EXPECT_STREQ(files[0].fileId, "earlier");
    EXPECT_STREQ(files[1].digest, "D1");
    EXPECT_STREQ(files[2].fileId, "b");
    EXPECT_STREQ(files[2].digest, "");
    EXPECT_EQ(files[2].mode, 0);

    // A reply without files or total_num still succeeds and changes neither the list nor the
    // total.
    ASSERT_TRUE(ParseJson2FileList_with_totalNum("{\"errno\":0}", &total, files));
    EXPECT_EQ(files.size(), 3);
    EXPECT_EQ(total, 2);
    // The variant without a total takes a bare array and appends too, so its entry lands at index
    // 3.
    ASSERT_TRUE(ParseJson2FileList("[{\"id\":\"c\",\"abs_path\":\"/x\"}]", files));
    EXPECT_STREQ(files[3].absolutePath, "/x");
    EXPECT_FALSE(ParseJson2FileList("nope", files));
}

// A missing errno and a body that isn't JSON both give 0, so 0 alone doesn't prove that the server
// answered with success.
TEST(RestJsonTest, ErrorNumberIsReadFromJsonRepliesOnly) {
    EXPECT_EQ(ParseJson2Error("{\"errno\":163}"), 163);
    EXPECT_EQ(ParseJson2Error("{\"errno\":0}"), 0);
    EXPECT_EQ(ParseJson2Error("{}"), 0);
    EXPECT_EQ(ParseJson2Error("Bad Gateway"), 0);
}

}  // namespace
