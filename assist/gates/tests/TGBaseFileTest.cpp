/*
 * Pins the byte layout of a gate's .tg/tgbase.dat from both sides. The fixture fills one record
 * and builds the same record's bytes by hand; the tests compare what the writer produces with
 * those bytes, and feed the reader and the damage check whole, short and broken variants of them.
 */
#include "GateTestFiles.h"

#include "gates/DataManager.h"
#include "gates/TGBaseFile.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace gatetest;

namespace {

// A QString item written out by hand: its byte length, then UTF-16 code units, big-endian.
QByteArray StringItem(const QString& text) {
    // "p" gives 00000002 0070: two bytes of text, then one code unit. An empty text gives a bare
    // 00000000, which differs from the ffffffff of a null one.
    QByteArray bytes;
    const quint32 length = quint32(text.size() * 2);
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.append(char((length >> shift) & 0xFF));
    }
    for (const QChar c : text) {
        bytes.append(char(c.unicode() >> 8));
        bytes.append(char(c.unicode() & 0xFF));
    }
    return bytes;
}

class TGBaseFile : public ::testing::Test {
protected:
    void SetUp() override {
        gate_ = dir_.path() + "/gate";
        MakeDir(gate_ + "/.tg");
        base_.tgPath = gate_;
        base_.tgName = QString();  // null: written as 0xFFFFFFFF
        base_.createTime = 1;
        base_.pkgSize = 524288000;
        base_.notes = "";
        base_.projectID = "p";
        base_.ownerID = "u";
        base_.receiverIDs = QStringList{"r1", QString::fromUtf8("é")};
        base_.fileSortType = 128;
        base_.depth = -1;
        base_.isShowHiddenFile = 1;
        base_.uploadedOption = 2;
    }

    // Everything up to and including ownerID, the receiver count, then the rest.
    QByteArray HeadBytes() const {
        // After the path come the null name, createTime 1 and pkgSize in eight bytes each, and the
        // empty notes. 524288000 is 0x1f400000.
        return StringItem(gate_) +
               QByteArray::fromHex(
                   "ffffffff"
                   "0000000000000001"
                   "000000001f400000"
                   "00000000") +
               StringItem("p") + StringItem("u");
    }
    QByteArray Golden() const {
        // The count 2 is followed by r1 and by é, which is one code unit, 00e9, and so has length
        // 2. The tail holds fileSortType 128 and depth -1 in four bytes each, then one byte each
        // for isShowHiddenFile and uploadedOption.
        return HeadBytes() + QByteArray::fromHex("00000002") + StringItem("r1") +
               QByteArray::fromHex("0000000200e9") + QByteArray::fromHex("00000080ffffffff0102");
    }
    QString DatPath() const { return gate_ + "/.tg/tgbase.dat"; }

    // A record whose fields show which ones the file overwrote.
    static TGBase Prefilled() {
        TGBase out;
        out.receiverIDs = QStringList{"before"};
        out.fileSortType = 7;
        out.depth = 8;
        out.isShowHiddenFile = 9;
        out.uploadedOption = 10;
        return out;
    }

    QTemporaryDir dir_;
    QString gate_;
    TGBase base_;
};

TEST_F(TGBaseFile, WritesTheGoldenBytes) {
    MakeFile(DatPath(), QByteArray(500, 'x'));  // an older, longer file is truncated
    // The trailing slash only affects where the file is found; the path stored inside comes from
    // the record and has none.
    ASSERT_TRUE(WriteTGBaseFile(gate_ + "/", base_));
    EXPECT_EQ(ReadAll(DatPath()).toHex(), Golden().toHex());
}

TEST_F(TGBaseFile, ReadsTheGoldenBytes) {
    MakeFile(DatPath(), Golden());
    TGBase out = Prefilled();
    ASSERT_TRUE(DataManager::GetTGBaseInfo(gate_, "u", out));
    EXPECT_EQ(out.tgPath, gate_);
    // The reader must keep null and empty apart: the name comes back null, the notes empty but not
    // null.
    EXPECT_TRUE(out.tgName.isNull());
    EXPECT_EQ(out.createTime, 1);
    EXPECT_EQ(out.pkgSize, 524288000);
    EXPECT_TRUE(out.notes.isEmpty());
    EXPECT_FALSE(out.notes.isNull());
    EXPECT_EQ(out.projectID, "p");
    EXPECT_EQ(out.ownerID, "u");
    // Receivers are appended to those already in the record, so a caller that reuses a record
    // keeps the old ones in front.
    EXPECT_EQ(out.receiverIDs, (QStringList{"before", "r1", QString::fromUtf8("é")}));
    EXPECT_EQ(out.fileSortType, 128);
    EXPECT_EQ(out.depth, -1);
    EXPECT_EQ(out.isShowHiddenFile, 1);
    EXPECT_EQ(out.uploadedOption, 2);
}

