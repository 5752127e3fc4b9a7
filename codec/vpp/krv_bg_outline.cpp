// A solid backdrop's outline tables: for every direction around the key point in the chroma
// plane, the distance to the edge of the backdrop's colour cloud — a circle of the band's
// radius around grey near the grey direction, the two hue lines that bound the backdrop's
// hues beyond it — and the fixed trigonometric tables they are drawn with.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_bgx_kernels.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

// Draws, for each of the 360 directions seen from the key point, how far the backdrop's colours
// reach, as one byte per direction. BuildAngleTable does the work for both the inner and the outer
// table. It starts at the direction towards grey, walks out on both sides along the circle and
// then along a hue line, and fills the remaining gap between the two ends. AngleAtKey tells it
// where each hue line ends. The trigonometric tables are built once on first use and only read
// afterwards; their integer entries are scaled by 4096.
struct key_tables {
    int16_t icos[360], isin[360];
    float cos[360], sin[360];
    int8_t direction[360][4];

    key_tables() {
        const double rad = M_PI / 180.0;
        // e1 and e2 are unit vectors at right angles to each other and to the grey axis (1, 1, 1),
        // so each direction changes colour without changing the sum of the components.
        const double e1[3] = {2 / std::sqrt(6.0), -1 / std::sqrt(6.0), -1 / std::sqrt(6.0)};
        const double e2[3] = {0, 1 / std::sqrt(2.0), -1 / std::sqrt(2.0)};
        for (int i = 0; i < 360; ++i) {
            icos[i] = int16_t(std::lround(4096 * std::cos(i * rad)));
            isin[i] = int16_t(std::lround(4096 * std::sin(i * rad)));
            cos[i] = float(std::cos(i * rad));
            sin[i] = float(std::sin(i * rad));
            const double phi = (i - 60) * rad;
            int32_t v[3];
            for (int c = 0; c < 3; ++c)
                v[c] = int32_t(std::lround(128 * (std::cos(phi) * e1[c] + std::sin(phi) * e2[c])));
            // Components are stored in reverse order. Entry 60, where phi is 0, holds -52, -52,
            // 105, 0.
            direction[i][0] = int8_t(std::clamp(v[2], -128, 127));
            direction[i][1] = int8_t(std::clamp(v[1], -128, 127));
            direction[i][2] = int8_t(std::clamp(v[0], -128, 127));
            direction[i][3] = 0;
        }
        // The sine is zero at these two angles, and the hue line formula divides by it; 1 keeps
        // the divisor valid.
        isin[0] = isin[180] = 1;
    }
};

// The static is built on the first call and lives until the program ends, so pointers handed out
// by the accessors stay valid.
const key_tables& Tables() {
    static const key_tables t;
    return t;
}

// The remainder of a negative number is negative in C++, hence the second step: -10 becomes 350.
int32_t Wrap(int32_t h) {
    return ((h % 360) + 360) % 360;
}

// The trace codes of one table's side: circle distance, junction sine, line sine.
struct side_traces {
    krv_result circle, junction, line;
};
constexpr side_traces kInnerTraces[2] = {
    {rc::bgx_trace_inner_circle0, rc::bgx_trace_inner_junction0, rc::bgx_trace_inner_line0},
    {rc::bgx_trace_inner_circle1, rc::bgx_trace_inner_junction1, rc::bgx_trace_inner_line1},
};
constexpr side_traces kOuterTraces[2] = {
    {rc::bgx_trace_outer_circle0, rc::bgx_trace_outer_junction0, rc::bgx_trace_outer_line0},
    {rc::bgx_trace_outer_circle1, rc::bgx_trace_outer_junction1, rc::bgx_trace_outer_line1},
};

}  // namespace

const int16_t* krv_bg_int_cos_table() {
    return Tables().icos;
}
const int16_t* krv_bg_int_sin_table() {
    return Tables().isin;
}
const float* krv_bg_cos_table() {
    return Tables().cos;
}
const float* krv_bg_sin_table() {
    return Tables().sin;
}
const int8_t* krv_bg_direction_table() {
    return &Tables().direction[0][0];
}

