// The float stage under the block resampler: one channel converted by a windowed-sinc filter
// of 32 taps, with the kernel tabulated at 32 sub-sample phases (33 kernels) and the two
// phases around each output position mixed linearly. Blackman window; the cutoff sits at 0.9
// of the lower Nyquist frequency, so that downsampling filters out what would alias.
//
// The resampler pulls its input through a read callback, always `requestFrames` at a time,
// into a buffer that keeps the last 32 input frames of the previous read in front of the new
// ones; the output follows the input by half a kernel. The convolution is the SSE form where
// the CPU has SSE2, the plain one otherwise; both compute the same two 32-tap sums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// A block of `size` bytes whose address is a multiple of `alignment` (a non-zero power of
// two, else null); released with AlignedFree (null is ignored).
void* AlignedAlloc(size_t size, size_t alignment);
void AlignedFree(void* p);

// 0 or 1: whether the CPU reports the feature of `index` (0 SSE2, 1 SSE3, 2 SSE4.1, 3 SSE4.2,
// 4 AVX, 5 AVX2, 6 AVX-512 F, 7 CD, 8 PF, 9 ER, 10 VL, 11 BW, 12 DQ, 13 IFMA, 14 VBMI); 0 for
// any other index and on CPUs that cannot be asked.
int CpuHasFeature(int index);

// Supplies the resampler's input: `frames` floats written to `dst`.
class SincReadCallback {
public:
    virtual void Run(int frames, float* dst) = 0;

protected:
    ~SincReadCallback() = default;
};

class WindowedSincResampler {
public:
    static constexpr int kKernelSize = 32;
    static constexpr int kKernelPhases = 32;  // kernels tabulated: kKernelPhases + 1

    // (1 − factor) × Σ input[i] × k1[i] + factor × Σ input[i] × k2[i] over the 32 taps; the
    // kernels are 16-byte aligned, the input need not be.
    using ConvolveFn = float (*)(const float* input, const float* k1, const float* k2, double factor);
    static float ConvolvePlain(const float* input, const float* k1, const float* k2, double factor);
    // Null where this build has no SSE form.
    static ConvolveFn SseConvolve();

    // The SSE form where the CPU has SSE2, else the plain one.
    static ConvolveFn CpuConvolve();

    // `ratio` = source frames / destination frames; `requestFrames` (above 16) are read at a
    // time. The convolution is the caller's choice (tests force each one), null for the CPU's.
    WindowedSincResampler(double ratio, int requestFrames, SincReadCallback* callback,
                          ConvolveFn convolve = nullptr);
    WindowedSincResampler(const WindowedSincResampler&) = delete;
    WindowedSincResampler& operator=(const WindowedSincResampler&) = delete;

    // Writes `frames` output frames, reading input as needed.
    void Resample(int frames, float* dst);
    // Output frames that one read of input yields: block size / ratio, truncated.
    int ChunkSize() const;
    // The kernel of `phase` (0..32): 32 taps.
    const float* Kernel(int phase) const { return kernels_.get() + phase * kKernelSize; }

private:
    struct FreeAligned {
        void operator()(float* p) const { AlignedFree(p); }
    };
    using FloatBlock = std::unique_ptr<float[], FreeAligned>;
    static FloatBlock AllocFloats(size_t count);
    void SetRegions(bool secondLoad);

    double ratio_;
    double virtual_index_ = 0.0;
    SincReadCallback* callback_;
    int request_frames_;
    int block_size_ = 0;
    int input_size_;
    FloatBlock kernels_;  // (kKernelPhases + 1) × kKernelSize
    FloatBlock input_;    // input_size_ floats
    ConvolveFn convolve_;
    // Regions of the input buffer: r1 the start of the history, r2 the first frame the output
    // may centre on, r0 where the next read lands, r3 the history to keep, r4 the end of the
    // block.
    float* r0_ = nullptr;
    float* r1_ = nullptr;
    float* r2_ = nullptr;
    float* r3_ = nullptr;
    float* r4_ = nullptr;
    bool primed_ = false;
};
