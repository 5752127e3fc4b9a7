/*
 * Checks through the process-wide sink and mask when a trace setter replaces them and when it
 * leaves them alone.
 */
#include "codec/avc/krv_codec_api.h"

#include <gtest/gtest.h>

namespace krv_codec_api_test {

class null_sink final : public krvITraceCallBack {
public:
    ns_util::krv_result OnTrace(int, const char*, int) override { return 0; }
};

// Leaves the process-wide trace as it found it.
struct trace_scope {
    krvITraceCallBack* sink = ns_util::g_krvTraceSink;
    uint32_t mask = ns_util::g_krvTraceMask;
    ~trace_scope() { ns_util::krv_set_trace(mask, sink); }
};

TEST(codec_entry, trace_setters_install_the_sink_for_every_level) {
    // Must precede the first setter call, as its initialisers take the values to restore;
    // otherwise the globals would keep pointing at this test's local sinks.
    trace_scope keep;
    null_sink first;
    null_sink second;
    ns_util::krv_set_trace(4, &first);
    EXPECT_EQ(krvSetTraceCallBackEx(2, &second), 0);  // only type 1 installs
    EXPECT_EQ(ns_util::g_krvTraceSink, &first);
    EXPECT_EQ(ns_util::g_krvTraceMask, 4u);
    EXPECT_EQ(krvSetTraceCallBackEx(1, &second), 0);
    EXPECT_EQ(ns_util::g_krvTraceSink, &second);
    EXPECT_EQ(ns_util::g_krvTraceMask, 0xffffffffu);
    // Here a first argument other than 1 still installs the sink.
    EXPECT_EQ(krvSetTraceCallBack(7, &first), 0);
    EXPECT_EQ(ns_util::g_krvTraceSink, &first);
}

}  // namespace
