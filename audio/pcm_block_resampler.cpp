#include "audio/pcm_block_resampler.h"

#include <cstring>

int PcmBlockResampler::Configure(int sourceRate, int destinationRate, int channels) {
    if (sourceRate <= 0 || destinationRate <= 0 || (channels != 1 && channels != 2)) return -1;
    if (sourceRate == source_rate_ && destinationRate == destination_rate_ && channels == channels_) return 0;
    source_rate_ = sourceRate;
    destination_rate_ = destinationRate;
    channels_ = channels;
    last_ = {};
    return 0;
}

int PcmBlockResampler::Resample(const int16_t* src, int srcSamples, int16_t* dst, int dstCapacity) {
    if (channels_ == 0 || src == nullptr || dst == nullptr) return -1;
    const int in_frames = source_rate_ / 100;
    const int out_frames = destination_rate_ / 100;
    if (in_frames < 1 || out_frames < 1) return -1;
    if (srcSamples != in_frames * channels_ || dstCapacity < out_frames * channels_) return -1;
    if (source_rate_ == destination_rate_) {
        std::memcpy(dst, src, sizeof(int16_t) * static_cast<size_t>(srcSamples));
    } else {
        // Output frame j sits at input position (j + 1) × in / out − 1, between frames i and
        // i + 1 of the block; position −1 is the previous block's last frame.
        for (int j = 0; j < out_frames; ++j) {
            const int64_t scaled = int64_t(j + 1) * in_frames - out_frames;  // position × out
            const int64_t i = scaled >= 0 ? scaled / out_frames : -1;
            const int64_t fraction = scaled - i * out_frames;
            for (int c = 0; c < channels_; ++c) {
                const int64_t a = i < 0 ? last_[c] : src[i * channels_ + c];
                const int64_t b = fraction == 0 ? a : src[(i + 1) * channels_ + c];
                const int64_t twice = 2 * (a * out_frames + (b - a) * fraction);  // rounded half away
                const int64_t value = (twice + (twice >= 0 ? out_frames : -out_frames)) / (2 * out_frames);
                dst[j * channels_ + c] = static_cast<int16_t>(value);
            }
        }
    }
    for (int c = 0; c < channels_; ++c)
        last_[c] = src[(in_frames - 1) * channels_ + c];
    return out_frames * channels_;
}
