// Writing the residual of one 720p picture through the residual and syntax writers, in CAVLC
// and in CABAC, as bits per microsecond. No library exposes an entropy writer on its own,
// so the two coders are set side by side: the CABAC row is named "miravon" and the CAVLC
// row "cavlc", which makes the printed ratio CABAC's time over CAVLC's.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "codec/avc/krv_enc_cabac_syntax.h"
#include "codec/avc/krv_enc_residual_writer.h"
#include "codec/util/krv_cpu.h"

namespace {

using namespace ns_avc;

// A pseudo-random picture of 3600 macroblocks is built once, and each timed iteration then writes
// its whole residual with either CABAC or CAVLC. The residual writer is bound to one syntax writer
// and to the addresses of local variables, so the loop feeds it by changing those variables before
// each macroblock. Macroblocks must go in raster order, because non-zero counts pass from one row
// to the next through a shared line.
constexpr int kMbs = 80 * 45;
constexpr int kBlocks = 27;  // 16 luma, the luma DC slot, 10 chroma

// One macroblock's coded blocks as transform and quantisation leave them at a middle QP:
// a few low-frequency levels, mostly ±1.
struct mb_blocks {
    int16_t scanned[kBlocks][16];
    int16_t levels[kBlocks][16];
    uint8_t runs[kBlocks][16];
    uint8_t count[kBlocks];
    uint8_t total_zeros[kBlocks];
    uint8_t cbp_luma, cbp_chroma;
};

// The fixed seed gives the same picture on every run, so both coders write identical levels. The
// coded-block patterns are drawn first and decide which blocks may hold levels; a block allowed by
// its pattern can still come out empty.
std::vector<mb_blocks> make_picture() {
    std::vector<mb_blocks> mbs(kMbs);
    std::mt19937 rng(720);
    for (mb_blocks& m : mbs) {
        m = {};
        m.cbp_luma = static_cast<uint8_t>(rng() % 16);
        m.cbp_chroma = static_cast<uint8_t>(rng() % 3);
        for (int b = 0; b < kBlocks; ++b) {
            const bool dc = b == 16 + 4 || b == 16 + 9;
            const int n = dc ? 4 : 16, first = b > 16 && !dc ? 1 : 0;
            // Four consecutive luma blocks share one pattern bit, so blocks 4 to 7 follow bit 1. A
            // chroma pattern of 1 admits only the DC slots, and 2 admits the others too.
            const bool coded =
                b < 16 ? (m.cbp_luma >> (b / 4) & 1) != 0 : b > 16 && m.cbp_chroma > (dc ? 0 : 1);
            if (!coded || b == 16) continue;
            for (int i = first; i < n; ++i) {
                const uint32_t r = rng();
                // The chance of a level falls with position: 60 in 100 at position 0, 30 at
                // position 1 and 3 at position 15.
                if (r % 100 < 60u / (1 + i)) {
                    // Larger magnitudes run from 2 to 6. The shift leaves 24 bits, so the cast to
                    // int cannot turn negative.
                    const int magnitude = r % 8 < 6 ? 1 : 2 + static_cast<int>(r >> 8) % 5;
                    m.scanned[b][i] = static_cast<int16_t>(r & 0x80 ? -magnitude : magnitude);
                }
            }
            // The CAVLC lists: highest position first, with the zeros below each level.
            int count = 0, last = -1, zeros = 0;
            // Levels 3, 0, -1, 0, 0, 1 from position 0 give the levels 1, -1, 3 with runs 2, 1, 0,
            // a count of 3 and total zeros of 5 + 1 - 3 = 3. Zeros above the highest level are
            // skipped because count is still 0 there.
            for (int i = n - 1; i >= first; --i) {
                if (m.scanned[b][i] == 0) {
                    if (count) ++zeros;
                    continue;
                }
                if (count) m.runs[b][count - 1] = static_cast<uint8_t>(zeros);
                // Measured from first, so a block that starts at position 1 does not count the
                // unused position 0 as a zero.
                if (last < 0) last = i - first;
                m.levels[b][count++] = m.scanned[b][i];
                zeros = 0;
            }
            if (count) m.runs[b][count - 1] = static_cast<uint8_t>(zeros);
            m.count[b] = static_cast<uint8_t>(count);
            m.total_zeros[b] = static_cast<uint8_t>(count ? last + 1 - count : 0);
        }
    }
    return mbs;
}

// Built on first use and shared by both rows; residual asks for it ahead of its timed loop.
const std::vector<mb_blocks>& picture() {
    static const std::vector<mb_blocks> p = make_picture();
    return p;
}

void residual(benchmark::State& state, bool cabac) {
    const std::vector<mb_blocks>& mbs = picture();
    std::vector<uint8_t> out(kMbs * 1024);
    std::vector<uint8_t> counts(kMbs * 24), types(kMbs, kMbP16x16);
    std::vector<uint32_t> cbf(kMbs);
    krvEncMbContext context{};
    context.width_mbs = 80;
    // One entry for each macroblock column, holding the four bottom luma counts of the macroblock
    // above. It needs no clearing between iterations, since the first row is coded without
    // kAvailTop.
    uint32_t line[80] = {};
    krvEncMbInfoCursor cursor{};
    krvCEncBitstream bits;
    krv_result rc = 0;
    auto cabac_syntax = krvCreateCabacMbSyntax(0, ns_util::g_krvCpuFlags, &rc, 0, &context, &cursor);
    auto cavlc_syntax = krvCreateCavlcMbSyntax(0, 0);
    krvIEncMBSyntax* syntax = cabac ? static_cast<krvIEncMBSyntax*>(cabac_syntax.get()) : cavlc_syntax.get();
    krvEncCodedBlock luma[17], chroma[10];
    uint8_t(*count_entry)[24] = nullptr;
    uint8_t cbp_luma = 0, cbp_chroma = 0;
    // These are addresses, so the variables must outlive the writer and be up to date before each
    // write call.
    const krvResidualWriterSetup setup{&context,     syntax,    luma,        chroma,
                                       &count_entry, &cbp_luma, &cbp_chroma, &context.avail};
    auto writer = krvCreateResidualWriter(setup, 0, cabac);
    writer->SetWidthInMbs(80);
    uint64_t written = 0;
    for (auto _ : state) {
        bits.Init(out.data(), static_cast<int32_t>(out.size()));
        bits.PutBits(16, 0x0101);
        if (cabac) {
            // CABAC contexts adapt as they code, so without this reset an iteration would start
            // from the state the last one left.
            cabac_syntax->InitContexts(0, 28);
            cabac_syntax->SetBitWriter(&bits);
        } else {
            cavlc_syntax->SetBitWriter(&bits);
        }
        for (int a = 0; a < kMbs; ++a) {
            const mb_blocks& m = mbs[static_cast<size_t>(a)];
            const int x = a % 80;
            // Macroblock 0 has no neighbours, 1 to 79 have only the left one, 80 has only the top
            // one and 81 has both.
            context.avail = static_cast<uint8_t>((a >= 80 ? kAvailTop : 0) | (x ? kAvailLeft : 0));
            context.nz_line = line + x;
            count_entry = reinterpret_cast<uint8_t(*)[24]>(counts.data()) + a;
            cursor.mb_type = types.data() + a;
            cursor.cbf = cbf.data() + a;
            // The flags outlast an iteration, so the previous pass's value is cleared before this
            // macroblock is written.
            cbf[static_cast<size_t>(a)] = 0;
            for (int b = 0; b < 17; ++b)
                luma[b] = {const_cast<int16_t*>(m.scanned[b]), const_cast<int16_t*>(m.levels[b]),
                           const_cast<uint8_t*>(m.runs[b]), m.count[b], m.total_zeros[b]};
            for (int b = 0; b < 10; ++b)
                chroma[b] = {const_cast<int16_t*>(m.scanned[17 + b]), const_cast<int16_t*>(m.levels[17 + b]),
                             const_cast<uint8_t*>(m.runs[17 + b]), m.count[17 + b], m.total_zeros[17 + b]};
            cbp_luma = m.cbp_luma;
            cbp_chroma = m.cbp_chroma;
            writer->WriteLuma(0);
            if (cbp_chroma) writer->WriteChroma();
            // Must follow WriteLuma and come before the macroblock below is coded, which reads
            // this entry as its top neighbour's counts.
            std::memcpy(line + x, context.nz_cache + kNzBottomLumaRow, 4);
        }
        // The CABAC coder still holds bits in its arithmetic state, which the end-of-slice step
        // brings out before the flush.
        if (cabac) cabac_syntax->WriteEndOfSlice(1);
        bits.FlushBits();
        written = bits.GetBitPos();
        benchmark::DoNotOptimize(out.data());
    }
    // The library multiplies by the iterations and divides by the seconds, so 1000000 bits written
    // in 2 ms show as 500.
    state.counters["bits_per_us"] = benchmark::Counter(static_cast<double>(written) * 1e-6,
                                                       benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bits"] = static_cast<double>(written);
}

}  // namespace

BENCHMARK_CAPTURE(residual, cabac, true)->Name("enc_residual_720p/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(residual, cavlc, false)->Name("enc_residual_720p/cavlc")->Unit(benchmark::kMillisecond);
