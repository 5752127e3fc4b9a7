#include "codec/util/krv_err_help.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ns_util {

int32_t krvMapErrorCode(krv_result code) {
    const uint32_t e = (0u - code) & 0xffffu;
    if (e == 0) return 0;
    const uint32_t n = e & ~0x600u;
    int32_t r;
    if (n >= 1 && n <= 7)
        r = -1;
    else if (n >= 8 && n <= 15)
        r = -8;
    else if (n >= 16 && n <= 47)
        r = -16;
    else if (n >= 48 && n <= 63)
        r = -48;
    else if (n >= 64 && n <= 127)
        r = -64;
    else if (n >= 128 && n <= 255)
        r = -128;
    else
        r = -256;  // also n = 0: only flag bits were set
    if (e & 0x200u) r -= 512;
    return r;
}

krvCErrHelp::krvCErrHelp(krvIEventCallBack* callback, clock_fn clock) : callback_(callback), clock_(clock) {}

void krvCErrHelp::Report(int throttle, const char* format, ...) {
    if (callback_ == nullptr) return;
    if (throttle != 0) {
        // The whole 64-bit difference of a monotonic clock: a long quiet spell never makes a
        // report look recent.
        const uint64_t now = clock_();
        if (last_report_us_ != 0 && static_cast<int64_t>(now - last_report_us_) <= kThrottleUs) return;
        last_report_us_ = now;
    }
    krvErrorReport report;
    std::memset(&report, 0, sizeof report);
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(report.text, sizeof report.text, format, args);
    va_end(args);
    if (n >= 0 && n < static_cast<int>(sizeof report.text)) {
        report.length = n + 1;
    } else {
        std::memset(report.text, 0, sizeof report.text);  // a cut text would pass for a whole one
        report.length = -1;
    }
    callback_->OnEvent(kKrvEventError, &report);
}

}  // namespace ns_util
