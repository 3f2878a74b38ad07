// A hold on the signed-in user's session for one operation: the session lock held for
// reading, so that close and activation wait until the operation is done, and the session's
// parts as they were when it was taken, valid while it is held. Components other than the
// session take one from their host instead of reaching the session's fields.
#pragma once

#include "NorixKit.h"

#include <QReadWriteLock>

#include <utility>

class NorixCache;
class NorixDao;
class NorixDispatch;
class NorixDownloadDispatch;
class NorixUploadDispatch;
class SystemWatch;
struct IOContext;

struct SessionParts {
    NRXHandle_t* kit = nullptr;
    NorixDao* dao = nullptr;
    NorixUploadDispatch* upload = nullptr;
    NorixDownloadDispatch* download = nullptr;
    IOContext* io = nullptr;
    NorixCache* cache = nullptr;
    SystemWatch* watch = nullptr;

    // The dispatcher of the direction (null when the session has none).
    NorixDispatch* Dispatch(NRXDirection direction) const;
};

class SessionUse {
public:
    // Takes lock for reading (it must be recursive: a holder may take another use).
    explicit SessionUse(QReadWriteLock& lock) : m_lock(&lock) { m_lock->lockForRead(); }
    SessionUse(SessionUse&& other) noexcept
        : parts(other.parts), guard(other.guard), m_lock(std::exchange(other.m_lock, nullptr)) {}
    SessionUse(const SessionUse&) = delete;
    SessionUse& operator=(const SessionUse&) = delete;
    SessionUse& operator=(SessionUse&&) = delete;
    ~SessionUse() {
        if (m_lock) m_lock->unlock();
    }

    SessionParts parts;
    // The session guard's code when the use was taken: 0 when the parts may be used, else
    // the code the operation answers (network out, no session, a part missing).
    int guard = 0;

private:
    QReadWriteLock* m_lock;
};
