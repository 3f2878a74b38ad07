/*
 * Drives the IO_* callbacks, which read and write plain files and merged streams, against real
 * files in a temporary folder. The tests record members per entry name in an IOContext, then open,
 * read, write, seek and close through opaque handles that take the same context. In these calls
 * composition 0 opens one file as it stands, while 4 opens a merged stream, which on sending is
 * built from the members recorded under the entry's name. Positions count from the offset given at
 * open. Merged streams are checked by their member count, their trailing bytes, and by unpacking
 * them with mfile_unzip.
 */
#include "core/IOContext.h"

#include "mfile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

// Neighbouring bytes differ by 131 modulo 256, so data read from a slightly wrong offset doesn't
// match. With seed 1 the bytes start 7, 138, 13 (2 * 131 + 7 = 269, less 256). The sequence
// repeats after 256 bytes, so a shift by a multiple of 256 would go unnoticed.
QByteArray pattern(int size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7) & 0xff);
    return bytes;
}

// Makes the parent folders first, so tests can name nested paths freely. The QFile closes on
// return, so the bytes are on disk before a caller identifies or opens the file.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The marker text keeps a file that can't be opened apart from an empty one.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The mask 07777 keeps the set-id and sticky bits beside the permissions, so a set-id bit left on
// a file would show. Answers -1 when stat fails.
int modeOf(const QString& path) {
    struct stat info;
    return stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : -1;
}

// Reads a whole stream through the callbacks, in blocks.
QByteArray readAll(void* handle, IOContext* context) {
    // A failed read ends the loop just as the end of the stream does, so callers judge the result
    // by its count, its tail or a full comparison. Blocks of 700 bytes make longer streams take
    // several reads.
    QByteArray all;
    char block[700];
    for (int n; (n = IO_Read(handle, block, sizeof block, context)) > 0;) all.append(block, n);
    return all;
}

// The count is the big-endian 32-bit number in bytes 8 to 11, after the eight-byte tag: 0 0 0 3
// gives 3. Anything shorter or without the tag gives 0xffffffff, which can't be mistaken for a
// valid stream with 0 members.
quint32 memberCountOf(const QByteArray& stream) {
    if (stream.size() < 12 || !stream.startsWith("NRXMRG01")) return 0xffffffff;
    const auto* p = reinterpret_cast<const unsigned char*>(stream.constData() + 8);
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3];
}

class IOContextTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.path() + "/" + name; }
    static QByteArray bytes(const QString& text) { return QFile::encodeName(text); }

    // A member of entry `merged` whose content is written to disk now.
    SFile* member(const QString& merged, const QString& inner, const QByteArray& content) {
        // The tests hand this pointer to AppendMembers and don't use or delete it afterwards.
        auto* file = new SFile;
        file->file_abs = path("src/" + inner);
        file->file_path = inner;
        file->file_size = static_cast<uint64_t>(content.size());
        file->file_mode = 0100644;
        file->combination_fname = merged;
        writeFile(file->file_abs, content);
        // Has to follow the write: the identity is taken from the file now on disk, and later
        // checks hold the member to it.
        file->source = varn::IdentifyFile(bytes(file->file_abs).constData());
        return file;
    }

    // Declared before the context, so it is destroyed after it and the folder outlasts whatever
    // the context still refers to.
    QTemporaryDir dir;
    IOContext context{QString()};
};

// The segment starts at byte 1000 of 5000, so position 0 is file byte 1000 and position 3990 is
// file byte 4990, which leaves 10 bytes to read.
TEST_F(IOContextTest, PlainPositionsAreRelativeToTheOpenOffset) {
    const QByteArray content = pattern(5000, 1);
    writeFile(path("plain.bin"), content);
    void* handle = IO_Open_Send(bytes(path("plain.bin")), 0, 1000, &context);
    ASSERT_NE(handle, nullptr);

    char buffer[64];
    ASSERT_EQ(IO_ReadAt(handle, 0, buffer, 64, &context), 64);
    EXPECT_EQ(QByteArray(buffer, 64), content.mid(1000, 64));
    // Whatever origin the kit names, the seek is from the segment's start.
    ASSERT_EQ(IO_Seek(handle, 100, 2, &context), 0);
    // Reads from the position the seek set, 1000 + 100 = 1100, whatever the positioned read before
    // it did.
    ASSERT_EQ(IO_Read(handle, buffer, 64, &context), 64);
    EXPECT_EQ(QByteArray(buffer, 64), content.mid(1100, 64));
    // Short at the end of the file, nothing beyond it.
    EXPECT_EQ(IO_ReadAt(handle, 3990, buffer, 64, &context), 10);
    EXPECT_EQ(IO_Close(handle, &context), 0);
}

