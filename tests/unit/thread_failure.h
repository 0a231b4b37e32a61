#pragma once
// For a death test's own process, before it starts any thread through
// spawn_thread: every thread then asks for more stack than the address
// space holds, so that none can be created. The size is read once per
// process, at the first thread.

#include <cstdlib>

#include "base/threads.h"

namespace murmo::testing {

inline void make_thread_creation_fail() {
    setenv(kMinStackVariable, "1000000000000000000", 1);
}

}  // namespace murmo::testing
