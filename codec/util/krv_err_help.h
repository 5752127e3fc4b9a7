// How the codec and the pre-processing library tell their callers about failures: the
// public categories that entry functions make of internal result codes, the event sink a
// caller implements, the record an error report carries, the init record every codec
// object takes, and the reporter that formats one report and lets at most one throttled
// report through per five seconds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_result.h"

namespace ns_util {
class krvIBufferCallBack;
}

// What a caller of the codec implements to hear of its events, on whatever thread the
// codec runs. Event 1 is an error report whose data is an ns_util::krvErrorReport.
class krvIEventCallBack {
public:
    virtual ~krvIEventCallBack() = default;
    virtual int OnEvent(int event, const void* data) = 0;
};

// The record handed to Init of the decoder, the encoder and the pre-processing object.
struct krvDecoderInitParam {
    int32_t reserved0;
    ns_util::krvIBufferCallBack* buffer_callback;  // null: the codec allocates itself
    krvIEventCallBack* event_callback;             // may be null: no reports
    int32_t reserved1;
};

// Deletes a codec, pre-processing or platform object through its virtual destructor;
// nothing for null. Answers 0.
template <class Interface>
int krvDestroyInterface(Interface* object) {
    delete object;
    return 0;
}
inline int krvDestroyInterface(std::nullptr_t) {
    return 0;
}

namespace ns_util {

inline constexpr int kKrvEventError = 1;

// The data of an error report: a zero-terminated text of at most 63 characters, then the
// characters counted with the terminator, or -1 (and an empty text) when the text did not
// fit.
struct krvErrorReport {
    char text[64];
    int32_t length;
};

// The public category of an internal code: 0 for success (low half 0, whatever the place),
// else -1, -8, -16, -48, -64, -128 or -256 by the error number (its flag bits 0x200 and
// 0x400 aside), a further 512 lower when the key-picture flag 0x200 is set.
int32_t krvMapErrorCode(krv_result code);

// Formats error reports for one object's event sink. The object is driven from one thread
// at a time, so the reporter takes no lock.
class krvCErrHelp {
public:
    using clock_fn = uint64_t (*)();  // monotonic microseconds

    // Without a callback every report is skipped.
    explicit krvCErrHelp(krvIEventCallBack* callback, clock_fn clock = &krv_get_time_us);
    virtual ~krvCErrHelp() = default;
    krvCErrHelp(const krvCErrHelp&) = delete;
    krvCErrHelp& operator=(const krvCErrHelp&) = delete;

    // Raises event 1 with the formatted text. A throttled report is dropped while the last
    // throttled one that went out is 5 s old or younger; an unthrottled one neither looks at
    // nor moves that time.
    void Report(int throttle, const char* format, ...) __attribute__((format(printf, 3, 4)));

private:
    static constexpr int64_t kThrottleUs = 5000000;

    krvIEventCallBack* callback_;
    uint64_t last_report_us_ = 0;  // 0: no throttled report yet
    clock_fn clock_;
};

}  // namespace ns_util
