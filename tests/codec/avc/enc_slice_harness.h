// What the encoder's slice-data loop works on, for tests and benchmarks alike: a fixed-QP
// rate controller, I420 pictures with borders (each plane its own allocation), and the
// picture's macroblock information arrays.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_enc_bitstream.h"
#include "codec/avc/krv_mb_info.h"
#include "codec/avc/krv_rate_ctrl.h"

namespace enc_test {

using namespace ns_avc;

// The frame QP everywhere, or a QP per macroblock; it keeps the most bits any macroblock of
// the slice took (between the bit positions at macroblock ends).
struct fixed_rate final : krvCRateCtrlBase {
    explicit fixed_rate(int q) : krvCRateCtrlBase(0), qp(q) {}
    int qp;
    std::function<int(int)> qp_of;  // by macroblock address; none: the frame QP everywhere
    uint8_t limits[4] = {0, 0, 0, 0};
    uint32_t last_end = 0, largest_mb = 0;  // bit positions at the ends of macroblocks
    std::vector<uint32_t> mb_ends;           // when sized: the end of each macroblock, by address
    void start_slice(const krvCEncBitstream& bits) { last_end = bits.GetBitPos(); }
    krv_result GetMbQp(int, int mb, int* out, const krvCEncBitstream*) override {
        *out = qp_of ? qp_of(mb) : qp;
        return 0;
    }
    krv_result EndMb(int, int, int mb, int, const krvCEncBitstream* bits) override {
        if (bits == nullptr) return 0;  // a deferred row codes no bits
        largest_mb = std::max(largest_mb, bits->GetBitPos() - last_end);
        last_end = bits->GetBitPos();
        if (mb >= 0 && size_t(mb) < mb_ends.size()) mb_ends[size_t(mb)] = last_end;
        return 0;
    }
    uint8_t GetFrameQp() override { return static_cast<uint8_t>(qp); }
    int GetSliceBits(int, const krvCEncBitstream* bits) override { return static_cast<int>(bits->GetBitPos()); }
    const uint8_t* GetQpLimits() override { return limits; }
    krv_result SetFrameRate(uint32_t) override { return 0; }
    krv_result SetBitrate(uint32_t) override { return 0; }
    uint8_t ClampQp(int, uint8_t q) override { return q; }
};

// A picture of w x h macroblocks, I420, each plane in its own allocation with a margin of
// `border` luma samples (half for chroma), as the encoder's reconstructions have one.
struct yuv {
    int w, h, border;
    std::vector<uint8_t> plane[3];
    std::unique_ptr<krvCYuvPicture> pic;
    yuv(int wmb, int hmb, int margin = 0) : w(wmb), h(hmb), border(margin) {
        ns_util::krvPicture p{};
        for (int i = 0; i < 3; ++i) {
            const int b = i ? border / 2 : border, pw = i ? 8 * w : 16 * w, ph = i ? 8 * h : 16 * h;
            plane[i].assign(size_t(pw + 2 * b) * (ph + 2 * b), 0);
            p.plane[i] = plane[i].data() + size_t(b) * (pw + 2 * b) + b;
            p.stride[i] = pw + 2 * b;
        }
        p.width = p.region_width = 16 * w;
        p.height = p.region_height = 16 * h;
        p.format = ns_util::VIDEOFMT_I420;
        pic = krvCYuvPicture::Create(p);
    }
    uint8_t& at(int i, int x, int y) {
        const int b = i ? border / 2 : border, pw = i ? 8 * w : 16 * w;
        return plane[i][size_t(y + b) * (pw + 2 * b) + x + b];
    }
    std::vector<uint8_t> visible() {
        std::vector<uint8_t> out;
        for (int i = 0; i < 3; ++i)
            for (int y = 0; y < (i ? 8 * h : 16 * h); ++y)
                for (int x = 0; x < (i ? 8 * w : 16 * w); ++x)
                    out.push_back(at(i, x, y));
        return out;
    }
};

// The fifteen information arrays (and the reference-picture slots) of a picture.
struct records {
    std::vector<int32_t> slice;
    std::vector<uint8_t> type, qp, cqp, chroma_mode, i16;
    std::vector<uint32_t> cbp, cbf, neighbour;
    std::vector<std::array<uint8_t, 16>> modes;
    std::vector<std::array<uint8_t, 8>> edges;
    std::vector<std::array<uint32_t, 16>> mv, mvd;
    std::vector<std::array<int8_t, 4>> ref, ref_pic;
    std::vector<std::array<uint8_t, 24>> tc;
    krvMbInfoArrays arrays{};
    explicit records(size_t n)
        : slice(n), type(n), qp(n), cqp(n), chroma_mode(n), i16(n), cbp(n), cbf(n), neighbour(n), modes(n),
          edges(n), mv(n), mvd(n), ref(n), ref_pic(n), tc(n) {
        arrays.slice_num = slice.data();
        arrays.mb_type = type.data();
        arrays.intra_modes = reinterpret_cast<uint8_t(*)[16]>(modes.data());
        arrays.intra_edge = reinterpret_cast<uint8_t(*)[8]>(edges.data());
        arrays.qp = qp.data();
        arrays.qp_chroma = cqp.data();
        arrays.mv = reinterpret_cast<uint32_t(*)[16]>(mv.data());
        arrays.ref = reinterpret_cast<int8_t(*)[4]>(ref.data());
        arrays.ref_pic = reinterpret_cast<int8_t(*)[4]>(ref_pic.data());
        arrays.total_coeff = reinterpret_cast<uint8_t(*)[24]>(tc.data());
        arrays.neighbour_value = neighbour.data();
        arrays.cbp = cbp.data();
        arrays.cbf = cbf.data();
        arrays.mvd = reinterpret_cast<uint32_t(*)[16]>(mvd.data());
        arrays.chroma_pred_mode = chroma_mode.data();
        arrays.i16_mode = i16.data();
    }
};

}  // namespace enc_test
