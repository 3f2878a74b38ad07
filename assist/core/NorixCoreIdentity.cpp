// The identity the core sends to the server: client version, application id, device
// identity and operating system.
#include "core/NorixCore.h"

#include "core/AppIdentity.h"
#include "core/DeviceIdentity.h"
#include "core/Versions.h"

namespace {

constexpr int kDeviceUuidBufferSize = 256;

}  // namespace

void NorixCore::LoadAppIdentityInfo() {
    char version[32] = {};
    getcoreversion(version, sizeof(version));
    char uuid[kDeviceUuidBufferSize] = {};
    getdeviceuuid(uuid, sizeof(uuid));

    QMutexLocker lock(&m_mutex_state);
    m_ClientVersion = QString::fromUtf8(version);
    m_AppId = applicationId();
    m_DeviceUuid = QString::fromLatin1(uuid);
    m_OsName = osDetail();
    m_OsType = osType();
}

// Set once by the constructor, so read without the lock.
QString NorixCore::Get_Deviceuuid() {
    return m_DeviceUuid;
}
