// The local HTTPS API as one object: the install's TLS identity, the allow-list of page
// origins, the router with its route table and the daemon on 127.0.0.1.
#pragma once

#include <QString>
#include <chrono>
#include <vector>

#include "httpd/ApiRouter.h"
#include "httpd/HttpsDaemon.h"
#include "httpd/OriginAllowList.h"
#include "httpd/Route.h"

struct LocalApiOptions {
    std::vector<Route> routes;
    ApiContext context;
    ApiRouter::KeyCheck checkKey;
    // Where the key and certificate live; empty: the application data folder.
    QString tlsFolder;
    // The user's NSS database that gets the install's authority; empty: $HOME/.pki/nssdb.
    QString nssDatabase;
    unsigned connectionTimeoutSeconds = 60;
};

class LocalApiServer {
public:
    static constexpr int kPortOffset = 8887;

    explicit LocalApiServer(LocalApiOptions options);
    ~LocalApiServer();
    LocalApiServer(const LocalApiServer&) = delete;
    LocalApiServer& operator=(const LocalApiServer&) = delete;

    // Serves on 127.0.0.1, port `portBase` + 8887 (16 bits; a sum of 0 takes a free port).
    // 0 on success, -1 when the key or certificate cannot be had or the port is taken.
    int Start(int portBase);
    // Releases every request that waits for the user, then stops the daemon (joining the
    // connection threads, `limit` at most). False when a request thread still runs then:
    // this object and what the routes reach must stay alive. Safe to call more than once
    // and before Start.
    bool Stop(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
    bool IsRunning() const { return daemon_.IsRunning(); }
    int Port() const { return daemon_.Port(); }
    // The port the last Start found held by another program (any OS user's), else 0.
    int PortInUse() const { return portInUse_; }
    // The certificate served (PEM) since the last successful Start, for the program's own
    // browser window, which accepts exactly this one.
    const QByteArray& CertificatePem() const { return certificatePem_; }

    OriginAllowList& origins() { return origins_; }
    ApiRouter& router() { return router_; }

private:
    LocalApiOptions options_;
    OriginAllowList origins_;
    ApiRouter router_;
    HttpsDaemon daemon_;
    QByteArray certificatePem_;
    int portInUse_ = 0;
};
