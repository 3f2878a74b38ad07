// The session's server queries over the core's own REST client: a snapshot of the session and
// identity, one exchange with no lock held, and 1000 plus any failure.
#include "core/UserSession.h"

#include "core/RestClient.h"
#include "core/SessionHost.h"

#include <QStringList>

#include <ctime>
#include <vector>

namespace {

constexpr int kRestFailureBase = 1000;
constexpr int kCaFileBufferSize = 4096;

int RestResult(int result) {
    return result == 0 ? 0 : kRestFailureBase + result;
}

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

int UserSession::ResetDownloadPKGOnServer(const QString& pkgID) {
    RestServer server;
    AppSession session = MakeAppSession(server);
    return RestResult(ResetDownloadPKG(server, session, pkgID.toStdString()));
}

int UserSession::GetPackageOnServer(int op, const QString& pkgID, PackageStat_t* package) {
    RestServer server;
    AppSession session = MakeAppSession(server);
    return RestResult(GetPackageInfo(server, session, op, pkgID.toStdString(), package));
}

int UserSession::GetPackageFilesOnServer(int op, const QString& pkgID, int pageNum, int pageSize,
                                         int* total, QList<FileStat_t>& files) {
    RestServer server;
    AppSession session = MakeAppSession(server);
    return RestResult(GetPackageFileInfos(server, session, op, pkgID.toStdString(), pageNum,
                                          pageSize, total, files));
}

int UserSession::GetFilesOnServer(int op, const QStringList& fileIDs, QList<FileStat_t>& files) {
    RestServer server;
    AppSession session = MakeAppSession(server);
    std::vector<std::string> ids;
    ids.reserve(fileIDs.size());
    for (const QString& id : fileIDs) ids.push_back(id.toStdString());
    return RestResult(GetFileInfos(server, session, op, ids, files));
}

int UserSession::GetFileOnServer(int op, const QString& fileID, FileStat_t* file) {
    RestServer server;
    AppSession session = MakeAppSession(server);
    return RestResult(GetFileInfo(server, session, op, fileID.toStdString(), file));
}
