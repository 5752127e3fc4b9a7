/*
 * Tracks packets arriving on the QoS streams and reports back on them. on_packet drops repeated
 * audio, passes loss-controlled packets to a per-stream loss control, then accounts what remains
 * in stream or class reports. on_pdu decodes control pdus, which change the same per-stream state,
 * end a probe or inject filler as a packet. No thread or timer is started here: the report, five
 * second and monitor cycles advance only when a packet is accounted, using the caller's now.
 * Everything outgoing passes through send_pdu to the sink.
 */
#include "asproxy/qos_receiver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/platform/util/log_control.h"

namespace tvn {

namespace {

// Indexed by stream: 1 starts with no retries, 2 with three, 3 with two. on_retrans_info can
// replace a value later.
constexpr uint8_t kDefaultRetry[qos_receiver_t::kStreams] = {1, 0, 3, 2, 1, 1, 1};

// Keeps stream 7 away from the per-stream arrays, and with it any byte0 whose top three bits are
// all set (224 is 0xE0).
bool refused(const qos_packet_header_t& h) {
    return h.byte0 >= 224 || h.stream() == 7;
}

// Encodes a pdu into a message sized by its length; null when encoding fails.
msg_db_t* encode_message(const qos_pdu_t& pdu) {
    // The length includes the header, since encode is also told not to skip it.
    const auto n = static_cast<uint32_t>(pdu.length(false));
    msg_db_t* message = msg_db_t::alloc(static_cast<int32_t>(n));
    if (message == nullptr) return nullptr;
    pdu_stream_t s(message);
    if (pdu.encode(s, false) != 0) {
        message->release();
        return nullptr;
    }
    return message;
}

void qos_log(uint32_t level, const std::string& text) {
    if (log_control_t* table = log_control_t::instance())
        table->write(static_cast<uint32_t>(kQosLogModule), level, text.data(),
                     static_cast<uint32_t>(text.size()));
}

}  // namespace

qos_receiver_t::qos_receiver_t(qos_receiver_sink_it* sink, qos_clock_fn clock, bool arm_timers)
    : sink_(sink), clock_(std::move(clock)), arm_timers_(arm_timers) {
    for (uint8_t i = 0; i < kStreams; ++i)
        streams_[i].retry_limit = kDefaultRetry[i];
    if (log_control_t* table = log_control_t::instance())
        table->register_module(kQosLogModule, "QOS", 3, nullptr);
}

qos_receiver_t::~qos_receiver_t() = default;

// Gives the encoded message to the sink. It is released here only when there is no sink; after
// send it is not touched again, so the reference passes to the sink. Returns -1 when encoding
// fails.
int qos_receiver_t::send_pdu(int kind, uint8_t stream, const qos_pdu_t& pdu) {
    msg_db_t* message = encode_message(pdu);
    if (message == nullptr) return -1;
    if (sink_ == nullptr) {
        message->release();
        return -1;
    }
    return sink_->send(kind, stream, message);
}

int qos_receiver_t::on_command(uint8_t stream, const qos_command_block_t& block) {
    if (stream >= kStreams) return -1;
    if (block.command == kQosSetReportPeriod && block.data != nullptr && block.size >= 4) {
        // Copied in host byte order, in the unit of now. A period of 0 closes the report interval
        // on every accounted stream packet.
        std::memcpy(&report_period_, block.data, 4);
        return 0;
    }
    if (block.command == kQosSendConfirmation)
        return send_pdu(1, stream, qos_loss_congestion_confirm_notification_pdu_t(stream)) == 0 ? 0 : -1;
    return -1;
}

// Creates the loss control on first use and gives it the settings stored so far. A retransmission
// pdu that came earlier is therefore not lost, and a loss control dropped by reset_stream is
// rebuilt with the same settings. The options byte is applied only at creation.
loss_control_receiver_t& qos_receiver_t::loss_for(uint8_t stream) {
    stream_state_t& st = streams_[stream];
    if (!st.loss) {
        st.loss = std::make_unique<loss_control_receiver_t>(static_cast<loss_control_receiver_sink_it*>(this),
                                                            stream, st.retry_limit, clock_, arm_timers_);
        st.loss->set_repeat(st.repeat);
        st.loss->set_peer_fec(st.peer_fec);
        st.loss->set_fec_option(options_);
    }
    return *st.loss;
}

int qos_receiver_t::on_packet(uint32_t now, const qos_packet_header_t& header, uint8_t* packet, size_t length,
                              uint8_t* drop, uint32_t* count, const qos_packet_view_t** packets,
                              uint32_t bytes, Corvane::PacketRef* lent) {
    // A refused packet leaves the output arguments unwritten.
    if (refused(header)) return -1;
    *drop = 0;
    *count = 0;
    *packets = nullptr;
    const uint8_t stream = header.stream();
    // With screen_ set, stream 2 goes through loss control even if its header doesn't ask for it.
    const bool controlled = header.loss_controlled() || (stream == 2 && screen_);
    if (stream == 1 && !header.loss_controlled()) {
        // Audio outside loss control: a number seen last time in its slot is a duplicate, which
        // is dropped but still accounted.
        const uint8_t slot = header.sequence & 0xff;
        // Slots are the low 8 bits: 0x0105 and 0x0205 share slot 5, so 0x0105 is recognised again
        // only until 0x0205 overwrites it. The seen flag separates a slot never used from one that
        // holds a number.
        if (audio_seen_[slot] && audio_last_[slot] == header.sequence) *drop = 255;
        audio_seen_[slot] = true;
        audio_last_[slot] = header.sequence;
    } else if (controlled) {
        loss_control_receiver_t& loss = loss_for(stream);
        loss.set_interval_unit(header.byte1);
        // Probe filler arrives without packet bytes, so there is no extension to read.
        if (header.has_abandon() && packet != nullptr) loss.take_abandon_ext(packet, length);
        const bool taken =
            loss.on_packet(header.sequence, header.flags, packet, length, drop, count, packets, lent);
        // A retransmission that loss control does not take is left out of the reports and does not
        // advance the cycles.
        if (!taken && header.retransmitted()) return 0;
    }
    // For probe filler, which has no packet, the announced size is accounted instead.
    const uint32_t accounted = packet != nullptr ? static_cast<uint32_t>(length) : bytes;
    if (update_reports(now, header, accounted) != 0) return -1;
    five_second_cycle(now);
    if (controlled && (stream == 2 || stream == 3) && streams_[stream].loss) monitor_line(now, stream);
    return 0;
}

// Restarts all stream reports together and moves the cycle start with them, so the entries of one
// report message cover the same interval.
void qos_receiver_t::restart_stream_reports(uint32_t now) {
    for (auto& st : streams_)
        if (st.report) st.report->restart(true, now);
    cycle_started_ = true;
    cycle_start_ = now;
}

// Accounts a packet either in its stream's report, sent periodically, or in a class report, which
// on_pdu sends when the probe ends.
int qos_receiver_t::update_reports(uint32_t now, const qos_packet_header_t& header, uint32_t bytes) {
    if (refused(header)) return -1;
    if (!header.class_report()) {
        stream_state_t& st = streams_[header.stream()];
        // A report belongs to one packet class; when the class changes, a new report replaces it
        // and every stream's interval restarts.
        if (!st.report || st.report->report_class() != header.packet_class()) {
            st.report = std::make_unique<receiver_report_t>(header.packet_class(), header.stream(), 0,
                                                            st.stream_value);
            restart_stream_reports(now);
        }
        if (st.report->account(now, header, bytes, header.sequence)) restart_stream_reports(now);
        // Unsigned subtraction survives a clock wrap: from 0xFFFFFF00 to 0x00000100 gives 512. All
        // reports are computed before sending and restarted only afterwards, because send_reports
        // reads their records.
        if (now - cycle_start_ >= report_period_) {
            for (auto& s : streams_)
                if (s.report) s.report->compute(now);
            send_reports(now);
            for (auto& s : streams_)
                if (s.report) s.report->restart(false, now);
            cycle_start_ = now;
        }
        return 0;
    }
    stream_state_t& st = streams_[header.packet_class()];
    if (!st.class_report)
        st.class_report = std::make_unique<receiver_report_t>(header.packet_class(), header.stream(), 1, 0);
    // The top bit of the sequence number is a generation and the low 15 bits the number: 0x8005 is
    // number 5 of generation 1. A flipped bit restarts the report; while the report is inactive,
    // packets of the same generation are ignored.
    const uint16_t generation = header.sequence >> 15;
    if (!st.class_report->active() && generation == st.class_generation) return 0;
    if (generation != st.class_generation) {
        st.class_generation = generation;
        st.class_report->restart(true, now);
    }
    st.class_report->account(now, header, bytes, header.sequence & 0x7fff);
    return 0;
}

// Sends one message with an entry for each stream that expected packets in the interval, and
// nothing when there is none.
void qos_receiver_t::send_reports(uint32_t now) {
    qos_recv_report_pdu_t report(kQosReportMany);
    bool has_audio = false;
    for (auto& st : streams_) {
        if (!st.report || st.report->record().expected == 0) continue;
        report.entries.push_back({st.report->report_class(), st.report->stream(), st.report->record()});
        has_audio = has_audio || st.report->stream() == 1;
    }
    if (report.entries.empty()) return;
    // The capability goes out once, ahead of the first report that includes audio; reset_stream on
    // stream 1 arms it again.
    if (has_audio && !streams_[1].capability_sent) {
        streams_[1].capability_sent = true;
        send_pdu(1, 1, qos_receiver_capability_pdu_t(1));
    }
    send_pdu(2, 0, report);
}

// The class report must exist; on_pdu checks that before calling. With fewer than 4 expected
// packets no answer is sent.
void qos_receiver_t::send_probe_report(uint8_t report_class) {
    receiver_report_t& r = *streams_[report_class].class_report;
    if (r.record().expected < 4) return;
    qos_recv_report_pdu_t report(kQosReportOne);
    report.entries.push_back({r.report_class(), r.stream(), r.record()});
    send_pdu(1, r.stream(), report);
}

// The first call only sets the start time. After that, the work runs on the first packet more than
// kPeriodMs later.
void qos_receiver_t::five_second_cycle(uint32_t now) {
    if (!period_started_) {
        period_started_ = true;
        period_start_ = now;
        return;
    }
    if (now - period_start_ <= kPeriodMs) return;
    period_start_ = now;
    // Every report closes its period before any hands over its block, since close_period can still
    // change the shared lowest level that the second loop passes on.
    for (auto& st : streams_)
        if (st.report) st.report->close_period(&lowest_level_, &smoothed_loss_);
    for (auto& st : streams_) {
        if (!st.report) continue;
        st.report->update_loss_trend();
        st.report->hand_over_network_block(sink_, lowest_level_);
    }
}

// Needs an existing loss control for the stream. Streams 2 and 3 share one timer, so a line for
// one also postpones the other's.
void qos_receiver_t::monitor_line(uint32_t now, uint8_t stream) {
    if (!monitor_started_) {
        monitor_started_ = true;
        last_monitor_ = now;
        return;
    }
    if (now - last_monitor_ < kMonitorMs) return;
    const auto c = streams_[stream].loss->take_counters();
    // Masking to 16 bits keeps the product within 32 bits (65535 * 1000), and a zero divisor gives
    // 0. For example, 5 duplicates in 200 packets give 25.
    const auto per_mille = [](uint32_t a, uint32_t b) { return b ? (a & 0xffff) * 1000 / b : 0; };
    const uint8_t* id = identifier_.data();
    char text[1024];
    snprintf(text, sizeof text,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x,CRLPS,%u,%u,%u,%u,%u,%u,%"
             "u,%u,%u,"
             "%u,%u,%u,%u,%u,%u,%u,%u,%u",
             id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12],
             id[13], id[14], id[15], tag_, stream, streams_[stream].stream_value, now, smoothed_loss_,
             c.nack_interval, per_mille(c.duplicates, c.packets_in), c.packets_in, c.duplicates,
             per_mille(c.fec_group_packets, c.passed_on), c.passed_on, c.fec_group_packets, c.given_up,
             c.left_to_fec, c.header_only, c.abandon_hits, c.fec_groups, c.retransmissions_in);
    // Sent on stream 1 whichever stream was measured; the text carries the measured stream's
    // number.
    send_pdu(0, 1, qos_monitor_pdu_t(text));
    last_monitor_ = now;
    qos_log(3, std::string("qos_receiver_t::monitor_line ") + text + "\n");
}

