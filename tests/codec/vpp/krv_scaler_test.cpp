// The bilinear scaler and the cubic resampler: path choice and codes, the kernels' defining
// values, the cubic table by flag word (its members against the plain ones are in the
// conformance run), bands against one pass, reads that
// stay inside the planes, and libyuv's box filter as an independent 2:1 and 4:1 reference.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_bilinear.h"
#include "codec/vpp/krv_upsample.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/vpp_test_picture.h"

namespace krv_scaler_test {

using ns_util::krv_result;
using ns_util::krvPicture;
using namespace ns_vpp;

// The flag words the kernels are checked at: plain, SSE2, SSE2 with SSSE3, and every level,
// each as far as this processor has it (a level it lacks would stop the test on an illegal
// instruction).
std::vector<uint32_t> FlagWords() {
    // The word 0 comes first and survives the mask on any processor, so the first entry is the
    // plain path; the last test of the file takes its reference bytes from it.
    std::vector<uint32_t> words;
    for (const uint32_t w : {0u, 1u, 1u | 4u, 0xffffffffu}) {
        // The mask clears only the three listed feature bits that the processor lacks; other bits
        // pass through unchanged. Without SSSE3, 1 | 4 becomes 1, which the search below then
        // drops as a duplicate.
        const uint32_t runnable =
            w & (ns_util::g_krvCpuFlags |
                 ~(ns_util::krv_cpu::sse2 | ns_util::krv_cpu::ssse3 | ns_util::krv_cpu::avx2));
        if (std::find(words.begin(), words.end(), runnable) == words.end()) words.push_back(runnable);
    }
    return words;
}
const std::vector<uint32_t> kFlagWords = FlagWords();

// The default argument is evaluated at each call, so it reads the processor flags of that moment.
// The caller owns the result; in Scale(*Bilinear(), in, out) the temporary lives until the full
// expression ends, which covers the whole of Process.
std::unique_ptr<krvCBilinear> Bilinear(uint32_t flags = ns_util::g_krvCpuFlags) {
    return std::unique_ptr<krvCBilinear>(krvCBilinear::Create(flags));
}
std::unique_ptr<krvCUpsample> Cubic(uint32_t flags = ns_util::g_krvCpuFlags) {
    return std::unique_ptr<krvCUpsample>(krvCUpsample::Create(flags));
}

// Runs `algo` on copies of the records, as the library hands them over.
krv_result Scale(krvIVppAlgoBase& algo, const picture& in, picture& out) {
    // Only the records are copied, not the planes they point to: samples written through b land in
    // the storage of out, while a change Process makes to a record field is lost on return.
    krvPicture a = in.record, b = out.record;
    return algo.Process(&a, &b);
}

// Overrides the processor count for one scope. The destructor also runs when an ASSERT returns
// early from the test, so the override cannot leak into later tests. It writes 0 and not the
// previous value, so two of these must not be nested.
class processor_count {
public:
    explicit processor_count(int n) { ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(n); }
    ~processor_count() { ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0); }
};

// ---- the bilinear scaler

TEST(bilinear, equal_sizes_copy_every_format_exactly) {
    for (const int32_t format : std::initializer_list<int32_t>{
             ns_util::VIDEOFMT_BGRA, ns_util::VIDEOFMT_ABGR, ns_util::VIDEOFMT_RGB_PLANAR,
             ns_util::VIDEOFMT_I444, ns_util::VIDEOFMT_I420, kKrvFormatLuma}) {
        SCOPED_TRACE(format);
        // Both sizes are even, as halved chroma needs: I420 gets chroma planes of 19 x 11. Neither
        // 38 nor 19 is a multiple of 8 or 16, so rows also end in a remainder.
        picture in(format, 38, 22), out(format, 38, 22);
        in.Random(uint32_t(format));
        ASSERT_EQ(Scale(*Bilinear(), in, out), 0u);
        EXPECT_EQ(out.Bytes(), in.Bytes());
        EXPECT_TRUE(out.Guarded());
    }
}

