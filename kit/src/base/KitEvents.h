// Raising the kit's events to the caller: the per-direction event callback and the
// notifier registered on the handle. No kit lock may be held while these run.
#pragma once

#include "base/KitHandle.h"

namespace Norix {

// An event record with the ids cut to 127 characters; null ids stay all zero.
EventInfo_t MakeEventInfo(const char* projectId, const char* packageId, const char* fileId,
                          int code);

// A file event of a direction: that direction's event callback (with a null user
// pointer) first, then the notifier. Each gets its own copy of info.
void RaiseFileEvent(NRXHandle_t* handle, int direction, int event, const EventInfo_t& info);

// An event for the notifier only (online state, package events, overload).
void RaiseHandleEvent(NRXHandle_t* handle, int event, const EventInfo_t& info);

}  // namespace Norix
