/*
 * Carries audio packets from the media session to the playback engine and, when the engine asks,
 * decodes them. push copies a packet into a ring queue; Pull, called by the engine, pops one, puts
 * its media type and sample bits in front of the bytes and inserts it; the engine later gives
 * those bytes to decode, which strips the header and runs the current decoder. create_engine and
 * then configure_engine must have run before playout starts. lock_ covers making and emptying the
 * queue, decoder_lock_ the decoder pointer; the engine pointer, drained flag and clock follower
 * are atomics.
 */
#include "liveplay/audio_sink.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "os/byte_order.h"

namespace ns_liveplay {
namespace {

constexpr int32_t kEngineDiscarded = -3;  // a duplicate: the next packet is tried
// Subtracting a negative engine result moves it into the session's range of codes: -1 becomes -431
// + 1 = -430.
constexpr int32_t kEngineFailed = -431;   // minus the engine's result
constexpr int16_t kNormalAudio = 1;

// The two functions are filled in separately, so a caller that gives only one gets the default for
// the other.
audio_direct_sink_t::engine_factory with_defaults(audio_direct_sink_t::engine_factory factory) {
    if (!factory.create) {
        factory.create = [] {
            ISimpleSarvoPlayback* engine = nullptr;
            CreateSarvoPlayback(&engine);
            return engine;
        };
    }
    if (!factory.destroy) factory.destroy = [](ISimpleSarvoPlayback* engine) { DestroySarvoPlayback(engine); };
    return factory;
}

}  // namespace

audio_direct_sink_t::audio_direct_sink_t(liveplay_data_it* pcm_receiver, engine_factory factory)
    : pcm_receiver_(pcm_receiver), factory_(with_defaults(std::move(factory))), decode_packet_(av_packet_alloc()) {}

audio_direct_sink_t::~audio_direct_sink_t() {
    release_engine();  // no playout thread reaches this sink from here on
    drain_queue();
    av_packet_free(&decode_packet_);
}

// The earlier engine goes first, so when the factory fails the sink has no engine at all. The new
// one stays unconfigured until configure_engine runs.
int32_t audio_direct_sink_t::create_engine() {
    release_engine();
    ISimpleSarvoPlayback* engine = factory_.create();
    if (engine == nullptr) return liveplay_rc::cannot_create;
    engine_.store(engine);
    return 0;
}

void audio_direct_sink_t::release_engine() {
    ISimpleSarvoPlayback* engine = engine_.load();
    if (engine == nullptr) return;
    engine->StopPlayout();
    engine->Terminate();
    // The pointer is cleared before the engine is destroyed, so a later setter or Pull finds null
    // and not a dead object. Clearing the flag makes configure_engine set up the next engine from
    // the start.
    engine_.store(nullptr);
    engine_configured_ = false;
    factory_.destroy(engine);
}

int32_t audio_direct_sink_t::configure_engine(int32_t channels, int32_t sample_rate) {
    ISimpleSarvoPlayback* engine = engine_.load();
    if (engine == nullptr) return liveplay_rc::bad_argument;
    // A repeated call returns here without looking at its arguments; another rate or channel count
    // takes effect only on a new engine from create_engine.
    if (engine_configured_) return 0;
    // With a receiver of decoded audio the engine plays to its silent device.
    engine->Init(this, pcm_receiver_ != nullptr, true);
    engine->SetBufferingLimits(0, 1000);
    PlayoutDecoderEntry entry;
    entry.directDecode = &audio_direct_sink_t::decode;
    entry.decode = &audio_direct_sink_t::decode_with_kind;
    // Comes back as `user` in both static callbacks, which is how they find this sink.
    entry.ctx = this;
    entry.sampleRate = sample_rate;
    entry.channels = channels;
    entry.payloadType = kPayloadType;
    engine->AddDecoder(&entry);
    engine->SetPayloadFormat(kPayloadType, sample_rate, channels);
    const int32_t result = engine->StartPlayout();
    engine_configured_ = true;
    return result < 0 ? kEngineFailed - result : result;
}

void audio_direct_sink_t::reset() {
    // The queue is emptied first, so a Pull that starts between the two steps has no old packet to
    // insert.
    drain_queue();
    if (ISimpleSarvoPlayback* engine = engine_.load()) engine->ResetBuffering(false);
}

void audio_direct_sink_t::drain_queue() {
    std::lock_guard hold(lock_);
    if (!queue_) return;
    queued_packet item;
    while (queue_->pop(item) == tvn::rc::ok)
        av_packet_free(&item.packet);
}

int32_t audio_direct_sink_t::push(const liveplay_sink_packet* packet) {
    if (!queue_) {
        // The test above needs no lock because only this thread sets queue_, but Pull and queued()
        // read it from under the lock, so the assignment must hold it.
        std::lock_guard hold(lock_);
        try {
            queue_ = std::make_unique<tvn::ring_queue_t<queued_packet>>(kQueueNodes);
        } catch (const std::bad_alloc&) {
            return liveplay_rc::out_of_memory;
        }
    }
    if (packet == nullptr || packet->packet == nullptr) return liveplay_rc::bad_argument;
    queued_packet item;
    item.media_type = packet->media_type;
    item.sample_bits = packet->sample_bits;
    item.packet = av_packet_alloc();
    if (item.packet == nullptr) return liveplay_rc::out_of_memory;
    // The copy gets a zero-padded payload of its own (a counted source is shared instead).
    if (av_packet_ref(item.packet, packet->packet) < 0) {
        av_packet_free(&item.packet);
        return liveplay_rc::no_buffer;
    }
    // From a successful push on, the queue owns the copy and whoever pops it frees it. A refused
    // copy is still owned here.
    if (queue_->push(item) != tvn::rc::ok) {
        av_packet_free(&item.packet);
        return liveplay_rc::out_of_range;
    }
    return 0;
}

void audio_direct_sink_t::set_volume(int32_t volume) {
    if (ISimpleSarvoPlayback* engine = engine_.load()) engine->SetVolume(static_cast<uint32_t>(volume));
}

void audio_direct_sink_t::set_resume_sequence(int32_t sequence) {
    if (ISimpleSarvoPlayback* engine = engine_.load()) engine->SetLastSequence(static_cast<uint32_t>(sequence));
}

void audio_direct_sink_t::set_output_device(int32_t index) {
    if (ISimpleSarvoPlayback* engine = engine_.load()) engine->SelectOutputDevice(index);
}

void audio_direct_sink_t::set_decoder(std::shared_ptr<decoder_base_t> decoder) {
    std::shared_ptr<decoder_base_t> old;
    {
        // Only the swap is locked. Destroying the old decoder under the lock would make the
        // playout thread wait in current_decoder until its codec had closed.
        std::lock_guard hold(decoder_lock_);
        old = std::exchange(decoder_, std::move(decoder));
    }
    // `old` goes here, outside the lock, unless a decode still holds it.
}

// Returns a reference of the caller's own, which keeps the decoder alive through a decode even if
// set_decoder replaces it meanwhile.
std::shared_ptr<decoder_base_t> audio_direct_sink_t::current_decoder() {
    std::lock_guard hold(decoder_lock_);
    return decoder_;
}

uint32_t audio_direct_sink_t::queued() {
    std::lock_guard hold(lock_);
    return queue_ ? queue_->size() : 0;
}

// ---- the playout thread

int audio_direct_sink_t::Pull() {
    ISimpleSarvoPlayback* engine = engine_.load();
    // Checked before anything is popped, so packets pushed while no decoder is set stay in the
    // queue.
    if (engine == nullptr || !current_decoder()) return liveplay_rc::bad_argument;
    drained_.store(false);
    // Runs until the engine takes or refuses a packet or the queue is empty. With two duplicates
    // ahead of a new packet, one call pops all three; with duplicates alone it ends as drained.
    for (;;) {
        queued_packet item;
        {
            std::lock_guard hold(lock_);
            if (!queue_) return liveplay_rc::bad_argument;
            if (queue_->pop(item) != tvn::rc::ok) {
                drained_.store(true);
                report_clock(engine);
                return liveplay_rc::out_of_range;
            }
        }
        // The first packet of a new decoder.
        if (item.packet->flags & AV_PKT_FLAG_KEY) {
            // Must come before hand_over, so that the reset acts on what the engine held earlier
            // and not on this packet.
            engine->ResetBuffering(false);
            item.packet->flags &= ~AV_PKT_FLAG_KEY;
        }
        const int32_t result = hand_over(engine, item);
        av_packet_free(&item.packet);
        if (result == kEngineDiscarded) continue;
        report_clock(engine);
        return result < 0 ? kEngineFailed - result : result;
    }
}

int32_t audio_direct_sink_t::hand_over(ISimpleSarvoPlayback* engine, const queued_packet& item) {
    const AVPacket& packet = *item.packet;
    // Added up in 64 bits, so a packet size near the 32-bit limit cannot wrap past the check
    // below.
    const int64_t length = int64_t{kHeaderBytes} + std::max(packet.size, 0);
    if (length > CSarvoPlayback::kMaxPayloadBytes) return -1;  // what the engine says to it
    hand_over_.resize(static_cast<size_t>(length));
    // Layout that decode reads back: media type in bytes 0 to 3, sample bits in 4 to 7, payload
    // from 8. A 100-byte packet of type 2 is handed over as 108 bytes starting 02 00 00 00.
    os::store_le32(hand_over_.data(), static_cast<uint32_t>(item.media_type));
    os::store_le32(hand_over_.data() + 4, static_cast<uint32_t>(item.sample_bits));
    if (packet.size > 0) std::memcpy(hand_over_.data() + kHeaderBytes, packet.data, static_cast<size_t>(packet.size));
    // The packet's pos and pts are cut to 32 bits here, so whoever fills the packet must set both;
    // FFmpeg's default pos of -1 would arrive as 4294967295.
    return engine->InsertPacket(static_cast<uint32_t>(packet.pos), static_cast<int32_t>(packet.pts), kPayloadType,
                                hand_over_.data(), static_cast<int32_t>(length), 0);
}

void audio_direct_sink_t::report_clock(ISimpleSarvoPlayback* engine) {
    int64_t time = -1;
    // Until the engine reports a time above 0 the follower is not called and keeps the clock it
    // has.
    if (engine->GetPlayoutTime(&time) != 0 || time <= 0) return;
    if (video_sink_t* follower = clock_follower_.load()) follower->set_audio_clock(static_cast<int32_t>(time));
}

void audio_direct_sink_t::ReleaseItem(void*) {}

int audio_direct_sink_t::OnDeviceError(int) {
    return 0;
}

int audio_direct_sink_t::OnPlayoutData(int sample_rate, int channels, int bits_per_sample, const void* data,
                                       int bytes) {
    if (pcm_receiver_ == nullptr) return liveplay_rc::bad_argument;
    liveplay_audio_item item;
    item.rate = sample_rate;
    item.channels = channels;
    item.bits = bits_per_sample;
    item.length = bytes;
    item.data = static_cast<const uint8_t*>(data);
    return pcm_receiver_->audio_item(item);
}

int audio_direct_sink_t::decode(void* user, const uint8_t* payload, int length, int16_t* out, int room) {
    auto* sink = static_cast<audio_direct_sink_t*>(user);
    // A length of exactly 8 passes: it is a header with an empty payload, and the decoder decides
    // what that means.
    if (sink == nullptr || payload == nullptr || out == nullptr || length < kHeaderBytes || room < 0)
        return liveplay_rc::bad_argument;
    const std::shared_ptr<decoder_base_t> decoder = sink->current_decoder();
    if (!decoder) return liveplay_rc::bad_argument;
    liveplay_sink_packet record;
    record.media_type = static_cast<int32_t>(os::load_le32(payload));
    record.sample_bits = static_cast<int32_t>(os::load_le32(payload + 4));
    if (record.media_type != decoder->get_media_type()) return liveplay_rc::no_frame;
    AVPacket* packet = sink->decode_packet_;
    if (packet == nullptr) return liveplay_rc::out_of_memory;
    packet->data = const_cast<uint8_t*>(payload + kHeaderBytes);  // read only
    packet->size = length - kHeaderBytes;
    record.packet = packet;
    record.length = sizeof(AVPacket);
    liveplay_frame frame;
    frame.pcm = reinterpret_cast<uint8_t*>(out);
    // `room` counts 16-bit samples over all channels while decoders count bytes: 9600 samples
    // become 19200 bytes.
    frame.pcm_length = static_cast<int32_t>(std::min<int64_t>(int64_t{room} * 2, INT32_MAX));
    const int32_t result = decoder->decode(&record, &frame);
    // The packet only borrowed the engine's bytes; it is reused for the next decode and must not
    // keep pointing at them.
    packet->data = nullptr;
    packet->size = 0;
    if (result < 0) return result;
    // Bytes back to samples: 480 stereo sample frames are 1920 bytes, returned as 960.
    return frame.pcm_length / 2;
}

int audio_direct_sink_t::decode_with_kind(void* user, const uint8_t* payload, int16_t length, int16_t* out,
                                          int16_t* kind) {
    if (kind != nullptr) *kind = kNormalAudio;
    // This form carries no room argument, so the engine's buffer must hold at least 9600 samples.
    return decode(user, payload, length, out, kKindRoomSamples);
}

}  // namespace ns_liveplay
