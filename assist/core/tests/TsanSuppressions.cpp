// How the thread sanitizer reads the session race test. Qt and glib are not built for it, so it
// never sees their internal locks: an event Qt allocates for a queued call on one thread and
// frees on the receiving one, or memory a finished QThread leaves to the joining thread, reads
// as raced. Their own allocations and copies are left out (ignore_noninstrumented_modules);
// every access our code makes is still checked, and TsanQtLocks.cpp shows the sanitizer the Qt
// calls our code makes. glibc guards its time-zone state with a lock of its own.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}

extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:tzset_internal\n";
}
