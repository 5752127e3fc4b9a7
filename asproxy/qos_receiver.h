// The QoS receiver of one share data connection: per packet it decides whether loss control
// takes it (NACKs, in-order release), keeps per-stream and per-class receiver reports and sends
// them to the sender every report period, answers bandwidth probes with a single report, takes
// the sender's retransmission settings and network information, and once a minute sends a
// monitor line with the loss-control counters of the screen and video streams. Everything it
// sends leaves through its sink.
//
// All calls run on the data connection's thread; every clock is injectable.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "asproxy/loss_control.h"
#include "asproxy/qos_pdus.h"
#include "asproxy/qos_receiver_sink.h"
#include "asproxy/receiver_report.h"

namespace tvn {

inline constexpr int32_t kQosLogModule = 12;  // "QOS"

class qos_receiver_it {
public:
    virtual ~qos_receiver_it() = default;
    virtual int on_command(uint8_t stream, const qos_command_block_t& block) = 0;
    virtual int update_reports(uint32_t now, const qos_packet_header_t& header, uint32_t bytes) = 0;
    // `lent`: the buffer the packet lies in, which loss control keeps for a packet it holds
    // back (loss_control_receiver_t::on_packet).
    virtual int on_packet(uint32_t now, const qos_packet_header_t& header, uint8_t* packet, size_t length,
                          uint8_t* drop, uint32_t* count, const qos_packet_view_t** packets, uint32_t bytes,
                          Corvane::PacketRef* lent = nullptr) = 0;
    virtual int on_pdu(uint32_t now, const uint8_t* message, size_t length) = 0;
    virtual void reset_stream(uint8_t stream, bool screen, uint32_t stream_value) = 0;
    virtual void reset_loss_trend(uint8_t stream, uint32_t code) = 0;
    virtual int set_info(int kind, const void* record, size_t size) = 0;
};

class qos_receiver_t final : public qos_receiver_it, private loss_control_receiver_sink_it {
public:
    static constexpr uint32_t kReportPeriodMs = 300;
    static constexpr uint32_t kPeriodMs = 5000;
    static constexpr uint32_t kMonitorMs = 60000;
    static constexpr uint8_t kStreams = 7;

    // `clock` is the time loss control reads; `arm_timers` lets tests tick by hand.
    qos_receiver_t(qos_receiver_sink_it* sink, qos_clock_fn clock, bool arm_timers = true);
    ~qos_receiver_t() override;

    int on_command(uint8_t stream, const qos_command_block_t& block) override;
    int update_reports(uint32_t now, const qos_packet_header_t& header, uint32_t bytes) override;
    int on_packet(uint32_t now, const qos_packet_header_t& header, uint8_t* packet, size_t length,
                  uint8_t* drop, uint32_t* count, const qos_packet_view_t** packets, uint32_t bytes,
                  Corvane::PacketRef* lent = nullptr) override;
    int on_pdu(uint32_t now, const uint8_t* message, size_t length) override;
    void reset_stream(uint8_t stream, bool screen, uint32_t stream_value) override;
    void reset_loss_trend(uint8_t stream, uint32_t code) override;
    int set_info(int kind, const void* record, size_t size) override;

    // For tests and the monitor line.
    loss_control_receiver_t* loss_control(uint8_t stream) {
        return stream < kStreams ? streams_[stream].loss.get() : nullptr;
    }
    receiver_report_t* stream_report(uint8_t stream) {
        return stream < kStreams ? streams_[stream].report.get() : nullptr;
    }
    uint32_t report_period() const { return report_period_; }
    uint8_t lowest_level() const { return lowest_level_; }
    uint32_t smoothed_loss() const { return smoothed_loss_; }
    uint8_t retry_limit(uint8_t stream) const { return streams_[stream].retry_limit; }

private:
    struct stream_state_t {
        std::unique_ptr<receiver_report_t> report;
        std::unique_ptr<receiver_report_t> class_report;
        std::unique_ptr<loss_control_receiver_t> loss;
        uint8_t retry_limit = 1;
        uint8_t repeat = 255;
        bool peer_fec = false;
        bool capability_sent = false;
        uint32_t stream_value = 255;
        uint16_t class_generation = 0xffff;  // none yet
    };

    int send_nack(const nack_t& pdu) override { return send_pdu(2, pdu.stream, pdu); }
    int send_group_ack(const group_ack_t& pdu) override { return send_pdu(2, pdu.stream, pdu); }
    int send_pdu(int kind, uint8_t stream, const qos_pdu_t& pdu);

    loss_control_receiver_t& loss_for(uint8_t stream);
    void restart_stream_reports(uint32_t now);
    void send_reports(uint32_t now);
    void send_probe_report(uint8_t report_class);
    void five_second_cycle(uint32_t now);
    void monitor_line(uint32_t now, uint8_t stream);
    void on_network_info(const qos_network_info_pdu_t& pdu);
    void on_retrans_info(const qos_retrans_info_pdu_t& pdu);

    qos_receiver_sink_it* sink_;
    qos_clock_fn clock_;
    bool arm_timers_;
    uint32_t report_period_ = kReportPeriodMs;
    std::array<stream_state_t, kStreams> streams_;
    std::array<uint16_t, 256> audio_last_{};
    std::array<bool, 256> audio_seen_{};
    bool cycle_started_ = false;
    uint32_t cycle_start_ = 0;
    bool period_started_ = false;
    uint32_t period_start_ = 0;
    bool screen_ = false;
    uint8_t options_ = 1;
    uint8_t lowest_level_ = 255;
    std::array<uint8_t, 16> identifier_{};
    uint32_t tag_ = 0;
    uint32_t smoothed_loss_ = 0;
    bool monitor_started_ = false;
    uint32_t last_monitor_ = 0;
};

}  // namespace tvn
