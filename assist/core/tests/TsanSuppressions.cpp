// Reports the thread sanitizer cannot judge in the session race test, all inside libraries
// not built for it (TsanQtLocks.cpp shows it the Qt calls our own code makes): a QThread
// ends with a handshake on Qt's own wait condition and its event loop is woken through glib;
// a thread pool frees its own lists; glibc guards its time-zone state with a lock of its own.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:QWaitCondition\n"
           "race:libglib-2.0.so.0\n"
           "race:QThreadPoolPrivate::reset\n"
           "race:tzset_internal\n";
}
