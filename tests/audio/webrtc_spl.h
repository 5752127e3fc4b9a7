// The fixed-point routines of libwebrtc-audio-processing that the jitter buffer's signal
// routines are checked and measured against, declared as the library exports them (it installs
// no header for them). WebRtcSpl_Init must run before the routines that dispatch through the
// library's own function pointers (the correlations, the energy).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// The magnitude of -32768 does not fit in 16 bits, so it is reported as 32767; the 32-bit form
// caps its lowest value the same way.
int16_t WebRtcSpl_MaxAbsValueW16C(const int16_t* v, size_t n);
int32_t WebRtcSpl_MaxAbsValueW32C(const int32_t* v, size_t n);
// When several elements tie, the index searches answer the first of them.
size_t WebRtcSpl_MaxAbsIndexW16(const int16_t* v, size_t n);
size_t WebRtcSpl_MaxIndexW16(const int16_t* v, size_t n);
size_t WebRtcSpl_MaxIndexW32(const int32_t* v, size_t n);
size_t WebRtcSpl_MinIndexW16(const int16_t* v, size_t n);
size_t WebRtcSpl_MinIndexW32(const int32_t* v, size_t n);
int16_t WebRtcSpl_MaxValueW16C(const int16_t* v, size_t n);
int32_t WebRtcSpl_MaxValueW32C(const int32_t* v, size_t n);
int16_t WebRtcSpl_MinValueW16C(const int16_t* v, size_t n);
int32_t WebRtcSpl_MinValueW32C(const int32_t* v, size_t n);
int32_t WebRtcSpl_Sqrt(int32_t value);
// A zero denominator is answered with the largest value of the result type instead of trapping,
// here and in the next two.
int32_t WebRtcSpl_DivW32W16(int32_t num, int16_t den);
int16_t WebRtcSpl_DivW32W16ResW16(int32_t num, int16_t den);
uint32_t WebRtcSpl_DivU32U16(uint32_t num, uint16_t den);
// Expects a magnitude of num below that of den, since Q31 cannot hold 1.0: 1 over 2 gives
// 0x40000000.
int32_t WebRtcSpl_DivResultInQ31(int32_t num, int32_t den);
// The denominator comes in two parts, den_hi * 65536 + den_low * 2.
int32_t WebRtcSpl_DivW32HiLow(int32_t num, int16_t den_hi, int16_t den_low);
// Each product is shifted right before it is added, so low bits are lost per term, not once from
// the sum.
int32_t WebRtcSpl_DotProductWithScale(const int16_t* a, const int16_t* b, size_t n, int scaling);
// The shift applied to the products is written to scale; the energy is about the result times
// 2^scale.
int32_t WebRtcSpl_Energy(int16_t* v, size_t n, int* scale);
// Writes lags 0 to order, so result needs room for order + 1 values, which is also the count
// returned.
size_t WebRtcSpl_AutoCorrelation(const int16_t* in, size_t n, size_t order, int32_t* result, int* scale);
void WebRtcSpl_CrossCorrelationC(int32_t* out, const int16_t* seq1, const int16_t* seq2, size_t dim_seq,
                                 size_t dim_cross, int right_shifts, int step_seq2);
// Answers -1 when the input is too short: 10 outputs at factor 4 and delay 3 need 3 + 4 * 9 + 1 =
// 40 samples.
int WebRtcSpl_DownsampleFastC(const int16_t* in, size_t in_len, int16_t* out, size_t out_len,
                              const int16_t* coef, size_t coef_len, int factor, size_t delay);
// Answers 1 for a stable filter and 0 for an unstable one; a takes order + 1 values, k takes
// order.
int16_t WebRtcSpl_LevinsonDurbin(const int32_t* r, int16_t* a, int16_t* k, size_t order);
// Reads b_len - 1 samples before in, which the caller must have in place as filter history.
void WebRtcSpl_FilterMAFastQ12(const int16_t* in, int16_t* out, const int16_t* b, size_t b_len, size_t n);
// The history here is earlier output: a_len - 1 values must stand just before out.
void WebRtcSpl_FilterARFastQ12(const int16_t* in, int16_t* out, const int16_t* a, size_t a_len, size_t n);
size_t WebRtcSpl_FilterAR(const int16_t* a, size_t a_len, const int16_t* x, size_t x_len, int16_t* state,
                          size_t state_len, int16_t* state_low, size_t state_low_len, int16_t* filtered,
                          int16_t* filtered_low, size_t filtered_low_len);
void WebRtcSpl_ScaleVector(const int16_t* in, int16_t* out, int16_t gain, size_t n, int16_t right_shifts);
void WebRtcSpl_ScaleVectorWithSat(const int16_t* in, int16_t* out, int16_t gain, size_t n,
                                  int16_t right_shifts);
void WebRtcSpl_ScaleAndAddVectors(const int16_t* in1, int16_t gain1, int shift1, const int16_t* in2,
                                  int16_t gain2, int shift2, int16_t* out, size_t n);
int WebRtcSpl_ScaleAndAddVectorsWithRoundC(const int16_t* in1, int16_t scale1, const int16_t* in2,
                                           int16_t scale2, int right_shifts, int16_t* out, size_t n);
void WebRtcSpl_AffineTransformVector(int16_t* out, int16_t* in, int16_t gain, int32_t add, int16_t shift,
                                     size_t n);
void WebRtcSpl_AddAffineVectorToVector(int16_t* out, int16_t* in, int16_t gain, int32_t add, int16_t shift,
                                       size_t n);
void WebRtcSpl_ElementwiseVectorMult(int16_t* out, const int16_t* in, const int16_t* win, size_t n,
                                     int16_t shift);
// win points at the window's last element and is read backwards.
void WebRtcSpl_ReverseOrderMultArrayElements(int16_t* out, const int16_t* in, const int16_t* win, size_t n,
                                             int16_t shift);
void WebRtcSpl_AddVectorsAndShift(int16_t* out, const int16_t* in1, const int16_t* in2, size_t n,
                                  int16_t shift);
// A negative right_shifts shifts left.
void WebRtcSpl_VectorBitShiftW16(int16_t* out, size_t n, const int16_t* in, int16_t right_shifts);
void WebRtcSpl_VectorBitShiftW32(int32_t* out, size_t n, const int32_t* in, int16_t right_shifts);
void WebRtcSpl_VectorBitShiftW32ToW16(int16_t* out, size_t n, const int32_t* in, int right_shifts);
// Advances the seed in place, so equal seeds give equal sequences.
int16_t WebRtcSpl_RandU(uint32_t* seed);
void WebRtcSpl_Init();  // sets the library's own dispatch pointers, used inside some routines
}
