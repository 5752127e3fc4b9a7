// libx264 beside the encoder core (its header and OpenH264's name the same NAL types, so
// each peer is compiled on its own).
#include "codec/avc/krv_enc_core_bench_x264.h"

extern "C" {
#include <x264.h>
}

namespace krv_bench {

// Each call here turns raw I420 pictures into an Annex-B stream through an x264_stream that owns
// one libx264 encoder. The free functions clear the output, open a stream for a single run, code
// the pictures and then flush, stopping at the first step that fails. On failure the output may
// still hold what was appended before it. A kept stream can be fed by repeated code calls, which
// append without clearing.
bool code_x264(const uint8_t* frames, int count, int w, int h, int threads, int qp, std::string* stream) {
    return code_x264_preset("veryfast", frames, count, w, h, threads, qp, stream);
}

bool code_x264_rate(const uint8_t* frames, int count, int w, int h, int threads, int bitrate, std::string* stream) {
    stream->clear();
    x264_stream s("veryfast", w, h, threads, 0, bitrate);
    return s.ok() && s.code(frames, count, stream) && s.flush(stream);
}

bool code_x264_preset(const char* preset, const uint8_t* frames, int count, int w, int h, int threads, int qp,
                      std::string* stream) {
    stream->clear();
    x264_stream s(preset, w, h, threads, qp);
    return s.ok() && s.code(frames, count, stream) && s.flush(stream);
}

x264_stream::x264_stream(const char* preset, int w, int h, int threads, int qp, int bitrate) : w_(w), h_(h) {
    x264_param_t p;
    // An early return leaves encoder_ null, so ok() turns false and both code and flush refuse to
    // run.
    if (x264_param_default_preset(&p, preset, "zerolatency") != 0) return;
    p.i_log_level = X264_LOG_NONE;
    p.i_threads = threads;
    // Slice threads split one picture, whereas libx264's frame threads would hold pictures back
    // and add delay.
    p.b_sliced_threads = threads > 1;
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = 30;
    p.i_fps_den = 1;
    p.b_annexb = 1;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_bframe = 0;
    p.i_frame_reference = 1;
    p.b_cabac = 1;
    if (bitrate > 0) {
        p.rc.i_rc_method = X264_RC_ABR;
        // For 2000000 bit/s this gives 2000 kbit/s as average and maximum, and a buffer of 1000
        // kbit.
        p.rc.i_bitrate = bitrate / 1000;  // kbit/s
        p.rc.i_vbv_max_bitrate = bitrate / 1000;
        p.rc.i_vbv_buffer_size = bitrate / 2000;
    } else {
        p.rc.i_rc_method = X264_RC_CQP;
        p.rc.i_qp_constant = qp;
    }
    if (x264_param_apply_profile(&p, "high") != 0) return;
    encoder_ = x264_encoder_open(&p);
}

x264_stream::~x264_stream() {
    if (encoder_) x264_encoder_close(static_cast<x264_t*>(encoder_));
}

bool x264_stream::code(const uint8_t* frames, int count, std::string* stream) {
    if (!encoder_) return false;
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.i_stride[0] = w_;
    in.img.i_stride[1] = in.img.i_stride[2] = w_ / 2;
    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    for (int f = 0; f < count; ++f) {
        // At 1280x720 a picture takes 1382400 bytes, with U at offset 921600 and V at 1152000.
        // Width and height must be even for these offsets to hold. size_t keeps the product from
        // overflowing int on long clips.
        auto* y = const_cast<uint8_t*>(frames + size_t(f) * w_ * h_ * 3 / 2);
        in.img.plane[0] = y;
        in.img.plane[1] = y + w_ * h_;
        in.img.plane[2] = y + w_ * h_ * 5 / 4;
        // The count lives in the object so that timestamps keep rising across calls.
        in.i_pts = pts_++;
        const int size = x264_encoder_encode(static_cast<x264_t*>(encoder_), &nals, &nal_count, &in, &out);
        if (size < 0) return false;
        // libx264 lays the payloads of one call end to end, so a single append from the first unit
        // takes them all.
        if (size > 0) stream->append(reinterpret_cast<const char*>(nals[0].p_payload), size_t(size));
    }
    return true;
}

bool x264_stream::flush(std::string* stream) {
    if (!encoder_) return false;
    auto* encoder = static_cast<x264_t*>(encoder_);
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    while (x264_encoder_delayed_frames(encoder) > 0) {
        const int size = x264_encoder_encode(encoder, &nals, &nal_count, nullptr, &out);
        if (size < 0) return false;
        if (size > 0) stream->append(reinterpret_cast<const char*>(nals[0].p_payload), size_t(size));
    }
    return true;
}

}  // namespace krv_bench
