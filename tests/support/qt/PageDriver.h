// What tests do with a page in some browser: open an address, run scripts in it, wait for a
// condition. WebDriver.h drives a headless Chromium; DevToolsPage.h the page of a program's
// own web view through its remote debugging port.
#pragma once

#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <string>

namespace nrx::test {

class PageDriver {
public:
    virtual ~PageDriver() = default;
    // Navigates and waits for the page to load.
    virtual void Open(const std::string& url) = 0;
    // Runs `script` as a function body in the page; its return value.
    virtual QJsonValue Run(const QString& script, const QJsonArray& arguments = {}) = 0;
    // Runs `script` as an asynchronous function body: it ends by calling
    // arguments[arguments.length - 1] with its result. Waits up to a minute.
    virtual QJsonValue RunAsync(const QString& script, const QJsonArray& arguments = {}) = 0;
    // Runs `script` until it returns true; false when it has not within `seconds`.
    bool WaitUntil(const QString& script, int seconds = 60, const QJsonArray& arguments = {});
};

}  // namespace nrx::test