// The general kernel's value at a whole-sample row position halfway across, and the plain
// results of the fixed ratios, from the defining formulas.
TEST(bilinear, reductions_take_their_fixed_filters) {
    // Each case carries a function that recomputes one output byte from the source, given the
    // plane p and the position x, y in that plane. The same formula serves luma and chroma unless
    // it looks at p.
    struct {
        const char* name;
        int w, h, ow, oh;
        std::function<int(picture&, int p, int x, int y)> expect;
    } const cases[] = {
        {"2:1", 1280, 720, 640, 360,
         [](picture& s, int p, int x, int y) {
             // One division of the whole sum, with 2 added first, rounds halves up: a sum of 6
             // gives (6 + 2) >> 2 = 2.
             return (s.at(p, 2 * x, 2 * y) + s.at(p, 2 * x + 1, 2 * y) + s.at(p, 2 * x, 2 * y + 1) +
                     s.at(p, 2 * x + 1, 2 * y + 1) + 2) >>
                    2;
         }},
        {"3:2", 1920, 1080, 1280, 720,
         [](picture& s, int p, int x, int y) {
             // A block of 3 x 3 source samples yields 2 x 2 outputs. Output x = 3 lies in the
             // block starting at column 3 with cx = 1, so it weights columns 3, 4 and 5 by 0, 1
             // and 3. The weights of an axis sum to 4, hence 16 for both, with 8 as the rounding
             // half.
             const int bx = x / 2 * 3, by = y / 2 * 3, cx = x % 2, cy = y % 2;
             const int wx[2][3] = {{3, 1, 0}, {0, 1, 3}};
             int sum = 8;
             for (int r = 0; r < 3; ++r)
                 for (int c = 0; c < 3; ++c)
                     sum += wx[cy][r] * wx[cx][c] * s.at(p, bx + c, by + r);
             return sum >> 4;
         }},
        {"4:3", 1920, 1080, 1440, 810,
         [](picture& s, int p, int x, int y) {
             // One row per output phase within a 4 x 4 block, each summing to 16, so both axes
             // together divide by 256. Output x = 4 has phase 1 in the block at column 4 and takes
             // the even mean of columns 5 and 6.
             const int ph[3][4] = {{12, 4, 0, 0}, {0, 8, 8, 0}, {0, 0, 4, 12}};
             const int bx = x / 3 * 4, by = y / 3 * 4;
             int sum = 128;
             for (int r = 0; r < 4; ++r)
                 for (int c = 0; c < 4; ++c)
                     sum += ph[y % 3][r] * ph[x % 3][c] * s.at(p, bx + c, by + r);
             return sum >> 8;
         }},
        {"rows only, 1920x540", 1920, 1080, 1920, 540,
         [](picture& s, int p, int x, int y) {
             // Whole-sample columns and a row position halfway between rows 2y and 2y + 1: the
             // luma weights 16382 and 16383 of 32768 give the truncated mean; the chroma
             // products (0x7fff × 16383, 0x7fff × 16384) of 2^30 the same but for rounding.
             const int a = s.at(p, x, 2 * y), b = s.at(p, x, 2 * y + 1);
             if (p == 0) return (a + b) >> 1;
             // The product needs 64 bits: for two samples of 255 it is 32767 × 32767 × 255, about
             // 2.7 × 10^11. Both weights together fall just short of 2^30, and the added half
             // makes up for it: two samples of 200 come to 200.49 and give 200.
             return int((int64_t(0x7fff) * (16383 * a + 16384 * b) + (int64_t(1) << 29)) >> 30);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        picture in(ns_util::VIDEOFMT_I420, c.w, c.h), out(ns_util::VIDEOFMT_I420, c.ow, c.oh);
        in.Random(7);
        ASSERT_EQ(Scale(*Bilinear(), in, out), 0u);
        // Mismatches are counted and checked once per case; an expectation for each sample could
        // print hundreds of thousands of failures.
        int wrong = 0;
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < out.shape[p].rows; ++y)
                for (int x = 0; x < out.shape[p].bytes; ++x)
                    wrong += out.at(p, x, y) != c.expect(in, p, x, y);
        EXPECT_EQ(wrong, 0);
        EXPECT_TRUE(out.Guarded());
    }
}

// A band that starts inside the picture must take up the row position that a single pass would
// have reached there. A difference in rounding or in a start row shows as a differing byte at the
// seam.
TEST(bilinear, bands_give_the_bytes_of_one_pass_on_every_path) {
    struct {
        int32_t format;
        int w, h, ow, oh;
    } const cases[] = {
        {ns_util::VIDEOFMT_I420, 1920, 1080, 1000, 560},  // general
        {ns_util::VIDEOFMT_I420, 1920, 1080, 1280, 720},  // 3:2
        {ns_util::VIDEOFMT_I420, 1920, 1080, 1440, 810},  // 4:3
        {ns_util::VIDEOFMT_I420, 2400, 1500, 800, 500},   // 3:1
        {ns_util::VIDEOFMT_I420, 960, 540, 1282, 722},    // enlarging
        {ns_util::VIDEOFMT_BGRA, 1280, 720, 1000, 562},  {ns_util::VIDEOFMT_I444, 700, 500, 1300, 902},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.ow) + "x" + std::to_string(c.oh));
        picture in(c.format, c.w, c.h);
        in.Random(3);
        std::vector<uint8_t> one;
        for (const int processors : {1, 3, 8}) {
            // Declared before the scaler is made, so both its creation and its run see this count,
            // and released at the end of each turn of the loop.
            processor_count count(processors);
            picture out(c.format, c.ow, c.oh);
            ASSERT_EQ(Scale(*Bilinear(), in, out), 0u);
            // The first turn, with one processor, supplies the reference that the turns with 3 and
            // 8 are held against.
            if (one.empty())
                one = out.Bytes();
            else
                EXPECT_EQ(out.Bytes(), one) << processors << " processors";
            EXPECT_TRUE(out.Guarded());
        }
    }
}

