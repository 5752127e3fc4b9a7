// libx264 as the encoder core's benchmark codes with it: veryfast, zerolatency, CABAC, one
// reference, no B pictures, constant QP, `threads` slice threads.
#pragma once

#include <cstdint>
#include <string>

namespace krv_bench {

// `count` I420 pictures of w x h, one after the other, into an Annex-B stream.
bool code_x264(const uint8_t* frames, int count, int w, int h, int threads, int qp, std::string* stream);
// The same with another preset (zerolatency still), e.g. "ultrafast".
bool code_x264_preset(const char* preset, const uint8_t* frames, int count, int w, int h, int threads, int qp,
                      std::string* stream);

}  // namespace krv_bench
