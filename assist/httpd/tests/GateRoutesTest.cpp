// The gate routes' handlers, called without sockets, against a core on the fake kit with the
// gate portal: what the requests read, what the replies carry, the session's bounds.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include "GateRoutesFixture.h"
#include "gates/TGBaseFile.h"
#include "httpd/GateRoutes.h"

namespace {

TEST_F(GateRoutesTest, WithoutASessionEveryGateOperationAnswersOne) {
    NewGate("g");
    core_->CloseActiveApp(0);
    ASSERT_TRUE(WaitForListCode(1)) << "the session's end takes the gates away";
    EXPECT_EQ(HandleGetTgList(context(), {}).body, "{\"error\":1,\"tglist\":[]}");
    EXPECT_EQ(HandleNewTg(context(), Body({})).body, "{\"error\":1}");
    EXPECT_EQ(HandleGetTg(context(), Query(home_ + "/g")).body, "{\"error\":1}");
    EXPECT_EQ(HandleStartTg(context(), Body({{"tgPath", home_ + "/g"}})).body, "{\"error\":1}");

    EXPECT_EQ(HandleDeleteTg(context(), Body({{"tgPath", home_ + "/g"}})).body, "{\"error\":1}");
    // A late upload notification finds no engine and changes nothing.
    emit core_->sig_tgFile_uploadFinish(home_ + "/g", "file-1");
    EXPECT_TRUE(QFile::exists(home_ + "/g/.tg/tgbase.dat"));
}

TEST_F(GateRoutesTest, CreationTakesEachMemberOnlyWithItsTypeAndAnswersTheStoredGate) {
    EXPECT_EQ(Parse(HandleNewTg(context(), Body({})))["error"], 150) << "an empty path";
    EXPECT_EQ(Parse(HandleNewTg(context(), Body({{"tgPath", home_ + "/x"}})))["error"], 153)
        << "no owner";
    EXPECT_EQ(HandleNewTg(context(), Body({{"tgPath", "///"}, {"ownerID", "u42"}})).body,
              "{\"error\":150}");

    const QJsonObject reply =
        Parse(HandleNewTg(context(), Body({
                                         {"tgPath", home_ + "/g//"},
                                         {"ownerID", "u42"},
                                         {"isShowHiddenFile", true},
                                         {"depth", 2.5},
                                         {"receiverIDs", QJsonArray{"r1", 7, "r2"}},
                                         {"fileSortType", -1},
                                         {"uploadedOption", 258},
                                     })));
    EXPECT_EQ(reply.size(), 14);
    EXPECT_EQ(reply["error"], 0);
    EXPECT_EQ(reply["tgPath"], home_ + "/g");
    EXPECT_EQ(reply["isShowHiddenFile"], 0);
    EXPECT_EQ(reply["depth"], 0);
    EXPECT_EQ(reply["pkgSize"], 524288000);
    EXPECT_EQ(reply["notes"], "automatic upload");
    EXPECT_EQ(reply["receiverIDs"], (QJsonArray{"r1", "r2"}));
    EXPECT_EQ(reply["fileSortType"], 4294967295.0);
    EXPECT_EQ(reply["uploadedOption"], 2);
    EXPECT_EQ(reply["enable"], 0);
    EXPECT_GT(reply["createTime"].toDouble(), 0);
    EXPECT_EQ(Parse(HandleGetTg(context(), Query(home_ + "/g/"))), reply)
        << "a trailing slash names it too";
    EXPECT_EQ(Parse(HandleNewTg(context(),
                                Body({{"tgPath", home_ + "/g"}, {"ownerID", "u42"}})))["error"],
              155);
}

TEST_F(GateRoutesTest, AnUpdateLaysTheGivenMembersOverTheGateAndKeepsOneUploadedOption) {
    const QString gate = NewGate(
        "g", {{"notes", "mine"}, {"receiverIDs", QJsonArray{"a", "b"}}, {"uploadedOption", 1}});
    const auto read = [&] { return Parse(HandleGetTg(context(), Query(gate))); };

    EXPECT_EQ(HandleUpdateTgInfo(context(), Body({{"tgPath", gate}, {"tgName", "renamed"}})).body,
              "{\"error\":0}");
    EXPECT_EQ(read()["notes"], "mine");
    EXPECT_EQ(read()["receiverIDs"], (QJsonArray{"a", "b"}));
    EXPECT_EQ(read()["tgName"], "renamed");
    EXPECT_EQ(Parse(HandleUpdateTgInfo(
                  context(), Body({{"tgPath", gate}, {"receiverIDs", QJsonArray()}})))["error"],
              0);
    EXPECT_EQ(read()["receiverIDs"], QJsonArray());

    // Without the file manager's icons "keep" becomes "move into Sent": in the gate, in its
    // tgbase.dat and in what the page reads, alike.
    EXPECT_EQ(Parse(HandleUpdateTgInfo(context(),
                                       Body({{"tgPath", gate}, {"uploadedOption", 0}})))["error"],
              0);
    TGBase stored;
    ASSERT_TRUE(ReadTGBaseFile(gate, "u42", stored));
    EXPECT_EQ(stored.uploadedOption, 2);
    EXPECT_EQ(read()["uploadedOption"], 2);

    EXPECT_EQ(
        Parse(HandleUpdateTgInfo(context(), Body({{"tgPath", gate}, {"ownerID", "u7"}})))["error"],
        153);
    EXPECT_EQ(Parse(HandleUpdateTgInfo(context(), Body({{"tgPath", home_ + "/none"}})))["error"],
              153);
    EXPECT_FALSE(QFileInfo::exists(home_ + "/none"));
}

TEST_F(GateRoutesTest, GatesAreReorderedStartedAndStoppedByPath) {
    const QString a = NewGate("a");
    const QString b = NewGate("b");
    const QString c = NewGate("c");
    EXPECT_EQ(Parse(HandleMoveTg(context(), Body({{"tgPath", c}, {"operation", "END"}})))["error"],
              0);
    EXPECT_EQ(Order(), (QStringList{a, c, b})) << "an unknown operation moves up";
    EXPECT_EQ(Parse(HandleMoveTg(context(), Body({{"tgPath", a}, {"operation", "end"}})))["error"],
              0);
    EXPECT_EQ(Order(), (QStringList{c, b, a}));
    EXPECT_EQ(Parse(HandleSetTgIndex(context(), Body({{"tgPath", a}, {"index", "1"}})))["error"],
              0);
    EXPECT_EQ(Order(), (QStringList{a, c, b})) << "an index given as text is 0";
    EXPECT_EQ(Parse(HandleSetTgIndex(context(), Body({{"tgPath", a}, {"index", 3}})))["error"],
              150);

    EXPECT_EQ(Parse(HandleStartTg(context(), Body({{"tgPath", b + "/"}})))["error"], 0);
    EXPECT_EQ(Parse(HandleStartTg(context(), Body({{"tgPath", b}})))["error"], 150);
    EXPECT_EQ(Parse(HandleGetTg(context(), Query(b)))["enable"], 1);
    EXPECT_EQ(Parse(HandleStopTg(context(), Body({{"tgPath", b}})))["error"], 0);
    EXPECT_EQ(Parse(HandleStopTg(context(), Body({{"tgPath", b}})))["error"], 150);
    EXPECT_EQ(Parse(HandleStopTg(context(), Body({{"tgPath", "/"}})))["error"], 150);

    EXPECT_EQ(Parse(HandleDeleteTg(context(), Body({{"tgPath", b}})))["error"], 0);
    EXPECT_EQ(Order(), (QStringList{a, c}));
    EXPECT_FALSE(QFileInfo::exists(b + "/.tg"));
    EXPECT_EQ(Parse(HandleGetTg(context(), Query(b)))["error"], 156);
}

}  // namespace
