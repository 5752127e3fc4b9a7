#include "audio/playout_feeder.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "common/platform/util/byte_order.h"
#include "common/platform/util/clock.h"
#include "common/platform/util/log.h"

namespace {

constexpr int kMaxRequestedChannels = 255;
constexpr int kRtpHeaderBytes = 12;

// The codec types the jitter buffer's packet memory is sized for.
constexpr int32_t kJitterBufCodecTypes[] = {1, 2, 6, 7, 8, 9, 32, 33, 34, 35, 36};
constexpr int32_t kJitterBufNetworkType = 4;
constexpr int32_t kJitterBufStartRate = 8000;
constexpr int32_t kJitterBufExtraDelayMs = 100;
constexpr int32_t kJitterBufNoBackgroundNoise = 2;

// Packet mode.
constexpr int kStartLevel = 3;  // packets held before playing
constexpr int kMaxLevel = 200;
constexpr int kLowestTarget = 2;
constexpr int kMaxWaits = 1001;       // requests kept silent while short of the target
constexpr int kShrinkRequests = 500;  // well-filled requests before the target comes down

// Payload memory (bytes) and packets the packet buffer is sized for, before the factor 50.
struct PacketSizing {
    int32_t bytes;
    int32_t packets;
};

PacketSizing PacketSizingOf(int32_t payloadType) {
    switch (payloadType) {
        case 0:
        case 8:
            return {1680, 30};
        case 9:
            return {1680, 15};
        case 10:
        case 11:
            return {20160, 15};
        case 18:
            return {210, 20};
        case 110:
            return {800, 10};
        case 111:
            return {400, 12};
        case 112:
            return {1200, 12};
        case 113:
        case 114:
            return {3360, 12};
        default:
            return {1024, 20};
    }
}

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
    recent_sequences_.fill(-1);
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
    JitterBuf_SetPlayoutMode(instance, jbplayout::kNormal, packets);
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
        if (current_packet_.extra == 0) playout_clock_.fetch_add(int64_t(frames) * 1000 / format.rate);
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
    output_level_.ComputeLevel(reinterpret_cast<const int16_t*>(block_.data()),
                               static_cast<int>(frames) * format.outputChannels);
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
    return mode_.load() == kModeJitterBuffer ? FillFromJitterBuffer(bytes, format)
                                             : FillPacketMode(bytes, format);
}

