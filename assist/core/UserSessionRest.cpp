// The session and identity of the core's REST requests: a snapshot of the session and
// identity, taken under the user lock.
#include "core/UserSession.h"

#include "core/RestClient.h"
#include "core/SessionHost.h"

#include <ctime>
#include <vector>

namespace {

constexpr int kCaFileBufferSize = 4096;

// Whole hours west of UTC of the machine's standard time.
int64_t TimeZoneHoursWest() {
    tzset();
    return static_cast<int64_t>(timezone / 3600);
}

}  // namespace

AppSession UserSession::MakeAppSession(RestServer& server) {
    AppSession session;
    session.language = m_Host.SessionSettings().Language;
    session.os_type = m_Identity.osType;
    session.os_detail = m_Identity.osName.toStdString();
    session.app_version = m_Identity.clientVersion.toStdString();
    session.app_id = m_Identity.appId.toStdString();
    session.app_key = m_Identity.appKey.toStdString();
    session.device_uuid = m_Identity.deviceUuid.toStdString();
    {
        QMutexLocker lock(&m_mutex_user);
        session.token = m_Token.toStdString();
        server.host = m_Domain.toStdString();
        server.protocol = m_Protocol;
        server.port = m_Port;
    }
    session.time_zone = TimeZoneHoursWest();
    session.compatibility = 3;
    session.is_force = 0;
    // The kit's own TLS settings, so both clients trust the same servers.
    int verify = 1;
    if (NRXC_GetOpt(m_KitHandle, NRXOPT_TLS_VERIFY, &verify, sizeof(verify)) == 0) {
        session.tls_verify = verify;
    }
    std::vector<char> caFile(kCaFileBufferSize, '\0');
    if (NRXC_GetOpt(m_KitHandle, NRXOPT_TLS_CA_FILE, caFile.data(), kCaFileBufferSize) == 0) {
        session.tls_ca_file = caFile.data();
    }
    return session;
}
