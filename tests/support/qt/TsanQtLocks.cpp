// Linked into a test binary that runs under the thread sanitizer: Debian's Qt is not built
// for it, so the sanitizer never sees QMutex, QReadWriteLock, QWaitCondition, QThreadPool, a
// queued QMetaObject::invokeMethod or a queued signal order the threads, and everything our
// code guards with them reads as raced. These definitions stand in for Qt's own in the calls
// this binary's code makes: each calls Qt's function and tells the sanitizer what it ordered
// (the locks are shown as its own mutexes, so it also checks the order they are taken in and
// reports an inversion as a possible deadlock; a pool job or a queued call sees what was
// done before it was handed over, and a blocking call's caller what the call did). A slot or
// queued call handed over here runs once no emission or queued call of this binary is in
// progress on another thread, so it sees the event and argument copies Qt made for it;
// coarser than Qt's own order, never finer. Calls Qt makes inside its own library are left to the
// suppressions. Without the thread sanitizer this file is empty.
#if defined(__SANITIZE_THREAD__)

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QThreadPool>
#include <QWaitCondition>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);

namespace {

// Emissions in progress, in all threads and in this one.
std::atomic<int> g_emitting{0};
thread_local int t_emitting = 0;

void BeginEmission() {
    ++t_emitting;
    g_emitting.fetch_add(1);
}

void EndEmission() {
    g_emitting.fetch_sub(1);
    --t_emitting;
}

// Qt's own definition of the symbol, found past this binary's.
template <typename Function>
Function QtOwn(const char* symbol) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

// A slot object handed to another thread: the call there sees what the caller did before
// handing it over, and whoever frees it afterwards (a blocking caller) what the call did.
class HandedOverSlot : public QtPrivate::QSlotObjectBase {
public:
    explicit HandedOverSlot(QtPrivate::QSlotObjectBase* inner)
        : QSlotObjectBase(&HandedOverSlot::impl), m_inner(inner) {
        __tsan_release(this);
    }

private:
    static void impl(int which, QSlotObjectBase* base, QObject* receiver, void** args, bool* ret) {
        auto* self = static_cast<HandedOverSlot*>(base);
        if (which == Call && t_emitting == 0) {
            while (g_emitting.load() != 0) std::this_thread::yield();
        }
        __tsan_acquire(self);
        switch (which) {
            case Destroy:
                self->m_inner->destroyIfLastRef();
                delete self;
                break;
            case Call:
                self->m_inner->call(receiver, args);
                __tsan_release(self);
                break;
            default:
                *ret = self->m_inner->compare(args);
                break;
        }
    }

    QtPrivate::QSlotObjectBase* m_inner;
};

}  // namespace

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot,
                                   Qt::ConnectionType type, void* ret) {
    static const auto own =
        QtOwn<bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*)>(
            "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14"
            "ConnectionTypeEPv");
    // Counted like an emission, for the event Qt makes inside; a blocking call is not, as its
    // call runs while it waits.
    const bool counted = type != Qt::BlockingQueuedConnection;
    if (counted) BeginEmission();
    const bool invoked = own(object, new HandedOverSlot(slot), type, ret);
    if (counted) EndEmission();
    return invoked;
}

QMetaObject::Connection QObject::connectImpl(const QObject* sender, void** signal,
                                             const QObject* receiver, void** slotPtr,
                                             QtPrivate::QSlotObjectBase* slot,
                                             Qt::ConnectionType type, const int* types,
                                             const QMetaObject* senderMetaObject) {
    static const auto own = QtOwn<QMetaObject::Connection (*)(
        const QObject*, void**, const QObject*, void**, QtPrivate::QSlotObjectBase*,
        Qt::ConnectionType, const int*, const QMetaObject*)>(
        "_ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14"
        "ConnectionTypeEPKiPK11QMetaObject");
    return own(sender, signal, receiver, slotPtr, slot ? new HandedOverSlot(slot) : nullptr, type,
               types, senderMetaObject);
}

