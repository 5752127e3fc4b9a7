#include "audio/playout_feeder.h"

#include <algorithm>
#include <cstring>

#include "common/platform/util/byte_order.h"
#include "common/platform/util/clock.h"

namespace {

constexpr int kMaxRequestedChannels = 255;
constexpr int kRtpHeaderBytes = 12;

// The codec types the jitter buffer's packet memory is sized for.
constexpr int32_t kJitterBufCodecTypes[] = {1, 2, 6, 7, 8, 9, 32, 33, 34, 35, 36};
constexpr int32_t kJitterBufNetworkType = 4;
constexpr int32_t kJitterBufStartRate = 8000;
constexpr int32_t kJitterBufExtraDelayMs = 100;
constexpr int32_t kJitterBufNoBackgroundNoise = 2;

// The jitter buffer's codec type for a payload type of the engine.
int32_t CodecTypeOf(int payloadType) {
    switch (payloadType) {
        case 110:
            return 32;
        case 111:
            return 33;
        case 112:
            return 34;
        case 113:
            return 35;
        case 114:
            return 36;
        default:
            return 14;
    }
}

bool SameDecoder(const PlayoutDecoderEntry& a, const PlayoutDecoderEntry& b) {
    return a.payloadType == b.payloadType && a.sampleRate == b.sampleRate && a.channels == b.channels;
}

std::unique_ptr<std::max_align_t[]> ZeroedBlock(int32_t bytes) {
    const size_t units =
        (static_cast<size_t>(bytes) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    return std::make_unique<std::max_align_t[]>(units);
}

}  // namespace

PlayoutFeeder::PlayoutFeeder(TickFn tick)
    : block_(7680),
      staging_(kStagingBytes / 2),
      decode_(kDecodeSamples),
      conversion_(kConversionSamples),
      tick_(tick != nullptr ? tick : &tvn::now_ms) {
    SetUpJitterBuffer();
}

PlayoutFeeder::~PlayoutFeeder() = default;

void PlayoutFeeder::SetUpJitterBuffer() {
    int32_t size = 0;
    if (JitterBuf_AssignSize(&size) != 0 || size <= 0) return;
    jitter_memory_ = ZeroedBlock(size);
    JitterBufInst* instance = nullptr;
    if (JitterBuf_Assign(&instance, jitter_memory_.get()) != 0 || instance == nullptr) {
        jitter_memory_.reset();
        return;
    }
    jitter_ = instance;
    int32_t packets = 0;
    int32_t bytes = 0;
    if (JitterBuf_GetRecommendedBufferSize(instance, kJitterBufCodecTypes, std::size(kJitterBufCodecTypes),
                                           kJitterBufNetworkType, &packets, &bytes) == 0 &&
        bytes > 0) {
        jitter_packet_memory_ = ZeroedBlock(bytes);
        JitterBuf_AssignBuffer(instance, packets, jitter_packet_memory_.get(), bytes);
    }
    JitterBuf_Init(instance, kJitterBufStartRate, 0);
    JitterBuf_SetPlayoutMode(instance, 0, packets);
    JitterBuf_SetExtraDelay(instance, kJitterBufExtraDelayMs);
    JitterBuf_SetBgnMode(instance, kJitterBufNoBackgroundNoise);
}

// --- the device's side --------------------------------------------------------------------

int PlayoutFeeder::SetOutputRate(int rate) {
    {
        SysLockGuard a(lock_a_);
        output_rate_.store(rate > 0 ? rate : 0);
    }
    SysLockGuard b(lock_b_);
    if (decoder_in_use_ < decoder_count_)
        resampler_.Configure(decoders_[decoder_in_use_].sampleRate, output_rate_.load(),
                             output_channels_.load());
    return 0;
}

int PlayoutFeeder::SetOutputChannels(int channels) {
    if (channels < 1 || channels > kMaxRequestedChannels) channels = 0;  // requests then fail
    {
        SysLockGuard a(lock_a_);
        requested_channels_ = channels;
        output_channels_.store(std::min(channels, 2));
        bytes_per_frame_ = 2 * channels;
    }
    SysLockGuard b(lock_b_);
    if (decoder_in_use_ < decoder_count_)
        resampler_.Configure(decoders_[decoder_in_use_].sampleRate, output_rate_.load(),
                             output_channels_.load());
    return 0;
}

int PlayoutFeeder::RequestPlayoutData(int samplesPerChannel) {
    Format format{};
    uint32_t needed = 0;  // bytes at the output channels
    uint32_t frames = 0;
    {
        SysLockGuard a(lock_a_);
        format = {output_rate_.load(), output_channels_.load(), requested_channels_};
        if (format.rate == 0 || format.outputChannels == 0 || bytes_per_frame_ == 0) return -1;
        // More than the staging area can ever hold cannot be served.
        if (samplesPerChannel < 0 ||
            uint64_t(samplesPerChannel) * 2 * uint32_t(format.outputChannels) > kStagingBytes)
            return -1;
        frames = static_cast<uint32_t>(samplesPerChannel);
        needed = frames * 2 * format.outputChannels;
        block_samples_ = samplesPerChannel;
        block_bytes_ = frames * bytes_per_frame_;
        if (block_.size() < block_bytes_) block_.resize(block_bytes_);
    }

    const uint8_t* staging = reinterpret_cast<const uint8_t*>(staging_.data());
    const uint32_t frame_bytes = 2 * format.outputChannels;
    const uint32_t available = staging_fill_ - staging_read_;
    if (available >= needed) {
        CopyFrames(staging + staging_read_, needed, 0, format);
        staging_read_ += needed;
        if (current_extra_ == 0) playout_clock_.fetch_add(int64_t(frames) * 1000 / format.rate);
    } else {
        CopyFrames(staging + staging_read_, available, 0, format);
        const uint32_t done = available / frame_bytes;
        const uint32_t want = needed - available;
        const uint32_t written = std::min(Fill(want, format), kStagingBytes);
        const uint32_t used = std::min(written, want) / frame_bytes * frame_bytes;
        CopyFrames(staging, used, done, format);
        // A short fill ends the block in silence: never the previous block, never stale bytes.
        SilenceFrames(done + used / frame_bytes, frames, format);
        staging_read_ = used;
        staging_fill_ = written;
    }

    if (IDataSink* source = source_.load())
        source->OnPlayoutData(format.rate, format.outputChannels, 16, block_.data(),
                              static_cast<int>(block_bytes_));
    return samplesPerChannel;
}

int PlayoutFeeder::GetPlayoutData(void* dst) {
    SysLockGuard a(lock_a_);
    if (dst != nullptr && block_bytes_ > 0) std::memcpy(dst, block_.data(), block_bytes_);
    return block_samples_;
}

int PlayoutFeeder::ReportDeviceError(int code) {
    if (IDataSink* source = source_.load()) source->OnDeviceError(code);
    return 0;
}

void PlayoutFeeder::CopyFrames(const uint8_t* src, uint32_t bytes, uint32_t frame, const Format& format) {
    SysLockGuard a(lock_a_);
    const uint32_t out_frame_bytes = 2 * format.requestedChannels;
    if (format.requestedChannels == format.outputChannels) {
        std::memcpy(block_.data() + frame * out_frame_bytes, src, bytes);
        return;
    }
    // More channels asked for than made: each gets the frame's first sample.
    const uint32_t in_frame_bytes = 2 * format.outputChannels;
    for (uint32_t f = 0; f < bytes / in_frame_bytes; ++f) {
        uint8_t* out = block_.data() + (frame + f) * out_frame_bytes;
        for (int c = 0; c < format.requestedChannels; ++c)
            std::memcpy(out + 2 * c, src + f * in_frame_bytes, 2);
    }
}

void PlayoutFeeder::SilenceFrames(uint32_t frame, uint32_t frames, const Format& format) {
    if (frame >= frames) return;
    SysLockGuard a(lock_a_);
    const uint32_t frame_bytes = 2 * format.requestedChannels;
    std::memset(block_.data() + frame * frame_bytes, 0, (frames - frame) * frame_bytes);
}

uint32_t PlayoutFeeder::Fill(uint32_t bytes, const Format& format) {
    return mode_.load() == kModeJitterBuffer ? FillFromJitterBuffer(bytes, format) : FillPacketMode(bytes);
}

uint32_t PlayoutFeeder::FillFromJitterBuffer(uint32_t bytes, const Format& format) {
    SysLockGuard b(lock_b_);
    if (jitter_ == nullptr) return 0;
    // Queued packets reach InsertPacket first.
    if (IDataSink* source = source_.load()) source->Pull();
    int16_t samples = 0;
    if (JitterBuf_RecOut(jitter_, decode_.data(), &samples) != 0 || samples < 1) return 0;
    const int rate = samples * 100;  // the block is 10 ms
    uint32_t timestamp = 0;
    if (JitterBuf_GetSpeechTimeStamp(jitter_, &timestamp) == 0) {
        const int64_t since = int64_t(timestamp) - int64_t(last_inserted_timestamp_);
        playout_clock_.store(last_inserted_time_ + since * 1000 / rate);
    }
    uint8_t* dst = reinterpret_cast<uint8_t*>(staging_.data());
    if (resampler_.Configure(rate, format.rate, 1) != 0) {
        std::memset(dst, 0, std::min(bytes, kStagingBytes));
        return std::min(bytes, kStagingBytes);
    }
    if (format.outputChannels == 1) {
        const int got = resampler_.Resample(decode_.data(), samples, staging_.data(), kStagingBytes / 2);
        return got > 0 ? uint32_t(got) * 2 : 0;
    }
    const int got = resampler_.Resample(decode_.data(), samples, conversion_.data(),
                                        std::min<int>(kConversionSamples, kStagingBytes / 4));
    if (got < 1) return 0;
    for (int i = 0; i < got; ++i) {
        staging_[2 * i] = conversion_[i];
        staging_[2 * i + 1] = conversion_[i];
    }
    return uint32_t(got) * 4;
}

uint32_t PlayoutFeeder::FillPacketMode(uint32_t bytes) {
    if (bytes > kStagingBytes) return 0;
    SysLockGuard b(lock_b_);
    // Everything queued is inserted first.
    if (IDataSink* source = source_.load()) {
        while (source->Pull() >= 0) {
        }
    }
    // No packet path yet, so the packet buffer is always empty: silence.
    std::memset(staging_.data(), 0, bytes);
    return bytes;
}

// --- the engine's side ----------------------------------------------------------------------

int PlayoutFeeder::SetMode(int mode) {
    int current = mode_.load();
    if (mode == current) return -1;
    return mode_.compare_exchange_strong(current, mode) ? 0 : -1;
}

int PlayoutFeeder::SetBufferingLimits(int minMs, int maxMs) {
    SysLockGuard b(lock_b_);
    if (minMs >= 0 && minMs <= 9999) min_buffering_ms_ = minMs;
    // Measured against the minimum in effect, so that the maximum always lies above it.
    if (maxMs >= 0 && maxMs > min_buffering_ms_ && maxMs < 20000) max_buffering_ms_ = maxMs;
    return 0;
}

int PlayoutFeeder::ResetBuffering() {
    SysLockGuard b(lock_b_);
    target_level_ = 3;
    min_level_ = 3;
    max_level_ = 200;
    buffering_ = true;
    shrink_count_ = 0;
    wait_count_ = 0;
    return 0;
}

int PlayoutFeeder::SetLastSequence(uint16_t sequence) {
    SysLockGuard b(lock_b_);
    current_sequence_ = sequence;
    return 0;
}

int PlayoutFeeder::AddDecoder(const PlayoutDecoderEntry& entry) {
    SysLockGuard b(lock_b_);
    if (mode_.load() == kModeJitterBuffer) {
        JitterBufCodecDef codec;
        codec.codecType = CodecTypeOf(entry.payloadType);
        codec.payloadType = static_cast<int16_t>(entry.payloadType);
        codec.sampleRate = static_cast<uint16_t>(entry.sampleRate);
        codec.decode = entry.decode;
        codec.conceal = entry.conceal;
        codec.init = entry.init;
        codec.state = entry.ctx;
        JitterBuf_CodecDbAdd(jitter_, &codec);  // the table keeps its own rules
    }
    if (decoder_count_ >= kMaxDecoders) return -1;
    for (int i = 0; i < decoder_count_; ++i)
        if (SameDecoder(decoders_[i], entry)) return -1;
    decoders_[decoder_count_++] = entry;
    return 0;
}

int PlayoutFeeder::RemoveDecoder(const PlayoutDecoderEntry& entry) {
    SysLockGuard b(lock_b_);
    if (mode_.load() == kModeJitterBuffer) JitterBuf_CodecDbRemove(jitter_, CodecTypeOf(entry.payloadType));
    for (int i = 0; i < decoder_count_; ++i) {
        if (!SameDecoder(decoders_[i], entry)) continue;
        std::move(decoders_.begin() + i + 1, decoders_.begin() + decoder_count_, decoders_.begin() + i);
        decoders_[--decoder_count_] = PlayoutDecoderEntry{};
        return 0;
    }
    return -1;
}

int PlayoutFeeder::SetPayloadFormat(int payloadType, int sampleRate, int channels) {
    SysLockGuard b(lock_b_);
    for (int i = 0; i < decoder_count_; ++i) {
        PlayoutDecoderEntry& entry = decoders_[i];
        if (entry.payloadType != payloadType) continue;
        entry.sampleRate = sampleRate;
        entry.channels = channels;
        const int output_rate = output_rate_.load();
        if (output_rate != 0 && sampleRate != 0 &&
            resampler_.Configure(sampleRate, output_rate, output_channels_.load()) != 0)
            return -1;
        return 0;
    }
    return -1;
}

int PlayoutFeeder::GetPayloadFormat(int payloadType, int32_t* sampleRate, int32_t* channels) {
    SysLockGuard b(lock_b_);
    for (int i = 0; i < decoder_count_; ++i) {
        if (decoders_[i].payloadType != payloadType) continue;
        if (sampleRate != nullptr) *sampleRate = decoders_[i].sampleRate;
        if (channels != nullptr) *channels = decoders_[i].channels;
        return 0;
    }
    return -1;
}

int PlayoutFeeder::InsertPacket(const PlayoutPacket& packet) {
    if (packet.payload == nullptr || packet.length == 0) return -1;
    if (mode_.load() == kModeJitterBuffer) {
        if (packet.length > kMaxJitterBufPayload) return -1;
        return InsertIntoJitterBuffer(packet);
    }
    if (packet.length > kMaxPacketPayload) return -1;
    return -1;  // no packet path yet: nothing is stored
}

int PlayoutFeeder::InsertIntoJitterBuffer(const PlayoutPacket& packet) {
    SysLockGuard b(lock_b_);
    if (packet.timeMs == 0) return -1;
    uint8_t* rtp = rtp_packet_.data();
    rtp[0] = 0x80;  // version 2, no padding, extension or contributing sources
    rtp[1] = static_cast<uint8_t>(packet.payloadType);
    tvn::store_be<uint16_t>(rtp + 2, packet.sequence);
    tvn::store_be<uint32_t>(rtp + 4, static_cast<uint32_t>(packet.timeMs));
    tvn::store_be<uint32_t>(rtp + 8, packet.ssrc);
    const uint64_t tick = WideTick();
    uint32_t arrival = 0;
    for (int i = 0; i < decoder_count_; ++i) {
        const PlayoutDecoderEntry& entry = decoders_[i];
        if (entry.payloadType != packet.payloadType) continue;
        // Arrival counts samples of the codec's rate on the millisecond tick.
        arrival = static_cast<uint32_t>(entry.sampleRate / 1000) * static_cast<uint32_t>(tick & 0x3FFFFFF);
        last_inserted_time_ = packet.timeMs;
        const uint64_t timestamp = uint64_t(uint32_t(entry.sampleRate)) * uint64_t(packet.timeMs) / 1000;
        last_inserted_timestamp_ = static_cast<uint32_t>(timestamp);
        tvn::store_be<uint32_t>(rtp + 4, last_inserted_timestamp_);
    }
    std::memcpy(rtp + kRtpHeaderBytes, packet.payload, packet.length);
    JitterBuf_RecIn(jitter_, rtp, static_cast<int32_t>(packet.length) + kRtpHeaderBytes, arrival);
    return 0;
}

uint64_t PlayoutFeeder::WideTick() {
    const uint32_t now = tick_();
    // Counted as a wrap only when an old reading near the top meets a new one near zero.
    if (now < last_tick_ && last_tick_ > 0xF0000000u && now < 0x0FFFFFFFu) ++tick_wraps_;
    last_tick_ = now;
    return tick_wraps_ << 32 | now;
}

int PlayoutFeeder::GetPlayoutClock(int64_t* ms) {
    SysLockGuard b(lock_b_);
    if (mode_.load() == kModePacket && buffering_) return -1;
    if (ms != nullptr) *ms = playout_clock_.load();
    return 0;
}
