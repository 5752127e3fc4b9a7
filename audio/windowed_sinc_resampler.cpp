/*
 * Converts a stream of float samples from one rate to another by convolving it with windowed sinc
 * kernels, pulling its input through a callback in blocks of request_frames_. The constructor
 * tabulates the kernel at evenly spaced fractional offsets; Resample steps virtual_index_ through
 * the input by ratio_ and blends the two tabulated kernels nearest to each position. When a block
 * is used up, its tail moves to the front of the buffer as history and the next block is read
 * behind it. Position and history persist between calls, so consecutive calls yield one continuous
 * signal. The convolution runs in SSE or plain C++, chosen once by a CPU check.
 */
#include "audio/windowed_sinc_resampler.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <numbers>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <emmintrin.h>
#define MIRAVON_HAVE_SSE_CONVOLVE 1
#endif

namespace {

// The three weights make the window 0 at its edge (0.42 - 0.5 + 0.08) and 1 at its middle (0.42 +
// 0.5 + 0.08).
constexpr double kWindowA0 = 0.42;
constexpr double kWindowA1 = 0.5;
constexpr double kWindowA2 = 0.08;
constexpr double kCutoff = 0.9;  // of the lower Nyquist frequency
constexpr size_t kTableAlignment = 16;
constexpr int kSse2 = 0;

#if MIRAVON_HAVE_SSE_CONVOLVE
// Leaf, register and bit of each feature index; register 'd' EDX, 'c' ECX, 'b' EBX.
struct CpuFeatureBit {
    unsigned leaf;
    char reg;
    int bit;
};
// CpuHasFeature takes a position in this table, so the order of the entries matters: kSse2 is 0
// and must keep naming the first one, bit 26 of EDX in leaf 1.
constexpr CpuFeatureBit kCpuFeatureBits[] = {
    {1, 'd', 26}, {1, 'c', 0},  {1, 'c', 19}, {1, 'c', 20}, {1, 'c', 28},
    {7, 'b', 5},  {7, 'b', 16}, {7, 'b', 28}, {7, 'b', 26}, {7, 'b', 27},
    {7, 'b', 31}, {7, 'b', 30}, {7, 'b', 17}, {7, 'b', 21}, {7, 'c', 1},
};

// The two sums four lanes at a time; the input is loaded aligned when its address allows.
float ConvolveSse(const float* input, const float* k1, const float* k2, double factor) {
    __m128 sums1 = _mm_setzero_ps();
    __m128 sums2 = _mm_setzero_ps();
    // The buffer start is 16-byte aligned, but Resample moves the input pointer one sample at a
    // time, so just every fourth position is aligned. The kernels are loaded aligned in both
    // branches, which relies on kTableAlignment and on a kernel size that is a multiple of four.
    if (reinterpret_cast<uintptr_t>(input) % 16 != 0) {
        for (int i = 0; i < WindowedSincResampler::kKernelSize; i += 4) {
            const __m128 in = _mm_loadu_ps(input + i);
            sums1 = _mm_add_ps(sums1, _mm_mul_ps(in, _mm_load_ps(k1 + i)));
            sums2 = _mm_add_ps(sums2, _mm_mul_ps(in, _mm_load_ps(k2 + i)));
        }
    } else {
        for (int i = 0; i < WindowedSincResampler::kKernelSize; i += 4) {
            const __m128 in = _mm_load_ps(input + i);
            sums1 = _mm_add_ps(sums1, _mm_mul_ps(in, _mm_load_ps(k1 + i)));
            sums2 = _mm_add_ps(sums2, _mm_mul_ps(in, _mm_load_ps(k2 + i)));
        }
    }
    // Weighting the finished sums, not each product, costs two multiplications per output sample.
    // The weights are rounded to float here while ConvolvePlain blends in double, so the two may
    // differ in the last bits.
    sums1 = _mm_mul_ps(sums1, _mm_set1_ps(static_cast<float>(1.0 - factor)));
    sums2 = _mm_mul_ps(sums2, _mm_set1_ps(static_cast<float>(factor)));
    __m128 sum = _mm_add_ps(sums1, sums2);
    // Lanes 1, 2, 3, 4 become 4 and 6 in the low two lanes, and the next step adds those to 10.
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));                            // lanes 0+2, 1+3
    sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, _MM_SHUFFLE(1, 1, 1, 1)));  // + lane 1
    return _mm_cvtss_f32(sum);
}
#endif

}  // namespace

