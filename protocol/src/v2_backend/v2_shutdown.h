// The end of a session: its threads stop, its closing packets go out and a child leaves
// its listener's lists; a listener closes every child it still holds. Above the session
// and its control packets, since the end sends those.
#pragma once

#include "v2_backend/v2_session.h"

// Stops the session's transfer and threads, sends its closing packets and detaches it
// from its listener. Idempotent; the session stays allocated.
void SessionShutdown(ZeltSession* session);