TEST_F(TGBaseFile, NoReceiversWritesTheCountZero) {
    base_.receiverIDs.clear();
    ASSERT_TRUE(WriteTGBaseFile(gate_, base_));
    // The count is written even when it is 0, and the tail follows it directly.
    EXPECT_EQ(ReadAll(DatPath()).toHex(),
              (HeadBytes() + QByteArray::fromHex("00000000"
                                                 "00000080ffffffff0102"))
                  .toHex());
}

TEST_F(TGBaseFile, ShortFilesLoadWhatTheyHold) {
    // Both cases stop before the tail, so loading succeeds while the four last fields keep their
    // prefilled values.
    const struct {
        const char* name;
        QByteArray bytes;
        QStringList receivers;
    } cases[] = {
        {"ends after ownerID", HeadBytes(), {"before"}},
        {"count 3, two receivers",
         HeadBytes() + QByteArray::fromHex("00000003") + StringItem("r1") + StringItem("r2"),
         {"before", "r1", "r2"}},
    };
    for (const auto& c : cases) {
        MakeFile(DatPath(), c.bytes);
        TGBase out = Prefilled();
        ASSERT_TRUE(DataManager::GetTGBaseInfo(gate_, "u", out)) << c.name;
        EXPECT_EQ(out.projectID, "p") << c.name;
        EXPECT_EQ(out.receiverIDs, c.receivers) << c.name;
        EXPECT_EQ(out.fileSortType, 7) << c.name;
        EXPECT_EQ(out.depth, 8) << c.name;
        EXPECT_EQ(out.isShowHiddenFile, 9) << c.name;
        EXPECT_EQ(out.uploadedOption, 10) << c.name;
    }
}

// A file that ends between two items is short, as older writers left it; one that ends
// inside an item or names more receivers than it can hold is damaged.
TEST_F(TGBaseFile, OnlyCutOrImpossibleFilesAreDamaged) {
    // A count of 3 with two receivers is merely short: 16 bytes follow it, and at four length
    // bytes per item at least they could hold three. Only eight bytes follow the count 2^31-1. The
    // cut at 9 leaves the path's length and five bytes of its text, and the cut receiver has three
    // of its four length bytes.
    const struct {
        const char* name;
        QByteArray bytes;
        bool damaged;
    } cases[] = {
        {"whole", Golden(), false},
        {"ends after ownerID", HeadBytes(), false},
        {"count 3, two receivers",
         HeadBytes() + QByteArray::fromHex("00000003") + StringItem("r1") + StringItem("r2"),
         false},
        {"an empty file", QByteArray(), false},
        {"cut inside the path", Golden().left(9), true},
        {"cut inside a receiver", HeadBytes() + QByteArray::fromHex("00000001000000"), true},
        {"a text of odd length", QByteArray::fromHex("00000003414243"), true},
        {"count 2^31-1", HeadBytes() + QByteArray::fromHex("7fffffff") + StringItem("r1"), true},
        {"count -1", HeadBytes() + QByteArray::fromHex("ffffffff"), true},
    };
    for (const auto& c : cases) {
        MakeFile(DatPath(), c.bytes);
        EXPECT_EQ(TGBaseFileIsDamaged(gate_), c.damaged) << c.name;
    }
    QFile::remove(DatPath());
    EXPECT_FALSE(TGBaseFileIsDamaged(gate_)) << "no file";
}

TEST_F(TGBaseFile, AnotherPathOrOwnerOrNoFileDoesNotLoad) {
    MakeFile(DatPath(), Golden());
    TGBase out;
    // The owner is compared with regard to case, and below a path that differs by a trailing slash
    // is refused too. The record is filled even on refusal, so callers must look at the result
    // before using it.
    EXPECT_FALSE(DataManager::GetTGBaseInfo(gate_, "U", out));
    EXPECT_EQ(out.ownerID, "u");  // read, but not accepted
    TGBase other;
    EXPECT_FALSE(DataManager::GetTGBaseInfo(gate_ + "/", "u", other));

    TGBase untouched = Prefilled();
    // Without a file the record is left exactly as it was passed in.
    EXPECT_FALSE(DataManager::GetTGBaseInfo(dir_.path() + "/none", "u", untouched));
    EXPECT_EQ(untouched.receiverIDs, QStringList{"before"});
    EXPECT_EQ(untouched.depth, 8);
}

}  // namespace
