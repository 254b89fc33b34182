// The clock behind time.perf_counter() on this platform, read without going through the interpreter.
#pragma once
#include <time.h>

namespace tvx {

// Seconds of the monotonic clock.
inline double perf_counter_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace tvx
