// Reports the thread sanitizer cannot judge, all inside Qt, which is not built for it: a
// QThread ends with a handshake on Qt's own wait condition and its event loop is woken
// through glib, neither of which the sanitizer sees, so memory a finished Qt thread
// allocated and the joining thread frees afterwards looks raced.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:QWaitCondition\n"
           "race:libglib-2.0.so.0\n"
           "race:QArrayData::allocate\n";
}
