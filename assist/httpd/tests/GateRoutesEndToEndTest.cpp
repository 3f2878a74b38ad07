// The gate routes with the real core, kit and development server: gates that keep, delete and
// move their uploaded files; gate paths and rows that would reach outside a gate; the limit of
// 6 gates under concurrent creations.
#include "GateApiFixture.h"
#include "GateTestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QStandardPaths>

#include <atomic>
#include <thread>
#include <vector>

using gatetest::MakeFile;
using gatetest::ReadAll;

namespace {

bool Exists(const QString& path) {
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

using GateRoutesEndToEnd = GateApiFixture;

TEST_F(GateRoutesEndToEnd, UploadedFilesAreKeptDeletedOrMovedIntoSentAsTheGateSays) {
    const QString keep = home_ + "/gates/keep";
    const QString remove = home_ + "/gates/delete";
    const QString move = home_ + "/gates/move";
    MakeFile(keep + "/a.txt", "keep me");
    MakeFile(remove + "/sub/b.txt", "delete me");
    MakeFile(remove + "/c.txt", "and me");
    MakeFile(move + "/A/B/c.txt", "move me");
    MakeFile(move + "/top.txt", "me too");
    MakeFile(move + "/Sent/top.txt", "an earlier one");

    ASSERT_EQ(CreateGate(keep + "/", 0), 0) << "a trailing slash names the same gate";
    ASSERT_EQ(CreateGate(remove, 1), 0);
    ASSERT_EQ(CreateGate(move, 2), 0);
    EXPECT_EQ(GatePaths(), (QStringList{keep, remove, move}));

    // The gate's thread removes an entry before its row, so the wait covers both.
    ASSERT_TRUE(ProcessUntil([&] {
        return !Exists(remove + "/sub") && !Exists(remove + "/c.txt") && !Exists(move + "/A") &&
               !Exists(move + "/top.txt") && Rows(remove).isEmpty() && Rows(move).isEmpty() &&
               Rows(keep).size() == 1 && Rows(keep).first().startsWith(keep + "/a.txt|2|");
    })) << (Rows(keep) + Rows(remove) + Rows(move)).join(",").toStdString();

    EXPECT_EQ(ReadAll(keep + "/a.txt"), "keep me");
    EXPECT_EQ(ReadAll(move + "/Sent/A/B/c.txt"), "move me");
    EXPECT_EQ(ReadAll(move + "/Sent/top (2).txt"), "me too");
    EXPECT_EQ(ReadAll(move + "/Sent/top.txt"), "an earlier one");
    for (const QString& gate : {keep, remove, move}) {
        EXPECT_TRUE(QFile::exists(gate + "/.tg/tgbase.dat")) << gate.toStdString();
    }

    // Start and stop notifications only move the kept entry's stored state.
    const QString keptId = Rows(keep).first().section('|', 2);
    emit core_->sig_tgFile_uploadStart(keep, keptId);
    ASSERT_TRUE(
        ProcessUntil([&] { return Rows(keep).first().startsWith(keep + "/a.txt|1|"); }, 30));
    emit core_->sig_tgFile_uploadInterrupt(keep, keptId);
    ASSERT_TRUE(
        ProcessUntil([&] { return Rows(keep).first().startsWith(keep + "/a.txt|3|"); }, 30));
    EXPECT_EQ(ReadAll(keep + "/a.txt"), "keep me");

    // Deleting a gate takes its metadata and leaves its files.
    EXPECT_EQ(Call("POST", "/norix/local/v1/delete-tg", QJsonObject{{"tgPath", move}})["error"], 0);
    EXPECT_FALSE(Exists(move + "/.tg"));
    EXPECT_EQ(ReadAll(move + "/Sent/A/B/c.txt"), "move me");
    EXPECT_EQ(GatePaths(), (QStringList{keep, remove}));
}

TEST_F(GateRoutesEndToEnd, GatesAreNeverMadeOverSystemHomeOrProgramFolders) {
    QDir().mkpath(home_ + "/links");
    ASSERT_TRUE(QFile::link("/etc", home_ + "/links/etc"));
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(home_ + "/gates/real/inner");
    ASSERT_EQ(CreateGate(home_ + "/gates/real", 0, 0), 0);

    const struct {
        QString path;
        int error;
        QString mustNotExist;
    } cases[] = {
        {"/", 150, "/.tg"},
        {home_, 150, home_ + "/.tg"},
        {home_ + "/links/etc", 150, "/etc/.tg"},
        {home_ + "/links/etc/nrx-gate", 150, "/etc/nrx-gate"},
        {"/etc", 150, "/etc/.tg"},
        {appData, 150, appData + "/.tg"},
        {"/nrx-gate-outside-home", 150, "/nrx-gate-outside-home"},
        {home_ + "/gates", 154, home_ + "/gates/.tg"},
        {home_ + "/gates/real/inner", 154, home_ + "/gates/real/inner/.tg"},
        {home_ + "/gates/../gates/x", 150, home_ + "/gates/x"},
    };
    for (const auto& c : cases) {
        const bool existedBefore = Exists(c.mustNotExist);
        EXPECT_EQ(CreateGate(c.path, 1), c.error) << c.path.toStdString();
        EXPECT_EQ(Exists(c.mustNotExist), existedBefore) << c.path.toStdString();
    }
    EXPECT_EQ(GatePaths(), QStringList{home_ + "/gates/real"});
    // delete-tg on a folder that is no gate leaves its ".tg" alone.
    QDir().mkpath(home_ + "/plain/.tg");
    MakeFile(home_ + "/plain/.tg/mine.txt", "user data");
    EXPECT_EQ(Call("POST", "/norix/local/v1/delete-tg",
                   QJsonObject{{"tgPath", home_ + "/plain"}})["error"],
              0);
    EXPECT_EQ(ReadAll(home_ + "/plain/.tg/mine.txt"), "user data");
}

// Uploaded entries that were tampered with after their upload: a finish notification for them
// (as the core sends when an upload is verified) deletes or moves nothing, inside or outside,
// and nothing is moved through a "Sent" folder that leads out of the gate.
TEST_F(GateRoutesEndToEnd, TamperedEntriesAreNeitherDeletedNorMoved) {
    const QString gate = home_ + "/gates/hostile";
    const QString outside = home_ + "/outside";
    MakeFile(gate + "/edited.txt", "0123456789");
    MakeFile(gate + "/linked.txt", "abcdefghij");
    MakeFile(gate + "/grown.txt", "grow");
    MakeFile(gate + "/fine.txt", "fine");
    MakeFile(outside + "/victim.txt", "0123456789");
    MakeFile(outside + "/victim2.txt", "abcdefghij");
    ASSERT_EQ(CreateGate(gate, 0), 0);
    ASSERT_TRUE(ProcessUntil([&] {
        const QStringList rows = Rows(gate);
        return rows.size() == 4 && rows.filter("|2|").size() == 4;
    })) << Rows(gate).join(",").toStdString();

    // Stopped, so the gate's own rescans send nothing again; notifications still reach it.
    ASSERT_EQ(Call("POST", "/norix/local/v1/stop-tg", QJsonObject{{"tgPath", gate}})["error"], 0);
    // Tampering: a row edited to lead out of the gate, a file replaced by a link to one outside,
    // a file that grew.
    ASSERT_TRUE(EditRows(gate, "update tg_file set tgfpath_Abs = ? where tgfpath_Abs = ?",
                         {gate + "/../../outside/victim.txt", gate + "/edited.txt"}));
    ASSERT_TRUE(QFile::remove(gate + "/linked.txt"));
    ASSERT_TRUE(QFile::link(outside + "/victim2.txt", gate + "/linked.txt"));
    MakeFile(gate + "/grown.txt", "grown since");
    QStringList fileIds;
    for (const QString& row : Rows(gate)) fileIds.append(row.section('|', 2));

    // First "Sent" leads out of the gate, so even the intact entry stays; then deleting.
    QDir().mkpath(outside + "/sent");
    ASSERT_TRUE(QFile::link(outside + "/sent", gate + "/Sent"));
    const struct {
        int option;
        const char* line;
        int refusals;
    } rounds[] = {{2, "[Move2Sent] refused", 4}, {1, "[Delete] refused", 3}};
    for (const auto& round : rounds) {
        ASSERT_EQ(Call("PUT", "/norix/local/v1/tg",
                       QJsonObject{{"tgPath", gate}, {"uploadedOption", round.option}})["error"],
                  0);
        for (const QString& fileId : fileIds) emit core_->sig_tgFile_uploadFinish(gate, fileId);
        ASSERT_TRUE(
            ProcessUntil([&] { return GateLog(gate).count(round.line) == round.refusals; }, 30))
            << GateLog(gate).toStdString();
    }

    // The intact entry may be the last one the gate's thread takes, after the refusals.
    EXPECT_TRUE(
        ProcessUntil([&] { return !Exists(gate + "/fine.txt") && Rows(gate).size() == 3; }, 30))
        << "the intact entry and its row go as asked, the others' rows stay";
    EXPECT_EQ(ReadAll(outside + "/victim.txt"), "0123456789");
    EXPECT_EQ(ReadAll(outside + "/victim2.txt"), "abcdefghij");
    EXPECT_EQ(QDir(outside).entryList(QDir::Files).size(), 2);
    EXPECT_TRUE(QDir(outside + "/sent").isEmpty());
    EXPECT_TRUE(Exists(gate + "/edited.txt"));
    EXPECT_EQ(QFileInfo(gate + "/linked.txt").symLinkTarget(), outside + "/victim2.txt");
    EXPECT_EQ(ReadAll(gate + "/grown.txt"), "grown since");
}

TEST_F(GateRoutesEndToEnd, TwentyConcurrentCreationsLeaveExactlySixGates) {
    std::vector<std::thread> clients;
    std::atomic<int> created{0};
    std::atomic<int> refused{0};
    for (int i = 0; i < 20; ++i) {
        clients.emplace_back([&, i] {
            int error = 8;
            while (error == 8) {  // busy: more requests than the API admits at once
                error = CreateGate(home_ + "/many/g" + QString::number(i), 0, 0);
            }
            if (error == 0) ++created;
            if (error == 158) ++refused;
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(created.load(), 6);
    EXPECT_EQ(refused.load(), 14);
    EXPECT_EQ(GatePaths().size(), 6);
    EXPECT_EQ(QDir(home_ + "/many").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 6)
        << "a refused creation makes no folder";
}

}  // namespace
