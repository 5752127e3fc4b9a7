// Seeded random blocks of the kinds a screen-content encoder codes as text macroblocks, and
// the syntax writer and reader that text macroblocks are written through and read back by.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>

#include "codec/avc/krv_dec_text.h"
#include "codec/avc/krv_enc_cabac_syntax.h"
#include "codec/avc/krv_enc_mb_syntax.h"

namespace avc_test {

// Blocks of every kind the encoder meets: text in two or a few colours, antialiased or not,
// flat rows or columns, gradients, and noise around a few levels.
inline void fill_text_block(std::mt19937& rng, uint8_t* dst, int stride, int n) {
    const auto r = [&](int k) { return static_cast<int>(rng() % static_cast<uint32_t>(k)); };
    const int kind = r(7);
    const int bg = r(256), fg = r(256), third = r(256);
    const int level[4] = {r(256), r(256), r(256), r(256)};
    for (int y = 0; y < n; ++y) {
        const int row_colour = r(3) ? level[y % 4] : r(256);
        for (int x = 0; x < n; ++x) {
            int v = 0;
            switch (kind) {
            case 0:  // two-colour text
                v = r(4) ? bg : fg;
                break;
            case 1:  // text with antialiased edges and a third colour
                v = r(5) ? bg : r(3) ? fg : r(2) ? (bg + fg) / 2 : third;
                break;
            case 2:  // flat rows over text
                v = y % 3 ? row_colour : r(3) ? bg : fg;
                break;
            case 3:  // flat columns over text
                v = x % 3 ? level[x % 4] : r(3) ? bg : fg;
                break;
            case 4:  // gradients, some rows broken
                v = std::clamp(bg + (y * 7) + x * (fg % 5) - (r(6) == 0 ? 30 : 0), 0, 255);
                break;
            case 5:  // noise around a few levels
                v = std::clamp(level[(x / 4 + y / 4) % 4] + r(9) - 4, 0, 255);
                break;
            default:  // a palette of many colours
                v = level[r(4)] ^ (r(8) == 0 ? r(256) : 0);
                break;
            }
            dst[y * stride + x] = static_cast<uint8_t>(v);
        }
    }
}

// The screen-content syntax writer that text writers write through, on `bits`: CABAC with the
// contexts of an I slice at QP 26, after 16 bits that stand for the slice header.
struct text_syntax_writer {
    ns_avc::krvEncMbContext context{};
    ns_avc::krvEncMbInfoCursor cursor{};
    std::unique_ptr<ns_avc::krvCABACEncMBSyntax> cabac_syntax;
    std::unique_ptr<ns_avc::krvCAVLCEncMBSyntax> cavlc_syntax;
    ns_avc::krvIEncMBSyntax* syntax = nullptr;

    text_syntax_writer(bool cabac, uint32_t cpu_flags, ns_avc::krvCEncBitstream* bits, ns_avc::krv_result* rc) {
        if (cabac) {
            cabac_syntax = ns_avc::krvCreateCabacMbSyntax(0, cpu_flags, rc, 1, &context, &cursor);
            cabac_syntax->InitContexts(3, 26);
            bits->PutBits(16, 0);
            cabac_syntax->SetBitWriter(bits);
            syntax = cabac_syntax.get();
        } else {
            cavlc_syntax = ns_avc::krvCreateCavlcMbSyntax(0, 1);
            cavlc_syntax->SetBitWriter(bits);
            syntax = cavlc_syntax.get();
        }
    }
};

// The decoder's text parser on `reader`, CABAC as text_syntax_writer starts it; `made` is 0
// when every part was made.
struct text_syntax_reader {
    ns_avc::krvMbContext context{};
    ns_avc::krvMbInfoCursor* cursor = nullptr;
    uint32_t made = 1;
    std::unique_ptr<ns_avc::krvCAVLCDecMBSyntax> cavlc_syntax;
    std::unique_ptr<ns_avc::krvCABACDecMBSyntax> cabac_syntax;
    std::unique_ptr<ns_avc::krvCDecTextParseRecon> text;

    text_syntax_reader(bool cabac, ns_avc::krvCDecBitstream* reader) {
        if (cabac) {
            cabac_syntax = ns_avc::krvCABACDecMBSyntax::Create(0, &made, &context, &cursor, 0, 1);
            cabac_syntax->bits = reader;
            cabac_syntax->InitSlice(3, 26);
            text = ns_avc::krvCDecTextParseReconCabac::Create(0, &made, cabac_syntax.get());
        } else {
            cavlc_syntax = ns_avc::krvCAVLCDecMBSyntax::Create(1);
            cavlc_syntax->bits = reader;
            text = ns_avc::krvCDecTextParseReconCavlc::Create(&made, cavlc_syntax.get());
        }
    }
};

}  // namespace avc_test