uint32_t PlayoutFeeder::FillFromJitterBuffer(uint32_t bytes, const Format& format) {
    SysLockGuard b(lock_b_);
    if (jitter_ == nullptr) return 0;
    // Queued packets reach InsertPacket first.
    if (IDataSink* source = source_.load()) source->Pull();
    int16_t samples = 0;
    const bool decoded = JitterBuf_RecOut(jitter_, decode_.data(), &samples) == 0 && samples >= 1;
    // Concealment stands in for a packet that was not there in time; comfort noise is the
    // sender's own silence.
    int32_t output = 0;
    const bool concealed = decoded && JitterBuf_GetSpeechOutputType(jitter_, &output) == 0 &&
                           (output == 1 || output == 3);
    int32_t late = late_seen_;
    JitterBuf_GetDiscardedPackets(jitter_, &late);
    NoteRequest(!decoded || concealed || late != late_seen_);
    late_seen_ = late;
    if (!decoded) return 0;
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

// The packet path: everything queued is inserted first; once the buffer reaches its target
// the packets are decoded in sequence order until the request is met.
uint32_t PlayoutFeeder::FillPacketMode(uint32_t n, const Format& format) {
    if (n > kStagingBytes) return 0;
    SysLockGuard b(lock_b_);
    uint8_t* dst = reinterpret_cast<uint8_t*>(staging_.data());
    IDataSink* source = source_.load();
    PullSource(source, false);
    auto silence_from = [&](uint32_t produced) {
        std::memset(dst + produced, 0, n - produced);
        return n;
    };
    NoteRequest(packet_buffer_.PacketsHeld() == 0);
    if (packet_buffer_.PacketsHeld() == 0) {
        // An underrun: wait for one packet more than last time.
        if (!buffering_) {
            if (adaptive_) target_level_ = std::min(target_level_ + 1, max_level_);
            buffering_ = true;
            wait_count_ = 0;
        }
        return silence_from(0);
    }
    if (buffering_ && packet_buffer_.PacketsHeld() < target_level_) {
        if (++wait_count_ < kMaxWaits) return silence_from(0);
        wait_count_ = 0;  // waited long enough: play what there is
    }
    buffering_ = false;

    uint32_t produced = 0;
    while (produced < n) {
        const int held = packet_buffer_.PacketsHeld();
        if (held < 1) {
            buffering_ = true;
            wait_count_ = 0;
        } else if (buffering_ && held >= target_level_) {
            buffering_ = false;
        }
        if (held <= target_level_) PullSource(source, true);
        if (buffering_) return silence_from(produced);

        int64_t time = 0;
        int slot = -1;
        int payload_type = -1;
        packet_buffer_.GetNext(int32_t(current_packet_.sequence) + 1, &time, &slot, &payload_type);
        playout_clock_.store(time);
        const int entry_index = SelectDecoder(payload_type, format);
        if (entry_index == -2) return silence_from(produced);  // the packet waits for its format
        if (entry_index < 0 || decoders_[entry_index].channels < 1) {
            // Nothing can decode it, or into no channels: dropped.
            if (slot >= 0)
                packet_buffer_.TakePacket(slot, &current_packet_, current_payload_.data(), kMaxPacketPayload);
            return silence_from(produced);
        }
        if (packet_buffer_.TakePacket(slot, &current_packet_, current_payload_.data(), kMaxPacketPayload) !=
            0)
            continue;
        const PlayoutDecoderEntry& entry = decoders_[entry_index];
        int samples = entry.directDecode == nullptr
                          ? 0
                          : entry.directDecode(entry.ctx, current_packet_.payload,
                                               static_cast<int>(current_packet_.length), decode_.data(),
                                               kDecodeSamples);
        if (samples < 1) continue;  // consumed without sound
        samples = std::min(samples, kDecodeSamples);
        ++decoded_frames_;
        UpdateLevels(entry, samples);
        // A silent frame while the buffer runs ahead of its target plays at half length. The
        // meter reads every third frame only (and 0 before its first reading), so a frame
        // that is loud itself is never taken for silence: halving it would break the sound.
        decoded_level_.ComputeLevel(decode_.data(), samples);
        if (decoded_level_.Level() == 0 && packet_buffer_.PacketsHeld() > target_level_ &&
            AudioLevel::LevelOf(decode_.data(), samples) == 0)
            samples /= 2;
        const int got = ConvertAndResample(samples, reinterpret_cast<int16_t*>(dst + produced),
                                           static_cast<int>((kStagingBytes - produced) / 2), format);
        if (got < 1)
            resampler_.Configure(entry.sampleRate, format.rate, format.outputChannels);
        else
            produced += uint32_t(got) * 2;
    }

    if (target_level_ > min_level_) {
        if (packet_buffer_.PacketsHeld() > target_level_ - 2) {
            if (shrink_count_ < kShrinkRequests) ++shrink_count_;
            if (shrink_count_ >= kShrinkRequests && adaptive_ && target_level_ > kLowestTarget)
                --target_level_;
        } else {
            shrink_count_ = 0;
        }
    }
    return produced;
}

void PlayoutFeeder::PullSource(IDataSink* source, bool untilAbove) {
    if (source == nullptr) return;
    while (source->Pull() >= 0) {
        if (untilAbove && packet_buffer_.PacketsHeld() > target_level_) return;
    }
}

int PlayoutFeeder::SelectDecoder(int payloadType, const Format& format) {
    if (decoder_in_use_ < decoder_count_ && decoders_[decoder_in_use_].payloadType == payloadType)
        return decoder_in_use_;
    int found = -1;
    for (int i = 0; i < decoder_count_ && found < 0; ++i)
        if (decoders_[i].payloadType == payloadType) found = i;
    if (found < 0) return -1;
    decoder_in_use_ = found;
    PlayoutDecoderEntry& entry = decoders_[found];
    if (entry.init != nullptr) entry.init(entry.ctx);
    if ((entry.sampleRate == 0 || entry.channels == 0) && entry.formatQuery != nullptr)
        entry.formatQuery(entry.ctx, &entry.sampleRate, &entry.channels);
    if (resampler_.Configure(entry.sampleRate, format.rate, format.outputChannels) != 0) return -2;
    return found;
}

void PlayoutFeeder::UpdateLevels(const PlayoutDecoderEntry& entry, int samples) {
    if (entry.sampleRate <= 0) return;
    const int64_t frame_ms = int64_t(samples) * 1000 / entry.sampleRate;  // all channels counted
    if (frame_ms < 1) return;
    const int64_t channels = entry.channels > 1 ? entry.channels : 1;
    const int64_t min_level = int64_t(min_buffering_ms_) / frame_ms * channels;
    const int64_t max_level = int64_t(max_buffering_ms_) / frame_ms * channels;
    min_level_ = static_cast<int>(std::min<int64_t>(min_level, INT32_MAX));
    max_level_ = static_cast<int>(std::min<int64_t>(max_level, kMaxLevel));
    target_level_ = std::max(target_level_, min_level_);
    target_level_ = std::min(target_level_, max_level_);
}

int PlayoutFeeder::ConvertAndResample(int samples, int16_t* dst, int capacity, const Format& format) {
    const PlayoutDecoderEntry& entry = decoders_[decoder_in_use_];
    const int from = entry.channels;
    const int to = format.outputChannels;
    // Whole frames only, and only as many as the area has room for.
    const int frames = std::min(samples / from, (kConversionSamples - leftover_) / to);
    const int16_t* in = decode_.data();
    int16_t* out = conversion_.data() + leftover_;
    if (from == to) {
        std::memcpy(out, in, sizeof(int16_t) * size_t(frames) * size_t(to));
    } else if (from == 2 && to == 1) {
        for (int i = 0; i < frames; ++i)
            out[i] = static_cast<int16_t>((in[2 * i] + in[2 * i + 1]) >> 1);
    } else {
        // Mono to every channel; of more channels, the first.
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < to; ++c)
                out[i * to + c] = in[i * from];
    }
    const int total = leftover_ + frames * to;
    const int chunk = (entry.sampleRate / 100) * to;
    const int out_chunk = (format.rate / 100) * to;
    int consumed = 0;
    int written = 0;
    if (chunk >= 1 && out_chunk >= 1) {
        while (total - consumed >= chunk && written + out_chunk <= capacity) {
            const int got =
                resampler_.Resample(conversion_.data() + consumed, chunk, dst + written, capacity - written);
            if (got < 1) break;
            consumed += chunk;
            written += got;
        }
    }
    leftover_ = total - consumed;
    std::memmove(conversion_.data(), conversion_.data() + consumed, sizeof(int16_t) * size_t(leftover_));
    return written;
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
    target_level_ = kStartLevel;
    min_level_ = kStartLevel;
    max_level_ = kMaxLevel;
    buffering_ = true;
    shrink_count_ = 0;
    wait_count_ = 0;
    leftover_ = 0;
    packet_buffer_.Flush();
    return 0;
}

