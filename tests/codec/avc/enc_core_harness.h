// Drives the encoder core as an encode session does: a layer configuration made by hand,
// source pictures taken from the core and filled, one EncodeFrame per picture, the NAL units
// of every slice writer packed into an Annex-B stream, and the reconstruction read back
// through control 0x810001. Free of any test framework, so that benchmarks can use it.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/krv_enc_core.h"
#include "codec/avc/krv_mb_info.h"
#include "codec/util/krv_picture_helpers.h"

namespace enc_test {

using namespace ns_avc;

struct layer_desc {
    int width = 64, height = 48;
    int refs = 1;
    bool cabac = false;
    bool t8x8 = false;
    int slices = 1;
    int threads = 1;
    int qp = 26;
    int profile = 100;
    int temporal_layers = 1;
    int md = 3, me = 3;
    int slice_bytes = 0;
    int deblock_idc = 0;
    bool wavefront = false;  // macroblock rows of a slice in wavefront order on the workers
    // Above 0: the bit-rate controller of `rc_mode` at this rate in bit/s, QP 12..qp_max
    // (36 by default, at most 51), with the rate-control flag word `rc_flags` (bit 2: the
    // caller clock, bit 0: frame skipping).
    int bitrate = 0;
    int qp_max = 36;
    int fps = 30;
    int rc_mode = 1;
    uint32_t rc_flags = 4;
};

inline krvLayerEncodeConfig make_layer(const layer_desc& d) {
    krvLayerEncodeConfig c{};
    c.source_width = c.width = d.width;
    c.source_height = c.height = d.height;
    c.aligned_width = krvAlign16(d.width);
    c.aligned_height = krvAlign16(d.height);
    c.scale = 1 << 16;
    c.frame_rate = float(d.fps);
    c.int_frame_rate = d.fps;
    c.screen_param = 16;
    c.profile_idc = d.profile;
    c.level_idc = 40;
    c.temporal_layers = d.temporal_layers;
    c.ref_frames = d.refs;
    c.ltr_slots_minus1 = -1;
    c.md = d.md;
    c.me = d.me;
    c.trans = d.t8x8 ? 2 : 1;
    c.cavlc = d.cabac ? 0 : 1;
    c.deblock_idc = d.deblock_idc;
    c.fixed_qp = d.qp;
    c.rc_mode = 0;
    c.ra_qp = -1;
    if (d.bitrate > 0) {
        c.rc_mode = d.rc_mode;
        c.bitrate = d.bitrate;
        c.rc.min_frame_rate_q10 = c.int_frame_rate * 1024;
        c.rc.preset2 = d.qp_max - 36;
        c.rc.preset5 = 2;
        c.rc.preset6 = 512;
        c.rc.qp_upper = c.rc.qp_lower = -1;
        c.rc.flags = d.rc_flags;
    }
    c.slice.count = d.slices;
    c.slice.bytes = d.slice_bytes;
    c.slice.mode = d.slice_bytes > 0 ? 2 : d.slices > 1 ? 1 : 0;
    c.thread.requested = d.threads;
    c.thread.threads = d.threads;
    c.thread.thread_mode = c.thread.row_parallel = d.wavefront ? 1 : 0;
    return c;
}

// An I420 picture record of w x h the reconstruction is copied into.
struct i420_record {
    std::vector<uint8_t> y, u, v;
    ns_util::krvPicture p{};
    i420_record(int w, int h) : y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(size_t(w / 2) * (h / 2)) {
        p.plane[0] = y.data();
        p.plane[1] = u.data();
        p.plane[2] = v.data();
        p.stride[0] = w;
        p.stride[1] = p.stride[2] = w / 2;
        p.width = p.region_width = w;
        p.height = p.region_height = h;
        p.format = ns_util::VIDEOFMT_I420;
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> all(y);
        all.insert(all.end(), u.begin(), u.end());
        all.insert(all.end(), v.begin(), v.end());
        return all;
    }
};

// One session's view of a core: frames in, a stream and the reconstructions out.
class core_session {
public:
    // `make` builds the core over the session's thread wrapper (default: the plain core).
    using core_maker = std::unique_ptr<krvCEncoderCore> (*)(ns_util::krvCThreadMgrWrapper* threads);
    explicit core_session(const layer_desc& d, core_maker make = nullptr) : desc_(d), layer_(make_layer(d)) {
        core_ = make ? make(&threads_) : std::make_unique<krvCEncoderCore>(0, &threads_, 0);
        created = core_->Init();
        if (created == 0) created = core_->Open(&layer_);
    }

