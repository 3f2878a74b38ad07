// The transfer store against real SQLite files: schema, round trips, hostile values,
// all-or-nothing writes and a second connection reading the same file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "StoreFaults.h"
#include "TempDir.h"
#include "store/CSqlOperator.h"

using namespace Norix;

namespace {

// What sqlite_master keeps of the creating statements (SQLite upper-cases the first two
// words).
const char* const kStoredSchema[] = {
    "CREATE TABLE file_upload(File_ID text primary key not null unique, FileComposition "
    "integer, FileName text, FileType integer, FileMode integer, FileSize bigint, FileOriginSize "
    "bigint, FilePath text, FilePath_Abs text, DigestMethod integer, Digest text, EncryptionType "
    "integer, MtuSize integer, Pkg_ID text, Project_ID text, StartTime integer, FinishTime "
    "integer, LastTime integer, TotalPauseTime bigint, FinishSize bigint, TotalBytes bigint, "
    "FileState integer, SourceDevice integer, SourceInode integer, SourceSize integer, "
    "SourceMTimeNs integer, SourceCTimeNs integer)",
    "CREATE TABLE segment_upload(Segment_ID text primary key not null unique, SegIndex integer, "
    "SegSize bigint, SegState integer, File_ID text not null references file_upload(File_ID))",
    "CREATE TABLE file_download(File_ID text primary key not null unique, FileComposition "
    "integer, FileName text, FileType integer, FileMode integer, FileSize bigint, FileOriginSize "
    "bigint, FilePath text, FilePath_Abs text, DigestMethod integer, Digest text, EncryptionType "
    "integer, MtuSize integer, Pkg_ID text, Project_ID text, StartTime integer, FinishTime "
    "integer, LastTime integer, TotalPauseTime bigint, FinishSize bigint, TotalBytes bigint, "
    "FileState integer, PartialDevice integer, PartialInode integer, PartialSize integer, "
    "PartialMTimeNs integer, PartialCTimeNs integer, JournalDevice integer, JournalInode "
    "integer, JournalSize integer, JournalMTimeNs integer, JournalCTimeNs integer)",
    "CREATE TABLE segment_download(Segment_ID text primary key not null unique, SegIndex "
    "integer, SegSize bigint, SegState integer, File_ID text not null references "
    "file_download(File_ID), SegDigest integer, SegPieces text)",
    "CREATE TABLE path_upload(Server text primary key not null unique, Rate bigint, MinRtt "
    "bigint, SavedTime integer)",
    "CREATE TABLE path_download(Server text primary key not null unique, Rate bigint, MinRtt "
    "bigint, SavedTime integer)",
    "CREATE INDEX segment_upload_file on segment_upload(File_ID)",
    "CREATE INDEX segment_download_file on segment_download(File_ID)",
    "CREATE INDEX file_upload_state on file_upload(FileState)",
    "CREATE INDEX file_download_state on file_download(FileState)",
};

// segment_download as stores written before segment digests were kept have it.
const char kOldSegmentTable[] =
    "create table segment_download(Segment_ID text primary key not null unique, SegIndex "
    "integer, SegSize bigint, SegState integer, File_ID text not null references "
    "file_download(File_ID))";

// file_download as stores written before partial identities were kept have it.
const char kOldDownloadTable[] =
    "create table file_download(File_ID text primary key not null unique, FileComposition "
    "integer, FileName text, FileType integer, FileMode integer, FileSize bigint, FileOriginSize "
    "bigint, FilePath text, FilePath_Abs text, DigestMethod integer, Digest text, EncryptionType "
    "integer, MtuSize integer, Pkg_ID text, Project_ID text, StartTime integer, FinishTime "
    "integer, LastTime integer, TotalPauseTime bigint, FinishSize bigint, TotalBytes bigint, "
    "FileState integer)";

std::vector<std::string> Column(const std::string& db, const char* query) {
    std::vector<std::string> out;
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    sqlite3_exec(
        c, query,
        [](void* list, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(list)->push_back(values[0] ? values[0] : "NULL");
            return 0;
        },
        &out, nullptr);
    sqlite3_close(c);
    return out;
}

// How SQLite runs a query: the detail of the first step of its plan.
std::string FirstStepOfPlan(const std::string& db, const std::string& query) {
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    std::string detail;
    sqlite3_exec(
        c, ("explain query plan " + query).c_str(),
        [](void* out, int columns, char** values, char**) {
            auto* text = static_cast<std::string*>(out);
            if (text->empty() && columns > 3 && values[3]) *text = values[3];
            return 0;
        },
        &detail, nullptr);
    sqlite3_close(c);
    return detail;
}

void Exec(const std::string& db, const char* statements) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(c, statements, nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(c);
}

// A record with every stored field set, many of them at their type's limits.
NRXFile_t* FullRecord(const std::string& id, int segments) {
    NRXFile_t* f = NewFileInfo();
    f->File_ID = id;
    f->FileComposition = INT32_MIN;
    f->FileName = "name of " + id;
    f->FileType = INT32_MAX;
    f->FileMode = 0755;
    f->FileSize = UINT64_MAX;
    f->FileOriginSize = uint64_t{1} << 63;
    f->FilePath = "/folder/" + id + "/";
    f->FilePath_Abs = "/abs/" + id;
    f->RemotePath = "/remote/" + id;
    f->DigestMethod = 2;
    f->Digest = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    f->EncryptionType = -1;
    f->MtuSize = 1400;
    f->Pkg_ID = "pkg of " + id;
    f->Project_ID = "project";
    f->StartTime = INT64_MIN;
    f->FinishTime = INT64_MAX;
    f->LastTime = -1;
    f->TotalPauseTime = UINT64_MAX - 1;
    f->FinishSize = uint64_t{INT64_MAX} + 1;
    f->TotalBytes = 1;
    f->FileState = 4;
    for (int i = 0; i < segments; ++i) {
        NRXSegment_t* s = NewSegmentInfo();
        s->Segment_ID = id + "-seg" + std::to_string(i);
        s->SegIndex = i == 0 ? INT32_MAX : i;
        s->SegSize = i == 0 ? UINT64_MAX : 4194304;
        s->SegState = i % 4;
        f->SegmentList.push_back(s);
    }
    return f;
}

void ExpectStoredFieldsEqual(const NRXFile_t& a, const NRXFile_t& b) {
    EXPECT_EQ(a.File_ID, b.File_ID);
    EXPECT_EQ(a.FileComposition, b.FileComposition);
    EXPECT_EQ(a.FileName, b.FileName);
    EXPECT_EQ(a.FileType, b.FileType);
    EXPECT_EQ(a.FileMode, b.FileMode);
    EXPECT_EQ(a.FileSize, b.FileSize);
    EXPECT_EQ(a.FileOriginSize, b.FileOriginSize);
    EXPECT_EQ(a.FilePath, b.FilePath);
    EXPECT_EQ(a.FilePath_Abs, b.FilePath_Abs);
    EXPECT_EQ(a.DigestMethod, b.DigestMethod);
    EXPECT_EQ(a.Digest, b.Digest);
    EXPECT_EQ(a.EncryptionType, b.EncryptionType);
    EXPECT_EQ(a.MtuSize, b.MtuSize);
    EXPECT_EQ(a.Pkg_ID, b.Pkg_ID);
    EXPECT_EQ(a.Project_ID, b.Project_ID);
    EXPECT_EQ(a.StartTime, b.StartTime);
    EXPECT_EQ(a.FinishTime, b.FinishTime);
    EXPECT_EQ(a.LastTime, b.LastTime);
    EXPECT_EQ(a.TotalPauseTime, b.TotalPauseTime);
    EXPECT_EQ(a.FinishSize, b.FinishSize);
    EXPECT_EQ(a.TotalBytes, b.TotalBytes);
    EXPECT_EQ(a.FileState, b.FileState);
    ASSERT_EQ(a.SegmentList.size(), b.SegmentList.size());
    for (size_t i = 0; i < a.SegmentList.size(); ++i) {
        EXPECT_EQ(a.SegmentList[i]->Segment_ID, b.SegmentList[i]->Segment_ID);
        EXPECT_EQ(a.SegmentList[i]->SegIndex, b.SegmentList[i]->SegIndex);
        EXPECT_EQ(a.SegmentList[i]->SegSize, b.SegmentList[i]->SegSize);
        EXPECT_EQ(a.SegmentList[i]->SegState, b.SegmentList[i]->SegState);
    }
}

struct StoreTest : ::testing::Test {
    void SetUp() override {
        db = folder.path() + "/file_record.db";
        ASSERT_TRUE(CSqlOperator::CreateDBTables(db));
        store.SetCurrentDatabase(db);
    }
    // The stored copy of a file, or null.
    NRXFile_t* Read(int direction, const std::string& id) {
        bool exists = false;
        if (!store.Query(&CSqlConnect::FileInfoExist, direction, id, &exists) || !exists)
            return nullptr;
        NRXFile_t* record = NewFileInfo();
        EXPECT_TRUE(store.GetFileInfo(direction, id, record));
        return record;
    }
    nrx::test::TempDir folder;
    std::string db;
    CSqlOperator store;
};

}  // namespace

