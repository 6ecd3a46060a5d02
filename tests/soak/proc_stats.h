// The process figures of the test toolkit, under the names the soak and the
// memory bench use.
#pragma once

#include "tests/support/proc_figures.h"

namespace soak {
using halvex_test::allocatedBytes;
using halvex_test::allocatorName;
using halvex_test::countFds;
using halvex_test::countThreads;
using halvex_test::fdTargets;
using halvex_test::listDir;
using halvex_test::mallocArenas;
using halvex_test::mib;
using halvex_test::mibSigned;
using halvex_test::rssBytes;
using halvex_test::statusBytes;
using halvex_test::threadNames;
using halvex_test::trimmedRssBytes;
using halvex_test::underSanitizer;
}  // namespace soak