void* AlignedAlloc(size_t size, size_t alignment) {
    // Only a power of two passes; the rounding mask below depends on it.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    // Room for the alignment and, in front of the result, the raw block's whole address.
    constexpr size_t kHeader = sizeof(void*);
    if (size > SIZE_MAX - alignment - kHeader) return nullptr;
    void* raw = std::malloc(size + alignment + kHeader);
    if (raw == nullptr) return nullptr;
    const uintptr_t first = reinterpret_cast<uintptr_t>(raw) + kHeader;
    // With a header of 8 bytes, alignment 16 and a raw block at 0x1000, `first` is 0x1008 and the
    // result 0x1010, with the raw address stored at 0x1008. Rounding up from behind the header is
    // what guarantees room for it.
    const uintptr_t aligned = (first + alignment - 1) & ~uintptr_t(alignment - 1);
    auto* result = reinterpret_cast<uint8_t*>(aligned);
    std::memcpy(result - kHeader, &raw, sizeof raw);
    return result;
}

// Takes only pointers from AlignedAlloc, or null: it reads the raw block's address from just in
// front of `p`.
void AlignedFree(void* p) {
    if (p == nullptr) return;
    void* raw = nullptr;
    std::memcpy(&raw, static_cast<uint8_t*>(p) - sizeof(void*), sizeof raw);
    std::free(raw);
}

int CpuHasFeature(int index) {
#if MIRAVON_HAVE_SSE_CONVOLVE
    if (index < 0 || index >= static_cast<int>(std::size(kCpuFeatureBits))) return 0;
    const CpuFeatureBit& f = kCpuFeatureBits[index];
    // A leaf above the processor's highest is not queried, as its registers would say nothing
    // about the feature. The highest reads as 0 when CPUID is unsupported, which also ends here.
    if (static_cast<unsigned>(__get_cpuid_max(0, nullptr)) < f.leaf) return 0;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(f.leaf, 0, eax, ebx, ecx, edx);
    const unsigned reg = f.reg == 'd' ? edx : f.reg == 'c' ? ecx : ebx;
    return (reg >> f.bit) & 1;
#else
    return 0;
#endif
}

float WindowedSincResampler::ConvolvePlain(const float* input, const float* k1, const float* k2,
                                           double factor) {
    float sum1 = 0.0f;
    float sum2 = 0.0f;
    for (int i = 0; i < kKernelSize; ++i) {
        sum1 += input[i] * k1[i];
        sum2 += input[i] * k2[i];
    }
    return static_cast<float>((1.0 - factor) * sum1 + factor * sum2);
}

WindowedSincResampler::ConvolveFn WindowedSincResampler::SseConvolve() {
#if MIRAVON_HAVE_SSE_CONVOLVE
    return &ConvolveSse;
#else
    return nullptr;
#endif
}

WindowedSincResampler::ConvolveFn WindowedSincResampler::CpuConvolve() {
    // Decided on the first call and kept for the life of the process; initialisation of a local
    // static is thread-safe.
    static const ConvolveFn chosen =
        CpuHasFeature(kSse2) && SseConvolve() != nullptr ? SseConvolve() : &ConvolvePlain;
    return chosen;
}

