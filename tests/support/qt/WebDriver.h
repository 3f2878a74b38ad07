// A headless Debian Chromium driven through chromedriver's WebDriver interface on 127.0.0.1,
// for tests that run real pages against the program (PageDriver.h), and its screenshots.
//
//   nrx::test::WebDriver browser;                       // throws when it cannot start
//   browser.Open("http://127.0.0.1:8090/app/login");
//   browser.Run("document.getElementById('account').value = arguments[0];", {"demo"});
//   browser.WaitUntil("return location.pathname === '/app/main';");
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "PageDriver.h"
#include "TempDir.h"

namespace nrx::test {

class WebDriver : public PageDriver {
public:
    // Starts chromedriver and a headless browser session with its own profile folder;
    // `extraArguments` go to the browser (e.g. "--host-resolver-rules=MAP evil.test 127.0.0.1").
    // Throws std::runtime_error with the reason.
    explicit WebDriver(const std::vector<std::string>& extraArguments = {});
    // Ends the session and stops chromedriver with its browser.
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // True when chromium and chromedriver are installed.
    static bool Available();

    void Open(const std::string& url) override;
    QJsonValue Run(const QString& script, const QJsonArray& arguments = {}) override;
    QJsonValue RunAsync(const QString& script, const QJsonArray& arguments = {}) override;
    // A PNG of the page.
    QByteArray Screenshot();

private:
    QJsonValue Call(const char* method, const std::string& path, const QJsonObject& body);

    TempDir profile_;
    std::unique_ptr<ChildProcess> driver_;
    std::string base_;
    std::string session_;
};

}  // namespace nrx::test
