// The local HTTPS API of the program: made by the main window after the core and the gate
// portal, started with StartHttpdServer(1000) (port 9887), stopped at quit. Its handlers
// reach the core and the portal through the API context it builds from them.
#pragma once

#include <QByteArray>
#include <chrono>
#include <memory>
#include <vector>

#include "httpd/ApiContext.h"
#include "httpd/OriginAllowList.h"
#include "httpd/Route.h"

class NorixCore;
class NorixPortal;
class LocalApiServer;

// The program's one core and gate portal, set by the NorixHttpd constructor for the rest of
// the program; the daemon's own handlers and key check get them through its ApiContext.
extern NorixCore* g_pNorixCore;
// May stay null.
extern NorixPortal* g_pNorixPortal;

// The key check of every keyed route: the context's core's answer for the `active-key`
// header's value (0 when it is the session's active key, else 9).
int authentication_client(const ApiContext& context, const QByteArray& key);

// Every route of the API, scope by scope; a later row with the same method and path
// replaces an earlier one.
std::vector<Route> RegisterRouter();

class NorixHttpd {
public:
    NorixHttpd(NorixCore* core, NorixPortal* portal);
    ~NorixHttpd();
    NorixHttpd(const NorixHttpd&) = delete;
    NorixHttpd& operator=(const NorixHttpd&) = delete;

    // Serves on 127.0.0.1, port `portBase` + 8887; 0 on success, -1 on failure.
    int StartHttpdServer(int portBase);
    // Releases pending waits, then stops the daemon, waiting `limit` at most for request
    // threads. False when one still runs then (stuck in a system call): this object and
    // the core and portal its requests reach must stay alive. Safe to call more than once.
    bool StopHttpdServer(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
    int Port() const;
    // The port the last start found held by another program (another user's client, say),
    // else 0.
    int PortInUse() const;
    // The certificate the server presents; the embedded browser accepts exactly this one.
    QByteArray CertificatePem() const;

    // The page origins allowed to use the API: the shell gives its saved servers and the
    // window that asks the user about an unknown one.
    OriginAllowList& origins();

private:
    const ApiContext m_context;
    std::unique_ptr<LocalApiServer> m_server;
};
