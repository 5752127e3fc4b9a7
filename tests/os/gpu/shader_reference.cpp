/*
 * Computes on the CPU the bytes the video shaders should draw: two YUV to RGB conversions, two
 * ways of doubling a luma plane, and a cubic resize. Each output byte of a colour or luma value
 * passes through to_unorm8, so clamping and rounding are the same throughout. The luma doublers
 * read their source through plane, which repeats the border, while the resize cuts its window at
 * the border and divides by the weight that is left. The functions share no state and may be
 * called in any order.
 */
#include "os/gpu/shader_reference.h"

#include <algorithm>
#include <cmath>

namespace miravon::test::gpu {

// Clamping comes before the cast, as a value outside 0..255 would not survive the narrowing to a
// byte. lround takes halves away from zero, so 0.5 becomes 127.5 and then 128.
uint8_t to_unorm8(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// Chroma is centred on 0.5, which lies between the bytes 127 and 128, so no byte is exactly
// neutral. For (0, 128, 128) both chroma terms are 0.5/255: red comes to 0.70 and rounds to 1,
// green is negative and clamps to 0, blue comes to 0.89 and rounds to 1.
std::array<uint8_t, 3> yuv_to_rgb_full(uint8_t y8, uint8_t u8, uint8_t v8) {
    const double y = y8 / 255.0, u = u8 / 255.0 - 0.5, v = v8 / 255.0 - 0.5;
    return {to_unorm8(y + 1.402 * v), to_unorm8(y - 0.34413 * u - 0.71414 * v), to_unorm8(y + 1.772 * u)};
}

// Black is taken off as 0.0625, or 15.94 in byte units, so Y = 16 lands just above zero. (235,
// 128, 128) gives a luma term of 254.99; green loses 0.60 and rounds to 254, while red and blue
// pass 255 and clamp.
std::array<uint8_t, 3> yuv_to_rgb_limited(uint8_t y8, uint8_t u8, uint8_t v8) {
    const double y = 1.164 * (y8 / 255.0 - 0.0625), u = u8 / 255.0 - 0.5, v = v8 / 255.0 - 0.5;
    return {to_unorm8(y + 1.596 * v), to_unorm8(y - 0.392 * u - 0.813 * v), to_unorm8(y + 2.017 * u)};
}

namespace {

// A plane read with the edge repeated outside it.
template <typename T>
struct plane {
    // Held by reference: the vector must outlive the plane and keep at least w × h elements.
    const std::vector<T>& p;
    int w, h;
    // Needs w and h of at least 1, as clamp requires its bounds in order. With w = 4, x = -1 reads
    // column 0 and x = 5 reads column 3.
    T operator()(int x, int y) const { return p[std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1)]; }
};

}  // namespace

// The thresholds as exact ratios: 1.15 = 23/20, 0.71875 = 23/32, 1.84 = 46/25.
// less(a, b, n, d): n/d × a < b; tie: equal.
bool less(long a, long b, long n, long d) { return n * a < d * b; }
// Both sides are cross-multiplied integers, so equality is exact: tie(20, 23, 23, 20) compares 460
// with 460. At that point less is false, and the caller falls through to its next branch.
bool tie(long a, long b, long n, long d) { return n * a == d * b; }

// Source pixel (i, j) becomes the 2 × 2 output block at (2i, 2j): the pixel itself, the centre
// value diagonally after it, and two in-between pixels averaged from neighbours of either kind.
// Centres must all be known before the last pass, as an in-between pixel also reads the centre
// above or to the left of it.
std::vector<uint8_t> dcc_three_pass(const std::vector<uint8_t>& luma, int w, int h, std::vector<bool>* ties) {
    std::vector<long> l(luma.begin(), luma.end());
    const plane<long> L{l, w, h};
    // Pass 1: anti-diagonal, vertical, diagonal and horizontal differences (8-bit, exact).
    std::vector<std::array<long, 4>> diff(static_cast<size_t>(w) * h);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            // At the last column and row the clamped read returns the pixel itself, so differences
            // across the border are 0.
            const long c = L(i, j), r = L(i + 1, j), b = L(i, j + 1), g = L(i + 1, j + 1);
            diff[j * w + i] = {std::labs(r - b), std::labs(c - b), std::labs(c - g), std::labs(c - r)};
        }
    const plane<std::array<long, 4>> D{diff, w, h};
    // Pass 2: the value at (i + ½, j + ½), stored 8-bit.
    std::vector<std::array<long, 4>> cen(static_cast<size_t>(w) * h);
    std::vector<bool> cen_tie(static_cast<size_t>(w) * h);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            // d1 sums the anti-diagonal differences of the 3 × 3 neighbourhood and d2 the diagonal
            // ones. The smaller sum marks the direction along which the picture changes least.
            long d1 = 0, d2 = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    d1 += D(i + dx, j + dy)[0];
                    d2 += D(i + dx, j + dy)[2];
                }
            // One direction must beat the other by 15 % to be used alone; otherwise the four
            // corners are averaged. The cubic weights are -1, 9, 9, -1 over 16: samples 10, 20,
            // 30, 40 give (9 × 50 - 50) / 16 = 25.
            double value;
            if (less(d2, d1, 23, 20))
                value = (9.0 * (L(i, j) + L(i + 1, j + 1)) - L(i - 1, j - 1) - L(i + 2, j + 2)) / 16;
            else if (less(d1, d2, 23, 20))
                value = (9.0 * (L(i + 1, j) + L(i, j + 1)) - L(i + 2, j - 1) - L(i - 1, j + 2)) / 16;
            else
                value = (L(i, j) + L(i + 1, j + 1) + L(i + 1, j) + L(i, j + 1)) / 4.0;
            // A flat area counts as a tie as well, since both sums are 0.
            cen_tie[j * w + i] = tie(d2, d1, 23, 20) || tie(d1, d2, 23, 20);
            // Rounding the centre here matters, as the last pass averages the stored byte and not
            // the exact value. Cubic overshoot is cut here too: -10 is stored as 0.
            cen[j * w + i] = {L(i, j), to_unorm8(value / 255), D(i, j)[1], D(i, j)[3]};
        }
    const plane<std::array<long, 4>> S{cen, w, h};
    auto lum = [&](int i, int j) { return S(i, j)[0]; };
    auto val = [&](int i, int j) { return S(i, j)[1]; };
    auto ver = [&](int i, int j) { return S(i, j)[2]; };
    auto hor = [&](int i, int j) { return S(i, j)[3]; };
    // Clamps its indices just as plane does, so the flag belongs to the same centre that val
    // returns.
    auto shaky = [&](int i, int j) { return cen_tie[std::clamp(j, 0, h - 1) * w + std::clamp(i, 0, w - 1)]; };
    // Pass 3: one output pixel each, by its parity.
    std::vector<uint8_t> out(static_cast<size_t>(4) * w * h);
    if (ties != nullptr) ties->assign(out.size(), false);
    for (int y = 0; y < 2 * h; ++y)
        for (int x = 0; x < 2 * w; ++x) {
            const int i = x / 2, j = y / 2;
            double value;
            bool uncertain = false;
            if (x % 2 == 0 && y % 2 == 0) {
                value = lum(i, j);
            } else if (x % 2 == 1 && y % 2 == 1) {
                value = val(i, j);
                uncertain = shaky(i, j);
            } else if (x % 2 == 1) {
                // This pixel lies between (i, j) and (i + 1, j), with centres above and below it.
                // Eight vertical differences are weighed against five horizontal ones, so the 1.15
                // margin is scaled by the counts: 1.15 × 5/8 = 23/32 and 1.15 × 8/5 = 46/25. With
                // v = 8 and hs = 10, 184 < 320 picks the vertical average.
                const long v = ver(i, j - 1) + ver(i - 1, j) + ver(i, j) + ver(i + 1, j) + ver(i - 1, j - 1) +
                               ver(i + 1, j - 1) + ver(i + 2, j - 1) + ver(i + 2, j);
                const long hs = hor(i, j - 1) + hor(i - 1, j) + hor(i, j) + hor(i + 1, j) + hor(i, j + 1);
                const double across = (val(i, j - 1) + val(i, j)) / 2.0, along = (lum(i, j) + lum(i + 1, j)) / 2.0;
                value = less(v, hs, 23, 32) ? across : less(hs, v, 46, 25) ? along : (across + along) / 2;
                uncertain = tie(v, hs, 23, 32) || tie(hs, v, 46, 25) || shaky(i, j - 1) || shaky(i, j);
            } else {
                // The same choice turned by a quarter: the pixel lies between (i, j) and (i, j +
                // 1), the eight differences are now horizontal, and the two ratios change places.
                const long hs = hor(i, j - 1) + hor(i - 1, j) + hor(i, j) + hor(i, j + 1) + hor(i - 1, j - 1) +
                                hor(i - 1, j + 1) + hor(i - 1, j + 2) + hor(i, j + 2);
                const long v = ver(i, j - 1) + ver(i - 1, j) + ver(i, j) + ver(i, j + 1) + ver(i + 1, j);
                const double along = (lum(i, j) + lum(i, j + 1)) / 2.0, across = (val(i - 1, j) + val(i, j)) / 2.0;
                value = less(v, hs, 46, 25) ? along : less(hs, v, 23, 32) ? across : (across + along) / 2;
                uncertain = tie(v, hs, 46, 25) || tie(hs, v, 23, 32) || shaky(i - 1, j) || shaky(i, j);
            }
            const size_t at = static_cast<size_t>(y) * 2 * w + x;
            out[at] = to_unorm8(value / 255);
            if (ties != nullptr) (*ties)[at] = uncertain;
        }
    return out;
}

