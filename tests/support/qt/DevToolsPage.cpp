/*
 * Speaks just enough HTTP and WebSocket over blocking sockets to run scripts in a web view. The
 * constructor looks up the page's path and upgrades socket_ to a WebSocket, which the other
 * methods depend on. Run and RunAsync wrap a script into one expression for Evaluate, which sends
 * it through Command; SendText frames the request and ReceiveMessage reassembles the answer.
 * Command handles one request at a time, and failures surface as std::runtime_error.
 */
#include "DevToolsPage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <climits>
#include <stdexcept>

namespace nrx::test {
namespace {

// Limits each single wait, not a whole exchange.
const int kWaitMs = 60000;

// The WebSocket path of the first page the debugging port lists.
QString FirstPagePath(int port) {
    QTcpSocket http;
    http.connectToHost("127.0.0.1", static_cast<quint16>(port));
    if (!http.waitForConnected(kWaitMs)) throw std::runtime_error("no remote debugging port");
    http.write("GET /json/list HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // The list ends where its Content-Length says; the server may keep the connection open.
    QByteArray reply;
    int bodyStart = -1;
    int length = -1;
    while (bodyStart < 0 || reply.size() - bodyStart < length) {
        if (!http.waitForReadyRead(kWaitMs)) break;
        reply += http.readAll();
        bodyStart = reply.indexOf("\r\n\r\n");
        if (bodyStart >= 0) {
            bodyStart += 4;
            const int field = reply.toLower().indexOf("content-length:");
            length = field < 0 ? -1
                               : reply.mid(field + 15, reply.indexOf("\r\n", field) - field - 15)
                                     .trimmed()
                                     .toInt();
            // Without a Content-Length the loop reads until the server closes the connection or a
            // wait runs out.
            if (length < 0) length = INT_MAX;
        }
    }
    const QJsonArray pages = QJsonDocument::fromJson(reply.mid(bodyStart)).array();
    for (const QJsonValue& page : pages) {
        if (page["type"].toString() == "page") return "/devtools/page/" + page["id"].toString();
    }
    throw std::runtime_error("the web view lists no page: " + reply.toStdString());
}

// Builds a call whose arguments are the JSON array, so values need no quoting inside the script;
// `extra` is appended to that array expression. The line break before the brace keeps a trailing
// // comment in the script from swallowing it. "return arguments[0];" with ["a"] ends in
// .apply(null, ["a"]).
QString Call(const QString& script, const QJsonArray& arguments, const QString& extra) {
    return "(function(){" + script + "\n}).apply(null, " +
           QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)) + extra + ")";
}

}  // namespace

DevToolsPage::DevToolsPage(int debuggingPort) {
    const QString page = FirstPagePath(debuggingPort);
    socket_.connectToHost("127.0.0.1", static_cast<quint16>(debuggingPort));
    if (!socket_.waitForConnected(kWaitMs)) throw std::runtime_error("no page socket");
    socket_.write(
        "GET " + page.toUtf8() +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    QByteArray head;
    while (!head.contains("\r\n\r\n")) {
        // Read byte by byte, so that frames arriving right behind the head stay in the socket for
        // ReadExactly. Buffered bytes are checked first because waitForReadyRead waits for new
        // data.
        if (!socket_.bytesAvailable() && !socket_.waitForReadyRead(kWaitMs)) break;
        head += socket_.read(1);
    }
    if (!head.startsWith("HTTP/1.1 101"))
        throw std::runtime_error("no WebSocket: " + head.toStdString());
}

void DevToolsPage::SendText(const QByteArray& text) {
    QByteArray frame(1, char(0x81));
    if (text.size() < 126) {
        frame += char(0x80 | text.size());
    } else {
        // 126 announces a 16-bit length, high byte first: 300 bytes give 126, 0x01, 0x2C. The 0x80
        // bit marks the payload as masked, which the protocol demands of a client.
        frame += char(0x80 | 126);
        frame += char((text.size() >> 8) & 0xFF);
        frame += char(text.size() & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (int i = 0; i < text.size(); ++i) frame += char(text[i] ^ mask[i % 4]);
    socket_.write(frame);
    socket_.waitForBytesWritten(kWaitMs);
}

QByteArray DevToolsPage::ReadExactly(qint64 size) {
    QByteArray data;
    while (data.size() < size) {
        if (!socket_.bytesAvailable() && !socket_.waitForReadyRead(kWaitMs)) {
            throw std::runtime_error("the web view stopped answering");
        }
        data += socket_.read(size - data.size());
    }
    return data;
}

// Joins the payloads of frames until one has the final bit (0x80) set. Lengths 126 and 127 mean
// that the real one follows in 2 or 8 bytes, high byte first: 0x01, 0x2C gives 300.
QByteArray DevToolsPage::ReceiveMessage() {
    QByteArray message;
    for (;;) {
        const QByteArray head = ReadExactly(2);
        quint64 size = quint8(head[1]) & 0x7F;
        if (size == 126 || size == 127) {
            const QByteArray extended = ReadExactly(size == 126 ? 2 : 8);
            size = 0;
            for (char byte : extended) size = (size << 8) | quint8(byte);
        }
        message += ReadExactly(static_cast<qint64>(size));
        if (quint8(head[0]) & 0x80) return message;
    }
}

QJsonObject DevToolsPage::Command(const QString& method, const QJsonObject& params) {
    const int id = nextId_++;
    SendText(QJsonDocument(QJsonObject{{"id", id}, {"method", method}, {"params", params}})
                 .toJson(QJsonDocument::Compact));
    for (;;) {
        const QJsonObject reply = QJsonDocument::fromJson(ReceiveMessage()).object();
        // Events carry no id and read as 0, which cannot match because nextId_ starts at 1.
        if (reply["id"].toInt() == id) return reply;  // events between are not asked for
    }
}

QJsonValue DevToolsPage::Evaluate(const QString& expression) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        const QJsonObject reply =
            Command("Runtime.evaluate",
                    {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
        if (reply.contains("error")) {  // between two documents: no context to run in yet
            QThread::msleep(100);
            continue;
        }
        const QJsonObject result = reply["result"].toObject();
        if (result.contains("exceptionDetails")) {
            throw std::runtime_error(
                "script failed: " +
                QJsonDocument(result["exceptionDetails"].toObject()).toJson().toStdString());
        }
        // The outer result belongs to the command, the inner one describes the script's value; a
        // script that returns nothing gives an undefined value here.
        return result["result"]["value"];
    }
    throw std::runtime_error("the page never got a document to run in");
}

void DevToolsPage::Open(const std::string& url) {
    Command("Page.navigate", {{"url", QString::fromStdString(url)}});
    if (!WaitUntil("return location.href === arguments[0] && document.readyState === 'complete';",
                   60, {QString::fromStdString(url)})) {
        throw std::runtime_error("the page did not load " + url);
    }
}

QJsonValue DevToolsPage::Run(const QString& script, const QJsonArray& arguments) {
    return Evaluate(Call(script, arguments, ""));
}

// The promise's resolve function becomes the last argument, and Evaluate waits for it to be
// called. An exception thrown before the script returns rejects the promise and so reaches the
// caller as a script error.
QJsonValue DevToolsPage::RunAsync(const QString& script, const QJsonArray& arguments) {
    return Evaluate("new Promise(function (resolve) { " +
                    Call(script, arguments, ".concat([resolve])") + "; })");
}

}  // namespace nrx::test
