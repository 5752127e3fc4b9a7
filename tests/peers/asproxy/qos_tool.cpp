// The peer check's window on the QoS pdus.
//   qos_tool build          one line "<name> <hex>" per pdu of the fixed set below, which the
//                           peer script describes again on its own
//   qos_tool reencode <hex> decodes a pdu and encodes it again: the same hex when every field
//                           was read; "error <code>" when decoding refuses it
//   qos_tool receiver-pdus  every pdu a QoS receiver sends over a lossy run, as hex
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asproxy/qos_pdus.h"
#include "asproxy/qos_receiver.h"

namespace {

using namespace tvn;

// Measures the pdu, encodes it into a fresh block and copies the bytes out before releasing the
// block. The encoder's result goes to *rc and the text comes back either way, so a caller must
// look at *rc before using it.
std::string to_hex(const qos_pdu_t& pdu, int* rc) {
    const auto n = static_cast<uint32_t>(pdu.length(false));
    // The block gets 16 bytes more than the computed length. The hex takes its size from the
    // block's own length after encoding, not from n.
    msg_db_t* block = msg_db_t::alloc(static_cast<int32_t>(n + 16));
    pdu_stream_t s(block);
    *rc = pdu.encode(s, false);
    std::vector<uint8_t> out(block->length());
    uint32_t copied = 0;
    block->read(out.data(), static_cast<uint32_t>(out.size()), &copied, false);
    block->release();
    std::string h;
    char b[3];
    for (uint8_t x : out) {
        snprintf(b, sizeof b, "%02x", x);
        h += b;
    }
    return h;
}

// A pdu that fails to encode still gets its line, with "error" in place of the hex, and the run
// goes on.
void put(const char* name, const qos_pdu_t& pdu) {
    int rc = 0;
    const std::string h = to_hex(pdu, &rc);
    printf("%s %s\n", name, rc == 0 ? h.c_str() : "error");
}

// The names and values here are one half of a comparison, so a change to any of them needs the
// same change in the peer script.
int build() {
    qos_recv_report_pdu_t many(kQosReportMany);
    for (uint8_t i = 0; i < 2; ++i) {
        qos_report_entry_t e;
        e.report_class = static_cast<uint8_t>(2 + i);
        e.stream = static_cast<uint8_t>(2 + i);
        qos_report_record_t& r = e.record;
        r.kind = i;
        r.duration = 300;
        r.bit_rate = 1234567;
        r.expected = 100 + i;
        r.lost = 3;
        r.delay_trend = 12;
        r.jitter = 4;
        r.last_timestamp = 0xdeadbeef;
        r.since_last = 7;
        r.rr = 90;
        r.rl = 2;
        r.lr = 2;
        r.ll = 1;
        // 12 bits round up to 2 bytes. The two bytes below have three bits set between them, the
        // same number as lost.
        r.map_bits = 12;
        r.map_bytes = 2;
        r.map[0] = 0x48;
        r.map[1] = 0x10;
        many.entries.push_back(e);
    }
    put("report_many", many);
    qos_recv_report_pdu_t one(kQosReportOne);
    // Reuses the second entry, the one built with i = 1: class and stream 3, kind 1, expected 101.
    one.entries.push_back(many.entries[1]);
    put("report_one", one);
    nack_t nack(2, {1, 2, 65535});
    nack.table()->set("peer_qos_fec_gr", para_value_t::scalar(para_value_t::u8, 1));
    put("nack", nack);
    put("nack_600", nack_t(1, std::vector<uint16_t>(600, 9)));
    put("group_ack", group_ack_t(3, {{100, 0x1234}, {108, 0x1234}}));
    qos_probe_end_pdu_t end;
    end.probe_class = 4;
    end.value1 = 10;
    end.value2 = 20;
    put("probe_end", end);
    qos_probe_dummy_data_pdu_t dummy;
    dummy.header.byte0 = 0x48;
    dummy.header.byte1 = 1;
    dummy.header.sequence = 77;
    dummy.header.timestamp = 123456;
    dummy.header.flags = 2;
    dummy.filler = 20;
    put("probe_dummy", dummy);
    put("monitor", qos_monitor_pdu_t("0,CRLPS,1,2"));
    qos_network_info_pdu_t net;
    net.entries = {{1, 64000, 5, 3}, {2, 2000000, 6, 4}};
    net.table()->set("bw_level_audio", para_value_t::scalar(para_value_t::u8, 3));
    net.table()->set("bw_level_ds", para_value_t::scalar(para_value_t::u8, 4));
    net.table()->set("list", para_value_t::array(para_value_t::u16, {1, 2, 3}));
    // Every byte differs, so a wrong byte order would show in the hex.
    net.table()->set("big", para_value_t::scalar(para_value_t::u64, 0x0102030405060708ull));
    net.table()->set("word", para_value_t::scalar(para_value_t::u32, 70000));
    put("network_info", net);
    put("set_remote_bw", qos_set_remote_bw_pdu_t(2, 512000));
    qos_retrans_info_pdu_t rt;
    rt.stream = 2;
    rt.value = 3;
    rt.table()->set("qos_mx_ack_num", para_value_t::scalar(para_value_t::u8, 2));
    put("retrans_info", rt);
    put("capability", qos_receiver_capability_pdu_t());
    qos_loss_congestion_confirm_request_pdu_t req;
    req.stream = 3;
    req.value = 99;
    put("confirm_request", req);
    put("confirm_notification", qos_loss_congestion_confirm_notification_pdu_t(2));
    nack_t high_type(1, {5});
    // 300 does not fit in one byte, which makes this the case for a type above 255.
    high_type.set_type(300);
    put("type_300", high_type);
    return 0;
}

// Takes the digits in pairs, so an odd last digit is dropped. A refused pdu is a normal result
// here: it prints its code and still returns 0.
int reencode(const char* text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
        unsigned v = 0;
        sscanf(text + i, "%2x", &v);
        bytes.push_back(static_cast<uint8_t>(v));
    }
    // The extra byte keeps the requested size above zero when the text is empty.
    msg_db_t* block = msg_db_t::alloc(static_cast<int32_t>(bytes.size() + 1));
    uint32_t written = 0;
    block->write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    pdu_stream_t s(block);
    pdu_base_t header;
    header.read_header(s, false);
    // The header has to be read first, since the pdu object is made from it; decode then carries
    // on with the same stream.
    std::unique_ptr<qos_pdu_t> pdu = s.good() ? make_qos_pdu(header) : nullptr;
    // Three outcomes: decode's own result when a pdu was made, -1 when the header was read but no
    // pdu came of it, and the stream's result when the header itself could not be read.
    int rc = pdu ? pdu->decode(s, true) : (s.good() ? -1 : s.result());
    block->release();
    if (rc != 0) {
        printf("error %d\n", rc);
        return 0;
    }
    const std::string h = to_hex(*pdu, &rc);
    printf("%s\n", rc == 0 ? h.c_str() : "error");
    return 0;
}

