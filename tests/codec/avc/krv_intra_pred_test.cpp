// Intra prediction: every slot against a model of the standard's intra clauses that reads
// p[x, y] from a record of the neighbour samples (not from the kernels' buffer), the
// positions each kernel may read, worked cases, and the encoder's distortion table.
#include "codec/avc/krv_intra_pred.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "codec/avc/krv_enc_distortion.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace krv_intra_pred_test {

using namespace ns_avc;

// ---- The model

// Neighbour samples of one block: top[0..15] = p[x, -1], left[0..15] = p[-1, y], corner.
struct samples {
    // Sixteen entries cover the widest readers: a 16x16 block, and an 8x8 block whose diagonals
    // run to p[15, -1]. A 4x4 block stops at p[7, -1].
    int top[16];
    int left[16];
    int corner;
    // The row is tested first, so p(-1, -1) gives the corner. For y >= 0 the x argument is
    // ignored, so callers must pass x = -1 there.
    int p(int x, int y) const { return y < 0 ? (x < 0 ? corner : top[x]) : left[y]; }
};

// Needed for the plane alone: the other predictions are rounded averages whose weights sum to the
// divisor, so they cannot leave 0..255.
int clip1(int v) {
    return std::clamp(v, 0, 255);
}

// Directional modes 0-8 of the 4x4 and 8x8 clauses (N = 4 or 8), as the text gives them.
int model_nxn(int n, int mode, int x, int y, const samples& s) {
    const auto p = [&](int px, int py) { return s.p(px, py); };
    switch (mode) {
        case 0:
            return p(x, -1);
        case 1:
            return p(-1, y);
        case 3:
            // The last pixel would need p[2n, -1], one past the row (index 16 of top[] when n is
            // 8), so p[2n - 1, -1] takes that weight too and counts three times.
            if (x == n - 1 && y == n - 1) return (p(2 * n - 2, -1) + 3 * p(2 * n - 1, -1) + 2) >> 2;
            return (p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2;
        case 4:
            // The three taps slide along the edge and pass through the corner: x = 1, y = 0 reads
            // p[-1, -1], p[0, -1] and p[1, -1]. The branch for x < y does the same down the left
            // column.
            if (x > y) return (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2;
            if (x < y) return (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2;
            return (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
        case 5: {
            // z tells where the pixel's line meets the edge. Even z >= 0 falls between two top
            // samples and averages them, odd z takes three taps, -1 is centred on the corner, and
            // lower values read the left column. With x = 1, y = 2, z is 0 and the result averages
            // the corner and p[0, -1].
            const int z = 2 * x - y;
            if (z >= 0 && z % 2 == 0) return (p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1;
            if (z >= 0)
                return (p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >> 2;
            if (z == -1) return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
            return (p(-1, y - 2 * x - 1) + 2 * p(-1, y - 2 * x - 2) + p(-1, y - 2 * x - 3) + 2) >> 2;
        }
        case 6: {
            // Mode 5 with the roles of x and y, and of the top row and left column, exchanged.
            const int z = 2 * y - x;
            if (z >= 0 && z % 2 == 0) return (p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1;
            if (z >= 0)
                return (p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >> 2;
            if (z == -1) return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
            return (p(x - 2 * y - 1, -1) + 2 * p(x - 2 * y - 2, -1) + p(x - 2 * y - 3, -1) + 2) >> 2;
        }
        case 7:
            // No end case is needed here: the furthest read for n = 8 is x = 7, y = 7, which uses
            // p[12, -1], and for n = 4 it is p[6, -1].
            if (y % 2 == 0) return (p(x + (y >> 1), -1) + p(x + (y >> 1) + 1, -1) + 1) >> 1;
            return (p(x + (y >> 1), -1) + 2 * p(x + (y >> 1) + 1, -1) + p(x + (y >> 1) + 2, -1) + 2) >> 2;
        case 8: {
            // This mode runs down the left column, which has no samples below n - 1. For n = 4, z
            // = 5 is the last blend, (p[-1, 2] + 3 * p[-1, 3] + 2) >> 2, and any larger z repeats
            // p[-1, 3].
            const int z = x + 2 * y;
            if (z > 2 * n - 3) return p(-1, n - 1);
            if (z == 2 * n - 3) return (p(-1, n - 2) + 3 * p(-1, n - 1) + 2) >> 2;
            if (z % 2 == 0) return (p(-1, y + (x >> 1)) + p(-1, y + (x >> 1) + 1) + 1) >> 1;
            return (p(-1, y + (x >> 1)) + 2 * p(-1, y + (x >> 1) + 1) + p(-1, y + (x >> 1) + 2) + 2) >> 2;
        }
    }
    // Reached for a code that is not directional, such as 2. No 8-bit sample equals -1, so a wrong
    // dispatch shows up as a mismatch.
    return -1;
}

// DC of an n × n block: form 0 both, 1 left only, 2 top only, 3 neither.
int model_dc(int n, int form, const samples& s) {
    int st = 0, sl = 0;
    for (int i = 0; i < n; ++i)
        st += s.top[i], sl += s.left[i];
    // The shift is log2 of n. With both edges 2n samples are summed, hence the extra bit and a
    // rounding term of n: for n = 4, (st + sl + 4) >> 3.
    const int shift = n == 4 ? 2 : n == 8 ? 3 : 4;
    switch (form) {
        case 0:
            return (st + sl + n) >> (shift + 1);
        case 1:
            return (sl + n / 2) >> shift;
        case 2:
            return (st + n / 2) >> shift;
    }
    // With no neighbours the block takes the middle of the 8-bit range.
    return 128;
}

// 4x4 and 8x8 codes 0-11.
std::vector<int> model_block(int n, int code, const samples& s) {
    // Code 2 is the DC over both edges. Codes 9, 10 and 11 become forms 1, 2 and 3 by subtracting
    // 8: left only, top only, neither.
    std::vector<int> out(n * n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            out[y * n + x] = code == 2   ? model_dc(n, 0, s)
                             : code >= 9 ? model_dc(n, code - 8, s)
                                         : model_nxn(n, code, x, y, s);
    return out;
}

// Reference filtering of the 8x8 clause with the availability of the top-left and
// top-right neighbours; a missing top-right is first substituted by p[7, -1].
samples model_filter(samples s, bool top_left, bool top_right) {
    // The substitution must come before the filter, because filtering p[7, -1] reads p[8, -1]. The
    // argument is a copy, so the caller's record keeps its values.
    if (!top_right)
        for (int x = 8; x < 16; ++x)
            s.top[x] = s.top[7];
    // Results go to a second record so that every tap reads unfiltered samples. Writing into s
    // would feed top[0]'s filtered value into top[1].
    samples f = s;
    // Without a corner its weight moves to the end sample: 1-2-1 becomes 3-1, still summing to 4.
    f.top[0] = top_left ? (s.corner + 2 * s.top[0] + s.top[1] + 2) >> 2 : (3 * s.top[0] + s.top[1] + 2) >> 2;
    for (int x = 1; x < 15; ++x)
        f.top[x] = (s.top[x - 1] + 2 * s.top[x] + s.top[x + 1] + 2) >> 2;
    f.top[15] = (s.top[14] + 3 * s.top[15] + 2) >> 2;
    // Computed whatever top_left says. The modes that read the corner, 4 to 6, are skipped by
    // mode_allowed when it does not exist.
    f.corner = (s.top[0] + 2 * s.corner + s.left[0] + 2) >> 2;
    f.left[0] =
        top_left ? (s.corner + 2 * s.left[0] + s.left[1] + 2) >> 2 : (3 * s.left[0] + s.left[1] + 2) >> 2;
    for (int y = 1; y < 7; ++y)
        f.left[y] = (s.left[y - 1] + 2 * s.left[y] + s.left[y + 1] + 2) >> 2;
    // The left column ends at 7 for an 8x8 block. Entries 8 to 15 stay unfiltered, and model_block
    // with n = 8 does not read them.
    f.left[7] = (s.left[6] + 3 * s.left[7] + 2) >> 2;
    return f;
}

// 16x16 (n = 16) and chroma (n = 8) plane prediction.
std::vector<int> model_plane(int n, const samples& s) {
    const int half = n / 2;
    int h = 0, v = 0;
    // The last step pairs the far end with the corner: for n = 16, i = 7 weighs p[15, -1] - p[-1,
    // -1] by 8. That is why the samples are read through p() and not from top[] and left[].
    for (int i = 0; i < half; ++i) {
        h += (i + 1) * (s.p(half + i, -1) - s.p(half - 2 - i, -1));
        v += (i + 1) * (s.p(-1, half + i) - s.p(-1, half - 2 - i));
    }
    // The factors 5 and 34 bring both sizes to the same slope scale of 32 per sample step. A top
    // row rising by 1 per pixel gives h = 408 for n = 16 and h = 60 for n = 8; both make 2072 >> 6
    // = 32, which the final >> 5 turns back into 1.
    const int b = n == 16 ? (5 * h + 32) >> 6 : (34 * h + 32) >> 6;
    const int c = n == 16 ? (5 * v + 32) >> 6 : (34 * v + 32) >> 6;
    // The base level comes from the two far ends of the edges. On a flat neighbourhood of value k,
    // b and c are 0 and a is 32k, so each pixel is (32k + 16) >> 5 = k.
    const int a = 16 * (s.left[n - 1] + s.top[n - 1]);
    std::vector<int> out(n * n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            out[y * n + x] = clip1((a + b * (x - (half - 1)) + c * (y - (half - 1)) + 16) >> 5);
    return out;
}

// 16x16 codes 0-6.
std::vector<int> model_16x16(int code, const samples& s) {
    if (code == 3) return model_plane(16, s);
    // The DC variants sit after the plane here: code 2 is form 0, and codes 4, 5 and 6 become
    // forms 1, 2 and 3 by subtracting 3.
    std::vector<int> out(256);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            out[y * 16 + x] = code == 0   ? s.top[x]
                              : code == 1 ? s.left[y]
                                          : model_dc(16, code == 2 ? 0 : code - 3, s);
    return out;
}

// Chroma codes 0-6 for 4:2:0: DC per 4x4 quarter with the standard's fallbacks.
std::vector<int> model_chroma(int code, const samples& s) {
    if (code == 3) return model_plane(8, s);
    // Codes 0, 4, 5 and 6 are the DC family: both edges, left only, top only, neither. Unlike the
    // 16x16 codes, 1 is horizontal and 2 is vertical.
    const bool top = code == 0 || code == 5;
    const bool left = code == 0 || code == 4;
    std::vector<int> out(64);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            int& o = out[y * 8 + x];
            if (code == 1) {
                o = s.left[y];
                continue;
            }
            if (code == 2) {
                o = s.top[x];
                continue;
            }
            // Masking with 4 gives the origin of the pixel's 4x4 quarter, so the sums below use
            // the four samples directly above and the four directly left of that quarter.
            const int xo = x & 4, yo = y & 4;
            int st = 0, sl = 0;
            for (int i = 0; i < 4; ++i)
                st += s.top[xo + i], sl += s.left[yo + i];
            if ((xo == 0 && yo == 0) || (xo == 4 && yo == 4)) {
                o = top && left ? (st + sl + 4) >> 3 : left ? (sl + 2) >> 2 : top ? (st + 2) >> 2 : 128;
            } else if (xo == 4 && yo == 0) {
                // The top-right quarter prefers the top row even when both edges exist: under code
                // 0, pixel (5, 1) averages top[4..7] and ignores the left column.
                o = top ? (st + 2) >> 2 : left ? (sl + 2) >> 2 : 128;
            } else {
                // The bottom-left quarter is the mirror case: the left column wins, and the top
                // row serves only when there is no left.
                o = left ? (sl + 2) >> 2 : top ? (st + 2) >> 2 : 128;
            }
        }
    return out;
}

// ---- The neighbour buffer

// A 32-stride buffer with the block at S = buffer + 2 rows + 4; everything random.
struct nb_buffer {
    // The block origin is at byte 80, so the corner is byte 47 and the sixteenth left sample is
    // byte 559, both inside the 640 bytes.
    alignas(32) uint8_t bytes[32 * 20];
    uint8_t* S() { return bytes + 64 + 16; }

    void randomise(std::mt19937& rng) {
        for (auto& b : bytes)
            b = static_cast<uint8_t>(rng());
    }
    // Scrambles every byte that is not one of the listed neighbour positions of a block of
    // size n with `top` samples above.
    void scramble_others(std::mt19937& rng, int n, int top) {
        // Marks the bytes to preserve: the corner, `top` samples above and n samples to the left.
        // The corner is kept for every mode, so this check does not tell whether a mode without a
        // corner reads it.
        std::vector<uint8_t> keep(sizeof bytes);
        const int s = static_cast<int>(S() - bytes);
        keep[s - 33] = 1;
        for (int x = 0; x < top; ++x)
            keep[s - 32 + x] = 1;
        for (int y = 0; y < n; ++y)
            keep[s + 32 * y - 1] = 1;
        for (size_t i = 0; i < sizeof bytes; ++i)
            if (!keep[i]) bytes[i] = static_cast<uint8_t>(rng());
    }
    // Takes a snapshot of sixteen samples per edge whatever the block size, so the model's input
    // does not change when the buffer is scrambled later.
    samples read() {
        samples s{};
        for (int x = 0; x < 16; ++x)
            s.top[x] = S()[-32 + x];
        for (int y = 0; y < 16; ++y)
            s.left[y] = S()[32 * y - 1];
        s.corner = S()[-33];
        return s;
    }
};

// Packs a strided block row after row into ints, so that it compares directly with the model's
// vectors and a failure prints numbers.
std::vector<int> widen(const uint8_t* p, int w, int h, int stride) {
    std::vector<int> out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.push_back(p[y * stride + x]);
    return out;
}

struct predictor : ::testing::Test {
    // Starts nonzero so that a later 0 proves the factory wrote it. It must be declared before
    // pred, whose initializer writes it; the other order would reset it to 1.
    uint32_t rc = 1;
    std::unique_ptr<krvCIntraPred> pred{krvCIntraPred::Create(0, 0, &rc)};
    // The fixed seed gives every test of this fixture the same repeatable sequence, since a fresh
    // fixture is built for each test.
    std::mt19937 rng{4711};
    nb_buffer nb;
};

TEST_F(predictor, every_4x4_16x16_and_chroma_slot_equals_the_model_and_reads_only_its_neighbours) {
    ASSERT_NE(pred, nullptr);
    EXPECT_EQ(rc, 0u);
    alignas(32) uint8_t out[256], again[256];
    // Stride 40 is no multiple of 16, so successive rows of the in-place 16x16 block differ in
    // alignment, and the chroma block starts at the odd column 3.
    alignas(32) uint8_t pic[40 * 24];
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        nb.randomise(rng);
        const samples s = nb.read();
        for (int code = 0; code < 12; ++code) {
            pred->Pred4x4[code](out, nb.S());
            EXPECT_EQ(widen(out, 4, 4, 4), model_block(4, code, s)) << "4x4 code " << code;
        }
        for (int code = 0; code < 7; ++code) {
            pred->Pred16x16Buf[code](out, nb.S());
            EXPECT_EQ(widen(out, 16, 16, 16), model_16x16(code, s)) << "16x16 code " << code;
            pred->Pred16x16[code](pic + 40 * 4 + 16, 40, nb.S());
            EXPECT_EQ(widen(pic + 40 * 4 + 16, 16, 16, 40), model_16x16(code, s))
                << "16x16 in place " << code;
            pred->PredChromaBuf[code](out, nb.S());
            EXPECT_EQ(widen(out, 8, 8, 8), model_chroma(code, s)) << "chroma code " << code;
            pred->PredChroma[code](pic + 3, 40, nb.S());
            EXPECT_EQ(widen(pic + 3, 8, 8, 40), model_chroma(code, s)) << "chroma in place " << code;
        }
        // The same predictions with everything but the listed positions scrambled.
        const struct { int n, top; } kReads[] = {{4, 8}, {16, 16}, {8, 8}};
        // A 4x4 block keeps eight samples above because modes 3 and 7 run past its own width, mode
        // 3 as far as p[7, -1].
        for (const auto& r : kReads) {
            nb.randomise(rng);
            for (int code = 0; code < (r.n == 4 ? 12 : 7); ++code) {
                const auto run = [&](uint8_t* o) {
                    if (r.n == 4) pred->Pred4x4[code](o, nb.S());
                    if (r.n == 16) pred->Pred16x16Buf[code](o, nb.S());
                    if (r.n == 8) pred->PredChromaBuf[code](o, nb.S());
                };
                // The same call runs before and after the scramble. A difference means that the
                // kernel's result depends on a byte outside the kept positions.
                run(out);
                nb.scramble_others(rng, r.n, r.top);
                run(again);
                EXPECT_EQ(0, std::memcmp(out, again, r.n * r.n)) << "size " << r.n << " code " << code;
            }
        }
        // Stops after the first failing round, so one broken slot does not print its mismatches
        // 200 times.
        if (HasFailure()) break;
    }
}

TEST_F(predictor, in_place_kernels_keep_the_bytes_around_the_block) {
    alignas(32) uint8_t pic[48 * 24];
    nb.randomise(rng);
    for (int code = 0; code < 7; ++code) {
        // Refilled for each code, so a stray write is charged to the code that made it.
        std::memset(pic, 0xA5, sizeof pic);
        pred->Pred16x16[code](pic + 48 * 2 + 16, 48, nb.S());
        pred->PredChroma[code](pic + 48 * 2 + 4, 48, nb.S());
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 48; ++x) {
                // The two blocks leave columns 12 to 15 between them untouched, so an overrun to
                // the right of chroma or to the left of luma is caught as well.
                const bool luma = y >= 2 && y < 18 && x >= 16 && x < 32;
                const bool chroma = y >= 2 && y < 10 && x >= 4 && x < 12;
                if (!luma && !chroma) {
                    ASSERT_EQ(pic[y * 48 + x], 0xA5) << code << " at " << x << "," << y;
                }
            }
    }
}

// Modes whose samples exist for a class: bit 0 top, bit 1 left, bit 2 top-left.
bool mode_allowed(int code, bool top, bool left, bool top_left) {
    // Codes 3 and 7 ask for the top alone although they read above-right samples, because a
    // missing above-right is replaced by p[7, -1] during filtering.
    switch (code) {
        case 0:
        case 3:
        case 7:
        case 10:
            return top;
        case 1:
        case 8:
        case 9:
            return left;
        case 2:
            return top && left;
        case 4:
        case 5:
        case 6:
            return top && left && top_left;
    }
    return true;  // 11
}

TEST_F(predictor, every_8x8_slot_equals_the_model_filtering_inside_or_from_the_filtered_array) {
    alignas(32) uint8_t out[64], via_array[64], again[64];
    alignas(16) uint8_t filtered[32];
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        for (int avail = 0; avail < 16; ++avail) {
            const bool top = avail & 1, left = avail & 2, tl = avail & 4, tr = avail & 8;
            // Spreads the four loop bits to the positions the kernels expect. For avail = 13 (top,
            // top-left, top-right) the byte is 0x01 | 0x10 | 0x20 = 0x31.
            const uint32_t byte = (top ? 0x01 : 0) | (left ? 0x02 : 0) | (tl ? 0x10 : 0) | (tr ? 0x20 : 0);
            nb.randomise(rng);
            // Computed once for all codes: the scrambling further down preserves every sample this
            // result depends on, so it stays valid from one code to the next.
            const samples f = model_filter(nb.read(), tl, tr);
            for (int code = 0; code < 12; ++code) {
                if (!mode_allowed(code, top, left, tl)) continue;
                SCOPED_TRACE(testing::Message() << "code " << code << " availability 0x" << std::hex << byte);
                const std::vector<int> want = model_block(8, code, f);
                pred->Pred8x8[code](out, pred->FilterScratch, byte, nb.S());
                EXPECT_EQ(widen(out, 8, 8, 8), want) << "filtering inside";
                // Cleared so that values left by the previous code cannot stand in for entries the
                // filter slot failed to write.
                std::memset(filtered, 0, sizeof filtered);
                // The two-step route: the availability byte selects the filter slot, and its
                // output array feeds Pred8x8Ref. It must give the same block as Pred8x8, which
                // filters into FilterScratch itself.
                pred->FilterRef8x8[krvIntraFilterClass(byte)](filtered, byte, nb.S());
                pred->Pred8x8Ref[code](via_array, filtered);
                EXPECT_EQ(widen(via_array, 8, 8, 8), want) << "filter slot " << krvIntraFilterClass(byte);
                // Only p[0..15, -1] (p[0..7, -1] without a top-right), p[-1, 0..7] and the
                // corner are read.
                nb.scramble_others(rng, 8, tr ? 16 : 8);
                pred->Pred8x8[code](again, pred->FilterScratch, byte, nb.S());
                EXPECT_EQ(0, std::memcmp(out, again, 64));
            }
        }
        if (HasFailure()) break;
    }
}

TEST_F(predictor, worked_cases) {
    alignas(32) uint8_t out[256];
    alignas(16) uint8_t filtered[32];
    nb.randomise(rng);
    uint8_t* s = nb.S();

    // DC for neither neighbour: sixteen 128.
    pred->Pred4x4[11](out, s);
    EXPECT_EQ(widen(out, 4, 4, 4), std::vector<int>(16, 128));
    // The top-only form ignores a filled left column.
    pred->Pred4x4[10](out, s);
    const std::vector<int> top_only = widen(out, 4, 4, 4);
    // XOR with a nonzero constant changes every one of the four left samples, so an unchanged
    // result shows that the left column is not used.
    for (int y = 0; y < 4; ++y)
        s[32 * y - 1] ^= 0x5A;
    pred->Pred4x4[10](out, s);
    EXPECT_EQ(widen(out, 4, 4, 4), top_only);
    EXPECT_EQ(out[0], (s[-32] + s[-31] + s[-30] + s[-29] + 2) >> 2);

    // Plane with steep opposite ramps: saturates at 0 and 255, never wraps.
    for (int x = 0; x < 16; ++x)
        s[-32 + x] = static_cast<uint8_t>(x < 8 ? 255 : 0);
    for (int y = 0; y < 16; ++y)
        s[32 * y - 1] = static_cast<uint8_t>(y < 8 ? 0 : 255);
    // With these edges h = -255 * 28 = -7140 and v = 255 * 36 = 9180, giving b = -558, c = 717 and
    // a = 4080. The top-right pixel comes to -5387 >> 5 and clips to 0; the bottom-left comes to
    // 13738 >> 5 = 429 and clips to 255.
    s[-33] = 0;
    for (int code : {3}) {
        pred->Pred16x16Buf[code](out, s);
        const std::vector<int> got = widen(out, 16, 16, 16);
        EXPECT_EQ(got, model_plane(16, nb.read()));
        EXPECT_NE(std::count(got.begin(), got.end(), 0), 0);
        EXPECT_NE(std::count(got.begin(), got.end(), 255), 0);
        // Chroma reads only the first eight samples of each edge, which are constant here, so its
        // horizontal slope comes from the zero corner alone: h = 4 * 255 = 1020, v = 0.
        pred->PredChromaBuf[code](out, s);
        EXPECT_EQ(widen(out, 8, 8, 8), model_plane(8, nb.read()));
    }

    // 8x8 Diagonal_Down_Left without a top-right equals it with p[8..15, -1] = p[7, -1].
    nb.randomise(rng);
    alignas(32) uint8_t without[64], with[64];
    // Must run while p[8..15, -1] still hold random values. After the copy below, both calls would
    // see the same samples and the comparison would prove nothing.
    pred->Pred8x8[3](without, pred->FilterScratch, 0x03, s);
    for (int x = 8; x < 16; ++x)
        s[-32 + x] = s[-32 + 7];
    pred->Pred8x8[3](with, pred->FilterScratch, 0x23, s);
    EXPECT_EQ(0, std::memcmp(without, with, 64));

    // The corner filter, and index 6 copying index 7.
    pred->FilterRef8x8[4](filtered, 0x33, s);
    // Entry 15 of the filtered array holds the corner, smoothed with its first neighbour above and
    // its first neighbour to the left.
    EXPECT_EQ(filtered[15], (s[-32] + 2 * s[-33] + s[-1] + 2) >> 2);
    EXPECT_EQ(filtered[6], filtered[7]);
    // Class 0 does nothing; class 3 (no top-left) leaves the corner alone.
    std::memset(filtered, 0xEE, sizeof filtered);
    pred->FilterRef8x8[0](filtered, 0, s);
    EXPECT_EQ(std::count(filtered, filtered + 32, 0xEE), 32);
    // The array is still all 0xEE from the class 0 check, so the marker at entry 15 shows whether
    // this class wrote the corner.
    pred->FilterRef8x8[3](filtered, 0x03, s);
    EXPECT_EQ(filtered[15], 0xEE);

    // Chroma DC with the top only: columns 0-3 and 4-7 their own averages; left only: rows.
    pred->PredChromaBuf[5](out, s);
    const int left_half = (s[-32] + s[-31] + s[-30] + s[-29] + 2) >> 2;
    const int right_half = (s[-28] + s[-27] + s[-26] + s[-25] + 2) >> 2;
    // Columns 0 and 7 stand for the two halves. Checking them in every row shows that the lower
    // quarters also use the top samples when there is no left.
    for (int y = 0; y < 8; ++y) {
        EXPECT_EQ(out[y * 8 + 0], left_half);
        EXPECT_EQ(out[y * 8 + 7], right_half);
    }
    pred->PredChromaBuf[4](out, s);
    // Left samples lie 32 bytes apart from s[-1]: rows 0 to 3 here, rows 4 to 7 in the next sum.
    // Output rows 0 and 7 are then checked against them.
    const int upper = (s[-1] + s[31] + s[63] + s[95] + 2) >> 2;
    const int lower = (s[127] + s[159] + s[191] + s[223] + 2) >> 2;
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(out[x], upper);
        EXPECT_EQ(out[56 + x], lower);
    }
}

// A predictor without its filter scratch would make every Pred8x8 write through null: it
// reports the failure and its factory gives nothing.
TEST(intra_pred_creation, a_missing_filter_scratch_fails_creation) {
    ns_util::krv_aligned_malloc_fail_nth(1);
    // Starts at 0, the success value, so the error code seen afterwards must have been written by
    // the constructor.
    uint32_t rc = 0;
    krvCIntraPred direct(0, 0, &rc);
    EXPECT_EQ(rc, kIntraPredNoMemory);
    EXPECT_EQ(direct.FilterScratch, nullptr);

    // Armed again because the direct construction above used up the first failure. The call with 0
    // further down disarms it, so that the last creation can succeed.
    ns_util::krv_aligned_malloc_fail_nth(1);
    rc = 0;
    EXPECT_EQ(krvCIntraPred::Create(0, 0, &rc), nullptr);
    EXPECT_EQ(rc, kIntraPredNoMemory);
    ns_util::krv_aligned_malloc_fail_nth(0);
    std::unique_ptr<krvCIntraPred> ok(krvCIntraPred::Create(7, 0, &rc));
    ASSERT_NE(ok, nullptr);
    // rc still held the error from the failed creation, so 0 here shows that success overwrites
    // it.
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ok->FilterScratch) % 32, 0u);
    EXPECT_EQ(ok->Owner, 7u);
}

// ---- The encoder's distortion table

TEST(enc_distortion, copies_the_base_tables_first_seven_sizes_for_every_word) {
    for (uint32_t word : {0u, 1u, 0x0Du, 0x10Du, ns_util::g_krvCpuFlags}) {
        SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << word);
        std::unique_ptr<krvCEncDistortion> t(krvCEncDistortion::Create(word));
        ASSERT_NE(t, nullptr);
        // A base table built from the same word serves as the reference. Slots are compared as
        // pointers, so the encoder's table must hold the very same kernels and not merely
        // equivalent ones.
        const ns_util::krvCDistortion base(word);
        for (int i = 0; i < kEncDistortionSizes; ++i) {
            EXPECT_EQ(t->SadBySize[i], base.sad2[i]) << i;
            EXPECT_EQ(t->SatdBySize[i], base.satd2[i]) << i;
            EXPECT_EQ(t->Sa8dBySize[i], base.sa8d2[i]) << i;
            EXPECT_EQ(t->Sad4NeighboursBySize[i], base.sad_x4[i]) << i;
        }
        EXPECT_EQ(t->Sad4NeighboursBySize[0], nullptr);
        EXPECT_EQ(t->ReservedSatd1, nullptr);
        EXPECT_EQ(t->ReservedSad1, nullptr);
        EXPECT_EQ(t->ReservedSatd2, nullptr);
        EXPECT_EQ(t->ReservedSad2, nullptr);
        if (word == 0) {
            // The casts let slots of any signature share one array, so a single loop can check
            // that word 0 leaves all sixteen empty.
            const void* slots[16] = {reinterpret_cast<void*>(t->IntraCost4x4Satd4),
                                     reinterpret_cast<void*>(t->IntraCost4x4Sad4),
                                     reinterpret_cast<void*>(t->ReservedSatd1),
                                     reinterpret_cast<void*>(t->ReservedSad1),
                                     reinterpret_cast<void*>(t->ReservedSatd2),
                                     reinterpret_cast<void*>(t->ReservedSad2),
                                     reinterpret_cast<void*>(t->IntraCost16x16Sad),
                                     reinterpret_cast<void*>(t->IntraCost16x16Satd),
                                     reinterpret_cast<void*>(t->IntraCost4x4Satd9),
                                     reinterpret_cast<void*>(t->IntraCost4x4Sad9),
                                     reinterpret_cast<void*>(t->IntraCost8x8Sa8d3),
                                     reinterpret_cast<void*>(t->IntraCost8x8Sad3),
                                     reinterpret_cast<void*>(t->IntraCost8x8Sa8d9),
                                     reinterpret_cast<void*>(t->IntraCost8x8Sad9),
                                     reinterpret_cast<void*>(t->IntraCostChromaSatd),
                                     reinterpret_cast<void*>(t->IntraCostChromaSad)};
            for (const void* slot : slots)
                EXPECT_EQ(slot, nullptr);
        }
    }
}

TEST(enc_distortion, creation_fails_cleanly_and_a_table_is_shared_unchanged) {
    ns_util::krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(krvCEncDistortion::Create(0), nullptr);
    ns_util::krv_aligned_malloc_fail_nth(0);

    // The result is held through the base type and cast back below to reach the encoder table's
    // own fields.
    std::unique_ptr<ns_util::krvCDistortion> owned(krvCEncDistortion::Create(ns_util::g_krvCpuFlags));
    ASSERT_NE(owned, nullptr);
    const auto& t = static_cast<const krvCEncDistortion&>(*owned);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&t);
    // A byte copy of the whole object, compared again at the end, catches a change to any field,
    // including those the threads do not call.
    std::vector<uint8_t> before(bytes, bytes + sizeof t);
    alignas(16) uint8_t a[16 * 16], b[16 * 16];
    for (int i = 0; i < 256; ++i)
        a[i] = static_cast<uint8_t>(i), b[i] = static_cast<uint8_t>(255 - i);
    // Sized before the threads start, so the vector never reallocates while they run, and each
    // thread writes its own element.
    std::vector<int32_t> sums(4);
    std::vector<std::thread> threads;
    // k is captured by value: by reference, a thread could see the counter after the loop had
    // moved on and write to another thread's element.
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            for (int r = 0; r < 100; ++r)
                sums[k] = t.SadBySize[6](a, 16, b, 16) + t.SatdBySize[3](a, 16, b, 16);
        });
    // The joins must come before sums is read, since they make the threads' writes visible here.
    // They also have to precede the vector's destruction, because destroying a joinable
    // std::thread terminates the program.
    for (auto& th : threads)
        th.join();
    for (int k = 1; k < 4; ++k)
        EXPECT_EQ(sums[k], sums[0]);
    EXPECT_EQ(0, std::memcmp(before.data(), bytes, sizeof t));
}

}  // namespace