// A non-null `convolve` overrides the CPU's choice. input_ is sized from input_size_, so
// input_size_ must stay declared before it in the class.
WindowedSincResampler::WindowedSincResampler(double ratio, int requestFrames, SincReadCallback* callback,
                                             ConvolveFn convolve)
    : ratio_(ratio),
      callback_(callback),
      request_frames_(requestFrames),
      input_size_(requestFrames + kKernelSize),
      kernels_(AllocFloats(size_t(kKernelPhases + 1) * kKernelSize)),
      input_(AllocFloats(size_t(input_size_))),
      convolve_(convolve != nullptr ? convolve : CpuConvolve()) {
    std::memset(input_.get(), 0, sizeof(float) * size_t(input_size_));
    r1_ = input_.get();
    r2_ = input_.get() + kKernelSize / 2;
    SetRegions(false);

    // Downsampling narrows the passband to the destination's Nyquist frequency.
    const double scale = kCutoff * (ratio_ > 1.0 ? 1.0 / ratio_ : 1.0);
    // The inclusive bound adds a row for a full sample's offset, so blending from the last phase
    // still finds a row behind it.
    for (int phase = 0; phase <= kKernelPhases; ++phase) {
        const double offset = double(phase) / kKernelPhases;
        for (int i = 0; i < kKernelSize; ++i) {
            const double pre_sinc = std::numbers::pi * (i - kKernelSize / 2 - offset);
            const double x = (i - offset) / kKernelSize;
            const double window = kWindowA0 - kWindowA1 * std::cos(2.0 * std::numbers::pi * x) +
                                  kWindowA2 * std::cos(4.0 * std::numbers::pi * x);
            // At the centre the quotient would be 0/0; its limit is `scale`. A ratio of 2 gives a
            // scale of 0.45, a ratio of 0.5 gives 0.9.
            const double sinc = pre_sinc == 0.0 ? scale : std::sin(scale * pre_sinc) / pre_sinc;
            kernels_[size_t(phase) * kKernelSize + size_t(i)] = static_cast<float>(window * sinc);
        }
    }
}

WindowedSincResampler::FloatBlock WindowedSincResampler::AllocFloats(size_t count) {
    FloatBlock block(static_cast<float*>(AlignedAlloc(sizeof(float) * count, kTableAlignment)));
    // Throwing here means the constructor never goes on to fill a null table or buffer.
    if (!block) throw std::bad_alloc();  // as from any container of the engine
    return block;
}

// The first read lands behind half a kernel of silence; later reads land behind the whole
// kernel of history that each block leaves.
void WindowedSincResampler::SetRegions(bool secondLoad) {
    // r1_ and r2_ stay fixed while these regions move. The first block is half a kernel shorter
    // than request_frames_, because its last samples still lack the input to their right; later
    // blocks span exactly request_frames_.
    r0_ = input_.get() + (secondLoad ? kKernelSize : kKernelSize / 2);
    r3_ = r0_ + request_frames_ - kKernelSize;
    r4_ = r0_ + request_frames_ - kKernelSize / 2;
    block_size_ = static_cast<int>(r4_ - r2_);
}

int WindowedSincResampler::ChunkSize() const {
    // Output frames that one block yields, rounded down: a block of 512 at ratio 2 gives 256. The
    // result grows once Resample has moved past the shorter first block.
    return static_cast<int>(block_size_ / ratio_);
}

void WindowedSincResampler::Resample(int frames, float* dst) {
    if (frames <= 0) return;
    if (!primed_) {
        // The first read waits for the first real request, so constructing the object never calls
        // the callback. The callback must fill all request_frames_ samples at r0_.
        callback_->Run(request_frames_, r0_);
        primed_ = true;
    }
    int remaining = frames;
    const float* kernels = kernels_.get();
    for (;;) {
        // May be 0 or below when the last call ended past the block.
        for (int i = static_cast<int>(std::ceil((block_size_ - virtual_index_) / ratio_)); i > 0; --i) {
            // Index 10.25 gives source 10 and a phase position a quarter of the way through the
            // table; what remains after taking the whole phase is the blend factor. The kernel's
            // centre lies half its length on, so index 0 is centred on r2_.
            const int source = static_cast<int>(virtual_index_);
            const double phase_position = (virtual_index_ - source) * kKernelPhases;
            const int phase = static_cast<int>(phase_position);
            const float* k1 = kernels + phase * kKernelSize;
            *dst++ = convolve_(r1_ + source, k1, k1 + kKernelSize, phase_position - phase);
            virtual_index_ += ratio_;
            // Returning in mid-block is normal: virtual_index_ is already advanced, and the next
            // call resumes there without a new read.
            if (--remaining == 0) return;
        }
        // Next block: the kernel's worth of history moves to the front, new input behind it.
        virtual_index_ -= block_size_;
        // The copy has to precede SetRegions, which moves r3_, and the callback, which overwrites
        // the tail. Source and target must not overlap, so the first block needs request_frames_
        // of at least one and a half kernels.
        std::memcpy(r1_, r3_, sizeof(float) * kKernelSize);
        // True only after the first block, while new input still lands half a kernel in; from then
        // on the layout stays the same.
        if (r0_ == r2_) SetRegions(true);
        callback_->Run(request_frames_, r0_);
    }
}