TEST_F(StoreTest, SchemaIsKeptByteExactAndMissingTablesAreAdded) {
    const char* query = "select sql from sqlite_master where sql is not null order by rowid";
    std::vector<std::string> expected(std::begin(kStoredSchema), std::end(kStoredSchema));
    EXPECT_EQ(Column(db, query), expected);
    // The desktop program reads file_download by position.
    EXPECT_EQ(Column(db,
                     "select name from pragma_table_info('file_download') where cid in "
                     "(1, 8, 21) order by cid"),
              (std::vector<std::string>{"FileComposition", "FilePath_Abs", "FileState"}));

    // A second run on a complete store changes nothing and succeeds.
    EXPECT_TRUE(CSqlOperator::CreateDBTables(db));
    EXPECT_EQ(Column(db, query), expected);

    // A store that lost tables gets them back; the table that is there keeps its columns
    // and gets the upload source's identity.
    std::string partial = folder.path() + "/partial.db";
    Exec(partial, "create table file_upload(File_ID text, Kept integer)");
    ASSERT_TRUE(CSqlOperator::CreateDBTables(partial));
    EXPECT_EQ(Column(partial, query),
              (std::vector<std::string>{
                  "CREATE TABLE file_upload(File_ID text, Kept integer, SourceDevice integer, "
                  "SourceInode integer, SourceSize integer, SourceMTimeNs integer, SourceCTimeNs "
                  "integer)",
                  kStoredSchema[1], kStoredSchema[2], kStoredSchema[3], kStoredSchema[4],
                  kStoredSchema[5], kStoredSchema[6], kStoredSchema[7], kStoredSchema[9]}))
        << "a kept table without FileState goes without its index";

    // A store of a kit that kept no unpacking journal: its downloads get the columns and
    // read as having none, their partial files' identities kept.
    const std::string older = folder.path() + "/older.db";
    std::string downloadTable = kStoredSchema[2];
    downloadTable = downloadTable.substr(0, downloadTable.find(", JournalDevice")) + ")";
    Exec(older, downloadTable.c_str());
    Exec(older,
         "insert into file_download(File_ID, FileState, PartialDevice, PartialInode, "
         "PartialSize, PartialMTimeNs, PartialCTimeNs) values('old', 3, 1, 2, 3, 4, 5)");
    ASSERT_TRUE(CSqlOperator::CreateDBTables(older));
    EXPECT_EQ(Column(older, "select sql from sqlite_master where name = 'file_download'"),
              std::vector<std::string>{kStoredSchema[2]});
    CSqlOperator olderStore;
    olderStore.SetCurrentDatabase(older);
    NRXFile_t* old = NewFileInfo();
    ASSERT_TRUE(olderStore.GetFileInfo(1, "old", old));
    EXPECT_FALSE(old->UnpackJournal.known);
    EXPECT_TRUE(old->PartialIdentity.known);
    EXPECT_EQ(old->PartialIdentity.inode, 2u);
    DestroyFile(old);

    EXPECT_FALSE(CSqlOperator::CreateDBTables(folder.path() + "/missing/dir/x.db"));
}

