#include "TransferAdmission.h"

#include <optional>

#include "zelt/zelt_error.h"

namespace devserver {

namespace {

// The ZeltError a server answers to send a handshake status. A status without an error of
// its own becomes ZELT_E_HANDSHAKE, which goes out as 6 (the clients take 3, 6 and 7 to 255
// alike).
int32_t ErrorForStatus(int status) {
    switch (status) {
        case 1:
            return ZELT_E_NOT_FOUND;
        case 2:
            return ZELT_E_FILE_ACCESS;
        case 4:
            return ZELT_E_BUSY;
        case 5:
            return ZELT_E_AUTH_DENIED;
        default:
            return ZELT_E_HANDSHAKE;
    }
}

}  // namespace

Admission AdmitTransfer(SegmentStore& store, const std::string& name, const void* auth,
                        size_t authLength) {
    Admission admission;
    if (int status = store.TakeHandshakeRefusal()) {
        admission.result = ErrorForStatus(status);
        return admission;
    }
    if (!auth || !store.CheckAuth(name, auth, authLength)) {
        admission.result = ZELT_E_AUTH_DENIED;
        return admission;
    }
    std::optional<TransferTarget> target = store.Resolve(name);
    if (!target || target->resumeFile) {
        admission.result = ZELT_E_NOT_FOUND;
        return admission;
    }
    admission.encryptionType = target->segment.encryptionType;
    return admission;
}

}  // namespace devserver
