#include "TransferAdmission.h"

#include <optional>

#include "zelt/zelt_error.h"
#include "zelt/zelt_peer.h"

namespace devserver {

Admission AdmitTransfer(SegmentStore& store, const std::string& name, const void* auth,
                        size_t authLength) {
    Admission admission;
    if (int status = store.TakeHandshakeRefusal()) {
        admission.result = zelt_peer_refusal(status);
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
