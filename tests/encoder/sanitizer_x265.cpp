// libx265 is not built with the sanitizers. Its worker pool synchronises in
// ways ThreadSanitizer cannot see, and 3.5 leaks a little on every
// encoder_open/encoder_close pair. Everything else stays fully checked.
#define HALVEX_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used))

HALVEX_SANITIZER_HOOK const char* __tsan_default_suppressions() {
  return "race:libx265.so\n"
         "deadlock:libx265.so\n";
}

HALVEX_SANITIZER_HOOK const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