std::vector<uint8_t> dcc_one_pass(const std::vector<uint8_t>& luma, int w, int h, std::vector<bool>* ties) {
    std::vector<long> l(luma.begin(), luma.end());
    const plane<long> L{l, w, h};
    // Recomputes a centre from the source on each call and leaves it unrounded. Negative cubic
    // results are cut to 0, but there is no upper limit: two samples of 255 between two zeros give
    // 286.875, which goes into the averages as it is. The flag is only ever raised, so one
    // variable can gather several centres.
    auto centre = [&](int i, int j, bool* uncertain) {
        long anti = 0, diag = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int x = i + dx, y = j + dy;
                anti += std::labs(L(x + 1, y) - L(x, y + 1));
                diag += std::labs(L(x, y) - L(x + 1, y + 1));
            }
        *uncertain = *uncertain || tie(anti, diag, 23, 20) || tie(diag, anti, 23, 20);
        if (less(anti, diag, 23, 20))
            return std::max(0.0, (9.0 * (L(i + 1, j) + L(i, j + 1)) - L(i + 2, j - 1) - L(i - 1, j + 2)) / 16);
        if (less(diag, anti, 23, 20))
            return std::max(0.0, (9.0 * (L(i, j) + L(i + 1, j + 1)) - L(i - 1, j - 1) - L(i + 2, j + 2)) / 16);
        return (L(i, j) + L(i + 1, j + 1) + L(i + 1, j) + L(i, j + 1)) / 4.0;
    };
    auto vd = [&](int x, int y) { return std::labs(L(x, y) - L(x, y + 1)); };
    auto hd = [&](int x, int y) { return std::labs(L(x, y) - L(x + 1, y)); };
    std::vector<uint8_t> out(static_cast<size_t>(4) * w * h);
    if (ties != nullptr) ties->assign(out.size(), false);
    auto put = [&](int x, int y, double v, bool uncertain) {
        const size_t at = static_cast<size_t>(y) * 2 * w + x;
        out[at] = to_unorm8(v / 255.0);
        if (ties != nullptr) (*ties)[at] = uncertain;
    };
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            put(2 * i, 2 * j, static_cast<double>(L(i, j)), false);
            bool here = false;
            const double c = centre(i, j, &here);
            put(2 * i + 1, 2 * j + 1, c, here);
            {
                const long v = vd(i, j - 1) + vd(i - 1, j) + vd(i, j) + vd(i + 1, j) + vd(i - 1, j - 1) +
                               vd(i + 1, j - 1) + vd(i + 2, j - 1) + vd(i + 2, j);
                const long hs = hd(i, j - 1) + hd(i - 1, j) + hd(i, j) + hd(i + 1, j) + hd(i, j + 1);
                bool uncertain = here;
                const double along = (L(i, j) + L(i + 1, j)) / 2.0, across = (centre(i, j - 1, &uncertain) + c) / 2;
                // Both sums are brought to a common scale of 40 and raised by 40, which compares
                // the means hs / 5 + 1 and v / 8 + 1 with a 15 % margin. The added 1 keeps faint
                // gradients from deciding: a flat area compares 4600 with 4000 both ways and
                // blends. With hs = 0 and v = 8, 4600 < 8000 picks the horizontal average.
                put(2 * i + 1, 2 * j,
                    115 * (8 * hs + 40) < 100 * (5 * v + 40)   ? along
                    : 115 * (5 * v + 40) < 100 * (8 * hs + 40) ? across
                                                               : (along + across) / 2,
                    uncertain);
            }
            {
                const long hs = hd(i, j - 1) + hd(i - 1, j) + hd(i, j) + hd(i, j + 1) + hd(i - 1, j - 1) +
                                hd(i - 1, j + 1) + hd(i - 1, j + 2) + hd(i, j + 2);
                const long v = vd(i, j - 1) + vd(i - 1, j) + vd(i, j) + vd(i, j + 1) + vd(i + 1, j);
                bool uncertain = here;
                const double across = (centre(i - 1, j, &uncertain) + c) / 2, along = (L(i, j) + L(i, j + 1)) / 2.0;
                // Here hs has eight terms and v five, so the factors 5 and 8 change places.
                put(2 * i, 2 * j + 1,
                    115 * (5 * hs + 40) < 100 * (8 * v + 40)   ? across
                    : 115 * (8 * v + 40) < 100 * (5 * hs + 40) ? along
                                                               : (along + across) / 2,
                    uncertain);
            }
        }
    return out;
}

