// Gate faults through the gate routes' handlers, on the fake kit with the gate portal: start
// values, definitions and records that cannot be written, other spellings of a live gate,
// damaged definition files at sign-in, and empty folders a sibling's clean-up took away.
#include "GateRoutesFixture.h"
#include "GateTestFiles.h"
#include "PathOccupant.h"

#include "gates/TGBaseFile.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>

#include <functional>
#include <random>

using gatetest::MakeFile;
using gatetest::ReadAll;

namespace {

class GateFaultsTest : public GateRoutesTest {
protected:
    QJsonObject Create(const QString& tgPath, QJsonObject body = {}) {
        body.insert("tgPath", tgPath);
        body.insert("ownerID", "u42");
        return Parse(HandleNewTg(context(), Body(body)));
    }
    // Signs the user out and in again: the gates load from what was stored.
    void SignInAgain() {
        core_->CloseActiveApp(0);
        ASSERT_TRUE(WaitForListCode(1));
        QString version;
        int taskNumber = 0;
        ASSERT_EQ(
            core_->ActiveApp(1, "127.0.0.1", 8443, "TOKEN", 0, 0, version, activeKey_, taskNumber),
            0);
        ASSERT_TRUE(WaitForListCode(0));
    }
    static QString RecordDb() { return appData() + "/u42/data/4/tg_record.db"; }
    static bool RunOn(const QString& dbPath, const QString& sql) {
        QSqlQuery query(gatetest::OpenForCheck(dbPath));
        return query.exec(sql);
    }
    static QStringList Records() {
        return gatetest::Column(RecordDb(), "select tgPath from tg_record order by tgPath");
    }
};

TEST_F(GateFaultsTest, StartTakesOnlyZeroOrOne) {
    for (int start : {2, -1, 256}) {
        EXPECT_EQ(Create(home_ + "/g", {{"start", start}})["error"], 150) << start;
        EXPECT_FALSE(QFileInfo::exists(home_ + "/g")) << start;
    }
    EXPECT_TRUE(Order().isEmpty());
    EXPECT_EQ(Create(home_ + "/g", {{"start", 1}})["enable"], 1);
    EXPECT_EQ(Parse(HandleStopTg(context(), Body({{"tgPath", home_ + "/g"}})))["error"], 0);
    EXPECT_EQ(Parse(HandleStartTg(context(), Body({{"tgPath", home_ + "/g"}})))["error"], 0);
}

// A creation whose definition or record cannot be written answers 156 and leaves no gate, no
// ".tg" and no record; an update whose definition cannot be written answers 153 and keeps
// the earlier definition.
TEST_F(GateFaultsTest, FailedWritesAreReportedAndTakenBack) {
    // A gate folder whose path leaves no room for the definition's name below it.
    QString deep = home_;
    while (deep.size() + 4 + 200 < 4090) deep += "/" + QString(199, QChar('d'));
    deep += "/" + QString(4086 - deep.size(), QChar('g'));
    ASSERT_TRUE(QDir().mkpath(deep));
    EXPECT_EQ(Create(deep)["error"], 156);
    EXPECT_FALSE(QFileInfo::exists(deep + "/.tg"));

    // A store that refuses the record.
    const QString refused = home_ + "/refused";
    ASSERT_TRUE(RunOn(RecordDb(),
                      "create trigger refuse before insert on tg_record "
                      "begin select raise(abort, 'disk full'); end"));
    EXPECT_EQ(Create(refused)["error"], 156);
    EXPECT_FALSE(QFileInfo::exists(refused + "/.tg"));
    EXPECT_TRUE(Order().isEmpty());
    ASSERT_TRUE(RunOn(RecordDb(), "drop trigger refuse"));
    SignInAgain();
    EXPECT_TRUE(Order().isEmpty());
    EXPECT_TRUE(Records().isEmpty());
    EXPECT_EQ(Create(refused)["error"], 0) << "the folder can be a gate again";

    const QString kept = NewGate("kept", {{"tgName", "before"}});
    ASSERT_TRUE(QFile::remove(kept + "/.tg/tgbase.dat"));
    ASSERT_TRUE(QDir().mkpath(kept + "/.tg/tgbase.dat"));  // no file can take its place
    EXPECT_EQ(Parse(HandleUpdateTgInfo(context(),
                                       Body({{"tgPath", kept}, {"tgName", "after"}})))["error"],
              153);
    EXPECT_EQ(Parse(HandleGetTg(context(), Query(kept)))["tgName"], "before");
}

// The same folder reached through a linked parent is the live gate itself: it cannot be made a
// second gate, which would take the live gate's database, nor does deleting it take the gate.
TEST_F(GateFaultsTest, AnotherSpellingOfALiveGateIsThatGate) {
    const QString real = NewGate("real");
    ASSERT_TRUE(QFile::link(home_, home_ + "/alias"));
    const QString alias = home_ + "/alias/real";
    const QByteArray database = ReadAll(real + "/.tg/tgfile.db");
    ASSERT_TRUE(QFileInfo::exists(real + "/.tg/tgfile.db"));
    EXPECT_EQ(Create(alias)["error"], 155);

    // Also while the live gate's definition file is missing.
    ASSERT_TRUE(QFile::remove(real + "/.tg/tgbase.dat"));
    EXPECT_EQ(Create(alias)["error"], 155);
    EXPECT_EQ(Create(real)["error"], 155);
    EXPECT_TRUE(QFileInfo::exists(real + "/.tg/tgfile.db"));
    EXPECT_EQ(ReadAll(real + "/.tg/tgfile.db"), database);
    EXPECT_FALSE(QFileInfo::exists(real + "/.tg/tgbase.dat"));

    EXPECT_EQ(Parse(HandleDeleteTg(context(), Body({{"tgPath", alias}})))["error"], 0);
    EXPECT_EQ(Order(), QStringList{real});
    EXPECT_TRUE(QFileInfo::exists(real + "/.tg/tgfile.db"));
}

// Definition files damaged while the user was away: at sign-in each is moved aside, the user
// is told, and the gate comes back from its record, stopped and with the creation defaults;
// it can then be deleted and made again.
TEST_F(GateFaultsTest, ADamagedDefinitionIsSetAsideAndTheGateRestoredStopped) {
    QByteArray absurdCount;
    {
        QDataStream out(&absurdCount, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_12);
        out << home_ + "/g" << QString("g") << qint64(1) << qint64(2) << QString() << QString("p")
            << QString("u42") << qint32(0x7fffffff);
    }
    QByteArray garbage(300, '\0');
    std::mt19937 random(34);
    for (char& byte : garbage) byte = char(random());
    const struct {
        const char* name;
        std::function<QByteArray(const QByteArray&)> damage;
    } cases[] = {
        {"cut inside an item", [](const QByteArray& sound) { return sound.left(11); }},
        {"random bytes", [&](const QByteArray&) { return garbage; }},
        {"an absurd receiver count", [&](const QByteArray&) { return absurdCount; }},
    };
    const QString gate = home_ + "/g";
    const QString file = gate + "/.tg/tgbase.dat";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Create(gate, {{"start", 1}, {"receiverIDs", QJsonArray{"r1"}}})["error"], 0);
        const QByteArray damaged = c.damage(ReadAll(file));
        MakeFile(file, damaged);
        core_->TakeSetAsideFiles();
        SignInAgain();

