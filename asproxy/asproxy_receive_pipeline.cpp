/*
 * Feeds one share data connection into the video nodes and the audio engine. build wires receive
 * channel, converter, deliver adaptor and tee once; after that on_message and on_media push
 * packets in from the server thread, with supervise letting the QoS receiver decide what goes on,
 * and when. Audio changes threads on its way: queue_audio and on_audio_rtcp fill audio_queue_ and
 * timing_, and Pull empties them on the engine's thread. Pull also steers the receive channel
 * through its clock reference and real-time mode, so the channel must exist before the engine
 * starts and the engine must end before the channel goes.
 */
#include "asproxy/asproxy_receive_pipeline.h"

#include <mutex>
#include <vector>

#include "asproxy/common/rtp_helpers.h"
#include "audio/sarvo_playback.h"
#include "common/platform/util/byte_order.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg_db.h"
#include "source/content.h"
#include "source/interface_ids.h"

namespace {

constexpr uint8_t kMediaChannel = 1;
constexpr uint8_t kRtcpChannel = 2;
constexpr uint8_t kCursorChannel = 3;
constexpr uint8_t kRecoveryChannel = 4;
constexpr uint8_t kAudioChannel = 5;
constexpr uint8_t kAudioRtcpChannel = 6;
constexpr uint8_t kQosPduChannel = 7;
constexpr uint8_t kQosOutChannel = 8;

constexpr int32_t kJitterBufferMode = 1;

// One lock for the audio queues and timings of every data connection.
std::mutex& audio_lock() {
    // Initialised on first use, which C++ makes thread-safe. Every pipeline of the process shares
    // it, so a holder that lingers delays the audio of all connections.
    static std::mutex lock;
    return lock;
}

}  // namespace

std::unique_ptr<asproxy_receive_pipeline> asproxy_receive_pipeline::create(asproxy_pipeline_host_it* host,
                                                                           asproxy_audio_options audio) {
    if (host == nullptr) return nullptr;
    // The constructor is private; the pipeline is owned by `pipeline`, then by the caller.
    std::unique_ptr<asproxy_receive_pipeline> pipeline(new asproxy_receive_pipeline(host, std::move(audio)));
    // When build fails half way, the unique_ptr destroys the pipeline, so the destructor must cope
    // with members that are still null.
    if (!pipeline->build()) return nullptr;
    return pipeline;
}

asproxy_receive_pipeline::asproxy_receive_pipeline(asproxy_pipeline_host_it* host, asproxy_audio_options audio)
    : host_(host), audio_(std::move(audio)) {}

bool asproxy_receive_pipeline::build() {
    // The clock callback holds the bare host pointer, as host_ does: the host must outlive the
    // pipeline.
    qos_ = std::make_unique<tvn::qos_receiver_t>(this, [host = host_] { return host->pipeline_now_ms(); });

    Corvane::GContent* content = Corvane::GetContent(0);
    if (content == nullptr) return false;
    Corvane::GHelper* helper = content->GetHelper();
    if (helper == nullptr) return false;

    Corvane::IDSSession* session = nullptr;
    if (content->CreateDSSession(this, &session) != Corvane::CORVANE_OK || session == nullptr) return false;
    session_ = Corvane::CTvnPtr<Corvane::IDSSession>(session);

    Corvane::IDSRecvChannel* channel = nullptr;
    if (session_->CreateRecvChannel(kStreamKey, 0, this, &channel) != Corvane::CORVANE_OK || channel == nullptr)
        return false;
    channel_ = Corvane::CTvnPtr<Corvane::IDSRecvChannel>(channel);
    channel_->SetFecMode(kFecMode, kFecPayloadType);

    Corvane::ITvnUnknown* made = nullptr;
    if (content->CreateASData2VideoFrameConverter(nullptr, &made) != Corvane::CORVANE_OK || made == nullptr)
        return false;
    converter_ = Corvane::CTvnPtr<Corvane::ITvnUnknown>(made);
    // Cleared so that the null test after the next call judges that call's result and not the
    // pointer left by the previous one.
    made = nullptr;
    if (content->CreateVideoDeliverAdaptor(&made) != Corvane::CORVANE_OK || made == nullptr) return false;
    deliver_ = Corvane::CTvnPtr<Corvane::ITvnUnknown>(made);
    made = nullptr;
    if (content->CreateVideoTee(&made) != Corvane::CORVANE_OK || made == nullptr) return false;
    tee_ = Corvane::CTvnPtr<Corvane::ITvnUnknown>(made);

    // The tap goes on the tee before any render target: it sees each picture as it reaches the
    // tee and leaves it to the inputs after it.
    if (helper->ConnectAS(channel_.get(), converter_.get()) != Corvane::CORVANE_OK ||
        helper->ConnectVideo(converter_.get(), deliver_.get()) != Corvane::CORVANE_OK ||
        helper->ConnectVideo(deliver_.get(), tee_.get()) != Corvane::CORVANE_OK ||
        helper->ConnectVideo(tee_.get(), static_cast<Corvane::IVideoInput*>(this)) != Corvane::CORVANE_OK)
        return false;
    // Without a working engine the share goes on without its sound.
    if (audio_.with_audio && !start_audio()) TVN_LOG(WARNING, "asproxy_receive_pipeline: no audio engine");
    return true;
}

