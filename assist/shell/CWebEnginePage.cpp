#include "shell/CWebEnginePage.h"

#include <QDebug>
#include <QWebEngineCertificateError>

namespace {

struct LocalApiIdentity {
    quint16 port = 0;
    QSslCertificate certificate;
};

LocalApiIdentity& TrustedLocalApi() {
    static LocalApiIdentity identity;
    return identity;
}

bool IsLoopbackHost(const QString& host) {
    return host == "127.0.0.1" || host == "localhost";
}

}  // namespace

CWebEnginePage::CWebEnginePage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent) {}

void CWebEnginePage::TrustLocalApi(quint16 port, const QSslCertificate& certificate) {
    TrustedLocalApi() = {port, certificate};
}

void CWebEnginePage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message,
                                              int, const QString&) {
    qDebug() << "javaScriptConsoleMessage:" << message;
}

bool CWebEnginePage::certificateError(const QWebEngineCertificateError& error) {
    const LocalApiIdentity& trusted = TrustedLocalApi();
    const QUrl url = error.url();
    const QList<QSslCertificate> chain = error.certificateChain();
    const bool localApi = !trusted.certificate.isNull() && IsLoopbackHost(url.host()) &&
                          url.port() == trusted.port && !chain.isEmpty() &&
                          chain.first() == trusted.certificate;
    if (!localApi) {
        qDebug() << "certificate refused:" << url.toString() << error.errorDescription();
    }
    return localApi;
}