// Copies the message into a block, reads the header to choose the pdu type, then decodes the body.
// An unknown type returns 0 without effect, a failed decode its error code.
int qos_receiver_t::on_pdu(uint32_t now, const uint8_t* message, size_t length) {
    if (message == nullptr) return -1;
    msg_db_t* block = msg_db_t::alloc(static_cast<int32_t>(length + 1));
    uint32_t written = 0;
    if (length) block->write(message, static_cast<uint32_t>(length), &written);
    pdu_stream_t s(block);
    pdu_base_t header;
    int rc = header.read_header(s, false);
    std::unique_ptr<qos_pdu_t> pdu = rc == 0 ? make_qos_pdu(header) : nullptr;
    // The header has already been consumed from the stream, so decode must skip it.
    if (rc == 0 && pdu) rc = pdu->decode(s, true);
    block->release();
    if (rc != 0 || !pdu) return rc;

    switch (header.type()) {
        case kQosProbeEnd: {
            const auto& end = static_cast<const qos_probe_end_pdu_t&>(*pdu);
            stream_state_t& st = streams_[end.probe_class];
            // Only an active class report is answered. The stream reports then restart, so their
            // next interval begins after the probe.
            if (st.class_report && st.class_report->active()) {
                st.class_report->compute(now);
                send_probe_report(end.probe_class);
                restart_stream_reports(now);
            }
            return 0;
        }
        case kQosProbeDummyData: {
            const auto& dummy = static_cast<const qos_probe_dummy_data_pdu_t&>(*pdu);
            uint8_t drop = 0;
            uint32_t count = 0;
            const qos_packet_view_t* packets = nullptr;
            // Filler takes the normal packet path with a null packet and its length as the byte
            // count; the outputs are not used.
            on_packet(now, dummy.header, nullptr, 0, &drop, &count, &packets, dummy.filler);
            return 0;
        }
        case kQosNetworkInfo:
            on_network_info(static_cast<const qos_network_info_pdu_t&>(*pdu));
            return 0;
        case kQosRetransInfo:
            on_retrans_info(static_cast<const qos_retrans_info_pdu_t&>(*pdu));
            return 0;
        case kQosConfirmRequest: {
            qos_command_block_t command;
            command.command = kQosConfirmRequested;
            // Only forwarded: the notification itself is sent when on_command receives
            // kQosSendConfirmation.
            if (sink_) sink_->on_command(static_cast<const qos_stream_word_pdu_t&>(*pdu).stream, command);
            return 0;
        }
        default:
            return 0;  // monitor lines and the rest: read and ignored
    }
}

