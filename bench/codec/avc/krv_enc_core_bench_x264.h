// libx264 as the encoder core's benchmarks code with it: veryfast (or another preset),
// zerolatency, CABAC, one reference, no B pictures, `threads` slice threads; constant QP, or
// with a bit rate an average rate held by a buffer of half a second at that maximum rate.
#pragma once

#include <cstdint>
#include <string>

namespace krv_bench {

// `count` I420 pictures of w x h, one after the other, into an Annex-B stream.
bool code_x264(const uint8_t* frames, int count, int w, int h, int threads, int qp, std::string* stream);
// The same at an average of `bitrate` bit/s (veryfast).
bool code_x264_rate(const uint8_t* frames, int count, int w, int h, int threads, int bitrate, std::string* stream);
// The same with another preset (zerolatency still), e.g. "ultrafast".
bool code_x264_preset(const char* preset, const uint8_t* frames, int count, int w, int h, int threads, int qp,
                      std::string* stream);

// One libx264 stream kept open across calls, so that a benchmark times its pictures and not
// its opening.
class x264_stream {
public:
    // `bitrate` above 0: an average rate in bit/s instead of the QP.
    x264_stream(const char* preset, int w, int h, int threads, int qp, int bitrate = 0);
    ~x264_stream();
    x264_stream(const x264_stream&) = delete;
    x264_stream& operator=(const x264_stream&) = delete;
    bool ok() const { return encoder_ != nullptr; }
    // Codes `count` pictures, appending their units to *stream; false on a failure.
    bool code(const uint8_t* frames, int count, std::string* stream);
    // The pictures still held back.
    bool flush(std::string* stream);

private:
    void* encoder_ = nullptr;
    int w_, h_;
    int64_t pts_ = 0;
};

}  // namespace krv_bench