        const QJsonObject restored = Parse(HandleGetTg(context(), Query(gate)));
        EXPECT_EQ(restored["error"], 0);
        EXPECT_EQ(restored["enable"], 0);
        EXPECT_EQ(restored["ownerID"], "u42");
        EXPECT_EQ(restored["tgName"], "g");
        EXPECT_EQ(restored["receiverIDs"], QJsonArray());
        EXPECT_EQ(restored["uploadedOption"], 0);
        EXPECT_EQ(restored["pkgSize"], 524288000);
        const QList<SetAsideFile> told = core_->TakeSetAsideFiles();
        ASSERT_EQ(told.size(), 1);
        EXPECT_EQ(told[0].path, file);
        EXPECT_EQ(ReadAll(told[0].movedTo), damaged);
        EXPECT_TRUE(gatetest::GateLog(gate).contains("tgbase.dat is damaged"));

        SignInAgain();
        EXPECT_EQ(Parse(HandleGetTg(context(), Query(gate)))["enable"], 0)
            << "stopped in its record too";
        EXPECT_EQ(Parse(HandleDeleteTg(context(), Body({{"tgPath", gate}})))["error"], 0);
        EXPECT_FALSE(QFileInfo::exists(gate + "/.tg"));
        EXPECT_TRUE(Order().isEmpty());
    }

    // A damaged definition that no record names is set aside when the folder becomes a gate.
    MakeFile(file, garbage);
    EXPECT_EQ(Create(gate)["error"], 0);
    TGBase stored;
    EXPECT_TRUE(ReadTGBaseFile(gate, "u42", stored));
}