// Runs as the last step of build, because the engine's thread may call Pull from here on and Pull
// uses channel_. On each false return engine_ is null, which the other methods take as "no audio".
bool asproxy_receive_pipeline::start_audio() {
    if (audio_.make_engine) {
        engine_ = audio_.make_engine();
    } else {
        CreateSarvoPlayback(&engine_);
    }
    if (engine_ == nullptr) return false;
    // The listeners take the blocks (flag clear): nothing needs to be heard here, so the
    // engine plays to its silent device, which still paces the pulls.
    if (engine_->Init(this, !audio_.audio_flag, true) != 0) {
        stop_audio();
        return false;
    }
    engine_->SetMode(kJitterBufferMode);
    engine_->SetBufferingLimits(kBufferingMinMs, kBufferingMaxMs);
    // A playout device the application chose later moves the playing engine to it.
    if (engine_->StartPlayout() != 0) {
        stop_audio();
        return false;
    }
    return true;
}

// Also serves an engine that failed to initialise or to start, so StopPlayout and Terminate may
// reach one that never played. The audio lock is taken only after the engine has ended: Pull takes
// it on the play thread, and waiting for that thread with the lock held could block both.
void asproxy_receive_pipeline::stop_audio() {
    if (engine_ != nullptr) {
        engine_->StopPlayout();
        engine_->Terminate();
        if (!audio_.make_engine) DestroySarvoPlayback(engine_);
        engine_ = nullptr;
    }
    std::lock_guard hold(audio_lock());
    audio_queue_.clear();
}

asproxy_receive_pipeline::~asproxy_receive_pipeline() {
    // The engine first: after Terminate its thread pulls no more. Then loss control, which
    // gives back the packets it holds to the session's pool while the pool is there. Then the
    // source: the channel's threads end with it, then the deliver adaptor's, so that nothing
    // calls this object once the tee goes.
    stop_audio();
    qos_.reset();
    channel_.Reset();
    session_.Reset();
    converter_.Reset();
    deliver_.Reset();
    tee_.Reset();
}