TEST(bilinear, codes_and_parameters) {
    picture i420(ns_util::VIDEOFMT_I420, 16, 16), i444(ns_util::VIDEOFMT_I444, 16, 16);
    picture nv12(ns_util::VIDEOFMT_NV12, 16, 16), nv12b(ns_util::VIDEOFMT_NV12, 8, 8);
    picture yuy2(ns_util::VIDEOFMT_YUY2, 16, 16), yuy2b(ns_util::VIDEOFMT_YUY2, 8, 8);
    auto scaler = Bilinear();
    EXPECT_EQ(Scale(*scaler, i420, i444), 0xff37ffbdu);
    // NV12 is refused only as a target here: the same source is accepted when the output is the
    // 3072 format, as a later test shows.
    EXPECT_EQ(Scale(*scaler, nv12, nv12b), 0xfed2ffffu);
    EXPECT_EQ(Scale(*scaler, yuy2, yuy2b), 0xfed2ffffu);
    // The same picture serves as input and output, so both records carry the empty region. Formats
    // agree, which leaves the size as the only ground for refusal.
    i420.record.region_width = 0;
    EXPECT_EQ(Scale(*scaler, i420, i420), 0xff3effbdu);
    int32_t any = 0;
    EXPECT_EQ(scaler->SetParam(krv_vpp_param::thread_mgr, nullptr), 0xff5cffbfu);
    EXPECT_EQ(scaler->SetParam(krv_vpp_param::err_help, &any), 0xff4fffbbu);
    EXPECT_EQ(scaler->SetParam(krv_vpp_param::shared_value, &any), 0xff4fffbbu);
    ns_util::krvCThreadMgrWrapper lender;
    krv_result rc = 1;
    ASSERT_NE(lender.CreateThreadMgr(2, &rc), nullptr);
    EXPECT_EQ(scaler->SetParam(krv_vpp_param::thread_mgr, &lender), 0u);
}

TEST(bilinear, an_odd_i420_region_halves_its_chroma_by_truncation) {
    // Called directly (the instance refuses odd regions): x 3, width 9 gives chroma x 1, width 4.
    picture in(ns_util::VIDEOFMT_I420, 32, 16), out(ns_util::VIDEOFMT_I420, 32, 16);
    in.Random(5);
    // Input and output take the same region, so this is an equal-size copy and each chroma sample
    // inside the region must match its source exactly.
    in.record.region_x = out.record.region_x = 3;
    in.record.region_width = out.record.region_width = 9;
    ASSERT_EQ(Scale(*Bilinear(), in, out), 0u);
    for (int x = 0; x < 16; ++x) {
        SCOPED_TRACE(x);
        // Chroma x is 3 / 2 = 1 and chroma width 9 / 2 = 4, so columns 1 to 4 are copied.
        const bool copied = x >= 1 && x < 5;
        // Outside the region the output keeps its initial 0. That equals the input only where the
        // random sample happens to be 0, so the second condition keeps such a chance match from
        // failing the test.
        EXPECT_EQ(out.at(1, x, 0) == in.at(1, x, 0), copied || in.at(1, x, 0) == 0);
        if (!copied) {
            EXPECT_EQ(out.at(1, x, 0), 0);
        }
    }
}

TEST(bilinear, nv12_to_3072_converts_at_equal_size_and_keeps_its_scratch) {
    picture in(ns_util::VIDEOFMT_NV12, 8, 4), out(kKrvFormatXyuv444, 8, 4);
    // Plane 1 holds interleaved pairs: even bytes are U, rising 0, 40, 80, 120 across the row, and
    // odd bytes are V, constant at 200.
    in.Fill(
        [](int p, int x, int y) { return uint8_t(p == 0 ? 10 * x + y : (x % 2 == 0 ? 40 * (x / 2) : 200)); });
    auto scaler = Bilinear();
    ASSERT_EQ(Scale(*scaler, in, out), 0u);
    for (int x = 0; x < 8; ++x) {
        SCOPED_TRACE(x);
        // Each output pixel takes four bytes in the order 0, luma, U, V. At x = 3 in row 1 the
        // luma byte is 10 × 3 + 1 = 31.
        EXPECT_EQ(out.at(0, 4 * x, 1), 0);
        EXPECT_EQ(out.at(0, 4 * x + 1, 1), 10 * x + 1) << "luma kept";
        EXPECT_EQ(out.at(0, 4 * x + 3, 1), 200) << "a flat V stays flat";
    }
    // U rises by 40 per pair: the half-sample positions give the ramp at half steps.
    EXPECT_LT(out.at(0, 4 * 2 + 2, 1), out.at(0, 4 * 3 + 2, 1));
    EXPECT_EQ(out.at(0, 4 * 0 + 2, 0), 0) << "the first column clamps to the edge pair";
    // 32 is 8 x 4, the pixel count of the picture. The 4 x 2 output that follows goes through the
    // same scaler, so the size it reports afterwards tells whether the buffer was kept.
    EXPECT_EQ(scaler->ScratchSize(), 32);
    picture small(kKrvFormatXyuv444, 4, 2);
    ASSERT_EQ(Scale(*scaler, in, small), 0u);
    EXPECT_EQ(scaler->ScratchSize(), 32) << "never shrinks";
    EXPECT_TRUE(out.Guarded());
}