// Entries for streams without a report are skipped and do not count towards the lowest level,
// which becomes 255 when no entry is used.
void qos_receiver_t::on_network_info(const qos_network_info_pdu_t& pdu) {
    uint8_t lowest = 255;
    for (const auto& e : pdu.entries) {
        receiver_report_t* report = streams_[e.stream].report.get();
        if (report == nullptr) continue;
        report->set_network_info(e.value1, e.value2, e.level, pdu.bw_level(e.stream));
        lowest = std::min(lowest, e.level);
    }
    lowest_level_ = lowest;
}

// A retry limit above 10 discards the whole pdu. Otherwise the values are stored, but reach a
// running loss control only if the limit is not 0; with 0 they wait for the next one created. A
// missing FEC key reads 255 and so counts as no grouping.
void qos_receiver_t::on_retrans_info(const qos_retrans_info_pdu_t& pdu) {
    if (pdu.stream >= kStreams || pdu.retry_limit() > 10) return;
    stream_state_t& st = streams_[pdu.stream];
    st.retry_limit = pdu.retry_limit();
    st.repeat = pdu.mx_ack_num();
    st.peer_fec = pdu.peer_qos_fec_gr() == 1;
    if (st.retry_limit != 0 && st.loss) {
        st.loss->set_retry_limit(st.retry_limit);
        st.loss->set_repeat(st.repeat);
        st.loss->set_peer_fec(st.peer_fec);
    }
}

