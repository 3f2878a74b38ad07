#include "httpd/NorixHttpd.h"

#include "core/NorixCore.h"
#include "httpd/FileRoutes.h"
#include "httpd/GateRoutes.h"
#include "httpd/LocalApiServer.h"
#include "httpd/LocationRoutes.h"
#include "httpd/PackageTaskRoutes.h"
#include "httpd/SessionRoutes.h"
#include "httpd/SettingsRoutes.h"
#include "httpd/TaskControlRoutes.h"
#include "httpd/TaskQueryRoutes.h"

NorixCore* g_pNorixCore = nullptr;
NorixPortal* g_pNorixPortal = nullptr;

int authentication_client(const ApiContext& context, const QByteArray& key) {
    return context.core->Authentication(QString::fromUtf8(key));
}

std::vector<Route> RegisterRouter() {
    std::vector<Route> routes;
    for (const std::vector<Route>& scope : {
             SessionRoutes(),
             FileRoutes(),
             PackageTaskRoutes(),
             TaskQueryRoutes(),
             TaskControlRoutes(),
             GateRoutes(),
             SettingsRoutes(),
             LocationRoutes(),
         }) {
        routes.insert(routes.end(), scope.begin(), scope.end());
    }
    return routes;
}

NorixHttpd::NorixHttpd(NorixCore* core, NorixPortal* portal) : m_context{core, portal} {
    g_pNorixCore = core;
    g_pNorixPortal = portal;
    LocalApiOptions options;
    options.routes = RegisterRouter();
    options.context = m_context;
    options.checkKey = &authentication_client;
    m_server = std::make_unique<LocalApiServer>(options);
}

NorixHttpd::~NorixHttpd() {
    StopHttpdServer();
}

int NorixHttpd::StartHttpdServer(int portBase) {
    return m_server->Start(portBase);
}

bool NorixHttpd::StopHttpdServer(std::chrono::milliseconds limit) {
    // A request waiting for a file dialog would otherwise hold its connection thread, and
    // the daemon's stop would wait for it.
    if (m_context.core) m_context.core->ReleaseChooseWaits();
    return m_server->Stop(limit);
}

int NorixHttpd::Port() const {
    return m_server->Port();
}

int NorixHttpd::PortInUse() const {
    return m_server->PortInUse();
}

OriginAllowList& NorixHttpd::origins() {
    return m_server->origins();
}

QByteArray NorixHttpd::CertificatePem() const {
    return m_server->CertificatePem();
}
