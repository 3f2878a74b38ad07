#include "core/SessionUse.h"

#include "dispatch/NorixDownloadDispatch.h"
#include "dispatch/NorixUploadDispatch.h"

NorixDispatch* SessionParts::Dispatch(NRXDirection direction) const {
    return direction == NRX_UPLOAD ? static_cast<NorixDispatch*>(upload)
                                   : static_cast<NorixDispatch*>(download);
}