TEST(bilinear, without_its_scratch_plane_the_conversion_writes_nothing) {
    picture in(ns_util::VIDEOFMT_NV12, 8, 4), out(kKrvFormatXyuv444, 8, 4);
    in.Random(1);
    auto scaler = Bilinear();
    const std::vector<uint8_t> before = out.Bytes();
    // Armed after the scaler exists, so the allocation that fails is one made inside Process and
    // not one made during creation.
    ns_util::krv_aligned_malloc_fail_nth(1);
    // An EXPECT and not an ASSERT: a wrong code must not leave the test before the failure hook is
    // reset on the next line.
    EXPECT_EQ(Scale(*scaler, in, out), krv_vpp_rc::bilinear_no_scratch);
    ns_util::krv_aligned_malloc_fail_nth(0);
    EXPECT_EQ(out.Bytes(), before);
    EXPECT_EQ(Scale(*scaler, in, out), 0u) << "the next call allocates again";
}

TEST(bilinear, enlarging_at_the_plane_edges_reads_nothing_outside) {
    // Guards of 255 around a 0 plane: any read outside would lift an edge sample above 0.
    for (const int32_t format :
         std::initializer_list<int32_t>{ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_BGRA, kKrvFormatLuma}) {
        // A luma row of 6 samples is shorter than a 16-byte vector, so a kernel that loads whole
        // vectors would cross the row end at once; 16 fills exactly one.
        for (const auto& size : {std::pair{6, 4}, std::pair{16, 16}}) {
            SCOPED_TRACE(std::to_string(format) + " " + std::to_string(size.first));
            picture in(format, size.first, size.second), out(format, 2 * size.first + 2, 3 * size.second);
            // The order matters: the whole storage, guards included, becomes 255 first, and Fill
            // then sets only the picture's own samples to 0. The other way round the zeros would
            // be overwritten.
            for (auto& s : in.storage)
                std::fill(s.begin(), s.end(), 255);
            in.Fill([](int, int, int) { return uint8_t(0); });
            ASSERT_EQ(Scale(*Bilinear(), in, out), 0u);
            const std::vector<uint8_t> bytes = out.Bytes();
            EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), ptrdiff_t(bytes.size()));
        }
    }
    // NV12 into 3072: the chroma pairs at the edges as well.
    picture in(ns_util::VIDEOFMT_NV12, 6, 4), out(kKrvFormatXyuv444, 14, 10);
    for (auto& s : in.storage)
        std::fill(s.begin(), s.end(), 255);
    in.Fill([](int, int, int) { return uint8_t(0); });
    ASSERT_EQ(Scale(*Bilinear(), in, out), 0u);
    const std::vector<uint8_t> bytes = out.Bytes();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), ptrdiff_t(bytes.size()));
}

// libyuv's box filter averages 2 × 2 and 4 × 4 blocks with the same rounding.
TEST(bilinear, two_and_four_to_one_equal_libyuv_box_filter) {
    for (const int factor : {2, 4}) {
        SCOPED_TRACE(factor);
        picture in(kKrvFormatLuma, 1280, 720), out(kKrvFormatLuma, 1280 / factor, 720 / factor);
        in.Random(11);
        ASSERT_EQ(Scale(*Bilinear(), in, out), 0u);
        std::vector<uint8_t> peer(size_t(1280 / factor) * (720 / factor));
        // The peer's stride equals its width, so its rows are packed without gaps and the two byte
        // vectors can be compared directly.
        libyuv::ScalePlane(in.record.plane[0], in.record.stride[0], 1280, 720, peer.data(), 1280 / factor,
                           1280 / factor, 720 / factor, libyuv::kFilterBox);
        EXPECT_EQ(out.Bytes(), peer);
    }
}

// libyuv's bilinear reduction keeps a 2 × 2 footprint too: within 2 per sample and at least
// 45 dB on bars, gradients and sharp edges.
TEST(bilinear, a_general_reduction_agrees_with_libyuv_bilinear) {
    picture in(ns_util::VIDEOFMT_I420, 1920, 1080), out(ns_util::VIDEOFMT_I420, 1000, 560);
    // Every third band of 90 rows holds bars 137 samples wide; the other rows hold a diagonal
    // gradient. The gradient peaks at (1919 + 2 × 1079) × 255 / 4080 = 254, so it never wraps in a
    // byte.
    in.Fill([](int p, int x, int y) {
        const int bar = (x / 137 * 53 + p * 71) % 256;
        return uint8_t(((y / 90) % 3 == 0) ? bar : (x + 2 * y) * 255 / 4080);
    });
    ASSERT_EQ(Scale(*Bilinear(), in, out), 0u);
    picture peer(ns_util::VIDEOFMT_I420, 1000, 560);
    const krvPicture& a = in.record;
    const krvPicture& b = peer.record;
    ASSERT_EQ(libyuv::I420Scale(a.plane[0], a.stride[0], a.plane[1], a.stride[1], a.plane[2], a.stride[2],
                                1920, 1080, b.plane[0], b.stride[0], b.plane[1], b.stride[1], b.plane[2],
                                b.stride[2], 1000, 560, libyuv::kFilterBilinear),
              0);
    const std::vector<uint8_t> ours = out.Bytes(), theirs = peer.Bytes();
    int worst = 0;
    double squares = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        const int d = ours[i] - theirs[i];
        worst = std::max(worst, std::abs(d));
        squares += d * d;
    }
    EXPECT_LE(worst, 2);
    // The floor of 1e-9 avoids a division by zero when both pictures are identical. 45 dB allows a
    // mean squared error of about 2.06, which is tighter than the limit of 2 per sample: errors of
    // 2 everywhere would give only 42.1 dB.
    EXPECT_GE(10 * std::log10(255.0 * 255.0 / std::max(squares / double(ours.size()), 1e-9)), 45.0);
}