// The sequential write starts at the open offset, 100, and the positioned one lands at 100 + 50 =
// 150. The other bytes must stay 'x', so the open may not truncate.
TEST_F(IOContextTest, ReceiveWritesAtRelativeOffsetsAndKeepsTheRestOfTheFile) {
    writeFile(path("recv.tmp"), QByteArray(300, 'x'));
    void* handle = IO_Open_Receive(bytes(path("recv.tmp")), 0, 100, &context);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(IO_Write(handle, "AB", 2, &context), 2);
    EXPECT_EQ(IO_WriteAt(handle, 50, "CD", 2, &context), 2);
    EXPECT_EQ(IO_Close(handle, &context), 0);
    QByteArray expected(300, 'x');
    expected.replace(100, 2, "AB");
    expected.replace(150, 2, "CD");
    EXPECT_EQ(readFile(path("recv.tmp")), expected);
}

// What stands at a partial file's name in its place (a link, a FIFO, a user's file linked in
// under it) is never opened for writing, plain or merged: the data would go wherever the
// link points, into the user's file, or the open wait.
TEST_F(IOContextTest, ReceiveOpensNeitherALinkNorAFifoAtThePartialsName) {
    // The shared target of both links; its content at the end shows whether any open wrote through
    // one of them.
    writeFile(path("elsewhere"), QByteArray("keep"));
    ASSERT_EQ(symlink(bytes(path("elsewhere")).constData(), bytes(path("link.norix")).constData()),
              0);
    // Opening a FIFO for writing normally blocks until a reader comes, and none does here, so a
    // plain open would hang the test.
    ASSERT_EQ(mkfifo(bytes(path("fifo.norix")).constData(), 0600), 0);
    // A hard link is a regular file by type, so a check for links and FIFOs alone would let it
    // through. What sets it apart is its link count, 2 here.
    ASSERT_EQ(link(bytes(path("elsewhere")).constData(), bytes(path("linked.norix")).constData()),
              0);
    for (const char* name : {"link.norix", "fifo.norix", "linked.norix"}) {
        for (int composition : {0, 4}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(composition));
            EXPECT_EQ(IO_Open_Receive(bytes(path(name)), composition, 0, &context), nullptr);
        }
    }
    // Its size is asked without waiting on the FIFO, and is none.
    FileInfo_t info{};
    EXPECT_EQ(IO_Stat(bytes(path("fifo.norix")), &info, &context), -1);
    EXPECT_EQ(readFile(path("elsewhere")), QByteArray("keep"));
}

TEST_F(IOContextTest, OpensAnswerNullForMissingFilesAndCreateNothing) {
    // The parent folder is missing too, so the check below also covers a folder made on the way.
    const QString missing = path("nothing/here.norix");
    EXPECT_EQ(IO_Open_Receive(bytes(missing), 0, 0, &context), nullptr);
    EXPECT_EQ(IO_Open_Send(bytes(missing), 0, 0, &context), nullptr);
    EXPECT_FALSE(QFileInfo::exists(missing));
    EXPECT_EQ(IO_Open_Send(nullptr, 0, 0, &context), nullptr);
    EXPECT_EQ(IO_Open_Receive(nullptr, 4, 0, &context), nullptr);
}

// The kit's callbacks report failure by value, so a null handle or path must come back as -1 and
// not crash.
TEST_F(IOContextTest, NullHandlesAndArgumentsAnswerMinusOne) {
    char buffer[4];
    FileInfo_t info{};
    EXPECT_EQ(IO_Close(nullptr, &context), -1);
    EXPECT_EQ(IO_Read(nullptr, buffer, 4, &context), -1);
    EXPECT_EQ(IO_Write(nullptr, buffer, 4, &context), -1);
    EXPECT_EQ(IO_Seek(nullptr, 0, 0, &context), -1);
    EXPECT_EQ(IO_ReadAt(nullptr, 0, buffer, 4, &context), -1);
    EXPECT_EQ(IO_WriteAt(nullptr, 0, buffer, 4, &context), -1);
    EXPECT_EQ(IO_Create(nullptr, 0644, 0, &context), -1);
    EXPECT_EQ(IO_Delete(nullptr, &context), -1);
    EXPECT_EQ(IO_Stat(nullptr, &info, &context), -1);
    EXPECT_EQ(IO_Stat(bytes(path("missing")), &info, &context), -1);
    EXPECT_EQ(IO_Stat(bytes(path("missing")), nullptr, &context), -1);
}