TEST_F(StoreTest, EveryFieldRoundTripsInBothDirections) {
    for (int direction : {0, 1}) {
        SCOPED_TRACE(direction);
        const std::string id = "file-" + std::to_string(direction);
        NRXFile_t* original = FullRecord(id, 3);
        ASSERT_TRUE(store.AddFileInfo(direction, original));

        NRXFile_t* back = Read(direction, id);
        ASSERT_NE(back, nullptr);
        ExpectStoredFieldsEqual(*back, *original);
        EXPECT_EQ(back->RemotePath, "") << "the remote path is not stored";
        DestroyFile(back);

        // Every query form finds it with its segments; the other direction does not.
        NRXFileList byIds, byState, byPackage, all, other;
        ASSERT_TRUE(store.GetFileInfos(direction, std::vector<std::string>{id, "absent"}, &byIds));
        ASSERT_TRUE(store.GetFileInfos(direction, 4, &byState));
        ASSERT_TRUE(store.GetFileInfos(direction, original->Pkg_ID, &byPackage));
        ASSERT_TRUE(store.GetFileInfos(direction, &all));
        ASSERT_TRUE(store.GetFileInfos(1 - direction, std::vector<std::string>{id}, &other));
        for (NRXFileList* list : {&byIds, &byState, &byPackage, &all}) {
            ASSERT_EQ(list->size(), 1u);
            ExpectStoredFieldsEqual(*list->front(), *original);
            DestroyFileList(*list);
        }
        EXPECT_TRUE(other.empty());

        // A list longer than one statement may carry still finds every stored id.
        std::vector<std::string> many;
        for (int i = 0; i < 40000; ++i) many.push_back("absent-" + std::to_string(i));
        many.push_back(id);
        NRXFileList found;
        ASSERT_TRUE(store.GetFileInfos(direction, many, &found));
        EXPECT_EQ(found.size(), 1u);
        DestroyFileList(found);

        // Progress written back, including the download's target path, read back whole.
        original->FileState = 2;
        original->FinishSize = UINT64_MAX;
        original->FilePath_Abs = std::string(600, 'p');
        original->SegmentList[1]->SegState = 2;
        ASSERT_TRUE(store.PersistentFileInfo(direction, original));
        back = Read(direction, id);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->FileState, 2);
        EXPECT_EQ(back->FinishSize, UINT64_MAX);
        EXPECT_EQ(back->SegmentList[1]->SegState, 2);
        EXPECT_EQ(back->FilePath_Abs, direction == 1 ? original->FilePath_Abs : "/abs/" + id);
        DestroyFile(back);
        DestroyFile(original);
    }
}

