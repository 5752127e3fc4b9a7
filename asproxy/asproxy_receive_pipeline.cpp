#include "asproxy/asproxy_receive_pipeline.h"

#include <vector>

#include "common/platform/util/byte_order.h"
#include "common/platform/util/msg_db.h"
#include "source/content.h"
#include "source/interface_ids.h"

namespace {

constexpr uint8_t kMediaChannel = 1;
constexpr uint8_t kRtcpChannel = 2;
constexpr uint8_t kCursorChannel = 3;
constexpr uint8_t kRecoveryChannel = 4;
constexpr uint8_t kQosPduChannel = 7;
constexpr uint8_t kQosOutChannel = 8;

}  // namespace

std::unique_ptr<asproxy_receive_pipeline> asproxy_receive_pipeline::create(asproxy_pipeline_host_it* host) {
    if (host == nullptr) return nullptr;
    std::unique_ptr<asproxy_receive_pipeline> pipeline(new asproxy_receive_pipeline(host));
    if (!pipeline->build()) return nullptr;
    return pipeline;
}

asproxy_receive_pipeline::asproxy_receive_pipeline(asproxy_pipeline_host_it* host) : host_(host) {}

bool asproxy_receive_pipeline::build() {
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
    made = nullptr;
    if (content->CreateVideoDeliverAdaptor(&made) != Corvane::CORVANE_OK || made == nullptr) return false;
    deliver_ = Corvane::CTvnPtr<Corvane::ITvnUnknown>(made);
    made = nullptr;
    if (content->CreateVideoTee(&made) != Corvane::CORVANE_OK || made == nullptr) return false;
    tee_ = Corvane::CTvnPtr<Corvane::ITvnUnknown>(made);
    if (tee_input_.Query(tee_.get(), Corvane::IID_IVideoInput) != Corvane::CORVANE_OK) return false;

    return helper->ConnectAS(channel_.get(), converter_.get()) == Corvane::CORVANE_OK &&
           helper->ConnectVideo(converter_.get(), deliver_.get()) == Corvane::CORVANE_OK &&
           helper->ConnectVideo(deliver_.get(), static_cast<Corvane::IVideoInput*>(this)) == Corvane::CORVANE_OK;
}

asproxy_receive_pipeline::~asproxy_receive_pipeline() {
    // Source first: the channel's threads end with it, then the deliver adaptor's, so that
    // nothing calls this object once the tee goes.
    channel_.Reset();
    session_.Reset();
    converter_.Reset();
    deliver_.Reset();
    tee_input_.Reset();
    tee_.Reset();
    qos_.reset();
}

void asproxy_receive_pipeline::on_message(uint8_t channel, const uint8_t* payload, size_t length) {
    const uint32_t now = host_->pipeline_now_ms();
    switch (channel) {
        case kMediaChannel:
            on_media(payload, length);
            break;
        case kRtcpChannel:
            if (length <= UINT32_MAX) session_->ProcessRtcp(payload, static_cast<uint32_t>(length));
            break;
        case kCursorChannel:
            if (length <= UINT32_MAX) channel_->OnCursorPacket(0, payload, static_cast<uint32_t>(length), now);
            break;
        case kQosPduChannel:
            qos_->on_pdu(now, payload, length);
            break;
        default:
            break;  // audio needs the engine; other channels carry nothing for us
    }
}

void asproxy_receive_pipeline::on_media(const uint8_t* payload, size_t length) {
    // A message that ends inside the QoS header carries no packet: dropped.
    tvn::qos_packet_header_t header;
    if (!tvn::qos_packet_header_t::read(payload, length, &header)) return;
    const uint32_t now = host_->pipeline_now_ms();
    // Loss control may rewrite a field of the packet it is given: it gets a copy.
    std::vector<uint8_t> packet(payload + tvn::qos_packet_header_t::kSize, payload + length);
    uint8_t drop = 0;
    uint32_t count = 0;
    const tvn::qos_packet_view_t* released = nullptr;
    qos_->on_packet(now, header, packet.data(), packet.size(), &drop, &count, &released, 0);
    auto pass_on = [&](const uint8_t* data, size_t size) {
        if (size != 0 && size <= Corvane::kDSPacketBufferSize)
            channel_->OnRtpPacket(data, static_cast<uint32_t>(size), now);
    };
    if (drop == 0) pass_on(packet.data(), packet.size());
    for (uint32_t i = 0; released != nullptr && i < count; ++i)
        pass_on(released[i].data, released[i].length);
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
    uint8_t payload[kRecoveryRequestBytes - 1];
    payload[0] = layer;
    tvn::store_be<uint16_t>(payload + 1, frameId);
    tvn::store_be<uint16_t>(payload + 3, lastDecodable);
    payload[5] = flag;
    host_->send_on_channel(kRecoveryChannel, payload, sizeof payload);
}

int asproxy_receive_pipeline::send(int, uint8_t, tvn::msg_db_t* message) {
    if (message == nullptr) return 0;
    std::vector<uint8_t> bytes(message->length());
    if (!bytes.empty()) message->read_at(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    message->release();
    return host_->send_on_channel(kQosOutChannel, bytes.data(), bytes.size());
}

int32_t asproxy_receive_pipeline::QueryInterface(const Corvane::TVNGUID& iid, void** out) {
    if (out == nullptr) return Corvane::CORVANE_E_POINTER;
    if (Corvane::IsEqualTvnGuid(iid, Corvane::IID_IVideoInput) || Corvane::IsEqualTvnGuid(iid, Corvane::IID_ITvnUnknown)) {
        *out = static_cast<Corvane::IVideoInput*>(this);
        return Corvane::CORVANE_OK;
    }
    *out = nullptr;
    return Corvane::CORVANE_E_NOINTERFACE;
}

int32_t asproxy_receive_pipeline::Deliver(Corvane::IContainer* frame) {
    if (tee_input_) tee_input_->Deliver(frame);
    if (!first_frame_seen_.exchange(true)) host_->first_video_frame();
    return Corvane::CORVANE_OK;
}

