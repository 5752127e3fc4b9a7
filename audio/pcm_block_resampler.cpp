/*
 * Resamples 10 ms blocks of 16-bit samples through one sinc stage per channel, with the stage
 * pulling its input by callback. Configure checks the rates, builds the stages and has to succeed
 * before Resample accepts a block. Stereo is split into two arrays, run through both stages and
 * woven together again, while mono goes straight from the caller's input to its output. Within a
 * stage, Resample lends the source pointer to Run for the length of the call.
 */
#include "audio/pcm_block_resampler.h"

#include <cstring>

namespace {

// The fewest source frames per 10 ms on which the sinc stage makes progress: more than half
// its filter.
constexpr int kMinSourceFrames = WindowedSincResampler::kKernelSize / 2 + 1;

// The cast drops the fraction, so half is added first: 2.5 gives 3 and -2.5 gives -3. The limits
// are tested before that, as a float outside the int16 range has no defined cast.
int16_t ToSample(float v) {
    if (v < -32768.0f) return -32768;
    if (v > 32767.0f) return 32767;
    return static_cast<int16_t>(v < 0.0f ? v - 0.5f : v + 0.5f);  // half away from zero
}

}  // namespace

SincBlockResampler::SincBlockResampler(int sourceFrames, int destinationFrames,
                                       WindowedSincResampler::ConvolveFn convolve)
    : sinc_(double(sourceFrames) / destinationFrames, sourceFrames, this, convolve),
      output_(static_cast<size_t>(destinationFrames)),
      destination_frames_(destinationFrames) {}

int SincBlockResampler::Resample(const int16_t* src, int n, int16_t* dst) {
    source_ = src;
    source_left_ = n;
    // The priming pass: exactly what one read of silence yields, thrown away.
    if (first_read_) sinc_.Resample(sinc_.ChunkSize(), output_.data());
    sinc_.Resample(destination_frames_, output_.data());
    source_ = nullptr;
    for (int i = 0; i < destination_frames_; ++i)
        dst[i] = ToSample(output_[size_t(i)]);
    return destination_frames_;
}

void SincBlockResampler::Run(int frames, float* dst) {
    // The block is handed over whole and once per call; a read of another size, or a second read
    // after source_left_ fell to 0, leaves dst as it was.
    if (source_ == nullptr || frames != source_left_) return;
    // Silence does not use up the source: source_left_ stays, so the pass after priming still gets
    // the full block.
    if (first_read_) {
        std::memset(dst, 0, sizeof(float) * size_t(frames));
        first_read_ = false;
        return;
    }
    for (int i = 0; i < frames; ++i)
        dst[i] = source_[i];
    source_left_ = 0;
}

PcmBlockResampler::PcmBlockResampler(WindowedSincResampler::ConvolveFn convolve) : convolve_(convolve) {}

PcmBlockResampler::~PcmBlockResampler() = default;

int PcmBlockResampler::Configure(int sourceRate, int destinationRate, int channels) {
    if (sourceRate <= 0 || destinationRate <= 0 || (channels != 1 && channels != 2)) return -1;
    if (sourceRate != destinationRate && (sourceRate / 100 < kMinSourceFrames || destinationRate / 100 < 1))
        return -1;
    // Returning before the resets keeps the filter history, so repeating the same settings between
    // blocks does not break the stream.
    if (sourceRate == source_rate_ && destinationRate == destination_rate_ && channels == channels_) return 0;
    source_rate_ = sourceRate;
    destination_rate_ = destinationRate;
    channels_ = channels;
    left_.reset();
    right_.reset();
    left_in_ = right_in_ = left_out_ = right_out_ = {};
    if (sourceRate == destinationRate) return 0;  // copied: no stage to build
    const int in_frames = sourceRate / 100;
    const int out_frames = destinationRate / 100;
    left_ = std::make_unique<SincBlockResampler>(in_frames, out_frames, convolve_);
    if (channels == 2) {
        left_in_.resize(size_t(in_frames));
        right_in_.resize(size_t(in_frames));
        left_out_.resize(size_t(out_frames));
        right_out_.resize(size_t(out_frames));
        right_ = std::make_unique<SincBlockResampler>(in_frames, out_frames, convolve_);
    }
    return 0;
}

int PcmBlockResampler::Resample(const int16_t* src, int srcSamples, int16_t* dst, int dstCapacity) {
    if (channels_ == 0 || src == nullptr || dst == nullptr) return -1;
    const int in_frames = source_rate_ / 100;
    const int out_frames = destination_rate_ / 100;
    // Stereo from 44,100 to 48,000 Hz takes exactly 882 samples, needs room for 960 and returns
    // 960.
    if (in_frames < 1 || srcSamples != in_frames * channels_ || dstCapacity < out_frames * channels_)
        return -1;
    if (source_rate_ == destination_rate_) {
        std::memcpy(dst, src, sizeof(int16_t) * size_t(srcSamples));
        return srcSamples;
    }
    if (channels_ == 1) return left_->Resample(src, in_frames, dst);
    for (int i = 0; i < in_frames; ++i) {
        left_in_[size_t(i)] = src[2 * i];
        right_in_[size_t(i)] = src[2 * i + 1];
    }
    left_->Resample(left_in_.data(), in_frames, left_out_.data());
    right_->Resample(right_in_.data(), in_frames, right_out_.data());
    for (int i = 0; i < out_frames; ++i) {
        dst[2 * i] = left_out_[size_t(i)];
        dst[2 * i + 1] = right_out_[size_t(i)];
    }
    return out_frames * 2;
}
