// Package creation and the package and file queries of the exported interface against
// the development server.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "KitApiFixture.h"
#include "TempDir.h"
#include "base/KitHandle.h"
#include "engine/DownloadPaths.h"
#include "store/CSqlOperator.h"

using namespace Norix;
using kittest::KitApiTest;
using kittest::Received;

namespace {

// Drives package creation and the package and file queries through a fixture's handle, and checks
// each call by its result code, the structures it fills and the requests the server received.
// Since() hands over the requests that arrived after its previous call, so tests call it once to
// discard earlier traffic and again to read what one step sent. The helpers build file entries
// with real source files behind them, because creation compares a plain file's source with its
// entry. Queries need an activated session, and the download test also needs a registered store.
constexpr size_t kSlot = 640;

// Writes each plain file's source: its recorded size of bytes at its absolute path.
void WriteSources(const std::vector<FileEntity_t>& files) {
    // Opening the stream truncates an existing file, so a test that changes sizes after Files()
    // can call this again to bring the sources back in step. Entries of another type get no
    // source.
    for (const FileEntity_t& f : files) {
        if (f.type == 1)
            std::ofstream(f.absolutePath) << std::string(static_cast<size_t>(f.size), 's');
    }
}

// count plain files named f0, f1, ... of sizes 100, 101, ..., their sources in folder.
std::vector<FileEntity_t> Files(int count, const std::string& folder) {
    // Distinct sizes let a test tell files apart by size alone: f7 has 107 bytes, f10 has 110.
    // Clearing the entry first leaves every text that is not set here empty, including the remote
    // path and the digest.
    std::vector<FileEntity_t> files(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        FileEntity_t& f = files[static_cast<size_t>(i)];
        std::memset(&f, 0, sizeof f);
        std::snprintf(f.name, sizeof f.name, "f%d", i);
        f.type = 1;
        f.mode = 420;
        f.size = 100 + i;
        std::snprintf(f.absolutePath, sizeof f.absolutePath, "%s/f%d", folder.c_str(), i);
    }
    WriteSources(files);
    return files;
}

// Receiver names in their 640-byte slots.
std::vector<char> Slots(const std::vector<std::string>& names) {
    // The zero fill supplies the terminators, since only the characters of each name are copied.
    // The second name starts at byte 640. A name must be shorter than its slot, or it would run
    // into the next one or past the block.
    std::vector<char> block(names.size() * kSlot, '\0');
    for (size_t i = 0; i < names.size(); ++i)
        std::memcpy(&block[i * kSlot], names[i].data(), names[i].size());
    return block;
}

// An item that is not a string becomes "?" instead of being skipped, so a wrong type shows up in
// the comparison at its own position.
std::vector<std::string> Texts(const cJSON* array) {
    std::vector<std::string> out;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) out.push_back(cJSON_IsString(item) ? item->valuestring : "?");
    return out;
}

// Reads exactly count entries, so count has to be the number the query reported as written and not
// the room it was offered.
std::vector<std::string> Ids(const FileStat_t* stats, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(stats[i].fileId);
    return ids;
}

// The pointers borrow the strings' own buffers. The vector passed in must outlive the result and
// stay unchanged, so pass a named vector and not a temporary.
std::vector<const char*> Pointers(const std::vector<std::string>& texts) {
    std::vector<const char*> out;
    for (const std::string& t : texts) out.push_back(t.c_str());
    return out;
}

// Registers bob beside demo, because the server refuses a package whose receiver it does not know.
struct TwoUsersApiTest : KitApiTest {
    TwoUsersApiTest()
        : KitApiTest(nrx::test::DevServerConfig{
              {}, false, true, {"demo:demo:demo-token", "bob:bob:bob-token"}, {}}) {}
};

// demo and eleven receivers r1 ... r11.
struct ManyUsersApiTest : KitApiTest {
    // Static because it runs to build the base class's argument, before any part of this object
    // exists. Eleven receivers are three more than the eight names a PackageStat_t keeps.
    static nrx::test::DevServerConfig Config() {
        nrx::test::DevServerConfig config;
        config.users.push_back("demo:demo:demo-token");
        for (int i = 1; i <= 11; ++i)
            config.users.push_back("r" + std::to_string(i) + ":pw:token-r" + std::to_string(i));
        return config;
    }
    ManyUsersApiTest() : KitApiTest(Config()) {}
};

// The server cuts files into 100-byte segments.
struct SegmentedApiTest : KitApiTest {
    SegmentedApiTest()
        : KitApiTest(nrx::test::DevServerConfig{{}, false, true, {}, {"--segment-size", "100"}}) {}
};

}  // namespace

