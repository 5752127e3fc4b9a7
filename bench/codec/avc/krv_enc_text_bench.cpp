// Text macroblocks of a text-heavy 1080p picture (every macroblock one of the test blocks:
// two-colour and antialiased text, flat rows and columns, gradients, palettes): the
// quantiser with the members of each processor level beside the same quantiser on the
// portable kernels, and the CAVLC and CABAC text writers beside the decoder's text path
// parsing the same planes. No library implements this syntax.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/krv_dec_text.h"
#include "codec/avc/krv_enc_cabac_syntax.h"
#include "codec/avc/krv_enc_text_quant.h"
#include "codec/avc/krv_enc_text_writer.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"
#include "tests/codec/avc/text_blocks.h"

namespace {

using namespace ns_avc;
namespace cpu = ns_util::krv_cpu;

constexpr int kMbsW = 120, kMbsH = 68, kMbs = kMbsW * kMbsH;
constexpr int kStride = 16 * kMbsW;

int plane_stride(int p) {
    return p ? kStride / 2 : kStride;
}
// Example: macroblock 121 is row 1, column 1, so its luma starts at 1 * 16 * 1920 + 16 = 30736 and
// its chroma at 1 * 8 * 960 + 8 = 7688.
size_t mb_offset(int p, int mb) {
    const int n = p ? 8 : 16;
    return static_cast<size_t>((mb / kMbsW) * n * plane_stride(p) + (mb % kMbsW) * n);
}

// The constructor fills blocks, tolerance and recon first, since Quantise reads or writes all
// three. The stored records keep neighbour pointers into recon, as do copies made of them later,
// so this object must outlive them and its recon buffers must not be reallocated.
struct screen {
    screen() {
        std::mt19937 rng(1920);
        for (int p = 0; p < 3; ++p) {
            const int n = p ? 8 : 16;
            std::vector<uint8_t> picture(static_cast<size_t>(plane_stride(p) * n * kMbsH));
            for (int mb = 0; mb < kMbs; ++mb)
                avc_test::fill_text_block(rng, picture.data() + mb_offset(p, mb), plane_stride(p), n);
            // The quantiser reads each block with a stride of its size.
            for (int mb = 0; mb < kMbs; ++mb)
                for (int y = 0; y < n; ++y)
                    for (int x = 0; x < n; ++x)
                        blocks[p].push_back(picture[mb_offset(p, mb) + static_cast<size_t>(y * plane_stride(p) + x)]);
            recon[p].assign(picture.size(), 0);
        }
        // Tolerances run from 0 to 13 for luma; Quantise halves them for chroma, so 13 becomes 6.
        for (int mb = 0; mb < kMbs; ++mb)
            tolerance.push_back(static_cast<int>(rng() % 14));
        krv_result rc = 0;
        auto q = krvCEncTextQuantRecon::Create(&rc, 0, ns_util::g_krvCpuFlags);
        q->SetLumaStride(kStride);
        records.resize(static_cast<size_t>(3 * kMbs));
        Quantise(q.get(), recon, records.data());
    }

    // Every macroblock's three planes in raster order, each with its text neighbours.
    void Quantise(krvCEncTextQuantRecon* q, std::vector<uint8_t>* out, krvTextRecord* r) const {
        // Raster order matters: the neighbours are samples of out, so the macroblocks to the left
        // and above must already be reconstructed there.
        for (int mb = 0; mb < kMbs; ++mb) {
            for (int p = 0; p < 3; ++p) {
                krvTextRecord& rec = r[3 * mb + p];
                uint8_t* d = out[p].data() + mb_offset(p, mb);
                // The first column has no left neighbour and the first row none above; null says
                // so. Otherwise the pointers address the sample just left of the block and the row
                // just above it, in the picture being rebuilt.
                rec.row_neighbour = mb % kMbsW ? d - 1 : nullptr;
                rec.column_neighbour = mb >= kMbsW ? d - plane_stride(p) : nullptr;
                rec.line_value[0] = 255, rec.line_value[1] = 0, rec.line_value_count = 255;
                const int n = p ? 8 : 16;
                // The source blocks lie packed, n * n bytes each, while the destination uses the
                // picture's stride.
                q->Quantise(&rec, d, blocks[p].data() + static_cast<size_t>(mb * n * n), p,
                            p ? tolerance[static_cast<size_t>(mb)] / 2 : tolerance[static_cast<size_t>(mb)]);
            }
        }
    }