// Something other than a file where the gate records, a gate's definition or a gate's
// database is kept (a FIFO nobody writes, a folder, a link) holds no sign-in and refuses no
// gate: it is set aside under a dated name before anything opens it, the user hears of it, and
// the gate is made or loaded; a definition that is no file is a damaged one, so its gate comes
// back stopped.
TEST_F(GateFaultsTest, SomethingElseInAGateFilesPlaceIsSetAsideAndTheGateGoesOn) {
    const auto toldOf = [this](const QString& path) {
        for (const SetAsideFile& file : core_->TakeSetAsideFiles()) {
            if (file.path == path && file.why == SetAsideFile::Why::NotAFile &&
                file.movedTo.startsWith(path + ".damaged-")) {
                return true;
            }
        }
        return false;
    };
    int round = 0;
    for (const auto& occupant : nrx::test::AllOccupants()) {
        SCOPED_TRACE(occupant.name);
        const QString gate = home_ + "/g" + QString::number(++round);
        core_->CloseActiveApp(0);
        ASSERT_TRUE(WaitForListCode(1));
        QFile::remove(RecordDb());
        ASSERT_TRUE(nrx::test::PlaceOccupant(RecordDb().toStdString(), occupant.what));
        std::vector<std::string> fifos = {RecordDb().toStdString()};
        for (const char* name : {"tgbase.dat", "tgfile.db"}) {
            fifos.push_back((gate + "/.tg/" + name).toStdString());
        }
        nrx::test::FifoRescue rescue(fifos, std::chrono::seconds(20));
        SignInAgain();
        EXPECT_TRUE(toldOf(RecordDb()));
        ASSERT_EQ(Create(gate, {{"start", 1}})["error"], 0);
        EXPECT_EQ(Records(), QStringList{gate});

        for (const char* name : {"tgfile.db", "tgbase.dat"}) {
            const QString file = gate + "/.tg/" + name;
            core_->CloseActiveApp(0);
            ASSERT_TRUE(WaitForListCode(1));
            QFile::remove(file);
            ASSERT_TRUE(nrx::test::PlaceOccupant(file.toStdString(), occupant.what));
            SignInAgain();
            EXPECT_TRUE(toldOf(file)) << name;
            EXPECT_EQ(Order(), QStringList{gate}) << name;
        }
        EXPECT_EQ(Parse(HandleGetTg(context(), Query(gate)))["enable"], 0);
        EXPECT_TRUE(QFileInfo(gate + "/.tg/tgbase.dat").isFile());
        EXPECT_TRUE(QFileInfo(gate + "/.tg/tgfile.db").isFile());
        EXPECT_EQ(Parse(HandleDeleteTg(context(), Body({{"tgPath", gate}})))["error"], 0);
        EXPECT_FALSE(rescue.rescued());
    }
}

// A gate that moves its uploaded entries into "Sent": when the move of a file leaves its folder
// holding only an uploaded empty folder, the clean-up takes both; the empty folder's own finish
// then still makes its place in "Sent" and lets its row go.
TEST_F(GateFaultsTest, AnEmptyFolderTakenByASiblingsCleanUpStillReachesSent) {
    const QString gate = NewGate("m", {{"uploadedOption", 2}});
    MakeFile(gate + "/A/x.txt", "sent");
    ASSERT_TRUE(QDir().mkpath(gate + "/A/empty"));
    const QString rows = gate + "/.tg/tgfile.db";
    for (const QString& row :
         {QString("('r1','%1/A/x.txt',1,4,1,1,'%1','F1','T','P','p')").arg(gate),
          QString("('r2','%1/A/empty',0,0,0,1,'%1','F2','T','P','p')").arg(gate)}) {
        ASSERT_TRUE(RunOn(rows, "insert into tg_file values" + row));
    }
    emit core_->sig_tgFile_uploadFinish(gate, "F1");
    emit core_->sig_tgFile_uploadFinish(gate, "F2");
    QElapsedTimer waited;
    waited.start();
    while (!gatetest::Column(rows, "select tgfid from tg_file").isEmpty() &&
           waited.elapsed() < 10000) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    EXPECT_TRUE(gatetest::Column(rows, "select tgfid from tg_file").isEmpty());
    EXPECT_EQ(ReadAll(gate + "/Sent/A/x.txt"), "sent");
    EXPECT_TRUE(QFileInfo(gate + "/Sent/A/empty").isDir());
    EXPECT_FALSE(QFileInfo::exists(gate + "/A"));
}

}  // namespace
