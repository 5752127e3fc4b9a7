#include "asproxy/rtcp_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.h"

namespace rtcp_parser_test {

using namespace Corvane;
using miravon::test::unhex;

// Writes each call as one line of text, so a test compares what was called and with what.
class recording_callback final : public IRtcpProcessCallback {
public:
    std::vector<std::string> calls;

    void OnSenderReport(uint32_t ssrc, const rtcp_sender_info_t& info, const rtcp_report_block_t& block,
                        uint8_t has_block) override {
        add("sr " + std::to_string(ssrc) + " ntp=" + std::to_string(info.ntp) +
            " rtp=" + std::to_string(info.rtp_timestamp) + " block=" + std::to_string(has_block) + ":" +
            std::to_string(block.ssrc));
    }
    void OnReceiverReport(uint32_t ssrc, const rtcp_report_block_t& block, uint8_t has_block) override {
        add("rr " + std::to_string(ssrc) + " block=" + std::to_string(has_block) + ":" +
            std::to_string(block.ssrc));
    }
    void OnBye(const uint32_t* ssrcs, uint8_t count, const char* reason) override {
        std::string s = "bye";
        for (uint8_t i = 0; i < count; ++i)
            s += " " + std::to_string(ssrcs[i]);
        add(s + (reason ? " reason=" + std::string(reason) : " no-reason"));
    }
    void OnApp(uint32_t ssrc, uint8_t subtype, const uint8_t* name, const uint8_t* data,
               size_t length) override {
        add("app " + std::to_string(ssrc) + " " + std::to_string(subtype) + " " +
            std::string(reinterpret_cast<const char*>(name), 4) + " " + std::to_string(length));
    }
    void OnFir(uint32_t ssrc) override { add("fir " + std::to_string(ssrc)); }
    void OnNack(uint32_t sender, uint32_t media, const uint32_t* fci, size_t count) override {
        add("nack " + words(sender, media, fci, count));
    }
    void OnPli(uint32_t sender, uint32_t media) override {
        add("pli " + std::to_string(sender) + " " + std::to_string(media));
    }
    void OnSli(uint32_t sender, uint32_t media, const uint32_t* fci, size_t count) override {
        add("sli " + words(sender, media, fci, count));
    }

private:
    void add(std::string s) { calls.push_back(std::move(s)); }
    static std::string words(uint32_t sender, uint32_t media, const uint32_t* fci, size_t count) {
        std::string s = std::to_string(sender) + " " + std::to_string(media) + " [";
        char w[16];
        for (size_t i = 0; i < count; ++i) {
            snprintf(w, sizeof w, "%s%08x", i ? " " : "", fci[i]);
            s += w;
        }
        return s + "]";
    }
};

std::vector<std::string> parse(const std::vector<uint8_t>& bytes, bool compound = false) {
    recording_callback cb;
    if (compound)
        ParseRtcpCompound(bytes.data(), bytes.size(), &cb);
    else
        ParseRtcpPacket(bytes.data(), bytes.size(), &cb);
    return cb.calls;
}

std::vector<uint8_t> sr_packet(uint32_t ssrc, uint8_t blocks) {
    std::vector<uint8_t> out(28 + 24 * blocks);
    rtcp_report_block_t b[1] = {{77, 0, 0, 0, 0, 0}};
    size_t size = 0;
    EXPECT_TRUE(
        rtcp_build_sr(out.size(), out.data(), ssrc, {0x100000002ull, 90000, 1, 2}, b, blocks, 0, &size));
    return out;
}

TEST(rtcp_parser, one_call_per_packet_type) {
    struct {
        const char* name;
        const char* packet;
        const char* call;  // null: no call
    } const cases[] = {
        {"SR with a block", nullptr, "sr 4660 ntp=4294967298 rtp=90000 block=1:77"},
        {"RR without blocks",
         "80c90001"
         "00000009",
         "rr 9 block=0:0"},
        {"BYE with two SSRCs and a reason",
         "82cb0003"
         "00000005"
         "00000006"
         "03627965",
         "bye 5 6 reason=bye"},
        {"BYE without reason",
         "81cb0001"
         "00000005",
         "bye 5 no-reason"},
        {"BYE without SSRC", "80cb0000", nullptr},
        {"BYE whose reason runs out",
         "81cb0002"
         "00000005"
         "09627965",
         nullptr},
        {"APP",
         "83cc0003"
         "00000042"
         "6d697261"
         "01020304",
         "app 66 3 mira 4"},
        {"APP without name",
         "83cc0001"
         "00000042",
         nullptr},
        {"FIR",
         "80c00001"
         "00000011",
         "fir 17"},
        {"FIR too long",
         "80c00002"
         "00000011"
         "00000000",
         nullptr},
        {"generic NACK of 20 bytes",
         "81cd0004"
         "0000000a"
         "0000000b"
         "00108001"
         "00200000",
         "nack 10 11 [00108001 00200000]"},
        {"NACK without FCI",
         "81cd0002"
         "0000000a"
         "0000000b",
         nullptr},
        {"RTPFB format 15",
         "8fcd0003"
         "0000000a"
         "0000000b"
         "00108001",
         nullptr},
        {"PLI",
         "81ce0002"
         "0000000a"
         "0000000b",
         "pli 10 11"},
        {"SLI",
         "82ce0003"
         "0000000a"
         "0000000b"
         "d5e048ea",
         "sli 10 11 [d5e048ea]"},
        {"PSFB format 15",
         "8fce0002"
         "0000000a"
         "0000000b",
         nullptr},
        {"SDES",
         "81ca0003"
         "00000077"
         "01036162"
         "63000000",
         nullptr},
        {"unknown type",
         "80d00001"
         "00000001",
         nullptr},
        {"wrong length field",
         "80c90002"
         "00000009",
         nullptr},
        {"wrong version",
         "40c90001"
         "00000009",
         nullptr},
        {"padded, last byte 3",
         "a0c90002"
         "00000009"
         "00000003",
         nullptr},
        {"padded, last byte 4",
         "a0c90002"
         "00000009"
         "00000004",
         "rr 9 block=0:0"},
        {"three bytes", "80c900", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = c.packet ? unhex(c.packet) : sr_packet(0x1234, 1);
        const auto calls = parse(bytes);
        if (c.call == nullptr) {
            EXPECT_TRUE(calls.empty()) << calls[0];
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0], c.call);
        }
    }
    recording_callback cb;
    ParseRtcpPacket(nullptr, 8, &cb);
    ParseRtcpCompound(nullptr, 8, &cb);
    EXPECT_TRUE(cb.calls.empty());
}