    std::vector<uint8_t> blocks[3], recon[3];
    std::vector<int> tolerance;
    std::vector<krvTextRecord> records;  // as quantised, before any writer touched them
};
const screen& picture() {
    static const screen s;
    return s;
}

bool lacks(benchmark::State& state, uint32_t level) {
    // All the bits asked for must be present; level 0 therefore never skips.
    if ((ns_util::g_krvCpuFlags & level) == level) return false;
    state.SkipWithError(("this processor lacks the level (feature word " + std::to_string(ns_util::g_krvCpuFlags) + ")")
                            .c_str());
    return true;
}

void quantise(benchmark::State& state, uint32_t level) {
    if (lacks(state, level)) return;
    krv_result rc = 0;
    auto q = krvCEncTextQuantRecon::Create(&rc, 0, level);
    q->SetLumaStride(kStride);
    // Private copies give the output the right size and leave the shared reconstruction untouched
    // for the writers and the parser. The records are local too, as their neighbour pointers lead
    // into these copies.
    std::vector<uint8_t> out[3] = {picture().recon[0], picture().recon[1], picture().recon[2]};
    std::vector<krvTextRecord> records(static_cast<size_t>(3 * kMbs));
    for (auto _ : state) {
        picture().Quantise(q.get(), out, records.data());
        benchmark::DoNotOptimize(out[0].data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kMbs);
}

// lacks() demands all four bits, so a processor with SSE4.1 but no popcnt skips this run.
constexpr uint32_t kSse41Level = cpu::sse2 | cpu::sse41 | cpu::popcnt | cpu::detected;
BENCHMARK_CAPTURE(quantise, sse2, cpu::sse2)->Name("text_quantise_sse2_1080p/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quantise, portable, 0u)->Name("text_quantise_sse2_1080p/portable")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quantise, sse41, kSse41Level)
    ->Name("text_quantise_sse41_1080p/miravon")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quantise, portable, 0u)->Name("text_quantise_sse41_1080p/portable")->Unit(benchmark::kMillisecond);
const bool kQuantiseSse2Goal = bench_goal("text_quantise_sse2_1080p", 1.0 / 0.6);
const bool kQuantiseSse41Goal = bench_goal("text_quantise_sse41_1080p", 1.0 / 0.6);

// ---- the writers and the parser on the same planes

struct stream {
    // 32 << 20 is 32 MiB, about ten times the 3,133,440 samples of the three planes.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(32 << 20);
    uint32_t bits = 0;
};

// Writes every plane of the picture into one slice from fresh copies of the records (a
// writer leaves its palette in them).
void write_all(bool cabac, std::vector<krvTextRecord>* records, stream* out) {
    // The records must come fresh from picture(), and their neighbour pointers still lead into
    // s.recon, the same planes that are passed to the writer here.
    const screen& s = picture();
    krvCEncBitstream bits;
    bits.Init(out->buffer.data(), static_cast<int32_t>(out->buffer.size()));
    krv_result rc = 0;
    avc_test::text_syntax_writer coder(cabac, ns_util::g_krvCpuFlags, &bits, &rc);
    krvIEncMBSyntax* syntax = coder.syntax;
    auto writer = cabac ? krvCreateTextWriterCabac(&rc, syntax) : krvCreateTextWriterCavlc(&rc, syntax);
    writer->SetLumaStride(kStride);
    krvTextRecord* r = records->data();
    // Stands in as the previous record for the first macroblock. Every later one gets the record
    // of the macroblock written just before it, even across a row end: macroblock 120 takes that
    // of 119. Since that record has already been through the writer, it holds the palette left
    // there.
    const krvTextRecord none{};
    for (int mb = 0; mb < kMbs; ++mb)
        for (int p = 0; p < 3; ++p)
            writer->WriteBlock(&r[3 * mb + p], mb ? &r[3 * (mb - 1) + p] : &none, s.recon[p].data() + mb_offset(p, mb),
                               p);
    // The CABAC coder has to end its slice before the closing one bit is put; the position is read
    // only after the flush, so that it covers everything written.
    if (cabac) syntax->WriteEndOfSlice(1);
    bits.PutBits(1, 1);
    bits.FlushBits();
    out->bits = bits.GetBitPos();
}

void write_text(benchmark::State& state, bool cabac) {
    std::vector<krvTextRecord> records;
    stream out;
    for (auto _ : state) {
        // The copy undoes what the previous pass left in the records, and the paused timer keeps
        // it out of the result.
        state.PauseTiming();
        records = picture().records;
        state.ResumeTiming();
        write_all(cabac, &records, &out);
        benchmark::DoNotOptimize(out.buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * kMbs);
    state.counters["bytes"] = out.bits / 8.0;
}

void parse_text(benchmark::State& state, bool cabac) {
    std::vector<krvTextRecord> records = picture().records;
    stream in;
    write_all(cabac, &records, &in);
    std::vector<uint8_t> picture_out[3] = {picture().recon[0], picture().recon[1], picture().recon[2]};
    // With CABAC the reader starts two bytes into the buffer, and its length shrinks by the same
    // two.
    const int header = cabac ? 2 : 0;
    for (auto _ : state) {
        // The reader and parser are rebuilt for each iteration, so every pass starts at the
        // beginning of the stream with no previous macroblock state.
        krvCDecBitstream reader;
        reader.Init(in.buffer.data() + header, static_cast<int32_t>(in.bits / 8) - header);
        avc_test::text_syntax_reader parser(cabac, &reader);
        krvCDecTextParseRecon* text = parser.text.get();
        text->SetLumaStride(kStride);
        uint32_t rc = 0;
        for (int mb = 0; mb < kMbs; ++mb) {
            for (int p = 0; p < 3; ++p) {
                krvTextPlaneRecord& cur = text->Current().plane[p];
                uint8_t* d = picture_out[p].data() + mb_offset(p, mb);
                // The parser predicts from its own output, under the same edge rules as Quantise,
                // so the macroblocks must be decoded in the order they were written.
                cur.left = mb % kMbsW ? d - 1 : nullptr;
                cur.top = mb >= kMbsW ? d - plane_stride(p) : nullptr;
                // Results are gathered with OR and tested once after the picture, so an error in
                // any plane still shows at the end.
                rc |= text->DecodePlane(&cur, &text->Previous().plane[p], d, p);
            }
            // Makes the macroblock just parsed the previous one for the next, matching the mb - 1
            // record the writer was given. It must come after all three planes, which share one
            // state.
            text->SwapStates();
        }
        if (rc != 0 || picture_out[0] != picture().recon[0]) {
            state.SkipWithError("the parser does not rebuild the written picture");
            return;
        }
        benchmark::DoNotOptimize(picture_out[0].data());
    }
    state.SetItemsProcessed(state.iterations() * kMbs);
}

// The flag selects the entropy coder: false is CAVLC, true is CABAC. Writer and parser share the
// name before the slash so that they are set side by side.
BENCHMARK_CAPTURE(write_text, cavlc, false)->Name("text_write_cavlc_1080p/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse_text, cavlc, false)->Name("text_write_cavlc_1080p/parse")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_text, cabac, true)->Name("text_write_cabac_1080p/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse_text, cabac, true)->Name("text_write_cabac_1080p/parse")->Unit(benchmark::kMillisecond);
const bool kWriteCavlcGoal = bench_goal("text_write_cavlc_1080p", 1.0);
const bool kWriteCabacGoal = bench_goal("text_write_cabac_1080p", 1.0);

}  // namespace