// What a running transfer stores after each segment: the record's figures and that one
// segment's state; the other segments keep what is stored.
TEST_F(StoreTest, ASegmentIsStoredWithTheRecordsFiguresAndNoOtherSegment) {
    for (int direction : {0, 1}) {
        SCOPED_TRACE(direction);
        NRXFile_t* f = FullRecord("f", 3);
        ASSERT_TRUE(store.AddFileInfo(direction, f));
        f->FileState = 1;
        f->FinishSize = 4194304;
        f->FilePath_Abs = "/target";
        f->SegmentList[0]->SegState = 2;
        f->SegmentList[1]->SegState = 3;
        ASSERT_TRUE(store.PersistentSegmentInfo(direction, f, f->SegmentList[0]));
        NRXFile_t* back = Read(direction, "f");
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->FileState, 1);
        EXPECT_EQ(back->FinishSize, 4194304u);
        EXPECT_EQ(back->FilePath_Abs, direction == 1 ? "/target" : "/abs/f");
        EXPECT_EQ(back->SegmentList[0]->SegState, 2);
        EXPECT_EQ(back->SegmentList[1]->SegState, 1) << "not this call's segment";
        DestroyFile(back);

        // A record that is not stored is not inserted.
        NRXFile_t* absent = FullRecord("absent", 1);
        EXPECT_FALSE(store.PersistentSegmentInfo(direction, absent, absent->SegmentList[0]));
        EXPECT_EQ(Read(direction, "absent"), nullptr);
        DestroyFile(absent);
        DestroyFile(f);
    }
}

// An upload row keeps its source's identity from the first write that carries one; a
// later write without one leaves it, and a download row has none.
TEST_F(StoreTest, AnUploadKeepsItsSourceIdentityOnceTaken) {
    varn::FileIdentity identity;
    identity.known = true;
    identity.device = UINT64_MAX;
    identity.inode = uint64_t{1} << 63;
    identity.size = 4194305;
    identity.mtime_ns = -1;
    identity.ctime_ns = INT64_MAX;
    for (int direction : {0, 1}) {
        SCOPED_TRACE(direction);
        NRXFile_t* f = FullRecord("f", 1);
        ASSERT_TRUE(store.AddFileInfo(direction, f));
        NRXFile_t* back = Read(direction, "f");
        EXPECT_FALSE(back->SourceIdentity.known) << "none until a build takes it";
        DestroyFile(back);

        f->SourceIdentity = identity;
        ASSERT_TRUE(store.PersistentFileInfo(direction, f));
        f->SourceIdentity = varn::FileIdentity{};
        f->FileState = 3;
        ASSERT_TRUE(store.PersistentSegmentInfo(direction, f, f->SegmentList[0]));
        back = Read(direction, "f");
        EXPECT_EQ(back->FileState, 3);
        if (direction == 0)
            EXPECT_TRUE(back->SourceIdentity == identity);
        else
            EXPECT_FALSE(back->SourceIdentity.known);
        DestroyFile(back);
        DestroyFile(f);
    }
}