// Finds the lowest occupied chroma bin below a. A first bin with 1 to 3 entries counts as a stray
// and the next occupied one is taken, whatever its count, but no higher than a - 1. With a = 50
// and entries only in bins 10 (2) and 17 (1) the result is 17; with none it is 49.
int32_t krv_bg_chroma_edge(const uint16_t* bins, int32_t a) {
    const int32_t top = std::min(a, 210);
    for (int32_t c = 0; c < top; ++c) {
        if (bins[c] == 0) continue;
        if (bins[c] > 3) return c;
        for (int32_t n = c + 1; n < 210; ++n)
            if (bins[n] != 0) return std::min(n, a - 1);
        break;
    }
    return a - 1;
}

// Angle at the key point, in degrees, between the direction to grey and the direction to the point
// at chroma 208 on the hue line alpha degrees away. It follows from the cosine rule in the
// triangle of grey, key and that point.
int32_t krvCBackgroundExtraction::AngleAtKey(int32_t alpha, int32_t a) {
    const double cos_alpha = krv_bg_int_cos_table()[Wrap(alpha)] / 4096.0;
    double d = std::sqrt(double(a) * a + 208.0 * 208.0 - 416.0 * a * cos_alpha);
    // The two points coincide when a is 208 and alpha is 0; the distance is then raised to avoid
    // dividing by zero.
    if (std::fabs(d) <= 0.000001) {
        d += 1;
        if (err_help_ != nullptr)
            err_help_->Report(0, "[VB]=%d, b=%d, c=%d, agl=%d", int32_t(rc::bgx_trace_key_point_on_hue), 208, a,
                              alpha);
    }
    const int32_t x = int32_t(float((a - 208.0 * cos_alpha) / d * 4096.0 + 0.5));
    const int32_t angle = krv_bg_acos_table()[std::min(std::abs(x), 4096)];
    // The table is indexed by the cosine's absolute value, so an obtuse angle is taken as the
    // supplement.
    return x < 0 ? 180 - angle : angle;
}

void krvCBackgroundExtraction::BuildAngleTableInner(uint8_t* table, int32_t k, int32_t alpha0, int32_t alpha1,
                                                    int32_t a, int32_t b) {
    BuildAngleTable(table, k, alpha0, alpha1, a, b, true);
}

void krvCBackgroundExtraction::BuildAngleTableOuter(uint8_t* table, int32_t k, int32_t alpha0, int32_t alpha1,
                                                    int32_t a, int32_t b) {
    BuildAngleTable(table, k, alpha0, alpha1, a, b, false);
}

