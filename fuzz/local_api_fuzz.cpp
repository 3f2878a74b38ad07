// One local API request from its raw parts to the route's answer: the program's route table
// behind its front door (Host, Origin allow-list, key check), its JSON body reading and page
// path checks, in front of a core on the fake kit with a session of a made-up user under a
// made-up home. The gate engine never hears of that session, so no gate is ever made on a
// folder of this machine; the gate routes answer from their checks and the portal's refusal.
//
// The input's parts and flags: local_api_input.h.
#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <cstdlib>

#include "FakeKit.h"
#include "core/NorixCore.h"
#include "fuzz_support.h"
#include "gates/NorixPortal.h"
#include "httpd/ApiRouter.h"
#include "httpd/NorixHttpd.h"
#include "httpd/OriginAllowList.h"
#include "local_api_input.h"
#include "program_support.h"

namespace {

struct Program {
    NorixCore* core = nullptr;
    NorixPortal* portal = nullptr;
    OriginAllowList* origins = nullptr;
    ApiRouter* router = nullptr;
    QString key;
};

Program g_program;

QByteArray Bytes(const std::string& text) {
    return QByteArray(text.data(), int(text.size()));
}

// The made-up user's session, made again whenever a request closed or replaced it.
void Activate() {
    g_program.core->CloseActiveApp(0);
    QString version;
    int taskNumber = 0;
    const int activated = g_program.core->ActiveApp(1, "127.0.0.1", 1, "TOKEN", 1, 0, version,
                                                    g_program.key, taskNumber);
    FUZZ_CHECK(activated == 0);
    g_program.origins->SetSavedServers({QString(kLocalApiSavedServer)});
    g_program.origins->SetSessionServer("https://127.0.0.1:1");
}

// libFuzzer ends the process with exit(): the session's threads are stopped and the program's
// objects go before the libraries' statics they use.
void EndProgram() {
    g_program.core->CloseActiveApp(0);
    delete g_program.router;
    delete g_program.origins;
    delete g_program.portal;
    delete g_program.core;
}

bool SessionIsOurs() {
    return g_program.core->IsActive() && g_program.core->Authentication(g_program.key) == 0;
}

// The path and query as the daemon hands them on: the path and each query item
// percent-decoded, '+' in the query a blank, the first value of a repeated name kept.
void SplitTarget(const QByteArray& target, connection_info_struct* request) {
    const int mark = target.indexOf('?');
    request->url =
        QByteArray::fromPercentEncoding(mark < 0 ? target : target.left(mark)).left(1023);
    if (mark < 0) return;
    for (QByteArray item : target.mid(mark + 1).split('&')) {
        item.replace('+', ' ');
        const int equals = item.indexOf('=');
        const QString name = QString::fromUtf8(QByteArray::fromPercentEncoding(item.left(equals)));
        const QString value =
            equals < 0 ? QString()
                       : QString::fromUtf8(QByteArray::fromPercentEncoding(item.mid(equals + 1)));
        if (!request->query.contains(name)) request->query.insert(name, value);
    }
}

QByteArray HeaderOf(const ApiReply& reply, const char* name) {
    for (const auto& header : reply.headers) {
        if (header.first == name) return header.second;
    }
    return QByteArray();
}

bool IsKeylessRoute(const connection_info_struct& request) {
    return (request.method == HttpMethod::Get && request.url == "/norix/local/v1/app") ||
           (request.method == HttpMethod::Post && request.url == "/norix/local/v1/active");
}

void CheckReply(const LocalApiInput& input, const connection_info_struct& request,
                const ApiReply& reply) {
    FUZZ_CHECK(reply.status == 200 || reply.status == 204 || reply.status == 403 ||
               reply.status == 404);
    if (reply.status != 204) {
        QJsonParseError error;
        const QJsonDocument body = QJsonDocument::fromJson(reply.body, &error);
        FUZZ_CHECK(error.error == QJsonParseError::NoError && body.isObject());
    }
    const QByteArray allowed = HeaderOf(reply, "Access-Control-Allow-Origin");
    if (reply.status == 403) FUZZ_CHECK(allowed.isEmpty());
    // Only a page on the allow-list may read an answer.
    if (!allowed.isEmpty()) FUZZ_CHECK(g_program.origins->IsAllowed(QString::fromUtf8(allowed)));
    if (!input.has(kSendHost)) FUZZ_CHECK(reply.status == 403);
    // Without the session's key only the two keyless routes and the preflight succeed.
    const bool keyed = input.has(kSendKey) && input.has(kSessionKey);
    if (!keyed) FUZZ_CHECK(reply.status != 404);
    if (!keyed && reply.status == 200) {
        const QJsonObject body = QJsonDocument::fromJson(reply.body).object();
        if (body.value("error").toInt(-1) == 0) FUZZ_CHECK(IsKeylessRoute(request));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    StartProgramApplication();
    nrx::fakekit::FakeKit::reset();
    nrx::fakekit::FakeKit::setOptionText(NRXOPT_USER_ID, "u42");
    NorixCore::SetOutNetwork(false);
    g_program.core = new NorixCore("3F9A61C2D84E07B5A1C96E2D5F8B4073", 1);
    g_program.portal = new NorixPortal(g_program.core);
    // The gate engine starts and stops with the session's signals: with nobody to hear them it
    // never starts.
    QObject::disconnect(g_program.core, &NorixCore::sig_usrActiveApp, nullptr, nullptr);
    QObject::disconnect(g_program.core, &NorixCore::sig_usrCloseActiveApp, nullptr, nullptr);
    g_program.origins = new OriginAllowList;
    g_program.router = new ApiRouter(RegisterRouter(), {g_program.core, g_program.portal},
                                     &authentication_client, g_program.origins);
    g_program.router->SetServerAddress({}, kLocalApiPort);
    Activate();
    std::atexit(&EndProgram);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const LocalApiInput input = ReadLocalApiInput(data, size);
    connection_info_struct request;
    request.method = ParseHttpMethod(Bytes(input.method));
    SplitTarget(Bytes(input.target), &request);
    if (input.has(kSendHost)) request.headers.append({"Host", Bytes(input.host)});
    if (input.has(kSendOrigin)) request.headers.append({"Origin", Bytes(input.origin)});
    if (input.has(kSendKey)) {
        request.headers.append(
            {"active-key", input.has(kSessionKey) ? g_program.key.toUtf8() : Bytes(input.key)});
    }
    request.request_body = Bytes(input.body);
    if (input.has(kSendContentLength)) {
        request.headers.append({"Content-Length", Bytes(input.contentLength)});
        // The daemon reads exactly the announced bytes.
        bool number = false;
        const int announced = Bytes(input.contentLength).toInt(&number);
        if (number && announced >= 0) request.request_body.truncate(announced);
    }

    // A relative path a request names lands in the made-up home; libFuzzer's own files, read
    // and written between the inputs, stay where its command line names them.
    const QString workingFolder = QDir::currentPath();
    QDir::setCurrent(ProgramHome());
    const ApiReply reply = g_program.router->ServeHTTP(request);
    QDir::setCurrent(workingFolder);
    CheckReply(input, request, reply);

    // What the request left queued runs now; objects it let go are deleted, which outside an
    // event loop only an explicit call does.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    nrx::fakekit::FakeKit::forgetCalls();
    if (!SessionIsOurs()) Activate();
    return 0;
}