// A download row keeps its partial file's identity as last written, and its segments their
// digests, and loses them with a write that carries none; a store written before they were
// kept reads as having none, and keeps them once upgraded.
// A download keeps the identity of its partial file, each segment's digest, and the pieces
// earlier runs wrote of a segment not moved whole (with their digests), as last written.
// Stores of earlier versions get the columns when opened: their segments read as having no
// digest and no pieces, and a damaged list of pieces reads as none.
TEST_F(StoreTest, ADownloadKeepsThePartialIdentityAndSegmentDigestsLastWritten) {
    varn::FileIdentity identity;
    identity.known = true;
    identity.device = 7;
    identity.inode = UINT64_MAX;
    identity.size = 65536;
    identity.mtime_ns = INT64_MIN;
    identity.ctime_ns = 3;
    NRXFile_t* f = FullRecord("d", 1);
    ASSERT_TRUE(store.AddFileInfo(1, f));
    NRXFile_t* back = Read(1, "d");
    EXPECT_FALSE(back->PartialIdentity.known);
    EXPECT_EQ(back->SegmentList[0]->SegDigest, -1);
    DestroyFile(back);
    const std::vector<SegmentPiece> pieces = {{0, 4096, 0}, {8192, UINT64_MAX - 8192, 0xffffffff}};
    for (const varn::FileIdentity& written : {identity, varn::FileIdentity{}}) {
        f->PartialIdentity = written;
        f->UnpackJournal = written;
        f->SegmentList[0]->SegDigest = written.known ? 0xffffffff : -1;
        f->SegmentList[0]->Received = written.known ? pieces : std::vector<SegmentPiece>{};
        ASSERT_TRUE(store.PersistentSegmentInfo(1, f, f->SegmentList[0]));
        back = Read(1, "d");
        EXPECT_TRUE(back->PartialIdentity == written);
        EXPECT_TRUE(back->UnpackJournal == written);
        EXPECT_FALSE(back->SourceIdentity.known);
        EXPECT_EQ(back->SegmentList[0]->SegDigest, f->SegmentList[0]->SegDigest);
        ASSERT_EQ(back->SegmentList[0]->Received.size(), f->SegmentList[0]->Received.size());
        for (size_t i = 0; i < back->SegmentList[0]->Received.size(); ++i) {
            EXPECT_EQ(back->SegmentList[0]->Received[i].offset, pieces[i].offset);
            EXPECT_EQ(back->SegmentList[0]->Received[i].length, pieces[i].length);
            EXPECT_EQ(back->SegmentList[0]->Received[i].crc, pieces[i].crc);
        }
        DestroyFile(back);
    }
    for (const char* damaged : {"1 2", "1 2 x", "1 2 4294967296", "-", "1 2 3 4"}) {
        SCOPED_TRACE(damaged);
        Exec(db, (std::string("update segment_download set SegPieces='") + damaged + "'").c_str());
        back = Read(1, "d");
        EXPECT_TRUE(back->SegmentList[0]->Received.empty());
        DestroyFile(back);
    }
    // An upload's segments have no digest to keep.
    f->SegmentList[0]->SegDigest = 5;
    ASSERT_TRUE(store.AddFileInfo(0, f));
    ASSERT_TRUE(store.PersistentFileInfo(0, f));
    back = Read(0, "d");
    EXPECT_EQ(back->SegmentList[0]->SegDigest, -1);
    DestroyFile(back);
    DestroyFile(f);

    // Stores of earlier versions: before digests were kept, and before pieces were.
    const struct {
        const char* name;
        const char* added;  // the columns that version had beyond the old tables
    } olds[] = {
        {"old.db", ""},
        {"digests.db", "; alter table segment_download add column SegDigest integer"},
    };
    for (const auto& o : olds) {
        SCOPED_TRACE(o.name);
        const std::string old = folder.path() + "/" + o.name;
        Exec(old, (std::string(kOldDownloadTable) + "; " + kOldSegmentTable + o.added +
                   "; insert into file_download(File_ID, FileState) values('o', 3)"
                   "; insert into segment_download(Segment_ID, SegState, File_ID) "
                   "values('o-s', 3, 'o')")
                      .c_str());
        ASSERT_TRUE(CSqlOperator::CreateDBTables(old));
        CSqlOperator oldStore;
        oldStore.SetCurrentDatabase(old);
        back = NewFileInfo();
        ASSERT_TRUE(oldStore.GetFileInfo(1, "o", back));
        EXPECT_EQ(back->FileState, 3);
        EXPECT_FALSE(back->PartialIdentity.known);
        ASSERT_EQ(back->SegmentList.size(), 1u);
        EXPECT_EQ(back->SegmentList[0]->SegState, 3);
        EXPECT_EQ(back->SegmentList[0]->SegDigest, -1);
        EXPECT_TRUE(back->SegmentList[0]->Received.empty());
        back->SegmentList[0]->SegDigest = 42;
        back->SegmentList[0]->Received = pieces;
        ASSERT_TRUE(oldStore.PersistentFileInfo(1, back));
        DestroyFile(back);
        back = NewFileInfo();
        ASSERT_TRUE(oldStore.GetFileInfo(1, "o", back));
        EXPECT_EQ(back->SegmentList[0]->SegDigest, 42);
        EXPECT_EQ(back->SegmentList[0]->Received.size(), pieces.size());
        DestroyFile(back);
    }
}

