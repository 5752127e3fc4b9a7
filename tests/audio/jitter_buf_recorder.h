// A recording stand-in for the jitter buffer, linked into the jitter-buffer tests in place of
// the product's jitter buffer: it keeps a journal of every entry-point call with its
// arguments and answers as the test scripts it, so the feeder's side of the interface
// (audio/jitter_buf.h) is checked call by call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/jitter_buf.h"

namespace miravon::test::jb {

struct call {
    std::string name;
    std::vector<int64_t> args;      // integer arguments, in order
    std::vector<uint8_t> bytes;     // RecIn's packet
    const void* pointer = nullptr;  // the instance, memory or codec state the call was given
};

struct script {
    int32_t packets = 600;
    int32_t bytes = 412800;
    int recommend_result = 0;
    int recout_result = 0;
    std::vector<int16_t> recout;  // the samples RecOut gives (its count: the block's size)
    int timestamp_result = 0;
    uint32_t timestamp = 0;
    int32_t output_type = 0;  // 0 speech
    int32_t discarded = 0;    // late packets dropped so far
};

// The journal and the script, process-wide like the entry points themselves.
std::vector<call>& journal();
script& scripted();
void reset();
// The calls named `name`, in order.
std::vector<call> calls(const std::string& name);

}  // namespace miravon::test::jb
