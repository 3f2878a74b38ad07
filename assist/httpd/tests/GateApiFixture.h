// A user session of the real core and kit against the development server, with the gate portal
// and the local API in front of it: the gate routes are called through real HTTPS.
#pragma once

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>

#include "DevServerProcess.h"
#include "core/NorixCore.h"
#include "gates/NorixPortal.h"
#include "httpd/NorixHttpd.h"

class GateApiFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // One call of the local API with the session's key; the reply's JSON object.
    QJsonObject Call(const std::string& method, const std::string& pathAndQuery,
                     const QJsonObject& body = QJsonObject());
    // POST tg for a gate of the session's user at `tgPath`; the reply's "error".
    int CreateGate(const QString& tgPath, int uploadedOption, int start = 1);
    QStringList GatePaths();

    // Runs the event loop until `done` holds; false after `seconds`.
    static bool ProcessUntil(const std::function<bool()>& done, int seconds = 90);
    // The rows of the gate's tgfile.db as "path|state|fileID", read through a connection of
    // this thread.
    static QStringList Rows(const QString& tgPath);
    // Runs one statement with bound values on the gate's tgfile.db.
    static bool EditRows(const QString& tgPath, const QString& sql, const QVariantList& values);
    // Every line of the gate's log.
    static QString GateLog(const QString& tgPath);

    std::unique_ptr<nrx::test::DevServerProcess> server_;
    std::unique_ptr<NorixCore> core_;
    std::unique_ptr<NorixPortal> portal_;
    std::unique_ptr<NorixHttpd> httpd_;
    QString activeKey_;
    QString userId_;
    QString home_;
};