// ---- bilinear kernels

TEST(bilinear_kernels, defining_values) {
    // Bounds this wide never clamp here. The last of 8 samples starts below 7 × 1.625 + 1 = 12.4,
    // so columns up to 13 are read: 56 bytes of 32-bit pixels, inside the 64-byte row.
    const krv_bilinear_bounds wide{-1000, 1000, -1000, 1000};
    for (const uint32_t flags : kFlagWords) {
        SCOPED_TRACE(flags);
        const krv_bilinear_kernels k = krv_bilinear_kernels_for(flags);
        // Flat planes stay flat at every fraction.
        for (const int v : {0, 1, 128, 254, 255}) {
            const std::vector<uint8_t> flat(64 * 4, uint8_t(v));
            for (const int frac : {0, 1, 0x3fff, 0x4000, 0x7fff}) {
                for (int c = 0; c < 3; ++c) {
                    const int bytes = c == 2 ? 32 : 8;  // two rows of 8 samples, at a stride of 64
                    // Filled with a value that differs from v, so a byte the kernel leaves
                    // unwritten is missing from the count below.
                    std::vector<uint8_t> out(128, uint8_t(v ^ 0x55));
                    // Both steps are 1.625 samples. Class 0 counts x in 65536ths and the other two
                    // in 32768ths, which is also why its start fraction is passed as 2 * frac + 1.
                    const int32_t step_x = c == 0 ? 0x1a000 : 0xd000;
                    k.general[c](flat.data(), 64, out.data(), 64, 8, 2, c == 0 ? 2 * frac + 1 : frac, frac,
                                 step_x, 0x9000, wide);
                    for (const int row : {0, 1})
                        EXPECT_EQ(
                            std::count(out.begin() + 64 * row, out.begin() + 64 * row + bytes, uint8_t(v)),
                            bytes)
                            << "class " << c << " value " << v << " fraction " << frac;
                }
            }
        }
        // Halfway between 0 and 200.
        const uint8_t pair[8] = {0, 200, 0, 0, 0, 0, 0, 0};
        const uint8_t pixels[16] = {0, 0, 0, 0, 200, 200, 200, 200, 0, 0, 0, 0, 200, 200, 200, 200};
        uint8_t out[4] = {};
        // A stride of 0 and row bounds of 0 to 0 leave a single source row, so only the horizontal
        // blend counts. Halfway is 0x8000 for this class and 0x4000 for the next two.
        k.general[0](pair, 0, out, 0, 1, 1, 0x8000, 0, 0, 0, {0, 1, 0, 0});
        EXPECT_EQ(out[0], 100);
        k.general[1](pair, 0, out, 0, 1, 1, 0x4000, 0, 0, 0, {0, 1, 0, 0});
        EXPECT_EQ(out[0], 100);
        k.general[2](pixels, 0, out, 0, 1, 1, 0x4000, 0, 0, 0, {0, 1, 0, 0});
        EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{100, 100, 100, 100}));
        // The fixed ratios.
        const uint8_t a[4] = {0, 0, 0, 1}, b[4] = {1, 2, 2, 2};
        uint8_t one = 9;
        k.fixed[2](a, 2, &one, 1, 1, 1);
        EXPECT_EQ(one, 0) << "(1 + 2) >> 2, not a mean of rounded means";
        k.fixed[2](b, 2, &one, 1, 1, 1);
        EXPECT_EQ(one, 2);
        const std::vector<uint8_t> hundred(9, 100);
        uint8_t four[4] = {};
        k.fixed[4](hundred.data(), 3, four, 2, 1, 1);
        EXPECT_EQ(std::vector<int>(four, four + 4), (std::vector<int>{100, 100, 100, 100}));
        const uint8_t ramp[16] = {0, 64, 128, 192, 0, 64, 128, 192, 0, 64, 128, 192, 0, 64, 128, 192};
        uint8_t nine[9] = {};
        // One 4 x 4 block to 3 x 3 samples. With the 4:3 weights the first row is (0 × 12 + 64 ×
        // 4) / 16 = 16, (64 + 128) / 2 = 96 and (128 × 4 + 192 × 12) / 16 = 176.
        k.fixed[3](ramp, 4, nine, 3, 1, 1);
        EXPECT_EQ(std::vector<int>(nine, nine + 3), (std::vector<int>{16, 96, 176}));
        uint8_t untouched = 77;
        for (int f = 0; f < kKrvFixedRatios; ++f) {
            // No blocks across and then no blocks down: each count alone must stop the kernel,
            // even when the other is 5.
            k.fixed[f](hundred.data(), 3, &untouched, 1, 0, 5);
            k.fixed[f](hundred.data(), 3, &untouched, 1, 5, 0);
        }
        EXPECT_EQ(untouched, 77) << "0 blocks write nothing";
        const uint8_t uv[8] = {10, 20, 30, 40, 10, 20, 30, 40}, luma[2] = {7, 8};
        uint8_t packed[8];
        std::fill(std::begin(packed), std::end(packed), 0xee);
        // The start is 0 and the step half a pair, so the first pixel sits exactly on the first
        // pair and takes its U of 10. The 0xee fill proves that the two zero bytes are really
        // written.
        k.pack(uv, 4, packed, 8, 2, 1, 0, 0, 0x4000, 0, {0, 1, 0, 1}, luma);
        EXPECT_EQ(packed[0], 0);
        EXPECT_EQ(packed[4], 0);
        EXPECT_EQ(packed[1], 7);
        EXPECT_EQ(packed[5], 8);
        EXPECT_EQ(packed[2], 10);
    }
}

