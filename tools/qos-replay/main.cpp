// qos-replay: a developer's view of the share receiver's QoS side. It reads a timed trace and
// feeds it to one QoS receiver, ticking loss control every 50 ms of trace time, and prints what
// the receiver sends and what it hands on:
//
//   <ms> packet <stream> <class> <sequence> <flags> <bytes>   a media packet (flags: bit 0
//                                                             retransmission, 1 loss control)
//   <ms> pdu <hex>                                            a QoS pdu from the sender
//   # ...                                                     a comment
//
// Output, one line per event: "<ms> nack <stream> <numbers>", "<ms> group_ack ...",
// "<ms> report <stream>:<expected>/<lost> ...", "<ms> capability <stream>", "<ms> monitor
// <text>", "<ms> command <stream> <code>", "<ms> release <numbers>", "<ms> refused <line>".
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "asproxy/qos_receiver.h"

namespace {

using namespace tvn;

constexpr const char* kUsage =
    "usage: qos-replay <trace file>   (or - for standard input)\n"
    "Feeds a timed trace of QoS packets and pdus to the share receiver's QoS receiver and prints\n"
    "every pdu it sends (nack, group_ack, report, capability, monitor) and the release order.\n"
    "Trace lines: '<ms> packet <stream> <class> <sequence> <flags> <bytes>' or '<ms> pdu <hex>'.\n";

// Prints pdus as decoded from the bytes the receiver sends, so the output shows what the other end
// would read. Both overrides return 0, so the receiver sees each command and send succeed.
class printing_sink final : public qos_receiver_sink_it {
public:
    uint32_t now = 0;