void asproxy_receive_pipeline::on_message(uint8_t channel, const uint8_t* payload, size_t length) {
    const uint32_t now = host_->pipeline_now_ms();
    switch (channel) {
        case kMediaChannel:
            on_supervised(payload, length,
                          [&](const tvn::qos_packet_view_t& packet) { pass_media(packet, now); });
            break;
        case kAudioChannel:
            // Without an engine audio does not even reach qos_, so loss control builds up no state
            // for a stream that nobody plays.
            if (engine_ != nullptr)
                on_supervised(payload, length, [&](const tvn::qos_packet_view_t& packet) {
                    queue_audio(packet.data, packet.length);
                });
            break;
        case kAudioRtcpChannel:
            if (engine_ != nullptr) on_audio_rtcp(payload, length);
            break;
        case kRtcpChannel:
            // The calls below take 32-bit lengths. A longer message is dropped whole, since the
            // cast would shorten it: 4294967301 bytes would be announced as 5.
            if (length <= UINT32_MAX) session_->ProcessRtcp(payload, static_cast<uint32_t>(length));
            break;
        case kCursorChannel:
            if (length <= UINT32_MAX) channel_->OnCursorPacket(0, payload, static_cast<uint32_t>(length), now);
            break;
        case kQosPduChannel:
            qos_->on_pdu(now, payload, length);
            break;
        default:
            break;  // other channels carry nothing for us
    }
}

// The copy lives only until this method returns, so pass_on has to use or copy the bytes at once;
// queue_audio copies them into the queue. Here a packet that passes and one that is released take
// the same path, hence pass_on twice.
template <typename PassOn>
void asproxy_receive_pipeline::on_supervised(const uint8_t* payload, size_t length, PassOn pass_on) {
    // A message that ends inside the QoS header carries no packet: dropped.
    tvn::qos_packet_header_t header;
    if (!tvn::qos_packet_header_t::read(payload, length, &header)) return;
    // Loss control may rewrite a field of the packet it is given: it gets a copy.
    std::vector<uint8_t> packet(payload + tvn::qos_packet_header_t::kSize, payload + length);
    supervise(header, packet.data(), packet.size(), nullptr, pass_on, pass_on);
}

// This packet goes first, then the released ones in the order of the array. With drop 0 and count
// 2 three packets go on: this one, released[0] and released[1]. With drop 1 and count 0 nothing
// goes on, and the packet may come out of a later call.
template <typename PassThis, typename PassOn>
void asproxy_receive_pipeline::supervise(const tvn::qos_packet_header_t& header, uint8_t* packet,
                                         size_t length, Corvane::PacketRef* lent, PassThis pass_this,
                                         PassOn pass_on) {
    const uint32_t now = host_->pipeline_now_ms();
    uint8_t drop = 0;
    uint32_t count = 0;
    const tvn::qos_packet_view_t* released = nullptr;
    qos_->on_packet(now, header, packet, length, &drop, &count, &released, 0, lent);
    // The view names no buffer, so pass_media would send it down the copying path. on_media avoids
    // that by giving a pass_this that hands over its own buffer.
    if (drop == 0) pass_this(tvn::qos_packet_view_t{packet, length, nullptr});
    for (uint32_t i = 0; released != nullptr && i < count; ++i)
        pass_on(released[i]);
}

// A media packet loss control let go: a packet that loss control held in its lent buffer goes
// on in that buffer, the others are copied into one.
void asproxy_receive_pipeline::pass_media(const tvn::qos_packet_view_t& packet, uint32_t now) {
    // The view merely points at the buffer, while OnRtpBuffer takes the one it is given, so it
    // goes through a PacketRef of its own.
    if (packet.buffer != nullptr) {
        channel_->OnRtpBuffer(Corvane::PacketRef::Keep(packet.buffer).Release(), now);
        return;
    }
    // An empty packet has nothing to deliver, and one above kDSPacketBufferSize would not fit the
    // buffer it is copied into; both are dropped.
    if (packet.length != 0 && packet.length <= Corvane::kDSPacketBufferSize)
        channel_->OnRtpPacket(packet.data, static_cast<uint32_t>(packet.length), now);
}

// An empty PacketRef is the refusal, for a length of 0, a length above the buffer size or when the
// channel has no buffer to give. A lent buffer comes back filled through on_media, which ignores
// an empty one.
Corvane::PacketRef asproxy_receive_pipeline::lend_media_buffer(size_t length) {
    if (length == 0 || length > Corvane::kDSPacketBufferSize) return {};
    Corvane::CSimpleBuffer* buffer = channel_->GetPacketBuffer();
    return buffer != nullptr ? Corvane::PacketRef::Adopt(buffer) : Corvane::PacketRef();
}