// The screen flag is taken even when the stream is out of range. For a valid stream the report and
// loss control are dropped and recreated by later packets, while retry, repeat and FEC settings
// and the class report stay.
void qos_receiver_t::reset_stream(uint8_t stream, bool screen, uint32_t stream_value) {
    screen_ = screen;
    if (stream >= kStreams) return;
    stream_state_t& st = streams_[stream];
    st.report.reset();
    st.loss.reset();
    st.capability_sent = false;
    st.stream_value = stream_value & 0xff;
}

// Acts only for codes 0 and 510, and only when the stream has a report.
void qos_receiver_t::reset_loss_trend(uint8_t stream, uint32_t code) {
    if ((code == 0 || code == 510) && stream < kStreams && streams_[stream].report)
        streams_[stream].report->reset_loss_trend();
}

// Kind 0 sets the identifier and kind 1 the tag, both printed in monitor lines; kind 10 sets the
// loss control options. A record that is too short changes nothing and returns -1, and extra bytes
// in a longer one are ignored.
int qos_receiver_t::set_info(int kind, const void* record, size_t size) {
    if (record == nullptr) return -1;
    switch (kind) {
        case 0:
            if (size < identifier_.size()) return -1;
            std::memcpy(identifier_.data(), record, identifier_.size());
            return 0;
        case 1:
            if (size < 4) return -1;
            std::memcpy(&tag_, record, 4);
            return 0;
        case 10:
            if (size < 1) return -1;
            options_ = *static_cast<const uint8_t*>(record);
            return 0;
        default:
            return -1;
    }
}

}  // namespace tvn
