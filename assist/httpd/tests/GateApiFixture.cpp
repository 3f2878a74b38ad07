/*
 * Brings up a signed-in session against a development server and lets tests drive it from two
 * sides: through HTTPS calls to the local API, and by looking straight into a gate's ".tg" folder.
 * Signing in fills the key that each call sends and the user id that new gates name as owner, so
 * both must be set before a gate can be made. Work on other threads shows up late, so tests poll
 * for its results while the event loop runs.
 */
#include "GateApiFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QThread>
#include <QVariant>

#include "GateTestFiles.h"
#include "HttpsCall.h"

void GateApiFixture::SetUp() {
    NorixCore::SetOutNetwork(false);
    home_ = QDir::homePath();
    server_ = std::make_unique<nrx::test::DevServerProcess>();
    core_ = std::make_unique<NorixCore>("KEY", 1);
    portal_ = std::make_unique<NorixPortal>(core_.get());
    httpd_ = std::make_unique<NorixHttpd>(core_.get(), portal_.get());
    // Connected before ActiveApp, because the id is checked right after that call returns, with no
    // event loop run in between.
    QObject::connect(core_.get(), &NorixCore::sig_usrActiveApp,
                     [this](const QString& userId) { userId_ = userId; });
    ASSERT_EQ(httpd_->StartHttpdServer(-8887), 0);
    QString version;
    int tasks = 0;
    ASSERT_EQ(core_->ActiveApp(0, "127.0.0.1", server_->RestPort(), "demo-token", 0, 0, version,
                               activeKey_, tasks),
              0);
    ASSERT_FALSE(userId_.isEmpty());
    // The controller builds the user's gate engine on its own thread.
    ASSERT_TRUE(
        ProcessUntil([this] { return Call("GET", "/norix/local/v1/tg-list")["error"] == 0; }));
}

// Goes from the user to the used: the API holds plain pointers to the portal and the core, and the
// portal one to the core. This also runs after a failed assertion in SetUp, hence the check of
// core_.
void GateApiFixture::TearDown() {
    httpd_.reset();
    if (core_) core_->CloseActiveApp(0);
    portal_.reset();
    core_.reset();
    NorixCore::SetOutNetwork(false);
}

QJsonObject GateApiFixture::Call(const std::string& method, const std::string& pathAndQuery,
                                 const QJsonObject& body) {
    const nrx::test::HttpsAnswer answer = nrx::test::CallHttps(nrx::test::LocalApiRequest(
        httpd_->Port(), activeKey_.toStdString(), method, pathAndQuery,
        QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString()));
    EXPECT_EQ(answer.curlCode, 0);
    EXPECT_EQ(answer.status, 200);
    // A body that is no JSON object gives an empty object, so "error" is then missing rather than
    // 0.
    return QJsonDocument::fromJson(QByteArray::fromStdString(answer.body)).object();
}

int GateApiFixture::CreateGate(const QString& tgPath, int uploadedOption, int start) {
    const QJsonObject reply = Call("POST", "/norix/local/v1/tg",
                                   QJsonObject{{"tgPath", tgPath},
                                               {"tgName", QFileInfo(tgPath).fileName()},
                                               {"projectID", "project-1"},
                                               {"ownerID", userId_},
                                               {"uploadedOption", uploadedOption},
                                               {"start", start}});
    // -1 stands for a reply without a numeric "error", which keeps it apart from success.
    return reply["error"].toInt(-1);
}

QStringList GateApiFixture::GatePaths() {
    QStringList paths;
    for (const QJsonValue& gate : Call("GET", "/norix/local/v1/tg-list")["tglist"].toArray()) {
        paths.append(gate.toObject()["tgPath"].toString());
    }
    return paths;
}

bool GateApiFixture::ProcessUntil(const std::function<bool()>& done, int seconds) {
    return QTest::qWaitFor(done, seconds * 1000);
}

// A failed query gives an empty list, just as an empty table does.
QStringList GateApiFixture::Rows(const QString& tgPath) {
    QStringList rows;
    QSqlDatabase db = gatetest::OpenForCheck(tgPath + "/.tg/tgfile.db");
    QSqlQuery query(db);
    if (query.exec("select tgfpath_Abs, tgfstate, fileID from tg_file order by tgfpath_Abs")) {
        while (query.next()) {
            rows.append(query.value(0).toString() + "|" + query.value(1).toString() + "|" +
                        query.value(2).toString());
        }
    }
    return rows;
}

bool GateApiFixture::EditRows(const QString& tgPath, const QString& sql,
                              const QVariantList& values) {
    QSqlDatabase db = gatetest::OpenForCheck(tgPath + "/.tg/tgfile.db");
    QSqlQuery query(db);
    if (!query.prepare(sql)) return false;
    // Values fill the question marks by position, the first at 0.
    for (int i = 0; i < values.size(); ++i) query.bindValue(i, values.at(i));
    // True means the statement ran, even if it matched no row.
    return query.exec();
}

QString GateApiFixture::GateLog(const QString& tgPath) {
    QString text;
    // The files come in no set order, so count or search the text rather than rely on its
    // sequence.
    QDirIterator logs(tgPath + "/.tg/tglog", QDir::Files);
    while (logs.hasNext()) {
        QFile file(logs.next());
        if (file.open(QIODevice::ReadOnly)) text += QString::fromUtf8(file.readAll());
    }
    return text;
}