TEST_F(IOContextTest, CreateMakesFoldersAndAnEmptyFileOnceWithPermissionBitsOnly) {
    // The umask shapes the modes checked below, so it is fixed here. Under 022, a file asked for
    // with 04744 ends as 0744: the 04000 bit is dropped and the umask removes nothing more.
    const mode_t old = umask(022);
    const QString file = path("a/b/c/file.norix");
    ASSERT_EQ(IO_Create(bytes(file), 04744, 7, &context), 0);
    EXPECT_EQ(modeOf(path("a")), 0755);
    EXPECT_EQ(modeOf(path("a/b/c")), 0755);
    EXPECT_EQ(modeOf(file), 0744);  // no set-id bit from the server
    EXPECT_EQ(QFileInfo(file).size(), 0);

    // A second create of an existing file succeeds but leaves both its content and its existence
    // alone; the size of 4 below is that of "kept".
    writeFile(file, "kept");
    EXPECT_EQ(IO_Create(bytes(file), 0600, 0, &context), 0);
    EXPECT_EQ(readFile(file), "kept");

    FileInfo_t info{};
    EXPECT_EQ(IO_Stat(bytes(file), &info, &context), 0);
    EXPECT_EQ(info.size, 4);
    EXPECT_EQ(IO_Delete(bytes(file), &context), 0);
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_EQ(IO_Delete(bytes(file), &context), -1);

    // A folder that cannot be made.
    writeFile(path("blocker"), "x");
    // "blocker" is a regular file, so no folder can be made beneath it.
    EXPECT_EQ(IO_Create(bytes(path("blocker/sub/f")), 0644, 0, &context), -1);
    // The umask belongs to the whole process, so it is put back for the tests that follow.
    umask(old);
}

TEST_F(IOContextTest, MergedSendGathersTheEntrysMembersInListOrder) {
    const QString entry = path("pkg/merged.0");
    const QString other = path("pkg/merged.1");
    // The empty member adds nothing to the tail, so only the member count and the unpacked file
    // show that it was sent.
    const QByteArray a = pattern(10, 1), b = pattern(2000, 2), c = pattern(0, 3);
    // The other entry's member sits between those of this one, so gathering has to pick by entry
    // name and can't take a contiguous run.
    context.AppendMembers({member(entry, "d/a.txt", a), member(other, "x.txt", pattern(5, 9)),
                           member(entry, "d/e/b.bin", b), member(entry, "c.txt", c)});

    void* handle = IO_Open_Send(bytes(entry), 4, 0, &context);
    ASSERT_NE(handle, nullptr);
    const QByteArray stream = readAll(handle, &context);
    EXPECT_EQ(IO_Close(handle, &context), 0);
    EXPECT_EQ(memberCountOf(stream), 3u);
    EXPECT_TRUE(stream.endsWith(a + b + c));

    // Unpacked again, the three members come out whole.
    writeFile(path("stream"), stream);
    QDir().mkpath(path("out"));
    ASSERT_EQ(mfile_unzip(bytes(path("stream")), stream.size(), bytes(path("out")), nullptr), 0);
    EXPECT_EQ(readFile(path("out/d/a.txt")), a);
    EXPECT_EQ(readFile(path("out/d/e/b.bin")), b);
    EXPECT_EQ(readFile(path("out/c.txt")), c);
    EXPECT_FALSE(QFileInfo::exists(path("out/x.txt")));

    // A later segment starts at its offset; positions stay relative to it.
    handle = IO_Open_Send(bytes(entry), 4, 100, &context);
    ASSERT_NE(handle, nullptr);
    char buffer[50];
    ASSERT_EQ(IO_ReadAt(handle, 20, buffer, 50, &context), 50);
    // Open offset 100 plus position 20 is stream byte 120.
    EXPECT_EQ(QByteArray(buffer, 50), stream.mid(120, 50));
    EXPECT_EQ(IO_Close(handle, &context), 0);
    // An offset beyond the stream fails the open.
    EXPECT_EQ(IO_Open_Send(bytes(entry), 4, stream.size() + 1, &context), nullptr);
}

