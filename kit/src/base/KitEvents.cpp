#include "base/KitEvents.h"

#include <cstring>

#include "compat/TextCopy.h"

namespace Norix {

EventInfo_t MakeEventInfo(const char* projectId, const char* packageId, const char* fileId,
                          int code) {
    EventInfo_t info;
    std::memset(&info, 0, sizeof info);
    CopyText(info.projectId, projectId);
    CopyText(info.packageId, packageId);
    CopyText(info.fileId, fileId);
    info.code = code;
    return info;
}

void RaiseFileEvent(NRXHandle_t* handle, int direction, int event, const EventInfo_t& info) {
    if (!handle || (direction != NRX_UPLOAD && direction != NRX_DOWNLOAD)) return;
    NRXNotifier callback = direction == NRX_UPLOAD ? handle->uploadEventCallback.load()
                                                   : handle->downloadEventCallback.load();
    if (callback) {
        EventInfo_t copy = info;
        callback(handle, event, &copy, nullptr);
    }
    RaiseHandleEvent(handle, event, info);
}

void RaiseHandleEvent(NRXHandle_t* handle, int event, const EventInfo_t& info) {
    if (!handle) return;
    NRXNotifier notifier = handle->notifier.load();
    if (!notifier) return;
    EventInfo_t copy = info;
    notifier(handle, event, &copy, handle->notifierUser.load());
}

}  // namespace Norix