TEST_F(KitApiTest, PackagesOfAnySizeGoOutInGroupsOf200) {
    nrx::test::TempDir sources;
    ASSERT_EQ(ActiveApp(), 0);
    // The number of additions is the number of groups of 200, rounded up, less the create itself:
    // 201 files make two groups and so one addition, 2000 make ten groups and so nine. 2001 is
    // over the limit and gives 10; its -1 is not read, because the loop moves on before using it.
    struct {
        int count;
        int result;
        int additions;  // add-files requests after the create
    } cases[] = {{1, 0, 0}, {200, 0, 0}, {201, 0, 1}, {2000, 0, 9}, {2001, 10, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<FileEntity_t> files = Files(c.count, sources.path());
        PackageStat_t out;
        // The pattern shows which fields the call writes. A field it leaves alone still reads
        // 0x5a5a5a5a afterwards, while a receiver count of 0 must have been stored.
        std::memset(&out, 0x5a, sizeof out);
        // Drops the requests of the activation or of the previous case, so the next Since() holds
        // this create alone.
        Since();
        ASSERT_EQ(NRXC_CreatePackage(handle, "project-1", "title", "notes", nullptr, 0,
                                     files.data(), c.count, &out),
                  c.result);
        std::vector<Received> got = Since();
        if (c.result != 0) {
            EXPECT_TRUE(got.empty()) << "nothing is sent for a package that is too big";
            continue;
        }
        ASSERT_EQ(got.size(), 1u + c.additions);
        EXPECT_EQ(got[0].path, "/norix/api/v1/packages");
        // The additions must name the package id that the call handed back to the caller, which
        // ties the later groups to the package of the first request.
        for (int i = 1; i <= c.additions; ++i)
            EXPECT_EQ(got[i].method + " " + got[i].path,
                      "PUT /norix/api/v1/packages/" + std::string(out.packageId) + "/files");
        // The create describes the whole package though it carries at most 200 files.
        JsonPtr body = ParseJson(got[0].body);
        EXPECT_EQ(IntOf(Member(body.get(), "files_num")), c.count);
        // Sizes run from 100 to 100 + count - 1, so their sum is 100 * count plus count * (count -
        // 1) / 2. For 201 files that is 20100 + 20100 = 40200.
        const uint64_t size = 100ull * c.count + static_cast<uint64_t>(c.count) * (c.count - 1) / 2;
        EXPECT_EQ(Uint64Of(Member(body.get(), "size")), size);
        EXPECT_EQ(out.fileCount, c.count);
        EXPECT_EQ(out.size, size);
        EXPECT_STREQ(out.title, "title");
        EXPECT_STREQ(out.senderName, "demo");
        EXPECT_EQ(out.plainFileCount, 0x5a5a5a5a) << "left as the caller had it";
        EXPECT_EQ(out.receiverCount, 0);
        EXPECT_STREQ(out.receivers[0], "");
    }
    // The V3 form sends the three counts beside the same files.
    std::vector<FileEntity_t> files = Files(3, sources.path());
    PackageStat_t out;
    // The counts 2, 1 and 4 do not describe these three plain files, and they differ from one
    // another. The checks therefore show that each is sent as given, in its own field, and is not
    // recounted from the entries.
    ASSERT_EQ(NRXC_CreatePackageV3(handle, "project-1", "v3", "", nullptr, 0, files.data(), 3, 2, 1,
                                   4, &out),
              0);
    JsonPtr body = ParseJson(Since().back().body);
    EXPECT_EQ(IntOf(Member(body.get(), "files_num_file")), 2);
    EXPECT_EQ(IntOf(Member(body.get(), "files_num_dir")), 1);
    EXPECT_EQ(IntOf(Member(body.get(), "files_num_dir_blank")), 4);
    EXPECT_EQ(out.fileCount, 3);
}

TEST_F(TwoUsersApiTest, EntitiesAreNormalisedAndReceiversReadFromTheirSlots) {
    nrx::test::TempDir sources;
    ASSERT_EQ(ActiveApp(), 0);
    std::vector<FileEntity_t> files = Files(3, sources.path());
    // Backslashes turn into slashes and the missing outer slashes are added, so this is sent as
    // "/docs/a/". The empty path of the other two entries becomes "/".
    std::strcpy(files[0].path, "docs\\a");
    // A source named with backslashes, as the kit's callers elsewhere write it.
    std::string backslashed = files[0].absolutePath;
    // The source on disk has the name with slashes, so the create can succeed only if the path is
    // converted before the source is looked up.
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    std::strcpy(files[0].absolutePath, backslashed.c_str());
    // A file of 101 bytes still stands at this entry's source path although the size becomes 0. A
    // plain file would be refused for that difference; an entry of type 0 is not held to it.
    files[1].type = 0;
    files[1].size = 0;
    // The longest name a file at the package's top may have ("/" and the name); one longer,
    // or one that fills its array, is refused (below).
    const std::string longestName(NRX_PACKAGE_PATH_MAX - 1, 'n');
    // The name in the package has nothing to do with the source's name: the absolute path still
    // ends in f2, and that is the file compared with the entry.
    std::strcpy(files[2].name, longestName.c_str());
    files[2].digestMethod = 1;
    std::strcpy(files[2].digest, "00FF");
    std::vector<char> receivers = Slots({"bob", "demo"});
    PackageStat_t out;
    Since();
    ASSERT_EQ(NRXC_CreatePackage(handle, "project-1", "t", "n", receivers.data(), 2, files.data(),
                                 3, &out),
              0);
    // at() throws when nothing was sent, where plain indexing would read past the end of an empty
    // list.
    JsonPtr body = ParseJson(Since().at(0).body);
    EXPECT_EQ(Texts(Member(body.get(), "receivers")), (std::vector<std::string>{"bob", "demo"}));
    const cJSON* sent = Member(body.get(), "files");
    // Must stop the test on a mismatch, because the loop below fetches three items by index and
    // cJSON gives null for one that is not there.
    ASSERT_EQ(cJSON_GetArraySize(sent), 3);
    struct {
        const char* path;
        std::string absPath;
        uint64_t size;
    } expected[] = {{"/docs/a/", sources.path() + "/f0", 100},
                    {"/", sources.path() + "/f1", 0},
                    {"/", sources.path() + "/f2", 102}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const cJSON* f = cJSON_GetArrayItem(sent, i);
        EXPECT_STREQ(Member(f, "path")->valuestring, expected[i].path);
        EXPECT_EQ(Member(f, "abs_path")->valuestring, expected[i].absPath);
        EXPECT_EQ(Uint64Of(Member(f, "size")), expected[i].size);
        EXPECT_EQ(Uint64Of(Member(f, "origin_size")), expected[i].size);
    }
    EXPECT_EQ(std::string(Member(cJSON_GetArrayItem(sent, 2), "name")->valuestring), longestName);
    EXPECT_EQ(out.receiverCount, 2);
    EXPECT_STREQ(out.receivers[0], "bob");

    // Three receivers without their block send none.
    ASSERT_EQ(NRXC_CreatePackage(handle, "project-1", "t", "n", nullptr, 3, files.data(), 1, &out),
              0);
    body = ParseJson(Since().at(0).body);
    EXPECT_EQ(cJSON_GetArraySize(Member(body.get(), "receivers")), 0);
}

TEST_F(KitApiTest, CreatorsCheckTheirArgumentsInOrder) {
    nrx::test::TempDir sources;
    std::vector<FileEntity_t> files = Files(2, sources.path());
    PackageStat_t out;
    const char* paths[] = {"/srv/a", nullptr};
    // Fixes the texts and the receivers, so each call below varies only the project, the files,
    // their count and the place for the result.
    auto create = [&](const char* project, FileEntity_t* f, int n, PackageStat_t* o) {
        return NRXC_CreatePackage(handle, project, "t", "n", nullptr, 0, f, n, o);
    };
    // Before activation only missing texts come before the session check.
    EXPECT_EQ(create(nullptr, files.data(), 2, &out), NRX_E_BAD_ARG);
    // Both the files and the result are null here, yet the missing session is what gets reported:
    // those two are examined only once the session is known to be active.
    EXPECT_EQ(create("p", nullptr, 2, nullptr), NRX_E_NOT_ACTIVE);
    // For remote paths a count of 0 is refused ahead of the session check too, while a null
    // result, on the next line, comes after it.
    EXPECT_EQ(NRXC_CreatePackage2(handle, "p", paths, 0, &out), NRX_E_BAD_ARG);
    EXPECT_EQ(NRXC_CreatePackage2(handle, "p", paths, 1, nullptr), NRX_E_NOT_ACTIVE);
    ASSERT_EQ(ActiveApp(), 0);
    Since();
    // Spoils only the second entry. Cases that pass a count of 1 never reach it, which is how the
    // unknown receiver case still gets as far as the server.
    files[1].size = -1;
    struct {
        const char* what;
        int result;
        // Kept as a function so that the call runs inside the loop. The last error can then be
        // read straight after it, before another case replaces it.
        std::function<int()> call;
    } cases[] = {
        {"null out", NRX_E_BAD_ARG, [&] { return create("p", files.data(), 2, nullptr); }},
        {"null files", NRX_E_BAD_ARG, [&] { return create("p", nullptr, 2, &out); }},
        {"no files", NRX_E_BAD_ARG, [&] { return create("p", files.data(), 0, &out); }},
        {"negative size", NRX_E_BAD_ARG, [&] { return create("p", files.data(), 2, &out); }},
        {"null notes", NRX_E_BAD_ARG,
         [&] {
             return NRXC_CreatePackageV3(handle, "p", "t", nullptr, nullptr, 0, files.data(), 1, 1,
                                         0, 0, &out);
         }},
        {"null remote path", NRX_E_BAD_ARG,
         [&] { return NRXC_CreatePackage2(handle, "p", paths, 2, &out); }},
        {"unknown receiver", 1114,
         [&] {
             // The block lives until the lambda returns, which covers the whole call that reads
             // it.
             std::vector<char> nobody = Slots({"nobody"});
             return NRXC_CreatePackage(handle, "p", "t", "n", nobody.data(), 1, files.data(), 1,
                                       &out);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(NRXC_GetLastError(handle), c.result);
    }
    EXPECT_EQ(Since().size(), 1u) << "only the create with an unknown receiver was sent";
    // Without a handle there is nowhere to keep a last error, so only the result is checked.
    EXPECT_EQ(NRXC_CreatePackage(nullptr, "p", "t", "n", nullptr, 0, files.data(), 1, &out), -1);
}

// A file whose path no call could move (a text cut to its field, or a path in the package
// that no receiver could write below its folder with the file's id and ".norix") is refused
// when the package is made, and so is a plain file whose source is no regular file of its
// size (a path the caller cut to fit names another file, or none): nothing reaches the
// server and the store stays empty, whichever group of 200 the file would have gone in.
// NRX_PACKAGE_PATH_MAX is the download's own bound for the shortest folder and the longest
// id.
TEST_F(KitApiTest, APathNoCallCouldMoveIsRefusedWhenThePackageIsMade) {
    nrx::test::TempDir sources;
    ASSERT_EQ(ActiveApp(), 0);
    nrx::test::TempDir folder;
    const std::string store = folder.path() + "/file_record.db";
    // Registered before any create, so that a refused package would have a store to leave rows in;
    // the count at the end relies on this.
    ASSERT_EQ(NRXC_RegistUsrDB(handle, store.c_str()), 0);
    const std::string name = "n.bin";
    // "/ppp.../" so long that the file's path in the package is `length` bytes.
    const auto folderPath = [&](size_t length) {
        // The two slashes and the name take up the rest of the length. For 100 bytes and the 5 of
        // "n.bin" that leaves 93 letters: 1 + 93 + 1 + 5 = 100.
        return "/" + std::string(length - name.size() - 2, 'p') + "/";
    };
    const std::string longest = folderPath(NRX_PACKAGE_PATH_MAX);
    std::string target;
    // Ties the creation limit to the download code: with the folder "/" and an id of the greatest
    // length, a path of exactly NRX_PACKAGE_PATH_MAX can still be made and one byte more cannot.
    // If either side's limit changes alone, this pair fails.
    EXPECT_EQ(DownloadTarget("/", longest, name, 1, std::string(kMaxIdLength, 'i'), &target),
              DownloadTargetCheck::Made);
    EXPECT_EQ(DownloadTarget("/", folderPath(NRX_PACKAGE_PATH_MAX + 1), name, 1,
                             std::string(kMaxIdLength, 'i'), &target),
              DownloadTargetCheck::TooLong);

    const std::string deep = "/" + std::string(300, 'd') + "/" + std::string(300, 'e');
    // A caller's 659-byte source path, cut by the caller to its field, there names a file
    // of other bytes.
    const std::string deepFolder =
        sources.path() + "/" + std::string(200, 'a') + "/" + std::string(200, 'b');
    const std::string callerPath = deepFolder + "/" + std::string(659 - deepFolder.size() - 1, 'c');
    // One byte of the field is left for the terminator, as a caller's bounded copy would leave it.
    const std::string cut = callerPath.substr(0, sizeof(FileEntity_t::absolutePath) - 1);
    // The cut has to fall inside the last component, so that it names a file in deepFolder and not
    // the folder itself. A very long temporary directory would break this, and the case would then
    // test something else.
    ASSERT_GT(cut.size(), deepFolder.size() + 1);
    std::filesystem::create_directories(deepFolder);
    // These 7 bytes make a regular file that can be opened, so only its size, against the 100 or
    // 350 in the entry, gives the cut path away.
    std::ofstream(cut) << "another";
    const std::string link = sources.path() + "/link";
    // f0 does not exist yet; Files() writes it in the loop below. For the entry at place 0 the
    // target is then a regular file of the right 100 bytes, so the link itself must be the reason
    // for the refusal.
    ASSERT_EQ(symlink((sources.path() + "/f0").c_str(), link.c_str()), 0);
    // Copies the path into the returned function, since the argument may be a temporary that is
    // gone before the case runs.
    const auto source = [](const std::string& path) {
        return [path](FileEntity_t& f) {
            std::snprintf(f.absolutePath, sizeof f.absolutePath, "%s", path.c_str());
        };
    };
    const std::string full(512, 'x');  // a text that fills its field: cut from a longer one
    struct {
        const char* what;
        std::function<void(FileEntity_t&)> change;
        int result;
    } cases[] = {
        {"the longest path", [&](FileEntity_t& f) { std::strcpy(f.path, longest.c_str()); }, 0},
        {"one byte more",
         [&](FileEntity_t& f) {
             std::strcpy(f.path, folderPath(NRX_PACKAGE_PATH_MAX + 1).c_str());
         },
         NRX_E_BAD_ARG},
        {"a 633-byte path in the package",
         [&](FileEntity_t& f) {
             // 400 bytes of path and 233 of name make up the 633. The name alone is well short of
             // the 512 bytes that fill its field, so it is the joined length that is refused.
             std::strcpy(f.path, deep.substr(0, 400).c_str());
             std::snprintf(f.name, sizeof f.name, "%s", std::string(233, 'n').c_str());
         },
         NRX_E_BAD_ARG},
        {"a folder entry as long",
         [&](FileEntity_t& f) {
             // Folder entries are held to the bound as well, though they carry no bytes: 399 + 1
             // bytes of path and the 5 of "n.bin" come to 405.
             f.type = 0;
             std::strcpy(f.path, (deep.substr(0, 399) + "/").c_str());
         },
         NRX_E_BAD_ARG},
        {"an absolute path that filled its field",
         [&](FileEntity_t& f) { std::memcpy(f.absolutePath, full.data(), full.size()); },
         NRX_E_BAD_ARG},
        {"a name that filled its field",
         [&](FileEntity_t& f) { std::memcpy(f.name, full.data(), full.size()); }, NRX_E_BAD_ARG},
        {"a remote path that filled its field",
         [&](FileEntity_t& f) { std::memcpy(f.remotePath, full.data(), full.size()); },
         NRX_E_BAD_ARG},
        {"a source path cut to fit its field", source(cut), NRX_E_FILE_RECORD},
        {"a missing source", source(sources.path() + "/missing"), NRX_E_FILE_RECORD},
        {"a link in the source's place", source(link), NRX_E_FILE_RECORD},
        {"a folder in the source's place", source(deepFolder), NRX_E_FILE_RECORD},
        {"a source of another size", [](FileEntity_t& f) { f.size += 1; }, NRX_E_FILE_RECORD},
    };
    const std::function<int(FileEntity_t*, PackageStat_t*)> creates[] = {
        [&](FileEntity_t* files, PackageStat_t* out) {
            return NRXC_CreatePackage(handle, "p", "t", "n", nullptr, 0, files, 300, out);
        },
        [&](FileEntity_t* files, PackageStat_t* out) {
            return NRXC_CreatePackageV3(handle, "p", "t", "n", nullptr, 0, files, 300, 300, 0, 0,
                                        out);
        },
    };
    for (const auto& c : cases) {
        for (size_t call = 0; call < std::size(creates); ++call) {
            // Place 0 falls in the create's own group and place 250 in the addition. A bad file at
            // 250 must be found before the first group goes out, or the server would be left with
            // part of a package.
            for (int place : {0, 250}) {
                SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(place) +
                             (call == 0 ? " by NRXC_CreatePackage" : " by NRXC_CreatePackageV3"));
                // Built afresh each time, which undoes the previous case's change and writes the
                // sources again.
                std::vector<FileEntity_t> files = Files(300, sources.path());
                std::snprintf(files[place].name, sizeof files[place].name, "%s", name.c_str());
                // Applied after the common name is set, so that a case which changes the name
                // itself has the last word.
                c.change(files[place]);
                Since();
                PackageStat_t out;
                EXPECT_EQ(creates[call](files.data(), &out), c.result);
                // 300 files need two requests, a create with 200 and an addition with 100; a
                // refusal must send neither.
                EXPECT_EQ(Since().size(), c.result == 0 ? 2u : 0u) << "the create and one addition";
            }
        }
    }
    // A remote path of 601 bytes given directly to a send is refused with the same code as one
    // that fills an entry's field.
    EXPECT_EQ(NRXC_SendFile2(handle, "p", ("/" + std::string(600, 's')).c_str(), nullptr, 0, 0),
              NRX_E_BAD_ARG);
    EXPECT_TRUE(Since().empty());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    // Starts at -1 so that a query which fails, for example on a missing table, cannot pass for an
    // empty store.
    int rows = -1;
    sqlite3_exec(
        db, "select (select count(*) from file_upload) + (select count(*) from segment_upload)",
        [](void* out, int, char** values, char**) {
            *static_cast<int*>(out) = std::atoi(values[0]);
            // Any other value would make sqlite3_exec abort the query.
            return 0;
        },
        &rows, nullptr);
    sqlite3_close(db);
    // The packages accepted for the longest path went through the same store, so this also shows
    // that creating a package adds no upload rows.
    EXPECT_EQ(rows, 0) << "the store keeps nothing of a refused package";
}

TEST_F(ManyUsersApiTest, PackageInfoKeepsEightReceiversAndCountsAll) {
    nrx::test::TempDir sources;
    ASSERT_EQ(ActiveApp(), 0);
    std::vector<std::string> names;
    for (int i = 1; i <= 11; ++i) names.push_back("r" + std::to_string(i));
    std::vector<char> receivers = Slots(names);
    std::vector<FileEntity_t> files = Files(2, sources.path());
    // One entry with a remote path is enough to send the whole package to packages_upload instead
    // of packages. It also makes "/shared/a" known to the server, which the last part of this test
    // depends on.
    std::strcpy(files[0].remotePath, "/shared/a");
    PackageStat_t created;
    ASSERT_EQ(NRXC_CreatePackage(handle, "project-1", "eleven", "notes", receivers.data(), 11,
                                 files.data(), 2, &created),
              0);
    EXPECT_EQ(Since().back().path, "/norix/api/v1/packages_upload")
        << "the first has a remote path";

    // Only 1 asks for the download side. 7 stands for any other value and is treated like 0, as an
    // upload.
    for (int direction : {0, 1, 7}) {
        SCOPED_TRACE(direction);
        PackageStat_t info;
        std::memset(&info, 0x5a, sizeof info);
        ASSERT_EQ(NRXC_GetPackageInfo(handle, direction, created.packageId, &info), 0);
        EXPECT_NE(Since().back().path.find(direction == 1 ? "op=download" : "op=upload"),
                  std::string::npos);
        EXPECT_STREQ(info.packageId, created.packageId);
        EXPECT_STREQ(info.projectId, "project-1");
        EXPECT_STREQ(info.title, "eleven");
        EXPECT_STREQ(info.notes, "notes");
        EXPECT_STREQ(info.senderName, "demo");
        EXPECT_EQ(info.fileCount, 2);
        // The two files have 100 and 101 bytes.
        EXPECT_EQ(info.size, 201u);
        EXPECT_EQ(info.receiverCount, 11);
        // receivers has room for eight names, so r9 to r11 appear only in receiverCount; code that
        // walks the array must not use that count as its bound.
        for (int i = 0; i < 8; ++i) EXPECT_EQ(info.receivers[i], names[static_cast<size_t>(i)]);
        EXPECT_EQ(info.plainFileCount, 0x5a5a5a5a);
    }

    // Every failure of the query is 8, never the server's errno.
    PackageStat_t info;
    FaultErrno("GET", "packages/{id}", 1, 120);
    EXPECT_EQ(NRXC_GetPackageInfo(handle, 0, created.packageId, &info), NRX_E_PACKAGE_QUERY);
    EXPECT_EQ(NRXC_GetPackageInfo(handle, 0, "no-such-package", &info), NRX_E_PACKAGE_QUERY);
    EXPECT_EQ(NRXC_GetPackageInfo(handle, 0, nullptr, &info), NRX_E_BAD_ARG);
    EXPECT_EQ(NRXC_GetPackageInfo(handle, 0, created.packageId, nullptr), NRX_E_BAD_ARG);

    // A package of files already on the server: the whole record is written.
    const char* remote[] = {"/shared/a"};
    PackageStat_t fromRemote;
    std::memset(&fromRemote, 0x5a, sizeof fromRemote);
    // Succeeds only because the create above put "/shared/a" on the server. The result is a new
    // package with its own id, not the earlier one.
    ASSERT_EQ(NRXC_CreatePackage2(handle, "project-1", remote, 1, &fromRemote), 0);
    EXPECT_EQ(Since().back().path, "/norix/api/v1/packages_download");
    EXPECT_NE(std::string(fromRemote.packageId), created.packageId);
    EXPECT_EQ(fromRemote.fileCount, 1);
    // The pattern is gone here, while NRXC_CreatePackage and NRXC_GetPackageInfo leave this field
    // as they found it.
    EXPECT_EQ(fromRemote.plainFileCount, 0);
    const char* unknown[] = {"/shared/none"};
    // Unlike the package query, this call passes the server's error on, as a number above 1000.
    EXPECT_GT(NRXC_CreatePackage2(handle, "project-1", unknown, 1, &fromRemote), 1000);
}

TEST_F(KitApiTest, FileQueriesFillOnlyTheRoomGiven) {
    nrx::test::TempDir sources;
    ASSERT_EQ(ActiveApp(), 0);
    std::vector<FileEntity_t> files = Files(12, sources.path());
    PackageStat_t pkg;
    ASSERT_EQ(NRXC_CreatePackage(handle, "project-1", "t", "n", nullptr, 0, files.data(), 12, &pkg),
              0);
    // The ids come in the order of the entries, so ids[i] belongs to f<i>; the expected ranges and
    // the lookup of f7 below count on that.
    const std::vector<std::string> ids = FileIdsOf(*handle->restSession, pkg.packageId);
    ASSERT_EQ(ids.size(), 12u);
    std::vector<const char*> idPointers = Pointers(ids);

    FileStat_t out[12];
    std::memset(out, 'R', sizeof out);  // the remote path stays as the caller had it
    // Page 0 means the whole list from its start whatever the page size, so {0, 3, 12} gives all
    // twelve. Otherwise a page starts at (page - 1) * pageSize: page 3 of 5 starts at index 10,
    // where two files remain and a room of 1 takes one. With no room nothing is written, but the
    // total is still reported.
    struct {
        int page;
        int pageSize;
        int room;
        size_t first;
        int written;
    } pages[] = {
        {0, 0, 5, 0, 5}, {0, 3, 12, 0, 12}, {2, 5, 12, 5, 5}, {3, 5, 1, 10, 1}, {1, 5, 0, 0, 0}};
    for (const auto& p : pages) {
        SCOPED_TRACE(std::to_string(p.page) + "/" + std::to_string(p.pageSize));
        // count goes in as the room in out and comes back as the number written, so it has to be
        // set again before each call.
        int count = p.room, total = -1;
        ASSERT_EQ(NRXC_GetPackageFileInfos(handle, 0, pkg.packageId, p.page, p.pageSize, &total,
                                           out, &count),
                  0);
        EXPECT_EQ(count, p.written);
        EXPECT_EQ(total, 12);
        EXPECT_EQ(Ids(out, count),
                  std::vector<std::string>(ids.begin() + p.first, ids.begin() + p.first + count));
    }
    // The last page held the eleventh file alone.
    EXPECT_STREQ(out[0].name, "f10");
    // Still the entry from {3, 5, 1}, since the page after it had no room and left out alone.
    EXPECT_EQ(out[0].size, 110);
    EXPECT_EQ(out[0].type, 1);
    EXPECT_EQ(out[0].mode, 420);
    EXPECT_EQ(out[0].absolutePath, sources.path() + "/f10");
    EXPECT_STREQ(out[0].path, "/");
    EXPECT_STREQ(out[0].packageId, pkg.packageId);
    EXPECT_STREQ(out[0].projectId, "project-1");
    EXPECT_EQ(out[0].remotePath[0], 'R');

    int count = 5;
    ASSERT_EQ(NRXC_GetFileInfos(handle, 1, idPointers.data(), 12, out, &count), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(Ids(out, count), std::vector<std::string>(ids.begin(), ids.begin() + 5));
    FaultErrno("POST", "files_bunch/get", 1, 120);
    // The server's errno comes back with 1000 added, so 120 becomes 1120.
    EXPECT_EQ(NRXC_GetFileInfos(handle, 1, idPointers.data(), 12, out, &count), 1120);
    // The null is the second of two ids, so checking the first alone would not catch it.
    std::vector<const char*> withHole = {ids[0].c_str(), nullptr};
    EXPECT_EQ(NRXC_GetFileInfos(handle, 1, withHole.data(), 2, out, &count), NRX_E_BAD_ARG);
    EXPECT_EQ(NRXC_GetFileInfos(handle, 1, idPointers.data(), 0, out, &count), NRX_E_BAD_ARG);

    FileStat_t one;
    ASSERT_EQ(NRXC_GetFileInfo(handle, 0, ids[7].c_str(), &one), 0);
    EXPECT_EQ(one.fileId, ids[7]);
    EXPECT_STREQ(one.name, "f7");
    EXPECT_EQ(one.size, 107);
    EXPECT_EQ(NRXC_GetFileInfo(handle, 0, "no-such-file", &one), NRX_E_FILE_RECORD);
    EXPECT_EQ(NRXC_GetFileInfo(handle, 0, nullptr, &one), NRX_E_BAD_ARG);

    // The ids and the package stay valid, so from here on the closed session is the only reason
    // for the calls to fail.
    NRXC_CloseActiveApp(handle);
    count = 5;
    EXPECT_EQ(NRXC_GetFileInfo(handle, 0, ids[0].c_str(), &one), NRX_E_NOT_ACTIVE);
    EXPECT_EQ(NRXC_GetFileInfos(handle, 0, idPointers.data(), 1, out, &count), NRX_E_NOT_ACTIVE);
    EXPECT_EQ(NRXC_GetPackageFileInfos(handle, 0, pkg.packageId, 0, 0, nullptr, out, &count),
              NRX_E_NOT_ACTIVE);
    EXPECT_EQ(NRXC_GetDownloadableFileInfos(handle, idPointers.data(), 1, out, &count),
              NRX_E_NOT_ACTIVE);
}

TEST_F(SegmentedApiTest, DownloadableFilesFollowLocalAndSenderStates) {
    nrx::test::TempDir sources;
    nrx::test::TempDir folder;
    ASSERT_EQ(ActiveApp(), 0);
    // The local records are added through handle->store further down, so the store has to be
    // registered first.
    ASSERT_EQ(NRXC_RegistUsrDB(handle, (folder.path() + "/file_record.db").c_str()), 0);
    // Seven files of 300 bytes (three segments each); the fifth is a folder.
    std::vector<FileEntity_t> files = Files(7, sources.path());
    // Files() wrote sources of 100 to 106 bytes. They must be written again at the new size before
    // the create, or it would refuse the package for sources of another size.
    for (auto& f : files) f.size = 300;
    files[4].type = 0;
    files[4].size = 0;
    WriteSources(files);
    PackageStat_t pkg;
    ASSERT_EQ(NRXC_CreatePackage(handle, "project-1", "t", "n", nullptr, 0, files.data(), 7, &pkg),
              0);
    const std::vector<std::string> ids = FileIdsOf(*handle->restSession, pkg.packageId);
    CHttpSession& rest = *handle->restSession;
    // Returns a record filled from the server, which the caller must release with DestroyFile. The
    // check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
    auto segmentsOf = [&](size_t i) {
        NRXFile_t* record = NewFileInfo();
        EXPECT_EQ(rest.GetFileInfo(1, ids[i], record), 0);
        return record;
    };
    // Marks one segment as uploaded on the server alone; the local record does not change. An
    // ASSERT that fails in here leaves only this lambda, and the test itself goes on.
    auto senderUploaded = [&](const std::string& segmentId) {
        std::string answer;
        ASSERT_EQ(
            rest.Post(server.BaseUrl() + "/_devserver/segments/" + segmentId + "/upload_state",
                      R"({"upload_state":2})", &answer),
            0);
    };
    // Local records: states of the file and of its three segments.
    struct Local {
        size_t file;
        int fileState;
        int segStates[3];
        int senderUploads;  // index of a segment the sender has uploaded, or -1
        bool offered;
    } locals[] = {
        {0, 3, {2, 2, 0}, 2, true},   // the missing segment is on the server now
        {1, 3, {2, 2, 0}, 1, false},  // the sender's segment is here already
        {2, 4, {2, 2, 2}, -1, true},  // waits for verification
        {3, 3, {2, 2, 2}, -1, true},  // every segment here
        {4, 0, {0, 0, 0}, -1, true},  // a folder
    };
    for (const Local& l : locals) {
        NRXFile_t* record = segmentsOf(l.file);
        record->FileState = l.fileState;
        // The folder has no segments to set, so only its file state is stored.
        if (record->FileType == 1) {
            ASSERT_EQ(record->SegmentList.size(), 3u);
            for (int s = 0; s < 3; ++s) record->SegmentList[s]->SegState = l.segStates[s];
            if (l.senderUploads >= 0)
                senderUploaded(record->SegmentList[l.senderUploads]->Segment_ID);
        }
        // The store must have taken what it needs by the time this returns, since the record is
        // destroyed on the next line.
        ASSERT_TRUE(handle->store->AddFileInfo(1, record));
        DestroyFile(record);
    }
    // Not known here: the sixth has an uploaded segment, the seventh none.
    NRXFile_t* sixth = segmentsOf(5);
    senderUploaded(sixth->SegmentList[0]->Segment_ID);
    DestroyFile(sixth);

    std::vector<const char*> idPointers = Pointers(ids);
    FileStat_t out[7];
    int count = 7;
    ASSERT_EQ(NRXC_GetDownloadableFileInfos(handle, idPointers.data(), 7, out, &count), 0);
    std::vector<std::string> got = Ids(out, count);
    // Four of the five local files and the sixth. The seventh is left out because none of its
    // segments has been uploaded.
    ASSERT_EQ(got.size(), 5u);
    // Has to be checked before the sort below, which loses the order of the answer.
    EXPECT_EQ(got.back(), ids[5]) << "files from the server come after the local ones";
    std::sort(got.begin(), got.end());
    std::vector<std::string> offered;
    for (const Local& l : locals)
        if (l.offered) offered.push_back(ids[l.file]);
    offered.push_back(ids[5]);
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(got, offered);

    // Five files qualify, so a room of 2 must cut the answer short without an error.
    count = 2;
    ASSERT_EQ(NRXC_GetDownloadableFileInfos(handle, idPointers.data(), 7, out, &count), 0);
    EXPECT_EQ(count, 2);
    FaultErrno("POST", "files_bunch/get", 1, 120);
    // The room is still 2 and the local files alone could fill it, yet the server's error is
    // returned: the server is asked in any case.
    EXPECT_EQ(NRXC_GetDownloadableFileInfos(handle, idPointers.data(), 7, out, &count), 1120);
}