// Every member against the plain one: the bilinear table of the conformance run
// (krv_bilinear_kernels_test.cpp).

TEST(bilinear_kernels, the_table_follows_the_flag_word) {
    EXPECT_EQ(krv_bilinear_kernels_for(0).fixed[2], &krv_bilinear_down2);
    EXPECT_EQ(krv_bilinear_kernels_for(1).fixed[2], &krv_bilinear_down2_sse2);
    EXPECT_EQ(krv_bilinear_kernels_for(1).general[0], &krv_bilinear_scale_luma_sse2);
    // Only addresses are compared and no kernel runs, so the AVX2 word can be asked for on any
    // processor. The SSE2 bit is not set, so a member without an AVX2 form falls back to the plain
    // one.
    EXPECT_EQ(krv_bilinear_kernels_for(0x100).fixed[2], &krv_bilinear_down2_avx2);
    EXPECT_EQ(krv_bilinear_kernels_for(0x100).general[0], &krv_bilinear_scale_luma_avx2);
    EXPECT_EQ(krv_bilinear_kernels_for(0x100).general[2], &krv_bilinear_scale_rgb32)
        << "no AVX2 member of 32-bit pixels";
    EXPECT_EQ(krv_bilinear_kernels_for(0x101).fixed[4], &krv_bilinear_down3to2_avx2);
}

// ---- the cubic resampler

std::vector<int> Weights(const int16_t* row, int count) {
    return std::vector<int>(row, row + count);
}

TEST(cubic, weights_as_the_filter_defines_them) {
    auto up = Cubic();
    picture a(kKrvFormatLuma, 8, 8), b(kKrvFormatLuma, 16, 16);
    ASSERT_EQ(Scale(*up, a, b), 0u);
    const int taps = up->Horizontal().taps;
    ASSERT_EQ(taps, 4);
    // A span is the first source sample and one past the last. Output 0 of 16 centres at 0.5 × 0.5
    // - 0.5 = -0.25, so its four taps would be samples -2 to 1, of which 0 and 1 exist.
    EXPECT_EQ(std::vector<int>(up->HorizontalSpan(0), up->HorizontalSpan(0) + 2), (std::vector<int>{0, 2}));
    // The weights at distances 0.25 and 1.25 are 14208 and -1152, in sum 13056. Scaled up to a sum
    // of 16384 they become 17830 and -1446.
    EXPECT_EQ(Weights(up->HorizontalWeights(), 2), (std::vector<int>{17830, -1446}));
    EXPECT_EQ(Weights(up->HorizontalWeights() + taps, 3), (std::vector<int>{13275, 3468, -359}));
    EXPECT_EQ(Weights(up->HorizontalWeights() + 3 * taps, 4), (std::vector<int>{-1152, 14208, 3712, -384}));
    EXPECT_EQ(std::vector<int>(up->HorizontalSpan(15), up->HorizontalSpan(15) + 2), (std::vector<int>{6, 8}));
    EXPECT_EQ(Weights(up->HorizontalWeights() + 15 * taps, 2), (std::vector<int>{-1446, 17830}));

    picture c(kKrvFormatLuma, 16, 16), d(kKrvFormatLuma, 8, 8);
    // The same instance now gets another pair of sizes and must rebuild its tables. Halving the
    // picture stretches the filter to twice its width, so 4 taps become 8.
    ASSERT_EQ(Scale(*up, c, d), 0u);
    const int t8 = up->Horizontal().taps;
    ASSERT_EQ(t8, 8);
    EXPECT_EQ(up->Horizontal().half_width, 4.0);
    EXPECT_EQ(std::vector<int>(up->HorizontalSpan(1), up->HorizontalSpan(1) + 2), (std::vector<int>{0, 7}));
    // Output 1 centres at sample 2.5 and loses the tap at -1. Scaling the other seven and rounding
    // gives a sum of 16386, and one of the two middle weights gives up the surplus: 7020 beside
    // 7022.
    EXPECT_EQ(Weights(up->HorizontalWeights() + t8, 7),
              (std::vector<int>{-569, 1835, 7022, 7020, 1835, -569, -190}));
    EXPECT_EQ(Weights(up->HorizontalWeights() + 2 * t8, 8),
              (std::vector<int>{-192, -576, 1856, 7104, 7104, 1856, -576, -192}));
    for (int i = 0; i < 8; ++i) {
        int sum = 0;
        for (int k = 0; k < t8; ++k)
            sum += up->HorizontalWeights()[i * t8 + k];
        // The sum runs over all slots of a row, so those past a span must not add anything. A sum
        // of exactly 16384, or 1 << 14, is what keeps a flat picture flat.
        EXPECT_EQ(sum, 16384) << i;
    }
}