void QMetaObject::activate(QObject* sender, const QMetaObject* metaObject, int localSignalIndex,
                           void** argv) {
    static const auto own = QtOwn<void (*)(QObject*, const QMetaObject*, int, void**)>(
        "_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    BeginEmission();
    own(sender, metaObject, localSignalIndex, argv);
    EndEmission();
}

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT {
    static const auto own = QtOwn<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
    __tsan_mutex_pre_lock(this, 0);
    own(this);
    __tsan_mutex_post_lock(this, 0, 0);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT {
    static const auto own = QtOwn<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
    const bool locked = own(this, timeout);
    __tsan_mutex_post_lock(this,
                           __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
    return locked;
}

void QMutex::unlock() noexcept {
    static const auto own = QtOwn<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
    __tsan_mutex_pre_unlock(this, 0);
    own(this);
    __tsan_mutex_post_unlock(this, 0);
}

namespace {

// A read-write lock may be taken again for reading by a thread that holds it (our session
// lock is recursive); unlock does not say which way it was held, so each thread keeps the
// ways it holds its read-write locks, latest last.
constexpr unsigned kReadWriteLockFlags = __tsan_mutex_read_reentrant | __tsan_mutex_write_reentrant;
thread_local std::vector<std::pair<const QReadWriteLock*, bool>> t_heldReadWriteLocks;

void ReadWriteLocked(const QReadWriteLock* lock, bool forRead) {
    t_heldReadWriteLocks.emplace_back(lock, forRead);
}

bool ReadWriteHeldForRead(const QReadWriteLock* lock) {
    for (auto held = t_heldReadWriteLocks.rbegin(); held != t_heldReadWriteLocks.rend(); ++held) {
        if (held->first != lock) continue;
        const bool forRead = held->second;
        t_heldReadWriteLocks.erase(std::next(held).base());
        return forRead;
    }
    return false;
}

}  // namespace

void QReadWriteLock::lockForRead() {
    static const auto own = QtOwn<void (*)(QReadWriteLock*)>("_ZN14QReadWriteLock11lockForReadEv");
    __tsan_mutex_pre_lock(this, kReadWriteLockFlags | __tsan_mutex_read_lock);
    own(this);
    __tsan_mutex_post_lock(this, kReadWriteLockFlags | __tsan_mutex_read_lock, 0);
    ReadWriteLocked(this, true);
}

bool QReadWriteLock::tryLockForRead() {
    return tryLockForRead(0);
}

bool QReadWriteLock::tryLockForRead(int timeout) {
    static const auto own =
        QtOwn<bool (*)(QReadWriteLock*, int)>("_ZN14QReadWriteLock14tryLockForReadEi");
    const unsigned flags = kReadWriteLockFlags | __tsan_mutex_read_lock | __tsan_mutex_try_lock;
    __tsan_mutex_pre_lock(this, flags);
    const bool locked = own(this, timeout);
    __tsan_mutex_post_lock(this, flags | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
    if (locked) ReadWriteLocked(this, true);
    return locked;
}

void QReadWriteLock::lockForWrite() {
    static const auto own = QtOwn<void (*)(QReadWriteLock*)>("_ZN14QReadWriteLock12lockForWriteEv");
    __tsan_mutex_pre_lock(this, kReadWriteLockFlags);
    own(this);
    __tsan_mutex_post_lock(this, kReadWriteLockFlags, 0);
    ReadWriteLocked(this, false);
}

bool QReadWriteLock::tryLockForWrite() {
    return tryLockForWrite(0);
}

bool QReadWriteLock::tryLockForWrite(int timeout) {
    static const auto own =
        QtOwn<bool (*)(QReadWriteLock*, int)>("_ZN14QReadWriteLock15tryLockForWriteEi");
    const unsigned flags = kReadWriteLockFlags | __tsan_mutex_try_lock;
    __tsan_mutex_pre_lock(this, flags);
    const bool locked = own(this, timeout);
    __tsan_mutex_post_lock(this, flags | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
    if (locked) ReadWriteLocked(this, false);
    return locked;
}

void QReadWriteLock::unlock() {
    static const auto own = QtOwn<void (*)(QReadWriteLock*)>("_ZN14QReadWriteLock6unlockEv");
    const unsigned way = ReadWriteHeldForRead(this) ? __tsan_mutex_read_lock : 0;
    __tsan_mutex_pre_unlock(this, way);
    own(this);
    __tsan_mutex_post_unlock(this, way);
}

// A wait gives the lock up and takes it again.
bool QWaitCondition::wait(QMutex* lockedMutex, QDeadlineTimer deadline) {
    static const auto own = QtOwn<bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer)>(
        "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_mutex_pre_unlock(lockedMutex, 0);
    __tsan_mutex_post_unlock(lockedMutex, 0);
    const bool woken = own(this, lockedMutex, deadline);
    __tsan_mutex_pre_lock(lockedMutex, 0);
    __tsan_mutex_post_lock(lockedMutex, 0, 0);
    return woken;
}

bool QWaitCondition::wait(QMutex* lockedMutex, unsigned long time) {
    return wait(lockedMutex, time == ULONG_MAX ? QDeadlineTimer(QDeadlineTimer::Forever)
                                               : QDeadlineTimer(static_cast<qint64>(time)));
}

void QThreadPool::start(std::function<void()> functionToRun, int priority) {
    static const auto own = QtOwn<void (*)(QThreadPool*, std::function<void()>, int)>(
        "_ZN11QThreadPool5startESt8functionIFvvEEi");
    auto* handOver = new char;
    std::function<void()> handed = [handOver, job = std::move(functionToRun)] {
        __tsan_acquire(handOver);
        delete handOver;
        job();
    };
    // Released once the job is whole: the pool thread reads what was written before it. A
    // move of the function leaves the job where it is.
    __tsan_release(handOver);
    own(this, std::move(handed), priority);
}

#endif
