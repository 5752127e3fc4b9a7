// Difference of two {seconds, microseconds} pairs.
#pragma once

#include <sys/time.h>

namespace tvn {

// a - b, borrowing one second when the microsecond difference is negative.
inline timeval timeval_diff(const timeval& a, const timeval& b) {
    timeval d;
    d.tv_sec = a.tv_sec - b.tv_sec;
    d.tv_usec = a.tv_usec - b.tv_usec;
    if (d.tv_usec < 0) {
        d.tv_usec += 1000000;
        --d.tv_sec;
    }
    return d;
}

}  // namespace tvn