// What the kit learnt of the path to a server is kept per server and direction, the latest in
// place of the one before; a store made before paths were kept gets their tables when opened
// and keeps its rows.
TEST_F(StoreTest, APathIsKeptPerServerAndDirectionAndOldStoresGetItsTables) {
    const std::string old = folder.path() + "/old.db";
    std::string before;
    for (int i = 0; i < 4; ++i) before += std::string(kStoredSchema[i]) + "; ";
    Exec(old, (before + "insert into file_upload(File_ID, FileState) values('f', 3)").c_str());
    ASSERT_TRUE(CSqlOperator::CreateDBTables(old));
    CSqlOperator oldStore;
    oldStore.SetCurrentDatabase(old);
    NRXFile_t* kept = NewFileInfo();
    ASSERT_TRUE(oldStore.GetFileInfo(0, "f", kept));
    EXPECT_EQ(kept->FileState, 3);
    DestroyFile(kept);

    const std::string hostile = "h\"'; delete from path_upload; --:1";
    for (CSqlOperator* s : {&store, &oldStore}) {
        const StoredPath up{1000000000, 50000, 1700000000}, down{300000000, 51000, 1700000001};
        StoredPath read{};
        bool found = true;
        ASSERT_TRUE(s->Query(&CSqlConnect::GetSavedPath, 0, "a:1", &read, &found));
        EXPECT_FALSE(found);
        ASSERT_TRUE(s->SavePath(0, "a:1", up));
        ASSERT_TRUE(s->SavePath(1, "a:1", down));
        ASSERT_TRUE(s->SavePath(0, hostile, {7, 8, 9}));
        for (const auto& [direction, server, expected] :
             {std::make_tuple(0, "a:1", up), std::make_tuple(1, "a:1", down),
              std::make_tuple(0, hostile.c_str(), StoredPath{7, 8, 9})}) {
            ASSERT_TRUE(s->Query(&CSqlConnect::GetSavedPath, direction, server, &read, &found));
            ASSERT_TRUE(found) << server;
            EXPECT_EQ(read.rate, expected.rate);
            EXPECT_EQ(read.minRtt, expected.minRtt);
            EXPECT_EQ(read.savedTime, expected.savedTime);
        }
        ASSERT_TRUE(s->Query(&CSqlConnect::GetSavedPath, 0, "a:2", &read, &found));
        EXPECT_FALSE(found) << "another port is another server";

        ASSERT_TRUE(s->SavePath(0, "a:1", {0, 0, 1700000002}));
        ASSERT_TRUE(s->Query(&CSqlConnect::GetSavedPath, 0, "a:1", &read, &found));
        EXPECT_TRUE(found);
        EXPECT_EQ(read.rate, 0);
        EXPECT_EQ(read.savedTime, 1700000002);
        ASSERT_TRUE(s->Query(&CSqlConnect::GetSavedPath, 1, "a:1", &read, &found));
        EXPECT_EQ(read.rate, down.rate) << "the other direction keeps its own";

        // A direction without tables keeps nothing.
        ASSERT_TRUE(s->SavePath(2, "a:1", up));
        ASSERT_TRUE(s->Query(&CSqlConnect::GetSavedPath, 2, "a:1", &read, &found));
        EXPECT_FALSE(found);
    }
}

// A store made before the indexes (tables as the first versions made them, rows of both
// directions) gets them when opened and keeps every row; the lookups by file and by state
// then use them.
TEST_F(StoreTest, AStoreMadeBeforeTheIndexesGetsThemAndKeepsItsRows) {
    const std::string old = folder.path() + "/old.db";
    Exec(old,
         (std::string(kStoredSchema[0]).substr(0, std::string(kStoredSchema[0]).find(", Source")) +
          "); " + kStoredSchema[1] + "; " + kOldDownloadTable + "; " + kOldSegmentTable +
          "; insert into file_upload(File_ID, FileState) values('u', 3);"
          "insert into segment_upload values('u0', 0, 10, 2, 'u'), ('u1', 1, 10, 3, 'u');"
          "insert into file_download(File_ID, FileState, FilePath_Abs) values('d', 2, '/x/d');"
          "insert into segment_download values('d0', 0, 10, 2, 'd')")
             .c_str());
    ASSERT_TRUE(CSqlOperator::CreateDBTables(old));
    EXPECT_EQ(Column(old,
                     "select name from sqlite_master where type='index' and sql is not null "
                     "order by name"),
              (std::vector<std::string>{"file_download_state", "file_upload_state",
                                        "segment_download_file", "segment_upload_file"}));
    for (const char* lookup : {"select * from segment_upload where File_ID='u'",
                               "select * from segment_download where File_ID='d'",
                               "select * from file_upload where FileState=1",
                               "select * from file_download where FileState=4"}) {
        const std::string plan = FirstStepOfPlan(old, lookup);
        EXPECT_EQ(plan.rfind("SEARCH", 0), 0u) << lookup << ": " << plan;
    }

    CSqlOperator oldStore;
    oldStore.SetCurrentDatabase(old);
    NRXFile_t* up = NewFileInfo();
    ASSERT_TRUE(oldStore.GetFileInfo(0, "u", up));
    EXPECT_EQ(up->FileState, 3);
    ASSERT_EQ(up->SegmentList.size(), 2u);
    EXPECT_EQ(up->SegmentList[1]->SegState, 3);
    DestroyFile(up);
    NRXFileList finished;
    ASSERT_TRUE(oldStore.GetFileInfos(1, 2, &finished));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]->FilePath_Abs, "/x/d");
    ASSERT_EQ(finished[0]->SegmentList.size(), 1u);
    DestroyFileList(finished);
}

