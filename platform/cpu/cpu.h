// How many CPUs this process may use: the pools of the stand-ins and of the
// encoder are sized from it, never from the machine's core count.
#pragma once

#if defined(__linux__)
#include <sched.h>
#endif

namespace halvex {

// The CPUs of the process's affinity set, lowered to the CPU quota of its
// cgroup (v2 cpu.max or v1 cfs quota) when one is set; at least 1. On macOS
// the platform's count of active CPUs.
int usableCpuCount();

#if defined(__linux__)
// The process's CPU set (its main thread's affinity). False if unreadable.
bool processCpuSet(cpu_set_t* set);
#endif

}  // namespace halvex
