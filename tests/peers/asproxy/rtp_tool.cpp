// The peer checks' window on the RTP and RTCP helpers.
//   rtp_tool build           one line "<name> <hex>" for each packet the fixed inputs below
//                            make: the peer scripts hold the same inputs and compare the
//                            fields they read with them
//   rtp_tool read-rtp <hex>  the readers' fields of an RTP packet and every extension element
//                            FindExtensionElement finds, as one JSON object
//   rtp_tool read-rtcp <hex> the parser's calls on a compound packet, as a JSON array
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asproxy/common/rtp_helpers.h"
#include "asproxy/rtcp_parser.h"
#include "asproxy/rtp_extensions.h"

namespace {

using namespace Corvane;

// Two lower-case digits a byte and no separators, so 0x0a gives "0a"; with n at 0 nothing is read
// from p and the result is empty.
std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    // Room for two digits and the terminating zero that snprintf adds.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Takes the digits two at a time. A lone last digit is dropped, so "abc" gives the single byte
// 0xab, and an empty string gives an empty vector. A pair that is not hex is not reported: it
// becomes a zero byte.
std::vector<uint8_t> unhex(const char* s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; s[i] && s[i + 1]; i += 2) {
        // Set afresh for each pair, since sscanf leaves it alone when nothing matches.
        unsigned v = 0;
        sscanf(s + i, "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

void put(const char* name, const uint8_t* p, size_t n) {
    printf("%s %s\n", name, hex(p, n).c_str());
}

// The RTP packet: PT 99 with the marker, sequence 4660, timestamp 90000, SSRC 0x1234, the
// extension elements 3 (start and end of frame 258 referring to 257, type 1, layer 2), 6
// (1920 x 1080) and 7 (stream 0), and a 6-byte payload.
int build() {
    uint8_t e3[FrameInfoElement::kSize], e6[SourceSizeElement::kSize], e7[StreamIdElement::kSize];
    FrameInfoElement::Fields f;
    f.frame_start = f.frame_end = f.type = true;
    f.layer = 2;
    f.frame_id = 258;
    f.reference_id = 257;
    size_t size = 0;
    // The elements are sized by their kSize arrays; size is just an out value the builders want,
    // and nothing reads it before rtp_build sets it again.
    if (!FrameInfoElement::Build(sizeof e3, e3, f, &size) ||
        !SourceSizeElement::Build(sizeof e6, e6, 1920, 1080, &size) ||
        !StreamIdElement::Build(sizeof e7, e7, 0, &size))
        return 1;
    const uint8_t* elements[] = {e3, e6, e7};
    uint8_t block[64];
    size_t block_size = 0;
    if (!BuildExtensionBlock(sizeof block, block, 3, elements, &block_size)) return 1;
    rtp_header_t h;
    // The marker sits in the lowest bit of this field and the payload type above it: 99 << 1 | 1
    // is 199.
    h.marker_pt = 99 << 1 | 1;
    h.sequence = 4660;
    h.timestamp = 90000;
    h.ssrc = 0x1234;
    const uint8_t payload[6] = {0x65, 0x88, 0x84, 0x00, 0x21, 0xff};
    uint8_t rtp[256];
    if (!rtp_build(sizeof rtp, rtp, h, block, block_size, payload, sizeof payload, 0, &size)) return 1;
    put("rtp", rtp, size);

    // One compound of every builder: SR, RR, SDES, BYE, APP, generic NACK, PLI.
    uint8_t compound[1024];
    size_t at = 0;
    // The second field packs two numbers: the fraction lost, 5, in the low 8 bits and the
    // cumulative loss, 10, above them, 2565 in all. json_callback::block takes them apart the same
    // way.
    const rtcp_report_block_t report{0x5678, 10u << 8 | 5, 70000, 33, 0x11112222, 0x3333};
    const rtcp_sender_info_t info{0xe123456789abcdefull, 90000, 100, 120000};
    // Each builder writes at compound + at, is told the room left, and gives its length in size,
    // which moves at on for the next. After a failure the short circuit on ok skips the remaining
    // builders, so at no longer matters, and the check at the end returns before anything is
    // printed.
    bool ok = rtcp_build_sr(sizeof compound - at, compound + at, 0x1234, info, &report, 1, 0, &size);
    at += size;
    ok = ok && rtcp_build_rr(sizeof compound - at, compound + at, 0x9abc, &report, 1, 0, &size);
    at += size;
    // Item type 1 (CNAME), then the text's length, which must match the seven letters of the text.
    const rtcp_sdes_item_t cname{1, 7, "miravon"};
    const rtcp_sdes_chunk_t chunk{0x1234, &cname, 1};
    ok = ok && rtcp_build_sdes(sizeof compound - at, compound + at, &chunk, 1, 0, &size);
    at += size;
    const uint32_t bye_ssrcs[1] = {0x1234};
    ok = ok && rtcp_build_bye(sizeof compound - at, compound + at, bye_ssrcs, 1, "bye", 3, 0, &size);
    at += size;
    const uint8_t name[4] = {'m', 'i', 'r', 'a'};
    const uint8_t app_data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ok = ok && rtcp_build_app(sizeof compound - at, compound + at, 3, 0x1234, name, app_data, 8, 0, &size);
    at += size;
    // The first two bytes are the packet number, the last two a mask over the 16 numbers after it:
    // in 0x8001 bit 0 stands for 16 + 1 and bit 15 for 16 + 16.
    const uint8_t nack[4] = {0x00, 0x10, 0x80, 0x01};  // 16, and 17 and 32 lost too
    ok = ok && rtcp_build_rtpfb(sizeof compound - at, compound + at, 1, 0xa, 0xb, nack, 4, 0, &size);
    at += size;
    ok = ok && rtcp_build_pli(sizeof compound - at, compound + at, 0xa, 0xb, 0, &size);
    at += size;
    if (!ok) return 1;
    put("rtcp", compound, at);
    return 0;
}

// A packet that rtp_check turns down is an answer, not a failure: it prints valid as false and
// returns 0. The getters below take no length for the most part, so they must stay behind that
// check.
int read_rtp(const std::vector<uint8_t>& p) {
    if (!rtp_check(p.data(), p.size())) {
        printf("{\"valid\":false}\n");
        return 0;
    }
    printf("{\"valid\":true,\"pt\":%u,\"marker\":%d,\"seq\":%u,\"ts\":%u,\"ssrc\":%u,\"csrc\":[",
           rtp_get_payload_type(p.data()), rtp_get_marker(p.data()) ? 1 : 0, rtp_get_sequence(p.data()),
           rtp_get_timestamp(p.data()), rtp_get_ssrc(p.data()));
    for (uint8_t i = 0; i < rtp_get_csrc_count(p.data()); ++i)
        printf("%s%u", i ? "," : "", rtp_get_csrc(p.data(), i));
    printf("],\"payload\":\"%s\",\"elements\":{",
           hex(rtp_get_payload(p.data()), rtp_get_payload_length(p.data(), p.size())).c_str());
    const uint8_t* block = nullptr;
    size_t block_size = 0;
    // FindExtensionElement gets no block length, so the block has to pass IsExtensionBlock before
    // it is searched. Otherwise "elements" stays an empty object.
    if (rtp_get_extension(p.data(), &block, &block_size) && IsExtensionBlock(block, block_size)) {
        bool first = true;
        // Ids 1 to 14 are those an element can have in the one-byte header form, where 0 is
        // padding and 15 is reserved.
        for (uint8_t id = 1; id < 15; ++id) {
            size_t size = 0;
            const uint8_t* e = FindExtensionElement(block, id, &size);
            if (e == nullptr) continue;
            // The size found counts the element's header byte, so the data starts one byte in and
            // is one byte shorter.
            printf("%s\"%u\":\"%s\"", first ? "" : ",", id, hex(e + 1, size - 1).c_str());
            first = false;
        }
    }
    printf("},\"frame_info\":%d}\n", IsFrameInfoPacket(p.data(), p.size()) ? 1 : 0);
    return 0;
}

// Turns the parser's calls into one JSON array, in the order they come. Each callback formats an
// object through item, which also writes the opening bracket or the comma before it; the owner has
// to call close once the parse is over.
class json_callback final : public IRtcpProcessCallback {
public:
    // The 64-bit NTP time goes out as two 32-bit halves: 0xe123456789abcdef gives 0xe1234567 and
    // 0x89abcdef, in decimal. The block's fields are printed whatever has_block says, so a reader
    // must look at that flag first.
    void OnSenderReport(uint32_t ssrc, const rtcp_sender_info_t& i, const rtcp_report_block_t& b,
                        uint8_t has_block) override {
        item(
            "{\"call\":\"sr\",\"ssrc\":%u,\"ntp_msw\":%u,\"ntp_lsw\":%u,\"rtp\":%u,\"packets\":%u,\"octets\":"
            "%u,%s}",
            ssrc, static_cast<uint32_t>(i.ntp >> 32), static_cast<uint32_t>(i.ntp), i.rtp_timestamp,
            i.packet_count, i.octet_count, block(b, has_block).c_str());
    }
    void OnReceiverReport(uint32_t ssrc, const rtcp_report_block_t& b, uint8_t has_block) override {
        item("{\"call\":\"rr\",\"ssrc\":%u,%s}", ssrc, block(b, has_block).c_str());
    }
    // A null reason prints as an empty string.
    void OnBye(const uint32_t* ssrcs, uint8_t count, const char* reason) override {
        std::string list;
        for (uint8_t i = 0; i < count; ++i)
            list += (i ? "," : "") + std::to_string(ssrcs[i]);
        item("{\"call\":\"bye\",\"ssrcs\":[%s],\"reason\":\"%s\"}", list.c_str(), reason ? reason : "");
    }
    // The name is four bytes with no terminator, so it is printed as hex and not as text.
    void OnApp(uint32_t ssrc, uint8_t subtype, const uint8_t* name, const uint8_t* data,
               size_t length) override {
        item("{\"call\":\"app\",\"ssrc\":%u,\"subtype\":%u,\"name\":\"%s\",\"data\":\"%s\"}", ssrc, subtype,
             hex(name, 4).c_str(), hex(data, length).c_str());
    }
    void OnFir(uint32_t ssrc) override { item("{\"call\":\"fir\",\"ssrc\":%u}", ssrc); }
    void OnNack(uint32_t sender, uint32_t media, const uint32_t* fci, size_t count) override {
        item("{\"call\":\"nack\",\"sender\":%u,\"media\":%u,\"fci\":[%s]}", sender, media,
             words(fci, count).c_str());
    }
    void OnPli(uint32_t sender, uint32_t media) override {
        item("{\"call\":\"pli\",\"sender\":%u,\"media\":%u}", sender, media);
    }
    void OnSli(uint32_t sender, uint32_t media, const uint32_t* fci, size_t count) override {
        item("{\"call\":\"sli\",\"sender\":%u,\"media\":%u,\"fci\":[%s]}", sender, media,
             words(fci, count).c_str());
    }
    void close() { printf("]\n"); }

private:
    // The arguments go straight on to printf, so strings must come as c_str(). The temporaries the
    // callbacks build for them live until the call to item has ended.
    template <class... A>
    void item(const char* format, A... args) {
        printf("%s", first_ ? "[" : ",");
        first_ = false;
        printf(format, args...);
    }
    // Gives members without the braces around them, for the sr and rr objects to take in. Of
    // b.lost, 2565 comes out as fraction 5 and cumulative 10.
    static std::string block(const rtcp_report_block_t& b, uint8_t has_block) {
        char s[256];
        snprintf(s, sizeof s,
                 "\"has_block\":%u,\"block\":{\"ssrc\":%u,\"fraction\":%u,\"cumulative\":%u,\"highest\":%u,"
                 "\"jitter\":%u,\"lsr\":%u,\"dlsr\":%u}",
                 has_block, b.ssrc, b.lost & 0xff, b.lost >> 8, b.highest_sequence, b.jitter, b.lsr, b.dlsr);
        return s;
    }
    static std::string words(const uint32_t* fci, size_t count) {
        std::string s;
        for (size_t i = 0; i < count; ++i)
            s += (i ? "," : "") + std::to_string(fci[i]);
        return s;
    }
    // True until the first item is printed; it picks the bracket or the comma, and empty() reads
    // it to tell whether there was a call at all.
    bool first_ = true;

public:
    ~json_callback() = default;
    bool empty() const { return first_; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "build") == 0) return build();
    if (argc >= 3 && std::strcmp(argv[1], "read-rtp") == 0) return read_rtp(unhex(argv[2]));
    if (argc >= 3 && std::strcmp(argv[1], "read-rtcp") == 0) {
        const auto bytes = unhex(argv[2]);
        json_callback cb;
        ParseRtcpCompound(bytes.data(), bytes.size(), &cb);
        // With no call from the parser item never wrote the opening bracket, so it is written here
        // and the output is still an array, "[]".
        if (cb.empty()) printf("[");
        cb.close();
        return 0;
    }
    // Reached by an unknown command and by a known one that lacks its argument; 2 sets this apart
    // from the 1 of a failed build.
    fprintf(stderr, "usage: rtp_tool build | read-rtp <hex> | read-rtcp <hex>\n");
    return 2;
}
