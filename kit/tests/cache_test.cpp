// The file record cache over a real store file and the development server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "DevServerFixture.h"
#include "StoreFaults.h"
#include "TempDir.h"
#include "base/KitHandle.h"
#include "store/CCacheManage.h"
#include "store/CSqlOperator.h"

using namespace Norix;
using kittest::DevServerTest;
using kittest::Received;

namespace {

// A handle with the three parts the cache uses.
struct CacheTest : DevServerTest {
    // 1000-byte files in 100-byte segments.
    CacheTest()
        : DevServerTest(
              nrx::test::DevServerConfig{{}, false, true, {}, {"--segment-size", "100"}}) {
        database = folder.path() + "/file_record.db";
        EXPECT_TRUE(CSqlOperator::CreateDBTables(database));
        handle.store = std::make_unique<CSqlOperator>();
        handle.store->SetCurrentDatabase(database);
        handle.restSession = NewSession();
        Activate(*handle.restSession);
        handle.cache = std::make_unique<CCacheManage>(&handle);
        ids = FileIdsOf(*handle.restSession, CreatePackage(*handle.restSession, 4));
        Since();
    }
    // Server requests for one file's record made since the last look.
    size_t FileRequests(const std::string& id) {
        size_t n = 0;
        for (const Received& r : Since())
            n += r.path.rfind("/norix/api/v1/files/" + id + "?", 0) == 0;
        return n;
    }
    bool Stored(int direction, const std::string& id) {
        bool exists = false;
        EXPECT_TRUE(handle.store->Query(&CSqlConnect::FileInfoExist, direction, id, &exists));
        return exists;
    }

    nrx::test::TempDir folder;
    std::string database;
    NRXHandle_t handle;
    std::vector<std::string> ids;
};

}  // namespace

TEST_F(CacheTest, ConcurrentLoadsShareOneRecordAndOneRequest) {
    const std::string& id = ids[0];
    std::vector<NRXFile_t*> loaded(16, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < loaded.size(); ++i)
        threads.emplace_back([&, i] { loaded[i] = handle.cache->LoadFile(0, id); });
    for (std::thread& t : threads) t.join();
    ASSERT_NE(loaded[0], nullptr);
    for (NRXFile_t* record : loaded) EXPECT_EQ(record, loaded[0]);
    EXPECT_EQ(loaded[0]->SegmentList.size(), 10u);
    EXPECT_EQ(FileRequests(id), 1u);
    EXPECT_TRUE(Stored(0, id)) << "a record from the server is stored";
    EXPECT_FALSE(Stored(1, id));

    // A copy is private; the shared record is untouched by changes to it.
    NRXFile_t* copy = handle.cache->GetFileInfo(0, id);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, loaded[0]);
    copy->FileState = 3;
    copy->SegmentList[0]->SegState = 2;
    EXPECT_EQ(loaded[0]->FileState, 0);
    EXPECT_EQ(loaded[0]->SegmentList[0]->SegState, 0);
    DestroyFile(copy);

    // Each load holds the record: fifteen unloads leave it cached for the last holder.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(handle.cache->UnloadFile(0, id), 0);
    EXPECT_EQ(loaded[0]->SegmentList.size(), 10u);
    EXPECT_EQ(handle.cache->LoadFile(0, id), loaded[0]);
    EXPECT_EQ(handle.cache->UnloadFile(0, id), 0);
    // After the last unload the next load comes from the store, not the server.
    EXPECT_EQ(handle.cache->UnloadFile(0, id), 0);
    EXPECT_EQ(handle.cache->UnloadFile(0, id), -1);
    NRXFile_t* again = handle.cache->LoadFile(0, id);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->SegmentList.size(), 10u);
    EXPECT_EQ(FileRequests(id), 0u);

    // A direction other than 0 or 1 has no cache.
    EXPECT_EQ(handle.cache->LoadFile(2, id), nullptr);
    EXPECT_EQ(handle.cache->UnloadFile(2, id), -1);
    EXPECT_EQ(handle.cache->GetFileInfo(2, id), nullptr);
    handle.cache->ClearCache(2);
    EXPECT_EQ(handle.cache->LoadFile(0, id), again);
}