// An entry's member table is made once and read by every open of the entry, none copying
// it; once the entry's members change, later opens read a new table with them while a
// stream already open keeps the one it began with.
TEST_F(IOContextTest, OpensOfAnEntryShareOneTableUntilItsMembersChange) {
    const QString entry = path("pkg/merged.0");
    const QByteArray a = pattern(3000, 1), b = pattern(40, 2), c = pattern(700, 3);
    context.AppendMembers({member(entry, "a", a), member(entry, "b", b)});
    // Compares tables by address, which tells a shared table from an equal copy.
    const auto tableOf = [](void* handle) {
        return static_cast<IOFileHandle*>(handle)->members.get();
    };
    void* first = IO_Open_Send(bytes(entry), 4, 0, &context);
    // A different start offset must not lead to a table of its own.
    void* second = IO_Open_Send(bytes(entry), 4, 100, &context);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(tableOf(first), tableOf(second));

    context.AppendMembers({member(entry, "c", c)});
    void* third = IO_Open_Send(bytes(entry), 4, 0, &context);
    ASSERT_NE(third, nullptr);
    // The first handle is still open and holds its table, so the new table can't have landed at
    // the same address by chance.
    EXPECT_NE(tableOf(third), tableOf(first));
    EXPECT_TRUE(readAll(third, &context).endsWith(a + b + c));
    // Read only after the third member was added, yet it must still show the two members present
    // when this handle was opened.
    const QByteArray before = readAll(first, &context);
    EXPECT_EQ(memberCountOf(before), 2u);
    EXPECT_TRUE(before.endsWith(a + b));
    for (void* handle : {first, second, third}) EXPECT_EQ(IO_Close(handle, &context), 0);
}

// The entry's table is the only copy of its members the context keeps: what a member records
// comes back from it as given, and a member recorded without its file gets the file its path
// names now, which every later check and stream holds it to.
TEST_F(IOContextTest, AnEntrysTableKeepsItsMembersAndTheFilesRecordedForThem) {
    const QString entry = path("pkg/merged.0");
    // The leading slash and the non-ASCII name are there for the stream checks below: the path
    // goes into the stream as UTF-8 without its first slash.
    SFile* known = member(entry, "/d/\u00e4 x.txt", "first");
    SFile* unknown = member(entry, "/e.bin", pattern(300, 4));
    // Makes this the member recorded without its file, so MembersHold answers false until a source
    // is adopted.
    unknown->source = {};
    // Copied before the pointer is handed over, to compare with what the table gives back.
    const SFile given = *unknown;
    context.AppendMembers({known, unknown});
    EXPECT_FALSE(context.MembersHold(entry));

    // Returns just the members that gained a source in this call: the one already identified is
    // left out, and a second call returns an empty list.
    const QList<SFile> adopted = context.AdoptMemberSources(entry);
    ASSERT_EQ(adopted.size(), 1);
    EXPECT_EQ(adopted[0].file_abs, given.file_abs);
    EXPECT_EQ(adopted[0].file_path, given.file_path);
    EXPECT_EQ(adopted[0].file_size, given.file_size);
    EXPECT_EQ(adopted[0].file_mode, given.file_mode);
    EXPECT_EQ(adopted[0].combination_fname, entry);
    EXPECT_TRUE(adopted[0].source.known);
    EXPECT_EQ(adopted[0].source, varn::IdentifyFile(bytes(given.file_abs).constData()));
    EXPECT_TRUE(context.AdoptMemberSources(entry).isEmpty());
    EXPECT_TRUE(context.MembersHold(entry));

    void* handle = IO_Open_Send(bytes(entry), 4, 0, &context);
    ASSERT_NE(handle, nullptr);
    const QByteArray stream = readAll(handle, &context);
    EXPECT_EQ(IO_Close(handle, &context), 0);
    EXPECT_TRUE(stream.contains(QString("d/\u00e4 x.txt").toUtf8()));
    EXPECT_FALSE(stream.contains("/d/"));
    EXPECT_TRUE(stream.endsWith("first" + pattern(300, 4)));

    // Written again, the member is no longer the file recorded for it.
    writeFile(given.file_abs, pattern(300, 5));
    // Leaves the access time alone and sets the modification time to one second after the epoch.
    // Size is unchanged at 300 bytes and a quick rewrite might carry the same timestamp, so the
    // time is forced to differ.
    struct timespec later[2] = {{0, UTIME_OMIT}, {1, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, bytes(given.file_abs).constData(), later, 0), 0);
    EXPECT_FALSE(context.MembersHold(entry));
    // An entry without members has nothing that could have changed, so it holds.
    EXPECT_TRUE(context.MembersHold(path("pkg/none")));
}

