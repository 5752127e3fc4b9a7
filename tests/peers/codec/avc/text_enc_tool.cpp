// Text macroblocks quantised and written by the encoder, one case per output line (JSON), for
// a model of the quantiser and a writer of the syntax of their own to redo:
//
//   text_enc_tool CASES SEED
//
// Each case is a macroblock (three planes) with, at random, a text macroblock on its left
// (the previous one, quantised and written first into the same stream) and one above (given
// samples). Printed: the entropy mode, both macroblocks' sources and analysis inputs, the
// row above, both reconstructions, the current records' line modes and masks, and the stream
// (CABAC after two header bytes, closed by an end-of-slice bin; CAVLC closed by a stop bit,
// with the number of bits the planes took).
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/krv_enc_cabac_syntax.h"
#include "codec/avc/krv_enc_text_quant.h"
#include "codec/avc/krv_enc_text_writer.h"
#include "codec/util/krv_cpu.h"
#include "tests/codec/avc/text_blocks.h"

namespace {

using namespace ns_avc;

constexpr int kLumaStride = 48;  // three macroblocks across, two down

// Two lower-case digits per byte without separators. The buffer holds the two digits and the
// terminating null.
std::string hex(const uint8_t* p, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

// Three planes of three by two macroblocks, zeroed at the start. Row 1 holds the coded
// macroblocks, the left one in column 0 and the current one in column 1. Row 0 holds the samples
// above.
struct planes {
    std::vector<uint8_t> p[3] = {std::vector<uint8_t>(kLumaStride * 32), std::vector<uint8_t>(kLumaStride / 2 * 16),
                                 std::vector<uint8_t>(kLumaStride / 2 * 16)};
    static int stride(int plane) { return plane ? kLumaStride / 2 : kLumaStride; }
    // x and y count macroblocks and are not checked. For chroma, mb(1, 1, 1) is 1 * 8 * 24 + 8 =
    // 200 samples into the plane.
    uint8_t* mb(int plane, int x, int y) {
        const int n = plane ? 8 : 16;
        return p[plane].data() + y * n * stride(plane) + x * n;
    }
    // Joins the rows without the stride's gaps, so a luma block gives 512 digits and a chroma
    // block 128.
    std::string block(int plane, int x, int y) {
        const int n = plane ? 8 : 16;
        std::string out;
        for (int r = 0; r < n; ++r)
            out += hex(mb(plane, x, y) + r * stride(plane), static_cast<size_t>(n));
        return out;
    }
};

// Inputs to the quantiser. The tolerance is an argument of Quantise, while the other three travel
// in the line fields of the luma record.
struct analysis {
    int tolerance, a, content_class, a2;
};

// A braced list is evaluated from left to right, so the draws have a fixed order and a seed gives
// the same cases everywhere. A second draw for a or a2 happens only when the first is divisible by
// 3.
analysis random_analysis(std::mt19937& rng) {
    static constexpr int kTolerances[] = {0, 1, 2, 4, 8, 13, 20};
    return {kTolerances[rng() % 7], rng() % 3 ? 255 : static_cast<int>(rng() % 256), rng() % 4 ? 0 : 2,
            rng() % 3 ? 255 : static_cast<int>(rng() % 12)};
}

std::string json_analysis(const analysis& a) {
    return "{\"tolerance\":" + std::to_string(a.tolerance) + ",\"a\":" + std::to_string(a.a) +
           ",\"class\":" + std::to_string(a.content_class) + ",\"a2\":" + std::to_string(a.a2) + "}";
}

}  // namespace

int main(int argc, char** argv) {
    const int cases = argc > 1 ? std::atoi(argv[1]) : 200;
    std::mt19937 rng(argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1u);
    namespace cpu = ns_util::krv_cpu;
    for (int k = 0; k < cases; ++k) {
        const bool cabac = k % 2 == 1;
        // With the parity test above, four cases in a row cover both entropy modes with and
        // without the CPU flags: k = 0 and 1 run plain, 2 and 3 with flags.
        const uint32_t flags = k % 4 < 2 ? 0 : cpu::sse2 | cpu::sse41 | cpu::popcnt | cpu::detected;
        const bool left = rng() % 5 < 3, top = rng() % 2 == 1;
        planes source, recon;
        // All blocks are filled even when left or top is false, so these draws do not depend on
        // the neighbours. The row above goes into recon because neighbours are read from
        // reconstructed samples.
        for (int p = 0; p < 3; ++p) {
            const int n = p ? 8 : 16;
            avc_test::fill_text_block(rng, source.mb(p, 0, 1), planes::stride(p), n);
            avc_test::fill_text_block(rng, source.mb(p, 1, 1), planes::stride(p), n);
            avc_test::fill_text_block(rng, recon.mb(p, 1, 0), planes::stride(p), n);  // the row above
        }
        const analysis prev_analysis = random_analysis(rng), cur_analysis = random_analysis(rng);

        std::vector<uint8_t> buffer(1 << 16);
        krvCEncBitstream bits;
        bits.Init(buffer.data(), static_cast<int32_t>(buffer.size()));
        krv_result rc = 0;
        avc_test::text_syntax_writer coder(cabac, flags, &bits, &rc);
        krvIEncMBSyntax* syntax = coder.syntax;
        auto writer = cabac ? krvCreateTextWriterCabac(&rc, syntax) : krvCreateTextWriterCavlc(&rc, syntax);
        auto q = krvCEncTextQuantRecon::Create(&rc, 0, flags);
        if (!writer || !q) return 1;
        writer->SetLumaStride(kLumaStride);
        q->SetLumaStride(kLumaStride);

        // Codes the macroblock in column x with record set 0 (left) or 1 (current). All planes are
        // quantised first, which leaves their reconstruction in recon, and are then written in
        // plane order.
        const auto code = [&](int set, int x, const analysis& an, bool with_left, bool with_top) {
            krvTextRecord* r = q->records(set);
            for (int p = 0; p < 3; ++p) {
                const int n = p ? 8 : 16;
                uint8_t* d = recon.mb(p, x, 1);
                // Points at the sample column just left of the block, or is null when there is no
                // such neighbour. The left macroblock must already be reconstructed by then.
                r[p].row_neighbour = with_left ? d - 1 : nullptr;
                r[p].column_neighbour = with_top ? d - planes::stride(p) : nullptr;
                // These must be set before Quantise, which takes them from the record, and only
                // the luma record carries them.
                if (p == 0) {
                    r[p].line_value[0] = static_cast<uint8_t>(an.a);
                    r[p].line_value[1] = static_cast<uint8_t>(an.content_class);
                    r[p].line_value_count = static_cast<uint8_t>(an.a2);
                }
                std::vector<uint8_t> block(static_cast<size_t>(n * n));
                for (int y = 0; y < n; ++y)
                    for (int i = 0; i < n; ++i)
                        block[static_cast<size_t>(y * n + i)] = source.mb(p, x, 1)[y * planes::stride(p) + i];
                // Chroma gets half the tolerance, rounded down: 13 becomes 6 and 1 becomes 0. The
                // source is passed as a packed copy, while d points into the strided picture.
                q->Quantise(&r[p], d, block.data(), p, p ? an.tolerance / 2 : an.tolerance);
            }
            // set ^ 1 picks the other set, so the current macroblock is written against the
            // records of the left one.
            for (int p = 0; p < 3; ++p)
                writer->WriteBlock(&r[p], &q->records(set ^ 1)[p], recon.mb(p, x, 1), p);
        };
        if (left) code(0, 0, prev_analysis, false, false);
        code(1, 1, cur_analysis, left, top);
        // Taken before the stream is closed, so the count leaves out the stop bit and padding. It
        // includes the left macroblock when that was written.
        const uint32_t end = bits.GetBitPos();
        if (cabac) {
            syntax->WriteEndOfSlice(1);
        } else {
            bits.PutBits(1, 1);
            bits.FlushBits();
        }
        const size_t header = cabac ? 2 : 0;
        // Rounds up to whole bytes, so 17 bits give 3.
        const size_t bytes = (bits.GetBitPos() + 7) / 8;

        std::string line = "{\"cabac\":" + std::string(cabac ? "true" : "false") + ",\"left\":" +
                           (left ? "true" : "false") + ",\"top\":" + (top ? "true" : "false");
        line += ",\"prev\":" + json_analysis(prev_analysis) + ",\"cur\":" + json_analysis(cur_analysis);
        // Each name becomes an array with one item per plane. When left is false, prev_source is
        // still printed although it was not coded.
        for (const char* name : {"prev_source", "cur_source", "prev_recon", "cur_recon", "above", "record"}) {
            line += ",\"" + std::string(name) + "\":[";
            for (int p = 0; p < 3; ++p) {
                const int n = p ? 8 : 16;
                std::string v;
                const std::string what = name;
                if (what == "prev_source") v = source.block(p, 0, 1);
                if (what == "cur_source") v = source.block(p, 1, 1);
                if (what == "prev_recon") v = recon.block(p, 0, 1);
                if (what == "cur_recon") v = recon.block(p, 1, 1);
                // The last row of the block above, the same samples that column_neighbour points
                // to. For luma it starts 15 * 48 = 720 samples after the block's first.
                if (what == "above") v = hex(recon.mb(p, 1, 0) + (n - 1) * planes::stride(p), static_cast<size_t>(n));
                if (what == "record") {
                    const krvTextRecord& r = q->records(1)[p];
                    line += (p ? "," : "") + std::string("[") + std::to_string(r.line_mode) + "," +
                            std::to_string(r.flat_mask) + "," + std::to_string(r.palette_size) + "]";
                    // The record's item is an array of numbers already added to the line, so the
                    // quoted string below must be skipped.
                    continue;
                }
                line += (p ? ",\"" : "\"") + v + "\"";
            }
            line += "]";
        }
        line += ",\"stream\":\"" + hex(buffer.data() + header, bytes - header) + "\",\"bits\":" +
                std::to_string(cabac ? 0 : end) + "}";
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
