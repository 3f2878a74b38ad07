// A core on the fake kit with an active user session and the session's active key, so
// handlers can be called directly with their context or, through the program's local API
// made on the first call, through real HTTPS.
// Made with a gate portal, the portal sees the session start as the program's does.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QStandardPaths>
#include <memory>
#include <string>

#include "FakeKit.h"
#include "HttpsCall.h"
#include "core/NorixCore.h"
#include "gates/NorixPortal.h"
#include "httpd/LocalCertificate.h"
#include "httpd/NorixHttpd.h"

class ActiveCoreFixture : public ::testing::Test {
protected:
    explicit ActiveCoreFixture(bool withPortal = false) : withPortal_(withPortal) {}

    void SetUp() override {
        nrx::fakekit::FakeKit::reset();
        nrx::fakekit::FakeKit::setOptionText(NRXOPT_USER_ID, "u42");
        NorixCore::SetOutNetwork(false);
        core_ = std::make_unique<NorixCore>("3F9A61C2D84E07B5A1C96E2D5F8B4073", 1);
        if (withPortal_) portal_ = std::make_unique<NorixPortal>(core_.get());
        QString version;
        int taskNumber = 0;
        ASSERT_EQ(
            core_->ActiveApp(1, "127.0.0.1", 8443, "TOKEN", 0, 0, version, activeKey_, taskNumber),
            0);
    }
    void TearDown() override {
        httpd_.reset();
        core_->CloseActiveApp(0);
        portal_.reset();
        core_.reset();
        NorixCore::SetOutNetwork(false);
    }

    static QString appData() {
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    }

    // The program's local API in front of the core, made and started on first use.
    NorixHttpd& RunningHttpd() {
        if (!httpd_) {
            httpd_ = std::make_unique<NorixHttpd>(core_.get(), portal_.get());
            EXPECT_EQ(httpd_->StartHttpdServer(-8887), 0);
        }
        return *httpd_;
    }

    // One call of the running server with the session's key.
    nrx::test::HttpsAnswer Call(const std::string& method, const std::string& pathAndQuery,
                                const std::string& body = std::string()) {
        return nrx::test::CallHttps(nrx::test::LocalApiRequest(
            RunningHttpd().Port(), activeKey_.toStdString(), method, pathAndQuery, body));
    }

    // What the daemon hands every handler.
    ApiContext context() const { return {core_.get(), portal_.get()}; }

    static connection_info_struct Request(const QByteArray& body) {
        connection_info_struct request;
        request.request_body = body;
        return request;
    }

    const bool withPortal_;
    std::unique_ptr<NorixCore> core_;
    std::unique_ptr<NorixPortal> portal_;
    std::unique_ptr<NorixHttpd> httpd_;
    QString activeKey_;
};