int PlayoutFeeder::SetLastSequence(uint16_t sequence) {
    SysLockGuard b(lock_b_);
    current_packet_.sequence = sequence;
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
        codec.decodeRedundant = entry.decodeRedundant;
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
    return InsertIntoPacketBuffer(packet);
}

int PlayoutFeeder::InsertIntoPacketBuffer(const PlayoutPacket& packet) {
    SysLockGuard b(lock_b_);
    if (packet.payloadType != sized_payload_type_ && SizePacketBuffer(packet.payloadType) != 0) return -1;
    if (packet.length > kMaxPacketPayload) return -1;
    if (SeenRecently(packet.sequence)) return -3;
    if (packet_buffer_.PacketsHeld() >= max_level_) return -4;
    int flushed = 0;
    const int r = packet_buffer_.Insert(packet, &flushed);
    if (flushed)
        TVN_LOG(WARNING, "PlayoutFeeder::InsertPacket packet buffer full, flushed, sequence = "
                             << packet.sequence << ", this = " << static_cast<void*>(this));
    return r == 0 ? 0 : -3;
}

int PlayoutFeeder::SizePacketBuffer(int32_t payloadType) {
    const PacketSizing sizing = PacketSizingOf(payloadType);
    const uint32_t bytes = uint32_t(sizing.bytes + sizing.packets * kSlotOverheadBytes) * kSlotsFactor;
    // Left unset: the buffer writes every slot and payload before it reads them.
    auto memory =
        std::make_unique_for_overwrite<uint64_t[]>((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    if (packet_buffer_.Init(sizing.packets * kSlotsFactor, reinterpret_cast<int16_t*>(memory.get()),
                            static_cast<int32_t>(bytes / 2)) != 0)
        return -1;
    packet_memory_ = std::move(memory);  // the old block goes only now that nothing points into it
    packet_memory_bytes_ = bytes;
    sized_payload_type_ = payloadType;
    return 0;
}

bool PlayoutFeeder::SeenRecently(uint16_t sequence) {
    int farthest = 0;
    int64_t distance = -1;
    for (int i = 0; i < kRecentSequences; ++i) {
        if (recent_sequences_[i] == sequence) return true;
        const int64_t d = std::abs(int64_t(recent_sequences_[i]) - sequence);
        if (d > distance) {
            distance = d;
            farthest = i;
        }
    }
    recent_sequences_[farthest] = sequence;
    ++recent_inserts_;
    return false;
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

PlayoutFeeder::PacketPathState PlayoutFeeder::GetPacketPathState() {
    SysLockGuard b(lock_b_);
    return {buffering_,
            target_level_,
            min_level_,
            max_level_,
            packet_buffer_.PacketsHeld(),
            packet_buffer_.Slots(),
            packet_memory_bytes_,
            sized_payload_type_,
            leftover_,
            decoded_frames_};
}

void PlayoutFeeder::NoteRequest(bool disturbed) {
    disturbed_bits_ = (disturbed_bits_ << 1) | (disturbed ? 1u : 0u);
}

int8_t PlayoutFeeder::DisturbanceState() {
    SysLockGuard b(lock_b_);
    constexpr uint64_t kWindow = (uint64_t{1} << kDisturbanceWindow) - 1;
    return static_cast<int8_t>(std::min(std::popcount(disturbed_bits_ & kWindow), 127));
}

int PlayoutFeeder::GetPlayoutClock(int64_t* ms) {
    SysLockGuard b(lock_b_);
    if (mode_.load() == kModePacket && buffering_) return -1;
    if (ms != nullptr) *ms = playout_clock_.load();
    return 0;
}
