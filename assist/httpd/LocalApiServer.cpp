#include "httpd/LocalApiServer.h"

#include <QStandardPaths>
#include <cerrno>
#include <cstdio>

#include "httpd/BrowserTrust.h"
#include "httpd/LocalCertificate.h"

LocalApiServer::LocalApiServer(LocalApiOptions options)
    : options_(std::move(options)),
      router_(options_.routes, options_.context, options_.checkKey, &origins_),
      daemon_([this](connection_info_struct& request) { return router_.ServeHTTP(request); }) {}

LocalApiServer::~LocalApiServer() {
    Stop();
}

int LocalApiServer::Start(int portBase) {
    Stop();
    portInUse_ = 0;
    const QString folder = options_.tlsFolder.isEmpty()
                               ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                               : options_.tlsFolder;
    TlsIdentity identity;
    QString error;
    if (!LoadOrMakeTlsIdentity(folder, &identity, &error)) {
        std::printf("The key/certificate files could not be read.\n");
        std::fflush(stdout);
        return -1;
    }
    if (!identity.authorityCertFile.isEmpty()) {
        TrustAuthorityInNssDatabase(identity.authorityCertFile, options_.nssDatabase.isEmpty()
                                                                    ? UserNssDatabase()
                                                                    : options_.nssDatabase);
    }
    const int port = (portBase + kPortOffset) & 0xFFFF;
    if (!daemon_.Listen(port)) {
        if (errno == EADDRINUSE) portInUse_ = port;
        return -1;
    }
    origins_.ResumeQuestions();
    router_.SetServerAddress(identity.dnsNames, daemon_.Port());
    HttpsDaemonConfig config;
    config.keyPem = identity.keyPem;
    config.certPem = identity.certPem;
    config.connectionTimeoutSeconds = options_.connectionTimeoutSeconds;
    if (!daemon_.Start(config)) {
        daemon_.Stop();
        return -1;
    }
    certificatePem_ = identity.certPem;
    return 0;
}

bool LocalApiServer::Stop(std::chrono::milliseconds limit) {
    if (daemon_.IsRunning()) origins_.ReleaseWaits();
    return daemon_.Stop(limit);
}