void krvCBackgroundExtraction::BuildAngleTable(uint8_t* table, int32_t k, int32_t alpha0, int32_t alpha1, int32_t a,
                                               int32_t b, bool inner) {
    // Angles outside 0 to 175, or a circle that reaches the key point, leave the table as it was.
    if (alpha0 < 0 || alpha0 > 175 || alpha1 < 0 || alpha1 > 175 || b >= a) return;
    if (a == 0) {
        // Only a negative radius gets here; the division below takes 1.
        if (err_help_ != nullptr)
            err_help_->Report(0, "[VB]=%d,m_u8AvrPureBgRgb:%d %d %d",
                              int32_t(inner ? rc::bgx_trace_inner_no_chroma : rc::bgx_trace_outer_no_chroma),
                              key_.colour[0], key_.colour[1], key_.colour[2]);
    }
    const int16_t* isin = krv_bg_int_sin_table();
    const float* fcos = krv_bg_cos_table();
    const float* fsin = krv_bg_sin_table();
    const float* sin2 = krv_bg_sin2_table();
    const uint8_t* acos = krv_bg_acos_table();
    const int32_t e = inner ? 1 : 0;
    const int32_t o = Wrap(k + 180);
    const int32_t h = AngleAtKey(alpha0, a), l = AngleAtKey(alpha1, a);
    // Angle at grey between the key and the point where a tangent from the key touches the circle:
    // 60 for a = 100 and b = 50, so the circle is visible up to 90 - 60 = 30 degrees from o.
    const int32_t t = acos[std::clamp(int32_t(double(b) / std::max(a, 1) * 4096 + 0.5), 0, 4096)];
    const side_traces* traces = inner ? kInnerTraces : kOuterTraces;
    const auto at = [&](int32_t i) -> uint8_t& { return table[Wrap(i)]; };
    // Side 0 walks towards increasing directions from o, side 1 towards decreasing ones.
    int32_t last[2];
    const int32_t alphas[2] = {alpha0, alpha1}, ends[2] = {h, l};
    for (int side = 0; side < 2; ++side) {
        const int32_t alpha = alphas[side], end = ends[side], step = side == 0 ? 1 : -1;
        const char* name = side == 0 ? "agl0" : "agl1";
        int32_t m = 90 - t;
        // The hue line meets the circle before the tangent point, so the circle part ends there.
        // With a = 100, b = 50 and alpha = 30 the distance d0 is about 62, the sine 25 / 62, and m
        // about 24 instead of 30.
        if (alpha < t) {
            double d0 = std::sqrt(double(a) * a + double(b) * b - 2.0 * a * b * fcos[alpha]);
            if (std::fabs(d0) <= 0.000001) {
                d0 += 1;
                if (err_help_ != nullptr)
                    err_help_->Report(0, "[VB]=%d, aa=%d, rr=%d, ar2=%d, %s=%d", int32_t(traces[side].circle), a * a,
                                      b * b, 2 * a * b, name, alpha);
            }
            const int32_t index = std::clamp(int32_t(fsin[alpha] * b / d0 * 4096 + 0.5), 0, 4096);
            m = 90 - acos[index];
        }
        for (int32_t i = 1; i <= m; ++i) {
            const float reach = float(b) * b - float(a) * a * sin2[std::min(i, 90)];
            // Distance to the near crossing of the ray with the circle. Close to the tangent,
            // rounding can make the term under the root negative, hence the clamp.
            at(o + step * i) = uint8_t(int32_t(a * fcos[i] - std::sqrt(std::max(0.0f, reach))) + e);
        }
        const auto line = [&](int32_t i, krv_result code, const char* what) {
            int32_t s = isin[Wrap(alpha + i)];
            if (s == 0) {
                s = 1;
                if (err_help_ != nullptr)
                    err_help_->Report(0, "[VB]=%d, %s=%d, %s=%d", int32_t(code), name, alpha, what, i);
            }
            // Sine rule in the triangle of grey, key and the crossing. For a = 100, alpha = 30 and
            // i = 60 it gives 100 * 2048 / 4096 = 50.
            return a * isin[alpha] / s;
        };
        for (int32_t i = m + 1; i <= end; ++i)
            at(o + step * i) = uint8_t(line(i, traces[side].line, "i") + e);
        // Past the tangent angle the line does not meet the circle's end, so the distance would
        // jump. The step is spread over five entries: for a circle value of 80 and a joint of 100
        // the middle becomes 90, its neighbours move by 5 and the next ones by 3.
        if (t < alpha) {
            const int32_t j = o + step * m;
            const int32_t joint = line(m, traces[side].junction, side == 0 ? "mdfAgl0" : "mdfAgl1") + 1;
            at(j) = uint8_t((at(j) + joint + 1) >> 1);
            const int32_t f = (joint - at(j) + 1) >> 1, g = (joint - at(j) + 2) >> 2;
            at(j + step) = uint8_t(at(j + step) - f);
            at(j + 2 * step) = uint8_t(at(j + 2 * step) - g);
            at(j - step) = uint8_t(at(j - step) + f);
            at(j - 2 * step) = uint8_t(at(j - 2 * step) + g);
        }
        last[side] = Wrap(o + step * std::max(m, end));
    }
    at(o) = uint8_t(a - b);
    const int32_t x = table[last[1]], y = table[last[0]];
    // Directions left over once o and both sides are counted out of 360.
    const int32_t n = 359 - l - h;
    for (int32_t i = 1; i <= n; ++i) {
        int32_t v;
        if (inner) {
            v = std::max(x, y);
        } else {
            const int32_t sign = y > x ? 1 : (y < x ? -1 : 0);
            // The outer table slopes evenly between the ends: from x = 10 to y = 40 with n = 2 the
            // entries are 20 and 30.
            v = x + sign * ((i * std::abs(y - x) + (n + 1) / 2) / (n + 1));
        }
        at(last[1] - i) = uint8_t(v);
    }
}

}  // namespace ns_vpp
