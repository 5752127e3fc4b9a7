// Converts interleaved 16-bit PCM from one rate to another in blocks of exactly 10 ms, one or
// two channels: the playout feeder brings every decoded stream to the output device's rate.
//
// Equal rates copy. Otherwise each channel runs its own windowed-sinc stage, whose filter
// history carries from one block to the next, so blocks join without a seam; the output
// lags the input by half the filter (16 source frames). The stages are rebuilt only when
// Configure changes something.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/windowed_sinc_resampler.h"

// One channel, int16 in and out, a fixed number of frames each way per call. The first call
// runs the sinc stage once over silence and discards that output, so that every call then
// reads exactly one block of input and the delay stays at half the filter.
class SincBlockResampler final : SincReadCallback {
public:
    SincBlockResampler(int sourceFrames, int destinationFrames,
                       WindowedSincResampler::ConvolveFn convolve = nullptr);
    // Reads `n` (= sourceFrames) samples from `src`, writes destinationFrames to `dst` →
    // destinationFrames.
    int Resample(const int16_t* src, int n, int16_t* dst);

private:
    void Run(int frames, float* dst) override;

    WindowedSincResampler sinc_;
    std::vector<float> output_;
    const int16_t* source_ = nullptr;
    int destination_frames_;
    bool first_read_ = true;
    int source_left_ = 0;  // samples of `source_` not handed to the sinc stage yet
};

class PcmBlockResampler {
public:
    // `convolve` forces the sinc stages' convolution; null lets the CPU choose.
    explicit PcmBlockResampler(WindowedSincResampler::ConvolveFn convolve = nullptr);
    ~PcmBlockResampler();

    // 0 when unchanged or set up (the history then starts from silence); -1 when a rate is
    // not positive, channels is not 1 or 2, or differing rates leave 10 ms of the source
    // shorter than half the filter (below 1,700 Hz), which the sinc stage cannot advance on.
    int Configure(int sourceRate, int destinationRate, int channels);
    // Samples written (all channels), or -1 unless srcSamples is 10 ms at the source rate
    // ((rate / 100) × channels: whole frames) and dstCapacity holds 10 ms at the destination
    // rate.
    int Resample(const int16_t* src, int srcSamples, int16_t* dst, int dstCapacity);

    int sourceRate() const { return source_rate_; }
    int destinationRate() const { return destination_rate_; }
    int channels() const { return channels_; }

private:
    WindowedSincResampler::ConvolveFn convolve_;
    std::unique_ptr<SincBlockResampler> left_;
    std::unique_ptr<SincBlockResampler> right_;
    int source_rate_ = 0;
    int destination_rate_ = 0;
    int channels_ = 0;
    // Stereo: each channel apart, in and out.
    std::vector<int16_t> left_in_, right_in_, left_out_, right_out_;
};