TEST(rtcp_parser, compound_cuts_by_length_fields) {
    auto compound = sr_packet(1, 0);
    const auto sdes = unhex(
        "81ca0003"
        "00000077"
        "01036162"
        "63000000");
    compound.insert(compound.end(), sdes.begin(), sdes.end());
    EXPECT_EQ(parse(compound, true), std::vector<std::string>{"sr 1 ntp=4294967298 rtp=90000 block=0:0"});

    // The last packet claims 6 words where 2 remain: the rest is parsed as one piece and refused.
    const auto pli = unhex(
        "81ce0002"
        "0000000a"
        "0000000b");
    auto cut = sr_packet(2, 1);
    cut.insert(cut.end(), pli.begin(), pli.end());
    const auto bogus = unhex(
        "80c90005"
        "00000009");
    cut.insert(cut.end(), bogus.begin(), bogus.end());
    EXPECT_EQ(parse(cut, true),
              (std::vector<std::string>{"sr 2 ntp=4294967298 rtp=90000 block=1:77", "pli 10 11"}));
    // Fewer than 4 bytes go whole to the packet parser, which refuses them.
    EXPECT_TRUE(parse(unhex("80c9"), true).empty());
}

TEST(rtcp_parser, feedback_item_count_comes_from_the_length_field) {
    EXPECT_EQ(RtcpFeedbackItemCount(unhex("81cd0004").data()), 2u);
    EXPECT_EQ(RtcpFeedbackItemCount(unhex("81cd0002").data()), 0u);
}

}  // namespace
