// Suppressions for libraries that are not built with the sanitizers and that
// every test loading the bundle reaches: libx265's worker pool synchronises in
// ways ThreadSanitizer cannot see and 3.5 leaks 1.1 KiB per encoder; libdbus
// (behind libdns_sd) takes its own mutexes in both orders. Our code stays
// fully checked.
#define HALVEX_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used))

HALVEX_SANITIZER_HOOK const char* __tsan_default_suppressions() {
  return "race:libx265.so\n"
         "deadlock:libx265.so\n"
         "deadlock:libdbus-1.so\n";
}

HALVEX_SANITIZER_HOOK const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
