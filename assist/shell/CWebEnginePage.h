// The page of the shell's browser view, on the web engine's default profile. It writes the
// page's console messages to the debug output and accepts a certificate error only for the
// local API's own certificate on 127.0.0.1 (or localhost) at the local API's port; any other
// bad certificate stops the load.
#pragma once

#include <QSslCertificate>
#include <QWebEnginePage>

class CWebEnginePage : public QWebEnginePage {
    Q_OBJECT

public:
    CWebEnginePage(QWebEngineProfile* profile, QObject* parent);

    // The local API's certificate and port, for every page of the process; set once the
    // local API has its certificate.
    static void TrustLocalApi(quint16 port, const QSslCertificate& certificate);

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                  int line, const QString& source) override;
    bool certificateError(const QWebEngineCertificateError& error) override;
};
