#include "core/ClientIdentity.h"

#include "core/AppIdentity.h"
#include "core/DeviceIdentity.h"
#include "core/Versions.h"

#include "NorixKit.h"

namespace {

constexpr int kVersionBufferSize = 32;
constexpr int kDeviceUuidBufferSize = 256;

}  // namespace

ClientIdentity LoadClientIdentity(const QString& appKey, int appType) {
    char zelt[kVersionBufferSize] = {};
    char kit[kVersionBufferSize] = {};
    NRXHandle_t* handle = NRXC_Open(0, "127.0.0.1", 86);
    if (handle) {
        NRXC_GetOpt(handle, NRXOPT_PROTOCOL_VERSION, zelt, sizeof(zelt));
        NRXC_GetOpt(handle, NRXOPT_KIT_VERSION, kit, sizeof(kit));
        NRXC_Close(handle);
    }
    char core[kVersionBufferSize] = {};
    getcoreversion(core, sizeof(core));
    char code[kVersionBufferSize] = {};
    getversioncode(core, kit, zelt, code, sizeof(code));
    char uuid[kDeviceUuidBufferSize] = {};
    getdeviceuuid(uuid, sizeof(uuid));

    ClientIdentity identity;
    identity.appKey = appKey;
    identity.appType = appType;
    identity.clientVersion = QString::fromUtf8(core);
    identity.appId = applicationId();
    identity.deviceUuid = QString::fromLatin1(uuid);
    identity.osName = osDetail();
    identity.osType = osType();
    identity.coreVersion = QString::fromUtf8(core);
    identity.kitVersion = QString::fromUtf8(kit);
    identity.zeltVersion = QString::fromUtf8(zelt);
    identity.versionCode = QString::fromUtf8(code);
    return identity;
}
