// Screen-content streams written bit by bit for the codec's tests (CAVLC): seeded sample
// blocks, two-colour text macroblocks, intra copies, and the SPS, PPS and slices around them.
// The screen tool level goes in the SPS's bits after constraint_set4_flag.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "codec/avc/syntax_builder.h"

namespace avc_test::sc {

using avc_test::bit_sink;

inline std::vector<uint8_t> samples(int seed) {
    std::vector<uint8_t> s(384);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<uint8_t>(20 + (37 * i + 11 + 53 * seed) % 200);  // no zero bytes
    return s;
}

// A two-colour text macroblock: per plane its two colours and one bitmap row per line
// (sample j of a line takes colour 1 where bit j is set).
struct text_mb {
    uint8_t c0[3] = {100, 100, 100};
    uint8_t c1[3] = {130, 120, 120};
    uint16_t rows[3][16] = {};

    static text_mb pattern(int seed) {
        text_mb t;
        for (int p = 0; p < 3; ++p)
            for (int i = 0; i < 16; ++i)
                t.rows[p][i] = static_cast<uint16_t>((0x9c3 * (i + 1) + 0x51 * seed + 7 * p) & (p ? 0xff : 0xffff));
        return t;
    }
    // The planes without coded lines, two colours each; with a text macroblock on the left
    // the colours come byte by byte after the reuse and list flags.
    void write(bit_sink& b, bool left_is_text) const {
        for (int p = 0; p < 3; ++p) {
            const int n = p ? 8 : 16;
            b.u(1, 0), b.u(1, 0);  // no lines
            b.u(1, 1);             // two colours
            if (left_is_text) {
                b.u(1, 0);  // not the previous pair
                b.u(1, 0), b.u(8, c0[p]);
                b.u(1, 0), b.u(8, c1[p]);
            } else {
                b.u(8, c0[p]), b.u(8, c1[p]);
            }
            for (int i = 0; i < n; ++i)
                b.u(n, rows[p][i]);
        }
    }
    std::vector<uint8_t> samples() const {
        std::vector<uint8_t> s(384);
        for (int p = 0; p < 3; ++p) {
            const int n = p ? 8 : 16, base = p ? 256 + 64 * (p - 1) : 0;
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < n; ++c)
                    s[base + n * r + c] = (rows[p][r] >> c) & 1 ? c1[p] : c0[p];
        }
        return s;
    }
};

// The units of a screen-content stream, level in the SPS's bits after constraint_set4_flag.
struct sc_stream {
    avc_test::sps_desc sps;
    avc_test::pps_desc pps;
    std::vector<avc_test::slice_desc> slices;

    sc_stream(int width_mbs, int height_mbs, int level) {
        sps.width_mbs = width_mbs;
        sps.height_mbs = height_mbs;
        sps.constraint_tail = level;
    }
    avc_test::slice_desc& add_i(std::function<void(bit_sink&)> data, bool idr = true, int first_mb = 0) {
        avc_test::slice_desc s;
        s.nal_unit_type = idr ? 5 : 1;
        s.nal_ref_idc = 3;
        s.first_mb = first_mb;
        s.frame_num = idr ? 0 : frame_num_ + 1;
        s.data = std::move(data);
        slices.push_back(std::move(s));
        frame_num_ = slices.back().frame_num;
        return slices.back();
    }
    avc_test::slice_desc& add_p(std::function<void(bit_sink&)> data) {
        avc_test::slice_desc s;
        s.nal_unit_type = 1;
        s.nal_ref_idc = 2;
        s.slice_type = 5;
        s.frame_num = ++frame_num_;
        s.data = std::move(data);
        slices.push_back(std::move(s));
        return slices.back();
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        const auto put = [&](const std::vector<uint8_t>& unit) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), unit.begin(), unit.end());
        };
        put(sps.unit());
        put(pps.unit());
        for (const auto& s : slices)
            put(s.unit());
        return out;
    }

private:
    int frame_num_ = 0;
};

// Macroblocks of I slices (the intra-copy flag follows mb_type 26 at level 2 only).
inline void pcm(bit_sink& b, const std::vector<uint8_t>& s) {
    b.ue(25);
    while (b.size() % 8)
        b.u(1, 0);
    for (uint8_t v : s)
        b.u(8, v);
}
inline void text_i(bit_sink& b, const text_mb& t, bool left_is_text, int level) {
    b.ue(26);
    if (level == 2) b.ue(0);
    t.write(b, left_is_text);
}
// An intra copy from the neighbours' vector, or from it plus (dx, dy) whole samples.
inline void copy_neighbour(bit_sink& b) {
    b.ue(26), b.ue(1), b.ue(1);
}
inline void copy_by(bit_sink& b, int dx, int dy) {
    b.ue(26), b.ue(1), b.ue(0);
    b.se(dx), b.se(dy);
    b.ue(0);  // no residual
}

}  // namespace avc_test::sc