TEST_F(StoreTest, LongTextsAreCutTo512BytesOnInsert) {
    NRXFile_t* f = FullRecord("long", 0);
    f->FileName = std::string(600, 'n');
    f->FilePath = std::string(513, 'f');
    f->FilePath_Abs = std::string(512, 'a');
    f->Digest = std::string(700, 'd');
    ASSERT_TRUE(store.AddFileInfo(1, f));
    NRXFile_t* back = Read(1, "long");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->FileName, std::string(512, 'n'));
    EXPECT_EQ(back->FilePath, std::string(512, 'f'));
    EXPECT_EQ(back->FilePath_Abs, std::string(512, 'a'));
    EXPECT_EQ(back->Digest, std::string(700, 'd'));
    DestroyFile(back);
    DestroyFile(f);
}

TEST_F(StoreTest, HostileValuesTouchNoOtherRow) {
    const char* hostile[] = {
        "File_ID",
        "FileName",
        "Segment_ID",
        "x\" or \"1\"=\"1",
        "it's",
        "--",
        "a'); delete from file_upload; --",
        "\"\"",
        "a\"b'c",
    };
    for (const char* value : hostile) {
        SCOPED_TRACE(value);
        nrx::test::TempDir own;
        const std::string path = own.path() + "/h.db";
        ASSERT_TRUE(CSqlOperator::CreateDBTables(path));
        CSqlOperator s;
        s.SetCurrentDatabase(path);

        NRXFile_t* plain = FullRecord("plain", 2);
        plain->FileState = 0;
        ASSERT_TRUE(s.AddFileInfo(0, plain));
        bool exists = true;
        ASSERT_TRUE(s.Query(&CSqlConnect::FileInfoExist, 0, value, &exists));
        EXPECT_FALSE(exists) << "a value equal to a column name matched a row";

        NRXFile_t* evil = FullRecord(value, 1);
        evil->FileName = evil->Digest = evil->FilePath = evil->Pkg_ID = value;
        evil->SegmentList[0]->Segment_ID = value;
        ASSERT_TRUE(s.AddFileInfo(0, evil));
        NRXFile_t* back = NewFileInfo();
        ASSERT_TRUE(s.GetFileInfo(0, value, back));
        ExpectStoredFieldsEqual(*back, *evil);
        DestroyFile(back);

        evil->FileState = 3;
        evil->SegmentList[0]->SegState = 3;
        ASSERT_TRUE(s.PersistentFileInfo(0, evil));
        ASSERT_TRUE(s.DeleteFileInfo(0, evil));
        ASSERT_TRUE(s.Query(&CSqlConnect::FileInfoExist, 0, value, &exists));
        EXPECT_FALSE(exists);

        NRXFileList left;
        ASSERT_TRUE(s.GetFileInfos(0, &left));
        ASSERT_EQ(left.size(), 1u);
        ExpectStoredFieldsEqual(*left.front(), *plain);
        DestroyFileList(left);
        DestroyFile(evil);
        DestroyFile(plain);
    }
}

TEST_F(StoreTest, WritesAreAllOrNothingAndKeepTheirRowConditions) {
    NRXFile_t* a = FullRecord("a", 2);
    ASSERT_TRUE(store.AddFileInfo(0, a));

    // A second add of the same id never updates the row.
    NRXFile_t* again = FullRecord("a", 0);
    again->FileName = "changed";
    EXPECT_FALSE(store.AddFileInfo(0, again));
    NRXFile_t* back = Read(0, "a");
    ExpectStoredFieldsEqual(*back, *a);
    DestroyFile(back);

    // A file whose segment collides with a stored one is rolled back as a whole.
    NRXFile_t* b = FullRecord("b", 2);
    b->SegmentList[1]->Segment_ID = a->SegmentList[0]->Segment_ID;
    EXPECT_FALSE(store.AddFileInfo(0, b));
    EXPECT_EQ(Read(0, "b"), nullptr);

    // Persisting an absent row inserts nothing; the list form commits without checking.
    EXPECT_FALSE(store.PersistentFileInfo(0, b));
    EXPECT_EQ(Read(0, "b"), nullptr);
    EXPECT_TRUE(store.PersistentFileInfos(0, NRXFileList{b, nullptr, a}));
    EXPECT_TRUE(store.PersistentFileInfos(0, NRXFileList{}));
    EXPECT_EQ(Read(0, "b"), nullptr);

    // Value forms keep the same conditions.
    EXPECT_FALSE(store.AddSegmentInfo(0, a->SegmentList[0]->Segment_ID, 9, 9, 9, "a"));
    EXPECT_TRUE(store.AddSegmentInfo(0, "loose", 7, 8, 2, "a"));
    NRXSegment_t* loose = NewSegmentInfo();
    ASSERT_TRUE(store.Query(&CSqlConnect::GetSegmentInfo, 0, "loose", loose));
    EXPECT_EQ(loose->SegIndex, 7);
    EXPECT_EQ(loose->SegSize, 8u);
    EXPECT_EQ(loose->SegState, 2);
    DestroySegment(loose);
    EXPECT_TRUE(store.DeleteSegmentInfo(0, "loose"));
    EXPECT_FALSE(store.DeleteSegmentInfo(0, "loose"));
    bool exists = true;
    ASSERT_TRUE(store.Query(&CSqlConnect::PKGInfoExist, 0, a->Pkg_ID, &exists));
    EXPECT_TRUE(exists);
    NRXSegmentList segments;
    ASSERT_TRUE(store.Query(&CSqlConnect::GetSegmentInfos, 0, "a", &segments));
    EXPECT_EQ(segments.size(), 2u);
    DestroySegmentList(segments);

    // Absent rows read as "nothing there" without failing.
    NRXFile_t* untouched = NewFileInfo();
    untouched->FileName = "kept";
    EXPECT_TRUE(store.GetFileInfo(0, "absent", untouched));
    EXPECT_EQ(untouched->FileName, "kept");
    DestroyFile(untouched);
    NRXFileList none;
    EXPECT_TRUE(store.GetFileInfos(0, std::vector<std::string>{}, &none));
    EXPECT_TRUE(none.empty());

    // A direction without tables stores nothing and reports success.
    EXPECT_TRUE(store.AddFileInfo(2, b));
    EXPECT_EQ(Column(db, "select count(*) from file_upload")[0], "1");
    EXPECT_EQ(Column(db, "select count(*) from file_download")[0], "0");

    // Deleting by value leaves the segment rows; the record form removes both.
    EXPECT_TRUE(store.DeleteFileInfo(0, a));
    EXPECT_FALSE(store.DeleteFileInfo(0, "a"));
    EXPECT_EQ(Column(db, "select count(*) from segment_upload")[0], "0");

    // Without a database nothing runs.
    CSqlOperator unset;
    EXPECT_FALSE(unset.AddFileInfo(0, a));
    EXPECT_FALSE(unset.Query(&CSqlConnect::FileInfoExist, 0, "a", &exists));
    EXPECT_FALSE(store.GetFileInfos(0, static_cast<NRXFileList*>(nullptr)));
    DestroyFile(again);
    DestroyFile(a);
    DestroyFile(b);
}

