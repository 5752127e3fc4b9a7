// Converts interleaved 16-bit PCM from one rate to another in blocks of exactly 10 ms, one or
// two channels: the playout feeder brings every decoded stream to the output device's rate.
//
// Equal rates copy. Differing rates are converted here by linear interpolation between
// neighbouring input frames, each block continuing from the last frame of the one before, so
// blocks join without a seam; the windowed-sinc stages of the packet path replace this body.
#pragma once

#include <array>
#include <cstdint>

class PcmBlockResampler {
public:
    // 0 when unchanged or set up (the history then starts from silence); -1 when a rate is
    // not positive or channels is not 1 or 2.
    int Configure(int sourceRate, int destinationRate, int channels);
    // Samples written (all channels), or -1 unless srcSamples is 10 ms at the source rate
    // (rate × channels / 100) and dstCapacity holds 10 ms at the destination rate.
    int Resample(const int16_t* src, int srcSamples, int16_t* dst, int dstCapacity);

    int sourceRate() const { return source_rate_; }
    int destinationRate() const { return destination_rate_; }
    int channels() const { return channels_; }

private:
    int source_rate_ = 0;
    int destination_rate_ = 0;
    int channels_ = 0;
    std::array<int16_t, 2> last_{};  // the previous block's last frame
};