// The counterpart of channel 1 in on_message without the copy: header and packet arrive apart, the
// packet already in a lent buffer. supervise calls pass_this at most once, and not when loss
// control held the packet back, so the buffer is given away a single time.
void asproxy_receive_pipeline::on_media(const uint8_t* qos_header, size_t header_length,
                                        Corvane::PacketRef packet) {
    tvn::qos_packet_header_t header;
    if (!packet || !tvn::qos_packet_header_t::read(qos_header, header_length, &header)) return;
    const uint32_t now = host_->pipeline_now_ms();
    // The packet is ours alone: loss control works on it where it lies and keeps the buffer
    // when it holds the packet back, and the channel takes the buffer itself.
    supervise(
        header, packet.Get()->GetData(), packet.Length(), &packet,
        [&](const tvn::qos_packet_view_t&) { channel_->OnRtpBuffer(packet.Release(), now); },
        [&](const tvn::qos_packet_view_t& released) { pass_media(released, now); });
}

void asproxy_receive_pipeline::queue_audio(const uint8_t* packet, size_t length) {
    if (length == 0) return;
    std::lock_guard hold(audio_lock());
    // With 100 packets waiting, the next one pushes out the front one: the size stays 100 and
    // audio_dropped_ grows by 1.
    if (audio_queue_.size() >= kMaxAudioPackets) {
        audio_queue_.pop_front();
        ++audio_dropped_;
    }
    audio_queue_.emplace_back(packet, packet + length);
}

void asproxy_receive_pipeline::on_audio_rtcp(const uint8_t* payload, size_t length) {
    const uint32_t now = host_->pipeline_now_ms();
    // Walks a compound RTCP message. At least 4 bytes must remain, as the length field lies in the
    // first 4. A sender report with length field 6 takes (6 + 1) * 4 = 28 bytes, so in a 40-byte
    // message the next piece starts at 28. A piece that claims more than is left is cut to the
    // rest.
    for (size_t at = 0; at + 4 <= length;) {
        const uint8_t* piece = payload + at;
        const size_t size = std::min(rtcp_packet_length(piece), length - at);
        at += size;
        if (!rtcp_is_sr(piece, size)) continue;
        rtcp_sender_info_t info;
        rtcp_get_sender_info(piece, &info);
        std::lock_guard hold(audio_lock());
        // Only the first report starts the settling time. Later ones refresh the NTP and RTP pair,
        // which changes under one hold of the lock so that push_audio never mixes two reports.
        if (!timing_.report_seen) timing_.first_report_ms = now;
        timing_.report_ntp = info.ntp;
        timing_.report_rtp = info.rtp_timestamp;
        timing_.report_seen = true;
    }
}

size_t asproxy_receive_pipeline::queued_audio() const {
    std::lock_guard hold(audio_lock());
    return audio_queue_.size();
}

int asproxy_receive_pipeline::Pull() {
    if (engine_ == nullptr) return -1;
    const uint32_t now = host_->pipeline_now_ms();
    std::unique_lock hold(audio_lock());
    while (!audio_queue_.empty()) {
        std::vector<uint8_t> packet = std::move(audio_queue_.front());
        audio_queue_.pop_front();
        // Tested only while a packet is in hand, so a pull on an empty queue settles nothing. With
        // the first report at 10000 ms, a pull at 15000 leaves settled false and one at 15001 sets
        // it. The unsigned difference stays right when the millisecond clock wraps.
        if (timing_.report_seen && !timing_.settled && now - timing_.first_report_ms > kSettleMs)
            timing_.settled = true;
        const audio_timing_t timing = timing_;
        // The packet and a copy of the timing are now local, so the server thread can queue more
        // while the engine works. The loop tests the queue again after relocking and takes those
        // packets too.
        hold.unlock();
        push_audio(packet, timing);
        hold.lock();
    }
    const bool settled = timing_.settled;
    hold.unlock();
    if (!settled) return -1;
    control_real_time(now);
    int64_t playout_ms = 0;
    if (engine_->GetPlayoutTime(&playout_ms) == 0 && playout_ms >= 0) {
        const uint64_t ntp = ms_to_ntp64(static_cast<uint64_t>(playout_ms));
        // The low half, the fraction of a second, goes first and the whole seconds second. Half a
        // second is 0x80000000 in the low half.
        channel_->SetClockReference(static_cast<uint32_t>(ntp), static_cast<uint32_t>(ntp >> 32));
    }
    return -1;
}