TEST_F(StoreTest, AReadThatFailsHalfWayReportsFailure) {
    // Segment rows come through a view that raises an error at its third row.
    NRXFile_t* f = FullRecord("f", 0);
    ASSERT_TRUE(store.AddFileInfo(0, f));
    kittest::BreakSegmentReads(db, "f");
    NRXFile_t* back = NewFileInfo();
    EXPECT_FALSE(store.GetFileInfo(0, "f", back));
    EXPECT_EQ(back->File_ID, "f");
    DestroyFile(back);
    NRXFileList list;
    EXPECT_FALSE(store.GetFileInfos(0, std::vector<std::string>{"f"}, &list));
    EXPECT_EQ(list.size(), 1u) << "records read before the failure stay with the caller";
    DestroyFileList(list);
    DestroyFile(f);
}

// The store keeps its connection between operations; a store file removed after registration
// is not written on unseen: the next operation opens the path again, which makes an empty
// file there, and fails for want of its tables, as a connection made for it would.
TEST_F(StoreTest, AStoreRemovedAfterRegistrationIsNotWrittenOnUnseen) {
    NRXFile_t* f = FullRecord("f", 1);
    ASSERT_TRUE(store.AddFileInfo(0, f));
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((db + suffix).c_str());
    f->FileState = 3;
    EXPECT_FALSE(store.PersistentFileInfo(0, f));
    EXPECT_FALSE(store.AddFileInfo(1, f));
    bool exists = true;
    EXPECT_FALSE(store.Query(&CSqlConnect::FileInfoExist, 0, "f", &exists));
    EXPECT_EQ(Column(db, "select count(*) from sqlite_master"), std::vector<std::string>{"0"});
    DestroyFile(f);
}

// The desktop program reads the store while the kit writes it: a reader in the middle of its
// read never holds a commit up (nor makes it fail), and goes on seeing what it began with.
TEST_F(StoreTest, AReaderOnAnotherConnectionNeverHoldsACommitUp) {
    NRXFile_t* f = FullRecord("f", 1);
    ASSERT_TRUE(store.AddFileInfo(0, f));

    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
    const auto state = [reader] {
        int value = -1;
        sqlite3_exec(
            reader, "select FileState from file_upload where File_ID='f'",
            [](void* out, int, char** values, char**) {
                *static_cast<int*>(out) = std::atoi(values[0]);
                return 0;
            },
            &value, nullptr);
        return value;
    };
    ASSERT_EQ(sqlite3_exec(reader, "begin", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(state(), 4);

    f->FileState = 3;
    EXPECT_TRUE(store.PersistentFileInfo(0, f));
    EXPECT_EQ(state(), 4) << "the reader keeps the rows it began with";
    ASSERT_EQ(sqlite3_exec(reader, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(state(), 3);
    sqlite3_close(reader);
    DestroyFile(f);
}
