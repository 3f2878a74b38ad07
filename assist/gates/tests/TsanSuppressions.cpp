// Reports the thread sanitizer cannot judge: glibc guards its time-zone state with an internal
// lock the sanitizer does not see, so two threads reading local times (file times, log stamps)
// look like a race.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:tzset_internal\n";
}
