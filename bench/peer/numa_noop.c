/* Preloaded into the peer's ffmpeg: libx265 binds each of its threads to the
   whole NUMA node through this call, which would undo the CPU set the bench
   confines it to. As a no-op the threads keep the set they inherit. Exported
   in spite of the project's hidden default, or nothing is interposed. */
struct bitmask;
__attribute__((visibility("default"))) int numa_run_on_node_mask(struct bitmask* mask) {
  (void)mask;
  return 0;
}
