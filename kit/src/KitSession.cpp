#include "KitSession.h"

#include "KitLog.h"

namespace Norix {

bool EndUserSession(NRXHandle_t* handle) {
    bool was_active;
    {
        std::lock_guard<std::mutex> lock(handle->lock);
        was_active = handle->active != 0;
        handle->active = 0;
    }
    // No event may reach the caller while the session comes down.
    handle->notifier.store(nullptr);
    handle->notifierUser.store(nullptr);
    handle->user.reset();
    handle->uploadIO.reset();
    handle->downloadIO.reset();
    LogCloseFile();
    return was_active;
}

}  // namespace Norix