void asproxy_receive_pipeline::push_audio(const std::vector<uint8_t>& packet, const audio_timing_t& timing) {
    if (!rtp_check(packet.data(), packet.size())) return;
    const uint8_t* bytes = packet.data();
    const int32_t payload_type = rtp_get_payload_type(bytes);
    const size_t payload_length = rtp_get_payload_length(bytes, packet.size());
    // Before the first sender report nothing times the packet.
    uint64_t presentation = 0;
    if (timing.report_seen) {
        // A packet sent just before the report can reach the queue after it: its timestamp
        // lies behind the report's, and the difference counts backwards.
        const int64_t base = ntp64_to_ms(timing.report_ntp);
        // The subtraction wraps modulo 2^32 and is then read as signed. Timestamp 160 after a
        // report at 4294967136 gives 320, and 47040 against 48000 gives -960.
        const auto delta = static_cast<int32_t>(rtp_get_timestamp(bytes) - timing.report_rtp);
        uint64_t span = 0;
        if (delta >= 0) {
            if (engine_->ToPresentationTime(base, static_cast<uint32_t>(delta), payload_type, &presentation) != 0)
                presentation = 0;
        } else if (engine_->ToPresentationTime(0, static_cast<uint32_t>(-int64_t{delta}), payload_type, &span) == 0 &&
                   span <= static_cast<uint64_t>(base)) {
            // The engine takes only unsigned distances, so the span is converted from base 0 and
            // subtracted here: base 10000 and span 20 give 9980. A span beyond the base would
            // wrap, and it leaves 0, as does a failed conversion. The distance is negated in 64
            // bits because the lowest int32_t has no positive counterpart.
            presentation = static_cast<uint64_t>(base) - span;
        }
    }
    if (payload_length > INT32_MAX) return;
    engine_->InsertPacketAt(rtp_get_sequence(bytes), static_cast<int64_t>(presentation), payload_type,
                            rtp_get_payload(bytes), static_cast<int32_t>(payload_length), 0);
}

// Runs on each pull once the timing has settled. mode_switch_ms_ holds the time of the last mode
// switch or counted disturbance, whichever came later, and all three waiting times are measured
// from it. A continuing disturbance therefore keeps pushing back the return to real time, and when
// real time does return, the calm branch has already cleared the count.
void asproxy_receive_pipeline::control_real_time(uint32_t now) {
    if (!control_started_) {
        control_started_ = true;
        mode_switch_ms_ = now;
        // Starting at 3, an engine disturbed from the outset leaves real time at the third counted
        // disturbance, when 6 exceeds 5. With the start at 0 ms and a pull every millisecond, the
        // counts fall at 301, 602 and 903.
        disturbances_ = 3;
        channel_->SetRealTimeMode(real_time_mode_);
    }
    int8_t state = 0;
    // An engine that cannot tell its state counts as undisturbed.
    if (engine_->GetPlayoutState(&state) != 0) state = 0;
    if (state != 0) {
        if (now - mode_switch_ms_ > kDisturbanceSpacingMs) {
            ++disturbances_;
            mode_switch_ms_ = now;
        }
    } else if (disturbances_ != 0 && now - mode_switch_ms_ > kCalmMs) {
        disturbances_ = 0;
    }
    if (real_time_mode_ == 1 && disturbances_ > kMaxDisturbances) {
        real_time_mode_ = 0;
        mode_switch_ms_ = now;
        channel_->SetRealTimeMode(0);
    } else if (real_time_mode_ == 0 && now - mode_switch_ms_ > kRealTimeBackMs) {
        real_time_mode_ = 1;
        mode_switch_ms_ = now;
        channel_->SetRealTimeMode(1);
    }
}

