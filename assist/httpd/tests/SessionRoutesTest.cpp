// The session routes against a core made with the fake kit, called directly and through
// the running server.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include "FakeKit.h"
#include "HttpsCall.h"
#include "core/NorixCore.h"
#include "httpd/LocalCertificate.h"
#include "httpd/NorixHttpd.h"
#include "httpd/SessionRoutes.h"

namespace {

class SessionRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        nrx::fakekit::FakeKit::reset();
        core_ = std::make_unique<NorixCore>("3F9A61C2D84E07B5A1C96E2D5F8B4073", 1);
        httpd_ = std::make_unique<NorixHttpd>(core_.get(), nullptr);
    }

    std::unique_ptr<NorixCore> core_;
    std::unique_ptr<NorixHttpd> httpd_;
};

TEST_F(SessionRoutesTest, AppNamesTheClientWithoutAKey) {
    QString coreVersion, kitVersion, zeltVersion;
    core_->GetAppVersion(coreVersion, kitVersion, zeltVersion);
    const QByteArray expected = "{\"appType\":1,\"appVersion\":\"" + coreVersion.toUtf8() +
                                "\",\"error\":0,\"norixKitVersion\":\"" + kitVersion.toUtf8() +
                                "\",\"zeltVersion\":\"" + zeltVersion.toUtf8() + "\"}";
    EXPECT_EQ(coreVersion, "1.0.13");
    EXPECT_EQ(HandleGetAppInfo(connection_info_struct()).body, expected);

    ASSERT_EQ(httpd_->StartHttpdServer(-8887), 0);
    nrx::test::HttpsRequest request;
    request.url = "https://localhost:" + std::to_string(httpd_->Port()) + "/norix/local/v1/app";
    request.caFile = (QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/" +
                      kAuthorityCertFile).toStdString();
    const nrx::test::HttpsAnswer answer = nrx::test::CallHttps(request);
    QFile served(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/" + kServerCertFile);
    ASSERT_TRUE(served.open(QIODevice::ReadOnly));
    EXPECT_EQ(httpd_->CertificatePem(), served.readAll());
    EXPECT_EQ(answer.curlCode, 0);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, expected.toStdString());
}

// The guards of every registered route, as the page relies on them.
TEST(LocalApiRoutes, EachRouteHasItsGuards) {
    struct Row {
        HttpMethod method;
        const char* path;
        unsigned guards;
    };
    const Row expected[] = {
        {HttpMethod::Get, "/norix/local/v1/app", kGuardBusy},
        {HttpMethod::Get, "/norix/local/v1/choose-files", kGuardBusy | kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/choose-folder", kGuardBusy | kGuardKey},
        {HttpMethod::Post, "/norix/local/v1/file-number", kGuardActivation | kGuardBusy | kGuardKey},
        {HttpMethod::Put, "/norix/local/v1/drag-files", kGuardBusy | kGuardKey},
        {HttpMethod::Post, "/norix/local/v1/package", kGuardBusy | kGuardKey},
        {HttpMethod::Post, "/norix/local/v1/task", kGuardBusy | kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/options", kGuardBusy | kGuardKey},
        {HttpMethod::Post, "/norix/local/v1/options", kGuardBusy | kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/open-download-location", kGuardBusy | kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/open-file-location", kGuardBusy | kGuardKey},
        {HttpMethod::Get, "/norix/local/v1/open-log-location", kGuardBusy | kGuardKey},
    };
    const std::vector<Route> routes = RegisterRouter();
    ASSERT_EQ(routes.size(), std::size(expected));
    for (const Row& row : expected) {
        bool found = false;
        for (const Route& route : routes) {
            if (route.method != row.method || qstrcmp(route.path, row.path) != 0) continue;
            found = true;
            EXPECT_EQ(route.guards, row.guards) << row.path;
        }
        EXPECT_TRUE(found) << row.path;
    }
}

}  // namespace
