// What the settings tell the session's dispatchers and file-access context; nothing while
// no session holds them.
#include "core/NorixCore.h"

void NorixCore::DispatchStartAll(NRXDirection direction) {
    m_Session->DispatchStartAll(direction);
}

void NorixCore::DispatchStopAll(NRXDirection direction) {
    m_Session->DispatchStopAll(direction);
}

void NorixCore::DispatchSetConcurrency(NRXDirection direction, int count) {
    m_Session->DispatchSetConcurrency(direction, count);
}

void NorixCore::DispatchSetDownloadDir(const QString& path) {
    m_Session->DispatchSetDownloadDir(path);
}