    int on_command(uint8_t stream, const qos_command_block_t& block) override {
        std::printf("%u command %u %u\n", now, stream, block.command);
        return 0;
    }
    int send(int, uint8_t, msg_db_t* message) override {
        pdu_stream_t s(message);
        pdu_base_t header;
        // The header is read first because its type chooses the pdu class; decode() then goes on
        // in the same stream, behind the header.
        header.read_header(s, false);
        auto pdu = make_qos_pdu(header);
        if (!pdu || pdu->decode(s, true) != 0) {
            std::printf("%u send undecodable type %u\n", now, header.type());
        } else {
            print(*pdu, header.type());
        }
        message->release();
        return 0;
    }

private:
    // The casts rest on make_qos_pdu() building the class that belongs to the type, so a new case
    // must name that class. A type that decodes but has no case is printed by number.
    void print(const qos_pdu_t& pdu, uint16_t type) {
        switch (type) {
            case kQosNack: {
                const auto& n = static_cast<const nack_t&>(pdu);
                std::printf("%u nack %u", now, n.stream);
                for (uint16_t s : n.sequences)
                    std::printf(" %u", s);
                std::printf("\n");
                return;
            }
            case kQosGroupAck: {
                const auto& g = static_cast<const group_ack_t&>(pdu);
                std::printf("%u group_ack %u", now, g.stream);
                for (const auto& e : g.entries)
                    std::printf(" %u/%08x", e.first, e.ssrc);
                std::printf("\n");
                return;
            }
            case kQosReportMany:
            case kQosReportOne: {
                std::printf("%u report%s", now, type == kQosReportOne ? "_probe" : "");
                for (const auto& e : static_cast<const qos_recv_report_pdu_t&>(pdu).entries)
                    std::printf(" %u:%u/%u", e.stream, e.record.expected, e.record.lost);
                std::printf("\n");
                return;
            }
            case kQosReceiverCapability:
                std::printf("%u capability %u\n", now, static_cast<const qos_stream_byte_pdu_t&>(pdu).stream);
                return;
            case kQosMonitor:
                std::printf("%u monitor %s\n", now, static_cast<const qos_monitor_pdu_t&>(pdu).text.c_str());
                return;
            default:
                std::printf("%u send type %u\n", now, type);
        }
    }
};

// Two digits make one byte: "0a1f" gives 10 and 31. A lone last digit is left out, so "0a1" gives
// only 10.
std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Plays one trace to its end. Refused lines are reported in the output and skipped; the result is
// 0 even then.
int replay(std::istream& in) {
    printing_sink sink;
    // The receiver's clock is the trace time, not the wall clock, so a replay does not wait for
    // real time to pass. The sink is declared first and so outlives the receiver that points to
    // it.
    qos_receiver_t receiver(
        &sink, [&] { return sink.now; }, false);
    uint32_t next_tick = 50;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        uint32_t at = 0;
        std::string kind;
        // Without a leading time the line cannot move the clock, so the refusal carries the time
        // reached so far.
        if (!(fields >> at >> kind)) {
            std::printf("%u refused %s\n", sink.now, line.c_str());
            continue;
        }
        // Runs the ticks due up to and including this line's time before the line itself: with
        // kTickMs at 50, a first line at 120 ticks at 50 and 100 and leaves 150 for later. Only
        // trace lines move time, so ticks due after the last line do not run; a trace that should
        // show a late nack needs a later line.
        for (; next_tick <= at; next_tick += loss_control_receiver_t::kTickMs) {
            sink.now = next_tick;
            for (uint8_t s = 0; s < qos_receiver_t::kStreams; ++s)
                if (auto* loss = receiver.loss_control(s)) loss->tick();
        }
        sink.now = at;
        if (kind == "pdu") {
            std::string hex;
            fields >> hex;
            const auto bytes = unhex(hex);
            if (receiver.on_pdu(at, bytes.data(), bytes.size()) != 0)
                std::printf("%u refused %s\n", at, line.c_str());
            continue;
        }
        unsigned stream = 0, cls = 0, sequence = 0, flags = 0, bytes = 0;
        // The limit of 7 keeps stream and class within the three bits each has in byte0.
        if (kind != "packet" || !(fields >> stream >> cls >> sequence >> flags >> bytes) || stream > 7 ||
            cls > 7) {
            std::printf("%u refused %s\n", at, line.c_str());
            continue;
        }
        qos_packet_header_t h;
        // Class in the top three bits, stream in the next three: class 5 on stream 3 gives 160 +
        // 12 = 172.
        h.byte0 = static_cast<uint8_t>(cls << 5 | stream << 2);
        h.sequence = static_cast<uint16_t>(sequence);
        h.timestamp = at;
        h.flags = static_cast<uint8_t>(flags);
        // The packet's bytes carry its number, so that the release order can be printed.
        std::vector<uint8_t> packet(std::max(bytes, 2u), 0);
        // High byte first, as the release line reads it back: 258 is stored as 1, 2. The buffer
        // has two bytes for this even when the trace says 0 or 1; the trace's own size goes in as
        // the last argument.
        packet[0] = static_cast<uint8_t>(sequence >> 8);
        packet[1] = static_cast<uint8_t>(sequence);
        uint8_t drop = 0;
        uint32_t count = 0;
        const qos_packet_view_t* out = nullptr;
        if (receiver.on_packet(at, h, packet.data(), packet.size(), &drop, &count, &out, bytes) != 0) {
            std::printf("%u refused %s\n", at, line.c_str());
            continue;
        }
        // A non-zero drop concerns this packet only. Others may still come out through out and
        // count, so the line is skipped only when nothing is handed on.
        if (drop != 0 && count == 0) continue;
        std::printf("%u release", at);
        if (drop == 0) std::printf(" %u", sequence);
        for (uint32_t i = 0; i < count; ++i)
            std::printf(" %u", out[i].data[0] << 8 | out[i].data[1]);
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Requested help goes to stdout with status 0; a wrong argument count puts the same text on
    // stderr with status 2.
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, argc == 2 ? stdout : stderr);
        return argc == 2 ? 0 : 2;
    }
    if (std::strcmp(argv[1], "-") == 0) return replay(std::cin);
    std::ifstream file(argv[1]);
    if (!file) {
        std::fprintf(stderr, "qos-replay: cannot read %s\n", argv[1]);
        return 1;
    }
    return replay(file);
}