TEST_F(CacheTest, ListsComeFromCacheStoreAndServer) {
    ASSERT_NE(handle.cache->LoadFile(0, ids[0]), nullptr);  // cached and stored
    ASSERT_NE(handle.cache->LoadFile(0, ids[1]), nullptr);
    ASSERT_EQ(handle.cache->UnloadFile(0, ids[1]), 0);  // stored only
    Since();

    NRXFileList local;
    std::vector<std::string> missing;
    EXPECT_EQ(handle.cache->GetFileInfos_local(0, ids, &local, &missing), 0);
    EXPECT_EQ(local.size(), 2u);
    EXPECT_EQ(missing, (std::vector<std::string>{ids[2], ids[3]}));
    DestroyFileList(local);

    NRXFileList cachedOnly;
    EXPECT_EQ(handle.cache->GetFileInfos(0, {ids[0], ids[1]}, &cachedOnly), 0);
    EXPECT_EQ(cachedOnly.size(), 2u);
    EXPECT_TRUE(Since().empty()) << "cache and store answered";
    DestroyFileList(cachedOnly);

    NRXFileList all;
    EXPECT_EQ(handle.cache->GetFileInfos(0, ids, &all), 0);
    EXPECT_EQ(all.size(), 4u);
    EXPECT_EQ(Since().size(), 1u) << "one server request for the two missing files";
    DestroyFileList(all);
    EXPECT_FALSE(Stored(0, ids[2])) << "records from a list query are not stored";

    FaultErrno("POST", "files_bunch/get", 1, 120);
    NRXFileList failed;
    EXPECT_EQ(handle.cache->GetFileInfos(0, ids, &failed), -1);
    EXPECT_TRUE(failed.empty());
}

TEST_F(CacheTest, AStoreReadThatFailsHalfWayLeavesNoDuplicateSegments) {
    // The file's row is stored, but reading its segments fails at the third row.
    const std::string& id = ids[0];
    NRXFile_t* row = NewFileInfo();
    row->File_ID = id;
    ASSERT_TRUE(handle.store->AddFileInfo(0, row));
    DestroyFile(row);
    kittest::BreakSegmentReads(database, id);

    NRXFile_t* copy = handle.cache->GetFileInfo(0, id);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->SegmentList.size(), 10u);
    DestroyFile(copy);
    NRXFile_t* loaded = handle.cache->LoadFile(0, id);
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->SegmentList.size(), 10u) << "only the server's segments";
    for (int i = 0; i < 10; ++i) EXPECT_EQ(loaded->SegmentList[i]->SegIndex, i);
    EXPECT_EQ(FileRequests(id), 2u);
}

// A load that waits on the server holds up the loads of its own file only: the direction's
// other records are read, given back and loaded meanwhile.
TEST_F(CacheTest, ALoadWaitingOnTheServerHoldsUpOnlyLoadsOfItsFile) {
    ASSERT_NE(handle.cache->LoadFile(0, ids[1]), nullptr);  // cached
    ASSERT_NE(handle.cache->LoadFile(0, ids[2]), nullptr);
    ASSERT_EQ(handle.cache->UnloadFile(0, ids[2]), 0);  // stored only
    handle.restSession->SetCgiConfig(12, 3);
    FaultDelay("GET", "files/{id}", 2, 5000);  // two time-outs, then the record
    std::future<NRXFile_t*> waiting =
        std::async(std::launch::async, [&] { return handle.cache->LoadFile(0, ids[0]); });
    size_t asked = 0;
    while (asked == 0) {
        asked = FileRequests(ids[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    NRXFileList copies;
    EXPECT_EQ(handle.cache->GetFileInfos(0, {ids[1]}, &copies), 0);
    EXPECT_EQ(copies.size(), 1u);
    DestroyFileList(copies);
    EXPECT_EQ(handle.cache->UnloadFile(0, ids[1]), 0);
    EXPECT_NE(handle.cache->LoadFile(0, ids[2]), nullptr);
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the other calls waited for the load on the server";

    // A second load of the waiting file shares its record.
    NRXFile_t* loaded = handle.cache->LoadFile(0, ids[0]);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(waiting.get(), loaded);
    EXPECT_EQ(asked + FileRequests(ids[0]), 3u) << "two time-outs and one answer, for both loads";
}

TEST_F(CacheTest, FourTimeOutsThenTheFifthTrySucceeds) {
    handle.restSession->SetCgiConfig(12, 1);
    FaultDelay("GET", "files/{id}", 4, 3000);
    NRXFile_t* loaded = handle.cache->LoadFile(0, ids[0]);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->File_ID, ids[0]);
    EXPECT_EQ(FileRequests(ids[0]), 5u);
}

TEST_F(CacheTest, FiveTimeOutsEndTheLoad) {
    handle.restSession->SetCgiConfig(12, 1);
    FaultDelay("GET", "files/{id}", 5, 3000);
    EXPECT_EQ(handle.cache->LoadFile(0, ids[0]), nullptr);
    EXPECT_EQ(FileRequests(ids[0]), 5u) << "never a sixth try";
    EXPECT_FALSE(Stored(0, ids[0]));

    // Any other failure ends the load at once.
    FaultErrno("GET", "files/{id}", 1, 120);
    EXPECT_EQ(handle.cache->LoadFile(0, ids[1]), nullptr);
    EXPECT_EQ(FileRequests(ids[1]), 1u);
    EXPECT_NE(handle.cache->LoadFile(0, ids[1]), nullptr);
}