TEST(cubic, strengths_taps_and_identity) {
    // Strength scales the filter's width: 100 gives 4 taps, 150 gives 6 and 50 gives 2, while 64
    // to 16 widens it fourfold. At equal size the cubic is 0 at every whole distance but 0, so 100
    // and 50 copy the picture; at 150 the zeros move off the samples and neighbours mix in.
    struct {
        int strength;
        int w, ow;
        int taps;
        bool identity;
    } const cases[] = {
        {100, 40, 40, 4, true},
        {150, 40, 40, 6, false},
        {50, 40, 40, 2, true},
        {100, 64, 16, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.strength) + " " + std::to_string(c.w) + " to " + std::to_string(c.ow));
        auto up = Cubic();
        int32_t p = c.strength;
        ASSERT_EQ(up->SetParam(0, &p), 0u);
        picture in(ns_util::VIDEOFMT_I420, c.w, c.w), out(ns_util::VIDEOFMT_I420, c.ow, c.ow);
        in.Random(9);
        ASSERT_EQ(Scale(*up, in, out), 0u);
        EXPECT_EQ(up->Horizontal().taps, c.taps);
        if (c.identity) {
            EXPECT_EQ(out.Bytes(), in.Bytes());
        }
        EXPECT_TRUE(out.Guarded());
    }
    // A new strength set twice before the next picture still rebuilds.
    auto up = Cubic();
    picture in(kKrvFormatLuma, 40, 40), out(kKrvFormatLuma, 40, 40);
    ASSERT_EQ(Scale(*up, in, out), 0u);
    int32_t p = 150;
    // The second call finds the strength already at 150. If it recorded "no change" over the first
    // call's mark, the next picture would still use the old table of 4 taps.
    up->SetParam(0, &p);
    up->SetParam(0, &p);
    ASSERT_EQ(Scale(*up, in, out), 0u);
    EXPECT_EQ(up->Horizontal().taps, 6);
}

TEST(cubic, packed_pixels_resample_every_channel_and_odd_chroma_renormalises) {
    picture in(ns_util::VIDEOFMT_BGRA, 10, 10), out(ns_util::VIDEOFMT_BGRA, 23, 17);
    // Only byte 3 of each pixel varies, by column and by row, up to 10 × 9 + 9 = 99; the other
    // channels are a flat 50. Mixing between channels would therefore disturb the 50s.
    in.Fill([](int, int x, int y) { return uint8_t(x % 4 == 3 ? 10 * (x / 4) + y : 50); });
    ASSERT_EQ(Scale(*Cubic(), in, out), 0u);
    EXPECT_NE(out.at(0, 3, 0), out.at(0, 4 * 22 + 3, 16)) << "alpha resampled";
    EXPECT_EQ(out.at(0, 4 * 11 + 1, 8), 50) << "a flat channel stays flat";
    // Odd I420 widths: the chroma spans that pass the chroma edge keep a flat plane flat.
    picture a(ns_util::VIDEOFMT_I420, 11, 9), b(ns_util::VIDEOFMT_I420, 31, 29);
    a.Fill([](int p, int, int) { return uint8_t(p == 0 ? 30 : 90); });
    a.record.region_width = 11, b.record.region_width = 31;
    ASSERT_EQ(Scale(*Cubic(), a, b), 0u);
    // The output chroma is 31 / 2 = 15 samples wide, so columns 0 to 14 are checked.
    for (int x = 0; x < 15; ++x)
        EXPECT_EQ(b.at(1, x, 3), 90) << x;
    EXPECT_TRUE(b.Guarded());
    // Below 50 % strength a chroma span can lie wholly past the chroma edge: it takes the
    // last sample instead of renormalising no weights at all.
    auto weak = Cubic();
    int32_t quarter = 25;
    ASSERT_EQ(weak->SetParam(0, &quarter), 0u);
    picture c(ns_util::VIDEOFMT_I420, 31, 9), d(ns_util::VIDEOFMT_I420, 32, 29);
    c.Fill([](int p, int, int) { return uint8_t(p == 0 ? 30 : 90); });
    c.record.region_width = 31, d.record.region_width = 32;
    ASSERT_EQ(Scale(*weak, c, d), 0u);
    // Source chroma has columns 0 to 14. On the luma ratio, output column 15 centres at 15.5 × 31
    // / 32 - 0.5 = 14.52, and at a quarter of the strength the filter reaches only 0.5 to each
    // side. Sample 14 is out of reach and 15 does not exist.
    EXPECT_EQ(d.at(1, 15, 3), 90);
    EXPECT_TRUE(d.Guarded());
}