TEST_F(IOContextTest, MergedSendMatchesTheWholeNameExactly) {
    const QString entry = path("pkg/Merged.0");
    context.AppendMembers({member(entry, "a.txt", "abc")});
    // The variants differ in case, by an added character and by a missing ending. Each open still
    // succeeds and yields a well-formed stream with 0 members.
    for (const QString& name : {path("pkg/merged.0"), path("pkg/Merged.0x"), path("pkg/Merged")}) {
        void* handle = IO_Open_Send(bytes(name), 4, 0, &context);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(memberCountOf(readAll(handle, &context)), 0u) << name.toStdString();
        IO_Close(handle, &context);
    }
}

TEST_F(IOContextTest, RemovedMembersAreNotGatheredAgain) {
    const QString entry = path("pkg/merged.0");
    const QString other = path("pkg/merged.1");
    // The removed members stand on both sides of the one that must stay, so removal has to go
    // through the whole list.
    context.AppendMembers(
        {member(entry, "a", "1"), member(other, "b", "2"), member(entry, "c", "3")});
    context.RemoveMembers(entry);
    EXPECT_EQ(context.MemberCount(), 1);

    void* handle = IO_Open_Send(bytes(entry), 4, 0, &context);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(memberCountOf(readAll(handle, &context)), 0u);
    IO_Close(handle, &context);
}

TEST_F(IOContextTest, MergedStreamSentThroughTheCallbacksIsReceivedWhole) {
    const QString entry = path("pkg/merged.0");
    QList<SFile*> members;
    QList<QByteArray> contents;
    for (int i = 0; i < 40; ++i) {
        // Sizes run from 0 to 39 * 97 = 3783 bytes, so the first member is empty and the rest
        // start at varied places in the stream.
        contents.append(pattern(i * 97, i));
        members.append(member(entry, QString("f/%1.dat").arg(i), contents.last()));
    }
    context.AppendMembers(members);

    void* source = IO_Open_Send(bytes(entry), 4, 0, &context);
    ASSERT_NE(source, nullptr);
    const QByteArray stream = readAll(source, &context);
    IO_Close(source, &context);

    // The receiving side: the kit creates the temporary file, then writes two segments.
    const QString temp = path("dl/merged.0ID.norix");
    context.SetDownloadDir(path("dl"));
    ASSERT_EQ(IO_Create(bytes(temp), 0600, 0, &context), 0);
    // Rounds down, so for an odd size the second segment is one byte longer: 7 bytes split into 3
    // and 4.
    const int half = stream.size() / 2;
    for (const auto& segment :
         {std::make_pair(half, stream.mid(half)), std::make_pair(0, stream.left(half))}) {
        // The later half goes first, into a still empty file, so segments may arrive in either
        // order. Each is written at position 0 of its own handle, and the open offset puts it in
        // place.
        void* sink = IO_Open_Receive(bytes(temp), 4, segment.first, &context);
        ASSERT_NE(sink, nullptr);
        EXPECT_EQ(IO_WriteAt(sink, 0, segment.second.constData(), segment.second.size(), &context),
                  segment.second.size());
        EXPECT_EQ(IO_Close(sink, &context), 0);
    }
    ASSERT_EQ(readFile(temp), stream);
    ASSERT_EQ(mfile_unzip(bytes(temp), stream.size(), bytes(path("dl")), nullptr), 0);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(readFile(path(QString("dl/f/%1.dat").arg(i))), contents[i]) << i;

    // The receiving open never creates the file it was not asked to.
    EXPECT_EQ(IO_Open_Receive(bytes(path("dl/other.norix")), 4, 0, &context), nullptr);
    EXPECT_FALSE(QFileInfo::exists(path("dl/other.norix")));
}