std::vector<uint8_t> cubic_scale(const std::vector<uint8_t>& bgra, int sw, int sh, int dw, int dh) {
    // The weight is 1 at distance 0, 0 at 1 and from 2 on, and negative between 1 and 2: at 1.5 it
    // is -0.0625.
    auto kernel = [](double t) {
        t = std::fabs(t);
        if (t < 1) return 1.5 * t * t * t - 2.5 * t * t + 1;
        if (t < 2) return -0.5 * t * t * t + 2.5 * t * t - 4 * t + 2;
        return 0.0;
    };
    struct axis {
        // The window is half-open, lo up to but without hi, and w[p - lo] belongs to source pixel
        // p.
        int lo, hi;
        std::vector<double> w;
    };
    auto weights = [&](int src, int dst, int d) {
        // When shrinking, m widens the window so that each source pixel is still covered; when
        // enlarging it stays 1. The radius r times k is 2, the kernel's full reach. For 8 to 4
        // pixels, s = 2, r = 3 and d = 0 has its centre at 1, so pixels 0 to 3 are read. At equal
        // sizes the neighbours still weigh kernel(4/3), about -0.074, so the picture is not simply
        // copied.
        const double s = static_cast<double>(src) / dst, m = std::max(s, 1.0), r = 1.5 * m, k = 1 / (0.75 * m);
        const double centre = (d + 0.5) * s;
        axis a;
        a.lo = static_cast<int>(std::clamp(std::ceil(centre - r), 0.0, static_cast<double>(src)));
        a.hi = static_cast<int>(std::clamp(std::floor(centre + r), 0.0, static_cast<double>(src)));
        for (int p = a.lo; p < a.hi; ++p)
            a.w.push_back(kernel((p + 0.5 - centre) * k));
        return a;
    };
    std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 4);
    for (int y = 0; y < dh; ++y) {
        const axis ay = weights(sh, dh, y);
        for (int x = 0; x < dw; ++x) {
            const axis ax = weights(sw, dw, x);
            double sum[3] = {0, 0, 0}, total = 0;
            for (int py = ay.lo; py < ay.hi; ++py)
                for (int px = ax.lo; px < ax.hi; ++px) {
                    const double wgt = ay.w[py - ay.lo] * ax.w[px - ax.lo];
                    for (int c = 0; c < 3; ++c)
                        sum[c] += wgt * bgra[(static_cast<size_t>(py) * sw + px) * 4 + c] / 255.0;
                    total += wgt;
                }
            uint8_t* o = &out[(static_cast<size_t>(y) * dw + x) * 4];
            // Dividing by the total makes up for windows cut at the border and weights that do not
            // add up to 1. Negative weights can still push a channel outside 0..1, which to_unorm8
            // clamps.
            for (int c = 0; c < 3; ++c)
                o[c] = to_unorm8(total != 0 ? sum[c] / total : 0);
            o[3] = 255;
        }
    }
    return out;
}

}  // namespace miravon::test::gpu