TEST(cubic, codes) {
    auto up = Cubic();
    picture nv12(ns_util::VIDEOFMT_NV12, 8, 8), i420(ns_util::VIDEOFMT_I420, 8, 8),
        bgra(ns_util::VIDEOFMT_BGRA, 8, 8);
    EXPECT_EQ(Scale(*up, nv12, nv12), 0xfe8cffffu);
    EXPECT_EQ(Scale(*up, i420, bgra), 0xfebaffbbu);
    nv12.record.width = 0;
    EXPECT_EQ(Scale(*up, nv12, nv12), 0xfebdffbdu) << "before the format";
    // A region of width or height 0 inside a picture would leave output samples without a source.
    picture in(kKrvFormatLuma, 8, 8), out(kKrvFormatLuma, 8, 8);
    in.record.region_width = 0;
    EXPECT_EQ(Scale(*up, in, out), 0xfebdffbdu);
    // The input region is made valid again, so the empty output region alone must cause the
    // refusal.
    in.record.region_width = 8, out.record.region_height = 0;
    EXPECT_EQ(Scale(*up, in, out), 0xfebdffbdu);
    int32_t p = 100;
    EXPECT_EQ(up->SetParam(0, nullptr), 0xfedeffbfu);
    EXPECT_EQ(up->SetParam(krv_vpp_param::err_help, &p), 0xfec6ffbbu);
    EXPECT_EQ(up->SetParam(krv_vpp_param::shared_value, &p), 0xfec6ffbbu);
}

TEST(cubic, renormalising_weights_that_cancel_out_keeps_the_row_sum) {
    struct {
        std::vector<int16_t> in;
        int kept;
        std::vector<int16_t> out;
    } const cases[] = {
        // The kept weights sum to 0: no proportion, the last kept one takes the rest.
        {{100, -100, 16384}, 2, {100, 16284, 0}},
        {{-1446, 17830}, 1, {16384, 0}},
        {{-1152, 14208, 3712, -384}, 3, {-1152 + -1152 * 3328 / 16768, 14208 + 14208 * 3328 / 16768, 0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<int16_t> w = c.in;
        // Works in place: the first c.kept weights stay and are brought to a sum of 16384, and the
        // rest of the row is cleared. In the first case 100 and -100 cancel, so -100 + 16384 =
        // 16284 carries the whole sum.
        krvCUpsample::Renormalise(w.data(), int32_t(w.size()), c.kept);
        int sum = 0;
        for (int k = 0; k < c.kept; ++k)
            sum += w[k];
        EXPECT_EQ(sum, 16384);
        for (size_t k = c.kept; k < w.size(); ++k)
            EXPECT_EQ(w[k], 0);
        // Exact values are compared only for rows that keep one or two weights; for the longer one
        // the sum and the cleared tail are what is checked.
        if (c.kept < 3) {
            EXPECT_EQ(w, c.out);
        }
    }
}

// The members against the plain ones are in the conformance run (krv_row_kernels_test.cpp).
TEST(cubic, the_table_follows_the_flag_word) {
    // The flags are a set of bits: 1 | 4 selects the SSSE3 member, while 1 alone stays with SSE2.
    // As only pointers are compared, this holds on any processor.
    EXPECT_EQ(krv_upsample_kernels_for(1 | 4).horizontal[1][0], &krv_upsample_horizontal8_ssse3);
    EXPECT_EQ(krv_upsample_kernels_for(1).horizontal[1][0], &krv_upsample_horizontal8_sse2);
    EXPECT_EQ(krv_upsample_kernels_for(0).vertical[2], &krv_upsample_vertical);
}
// Whole pictures through every flag word give the bytes of the plain kernels.
TEST(cubic, every_flag_word_scales_to_the_same_bytes) {
    // Two sizes enlarge and two reduce. A reduction widens the filter, so 213 x 120 and 143 x 81
    // also exercise rows with more than 4 taps.
    for (const auto& size :
         {std::pair{640, 360}, std::pair{1280, 720}, std::pair{213, 120}, std::pair{143, 81}}) {
        picture in(ns_util::VIDEOFMT_I420, 427, 240);
        in.Random(23);
        std::vector<uint8_t> want;
        for (const uint32_t flags : kFlagWords) {
            picture out(ns_util::VIDEOFMT_I420, size.first, size.second);
            ASSERT_EQ(Scale(*Cubic(flags), in, out), 0u);
            // The first flag word is 0, so the plain kernels supply the reference and that turn
            // compares it with itself. Reordering the flag words would change what the others are
            // measured against.
            if (want.empty()) want = out.Bytes();
            EXPECT_EQ(out.Bytes(), want) << flags << " " << size.first;
            EXPECT_TRUE(out.Guarded());
        }
    }
}

}  // namespace
