// The numeric kernels of the face tracker, a correlation-filter tracker that works in the
// frequency domain on a 20 × 20 grid of feature cells. The tracker turns an 80 × 80 grey patch
// into 18 orientation-histogram planes, transforms each plane with a 20 × 20 Fourier
// transform, accumulates cross spectra with its model and transforms back. Four steps are
// kernels with a plain and an SSE2 member; the row passes of the transforms and all scaling
// are the tracker's own. Every kernel works on fixed sizes and keeps no state.
#pragma once

#include <cstdint>

namespace ns_vpp {

// Sizes the kernels are built for: there are no size arguments.
inline constexpr int kTrkPatch = 80;             // grey patch, 80 × 80 bytes, stride 80
inline constexpr int kTrkCells = 20;             // cells per row and per column
inline constexpr int kTrkPlane = 400;            // floats per feature plane
inline constexpr int kTrkChannels = 18;          // orientation bins of 20°
inline constexpr int kTrkFeatureFloats = 19 * kTrkPlane;  // 18 channels and a scratch plane
inline constexpr int kTrkSpectrumCols = 12;      // complex values per spectrum row
inline constexpr int kTrkSpectrumFloats = 2 * kTrkSpectrumCols * kTrkCells;  // 240 complex values
inline constexpr int kTrkTableMax = 10000;       // orientation table entries −10000..10000

// (patch, features, orientation table at its entry 0, position weights, window):
// - patch: 80 × 80 bytes;
// - features: 19 planes of 400 floats; planes 0..17 receive the channels (the caller clears
//   them before the call), plane 18 is scratch for cell energies and block norms;
// - table: entry t (−10000..10000) is acos(t / 10000), capped at 3.1415918 so that an angle
//   plus π still falls below bin 18;
// - weights: 64 floats, entry 16·py + px + 4·q the weight of a pixel at (py, px) inside its
//   4 × 4 cell for the cell q = 0 (own), 1 (next column), 2 (next row), 3 (both);
// - window: 400 floats, one factor per cell.
using krv_trk_features_fn = void (*)(const uint8_t* patch, float* features, const float* table,
                                     const float* weights, const float* window);
// (source, destination): a 20-point transform down each column of a spectrum of 20 rows of
// 12 complex values (real, imaginary); source and destination may be the same array.
using krv_trk_dft20_fn = void (*)(const float* src, float* dst);
// (a, b, accumulator): accumulator[k] += a[k] · conj(b[k]) for the 240 complex values.
using krv_trk_cross_acc_fn = void (*)(const float* a, const float* b, float* acc);

// Plain members. The features fill the cells 21..378 and zero the rest; the column
// transforms cover the 11 columns the tracker reads (0..10), forward with e^(−2πikn/20) and
// inverse with e^(+2πikn/20), both unscaled.
void krv_track_cell_features(const uint8_t* patch, float* features, const float* table, const float* weights,
                             const float* window);
void krv_track_dft20_cols(const float* src, float* dst);
void krv_track_idft20_cols(const float* src, float* dst);
void krv_track_spectrum_mac(const float* a, const float* b, float* acc);

// The row passes of the tracker's 20 × 20 transforms, plain only (they pair two real rows in
// one complex transform, which leaves little for SIMD to win). Forward, (plane, spectrum):
// the half spectra (columns 0..10, e^(−2πikn/20)) of plane rows 1..18 into spectrum rows
// 1..18; columns 11 and the spectrum rows 0 and 19 are cleared, and plane rows 0 and 19 are
// not read, as they are 0 for windowed features. Inverse, (spectrum, plane): each of the 20
// rows from its half spectrum, as the row of a real plane (e^(+2πikn/20), the imaginary
// parts of columns 0 and 10 ignored), unscaled.
void krv_track_dft20_rows(const float* plane, float* spectrum);
void krv_track_idft20_rows(const float* spectrum, float* plane);

// SSE2 members. The features take 1/m and the block norms from the approximate reciprocal
// instructions and fill the cells 20..379, so they are close to, not equal to, the plain
// ones; the transforms run two columns a step over all 12 columns and agree with the plain
// ones to float rounding; the accumulation equals the plain one exactly.
void krv_trk_features_sse2(const uint8_t* patch, float* features, const float* table, const float* weights,
                           const float* window);
void krv_trk_dft20_fwd_sse2(const float* src, float* dst);
void krv_trk_dft20_inv_sse2(const float* src, float* dst);
void krv_trk_cross_acc_sse2(const float* a, const float* b, float* acc);

// The tracker's four kernel slots, in its order.
struct krv_trk_kernels {
    krv_trk_features_fn features;
    krv_trk_dft20_fn forward;
    krv_trk_dft20_fn inverse;
    krv_trk_cross_acc_fn cross_acc;
};

// The SSE2 members with bit 0 of the CPU-flag word, else the plain ones.
krv_trk_kernels krv_trk_select_kernels(uint32_t cpu_flags);

}  // namespace ns_vpp
