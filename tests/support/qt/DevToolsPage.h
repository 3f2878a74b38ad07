// The page of a program's own web view, driven through its remote debugging port on
// 127.0.0.1 with the DevTools protocol over a WebSocket (chromedriver does not accept an
// embedded web view's browser name).
//
//   nrx::test::DevToolsPage view(9223);   // the view's first page; throws when there is none
//   view.Run("return document.title;");
#pragma once

#include <QJsonObject>
#include <QTcpSocket>

#include "PageDriver.h"

namespace nrx::test {

class DevToolsPage : public PageDriver {
public:
    explicit DevToolsPage(int debuggingPort);

    void Open(const std::string& url) override;
    QJsonValue Run(const QString& script, const QJsonArray& arguments = {}) override;
    QJsonValue RunAsync(const QString& script, const QJsonArray& arguments = {}) override;

private:
    // Evaluates `expression` (awaiting a promise) and returns its value; retries while the
    // page is between documents. Throws on a script error.
    QJsonValue Evaluate(const QString& expression);
    // One protocol command; its reply ("result" or "error").
    QJsonObject Command(const QString& method, const QJsonObject& params);
    void SendText(const QByteArray& text);
    QByteArray ReceiveMessage();
    QByteArray ReadExactly(qint64 size);

    QTcpSocket socket_;
    int nextId_ = 1;
};

}  // namespace nrx::test