// A source that is no longer the file recorded for it: a plain open refuses it, and a merged
// stream fails the read that reaches the member, without any of its bytes.
TEST_F(IOContextTest, ChangedSourcesAreRefused) {
    const QString plain = path("plain.bin");
    writeFile(plain, pattern(3000, 5));
    // Records the identity that later plain opens of this path are held to; the open that follows
    // shows an unchanged file is accepted.
    context.uploadSources.Expect(bytes(plain), varn::IdentifyFile(bytes(plain).constData()));
    void* handle = IO_Open_Send(bytes(plain), 0, 0, &context);
    ASSERT_NE(handle, nullptr);
    IO_Close(handle, &context);
    writeFile(plain, pattern(3000, 6));  // same size, written again
    struct timespec later[2] = {{0, UTIME_OMIT}, {1, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, bytes(plain).constData(), later, 0), 0);
    EXPECT_EQ(IO_Open_Send(bytes(plain), 0, 0, &context), nullptr);

    const QString entry = path("pkg/merged.1");
    context.AppendMembers({member(entry, "a", pattern(800, 1)), member(entry, "b", "bbbb")});
    // The link's target has 4 bytes like the recorded "bbbb", so comparing sizes alone would miss
    // the swap.
    QFile::remove(path("src/b"));
    writeFile(path("other"), "XXXX");
    ASSERT_EQ(symlink(bytes(path("other")).constData(), bytes(path("src/b")).constData()), 0);
    // The open succeeds although a member has changed; the refusal comes with the read that
    // reaches it.
    handle = IO_Open_Send(bytes(entry), 4, 0, &context);
    ASSERT_NE(handle, nullptr);
    char buffer[2000] = {};
    EXPECT_EQ(IO_ReadAt(handle, 0, buffer, sizeof buffer, &context), -1);
    // The first member can't hold "XXXX" itself, as neighbouring pattern bytes always differ, so a
    // match could only come from the link's target.
    EXPECT_EQ(QByteArray(buffer, sizeof buffer).indexOf("XXXX"), -1);
    IO_Close(handle, &context);
}

// Opens run on transfer threads while the session edits the member list.
TEST_F(IOContextTest, OpensAndMemberEditsRunTogether) {
    const QString entry = path("pkg/merged.0");
    writeFile(path("src/a"), "a");
    std::atomic<bool> done{false};
    std::thread opener([&] {
        while (!done) {
            void* handle = IO_Open_Send(bytes(entry), 4, 0, &context);
            // An open may answer null while the members change, and that is accepted here. The
            // test looks for a crash, a hang or a wrong final count.
            if (handle) IO_Close(handle, &context);
        }
    });
    for (int i = 0; i < 300; ++i) {
        auto* file = new SFile{path("src/a"), "a", 1, 0100644, entry, {}};
        context.AppendMembers({file});
        context.SetDownloadDir(path(QString::number(i)));
        context.RemoveMembers(entry);
    }
    // Must come before the join, or the opener would loop for ever.
    done = true;
    opener.join();
    EXPECT_EQ(context.MemberCount(), 0);
}

TEST(IOHandlerTables, SlotsInKitOrderWithTheContextAsUser) {
    // The braces matter: with parentheses this line would declare a function and not an object.
    IOContext context{QString()};
    const IOHandler_t send = SendIOHandler(&context);
    const IOHandler_t receive = ReceiveIOHandler(&context);
    EXPECT_EQ(send.create, IO_Create);
    EXPECT_EQ(send.del, IO_Delete);
    EXPECT_EQ(send.stat, IO_Stat);
    EXPECT_EQ(send.open, IO_Open_Send);
    EXPECT_EQ(receive.open, IO_Open_Receive);
    EXPECT_EQ(send.close, IO_Close);
    EXPECT_EQ(send.read, IO_Read);
    EXPECT_EQ(send.write, IO_Write);
    EXPECT_EQ(send.seek, IO_Seek);
    EXPECT_EQ(send.readAt, IO_ReadAt);
    EXPECT_EQ(send.writeAt, IO_WriteAt);
    EXPECT_EQ(send.user, &context);
    EXPECT_EQ(receive.user, &context);
}

}  // namespace