    // Codes one I420 picture (w x h bytes of luma, then chroma); picture type 2 IDR, 0 P.
    krv_result code(const uint8_t* i420, int type, int temporal_id = 0) {
        krvCYuvPicture* src = nullptr;
        if (krv_result rc = core_->GetSourcePicture(&src); rc & 0xffff) return rc;
        const int w = desc_.width, h = desc_.height;
        for (int y = 0; y < h; ++y)
            std::memcpy(src->y() + ptrdiff_t(y) * src->luma_stride(), i420 + size_t(y) * w, size_t(w));
        for (int c = 0; c < 2; ++c)
            for (int y = 0; y < h / 2; ++y)
                std::memcpy((c ? src->v() : src->u()) + ptrdiff_t(y) * src->chroma_stride(),
                            i420 + size_t(w) * h + size_t(c) * (w / 2) * (h / 2) + size_t(y) * (w / 2), size_t(w / 2));
        // A picture that ends inside a macroblock repeats its last row and column to the
        // macroblock's edge, rather than coding what an earlier picture left in the buffer.
        const int extra_w = krvAlign16(w) - w, extra_h = krvAlign16(h) - h;
        ns_util::krv_extend_plane_edges(src->y(), w, h, src->luma_stride(), extra_w, extra_h);
        ns_util::krv_extend_plane_edges(src->u(), w / 2, h / 2, src->chroma_stride(), extra_w / 2, extra_h / 2);
        ns_util::krv_extend_plane_edges(src->v(), w / 2, h / 2, src->chroma_stride(), extra_w / 2, extra_h / 2);
        src->time16 = uint16_t(frames_ * 3);
        src->layer = 0;
        src->temporal_id = uint8_t(temporal_id);
        src->picture_type = uint8_t(type);
        src->marking = 0;
        // As the session does: a picture without a coded picture before it, or a new
        // sequence, is measured against itself.
        layer_.frame_class = type == kEncPicIdr || frames_ == 0 ? 1 : 0;
        if (read_back) {
            recons.emplace_back(krvAlign16(w), krvAlign16(h));
            ns_util::krvPicture* out_record = &recons.back().p;
            core_->Control(krv_enc_core_control::kReconOutput, nullptr, &out_record);
        }
        krvCEncBitstream* writers[8] = {};
        krvEncFrameOutput out;
        out.capacity = capacity;
        const krv_result rc = core_->EncodeFrame(src, writers, &out);
        last_output = out;
        if ((rc & 0xffff) == 0) {
            for (int i = 0; i < core_->slices_made(); ++i) {
                krvCEncBitstream* b = core_->bitstream(i);
                if (b->NalCount() == 0) continue;
                std::vector<uint8_t> packed(size_t(b->GetBitPos() / 8) * 2 + 64);
                int32_t length = 0;
                if (krvPackNalUnits(b->NalEnds(), b->NalCount(), packed.data(), b->BufferStart(), &length) == 0)
                    stream.append(reinterpret_cast<const char*>(packed.data()), size_t(length));
            }
        } else if (read_back) {
            recons.pop_back();
        }
        // A coded picture moves the source list on; a failed one gives its picture back.
        if ((rc & 0xffff) == 0)
            core_->AdvanceSourcePicture(src);
        else
            core_->ReleaseSourcePicture(src);
        ++frames_;
        return rc;
    }

    // The session drops the next n source pictures, as the rate controller asked.
    void drop(int n) { frames_ += n; }

    krvCEncoderCore& core() { return *core_; }
    krvLayerEncodeConfig& layer() { return layer_; }

    krv_result created = 1;
    std::string stream;
    std::vector<i420_record> recons;
    krvEncFrameOutput last_output;
    int32_t capacity = 1 << 24;
    bool read_back = true;  // the reconstruction of every frame through control 0x810001

private:
    layer_desc desc_;
    krvLayerEncodeConfig layer_;
    ns_util::krvCThreadMgrWrapper threads_;
    std::unique_ptr<krvCEncoderCore> core_;
    int frames_ = 0;
};

}  // namespace enc_test