int asproxy_receive_pipeline::OnPlayoutData(int rate, int channels, int bits, const void* data, int bytes) {
    if (!audio_.audio_flag) host_->audio_block(rate, channels, bits, data, bytes);
    return 0;
}

void asproxy_receive_pipeline::set_playout_device(int32_t device) {
    if (engine_ != nullptr) engine_->SelectOutputDevice(device);
}

void asproxy_receive_pipeline::attach_video_sink(Corvane::IVideoInput* sink) {
    if (sink == nullptr || !tee_) return;
    if (Corvane::GContent* content = Corvane::GetContent(0))
        content->GetHelper()->ConnectVideo(tee_.get(), sink);
}

void asproxy_receive_pipeline::detach_video_sink(Corvane::IVideoInput* sink) {
    if (sink == nullptr || !tee_) return;
    if (Corvane::GContent* content = Corvane::GetContent(0))
        content->GetHelper()->DisconnectVideo(tee_.get(), sink);
}

int32_t asproxy_receive_pipeline::SendRtcp(uint32_t, const uint8_t* data, uint32_t length, uint32_t, uint32_t) {
    host_->send_on_channel(kRtcpChannel, data, length);
    return 0;
}

void asproxy_receive_pipeline::OnRecoveryRequest(uint8_t layer, uint16_t frameId, uint16_t lastDecodable,
                                                 uint8_t flag) {
    // One byte less than the request, since the channel byte travels as an argument of its own.
    // Frame 0x0102 with last decodable 0x0100 gives layer, 01, 02, 01, 00, flag.
    uint8_t payload[kRecoveryRequestBytes - 1];
    payload[0] = layer;
    tvn::store_be<uint16_t>(payload + 1, frameId);
    tvn::store_be<uint16_t>(payload + 3, lastDecodable);
    payload[5] = flag;
    host_->send_on_channel(kRecoveryChannel, payload, sizeof payload);
}

// Takes over the message and releases it whether or not the host could send it; the host's result
// goes back to the QoS receiver. The inner block ends the view before the release, as the view
// reads from the message.
int asproxy_receive_pipeline::send(int, uint8_t, tvn::msg_db_t* message) {
    if (message == nullptr) return 0;
    int result = 0;
    {
        const tvn::msg_db_view bytes(message);
        result = host_->send_on_channel(kQosOutChannel, bytes.data(), bytes.size());
    }
    message->release();
    return result;
}

// Both accepted ids get the IVideoInput base. The cast matters because the class has several bases
// with different addresses, and the caller reads the void pointer back as that interface.
int32_t asproxy_receive_pipeline::QueryInterface(const Corvane::TVNGUID& iid, void** out) {
    if (out == nullptr) return Corvane::CORVANE_E_POINTER;
    if (Corvane::IsEqualTvnGuid(iid, Corvane::IID_IVideoInput) || Corvane::IsEqualTvnGuid(iid, Corvane::IID_ITvnUnknown)) {
        *out = static_cast<Corvane::IVideoInput*>(this);
        return Corvane::CORVANE_OK;
    }
    *out = nullptr;
    return Corvane::CORVANE_E_NOINTERFACE;
}

// The relaxed load keeps the cost low for every later picture. The exchange then lets exactly one
// caller through, even if two deliver the first picture together. The picture itself is left
// alone.
int32_t asproxy_receive_pipeline::Deliver(Corvane::IContainer*) {
    if (!first_frame_seen_.load(std::memory_order_relaxed) && !first_frame_seen_.exchange(true))
        host_->first_video_frame();
    return Corvane::CORVANE_OK;
}