// A QoS receiver fed a lossy, reordered run of audio and screen packets (seeded), with
// retransmission settings and a probe; every pdu it sends, as hex, one per line.
class hex_sink final : public qos_receiver_sink_it {
public:
    int on_command(uint8_t, const qos_command_block_t&) override { return 0; }
    // The sink releases each message once its bytes are copied, so nothing may use the message
    // after that.
    int send(int, uint8_t, msg_db_t* message) override {
        std::vector<uint8_t> out(message->length());
        uint32_t copied = 0;
        message->read(out.data(), static_cast<uint32_t>(out.size()), &copied, false);
        message->release();
        for (uint8_t x : out)
            printf("%02x", x);
        printf("\n");
        return 0;
    }
};

int receiver_pdus() {
    // The receiver's clock is this variable, read through the lambda by reference. With no real
    // time involved, the run does not depend on the machine's speed.
    uint32_t now = 1;
    hex_sink sink;
    qos_receiver_t receiver(
        &sink, [&] { return now; }, false);
    const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    receiver.set_info(0, id, sizeof id);
    uint32_t rng = 12345;
    // Unsigned overflow wraps, as the generator needs. The shift keeps the upper 16 bits because
    // the low bits of such a generator repeat after short periods.
    const auto random = [&] { return (rng = rng * 1103515245u + 12345u) >> 16; };
    for (uint32_t i = 0; i < 20000; ++i, now += 5) {
        // now is 1 + 5 * i, so this holds on every tenth pass (now = 1, 51, 101). It comes before
        // the loss check so that a lost packet never skips a tick.
        if (now % 50 == 1)
            for (uint8_t s = 0; s < qos_receiver_t::kStreams; ++s)
                if (auto* loss = receiver.loss_control(s)) loss->tick();
        // Loses about one packet in ten. The loop still advances i and now, so the lost packet
        // leaves a gap in its stream's sequence numbers.
        if (random() % 100 < 10) continue;
        qos_packet_header_t h;
        const bool audio = i % 4 == 0;
        h.byte0 = static_cast<uint8_t>((audio ? 1 : 2) << 5 | (audio ? 1 : 2) << 2);
        // Every fourth packet is audio and each stream counts by itself: i = 0, 4, 8 give audio 0,
        // 1, 2, while i = 1, 2, 3, 5 give screen 1, 2, 3, 4. The highest, 15000, stays below the
        // 16-bit wrap.
        h.sequence = static_cast<uint16_t>(audio ? i / 4 : i - i / 4);
        h.timestamp = now;
        h.flags = audio ? 0 : 2;
        uint8_t packet[40] = {};
        uint8_t drop = 0;
        uint32_t count = 0;
        const qos_packet_view_t* out = nullptr;
        // What the call hands back is ignored; the output comes from the sink's send.
        receiver.on_packet(now, h, packet, sizeof packet, &drop, &count, &out, 0);
    }
    return 0;
}

}  // namespace

// The argument count must match exactly; anything else ends in the usage line and exit code 2.
int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "build") == 0) return build();
    if (argc == 3 && std::strcmp(argv[1], "reencode") == 0) return reencode(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "receiver-pdus") == 0) return receiver_pdus();
    fprintf(stderr, "usage: qos_tool build | reencode <hex>\n");
    return 2;
}
