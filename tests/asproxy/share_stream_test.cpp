// A share stream made by the test share client (Python, with zfec for its FEC packets) from
// an x264 clip, through seeded loss, into FEC receive and frame assembly: every frame whose
// packets arrived or could be rebuilt comes out as the clip's NAL unit, byte for byte; the
// others come out without payload or not at all.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "asproxy/common/rtp_helpers.h"
#include "asproxy/rtp_fec.h"
#include "asproxy/share_assembly.h"
#include "common/platform/util/byte_order.h"
#include "share_packets.h"
#include "support/media_clips.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"

namespace share_stream_test {

using namespace Corvane;
using share_test::bytes;
using namespace miravon::test;

const std::string kShareClient = std::string(MIRAVON_SOURCE_DIR) + "/tools/share-client/share-client";

// The NAL units of an Annex-B stream without access unit delimiters, as the client sends them.
std::vector<bytes> nal_units(const std::string& stream) {
    // Holds the offset of the first byte after each 00 00 01. The pattern is built with an
    // explicit length of 3, because a plain literal would end at its first zero byte.
    std::vector<size_t> starts;
    for (size_t at = stream.find(std::string("\0\0\1", 3)); at != std::string::npos;
         at = stream.find(std::string("\0\0\1", 3), at + 3))
        starts.push_back(at + 3);
    std::vector<bytes> units;
    for (size_t i = 0; i < starts.size(); ++i) {
        size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : stream.size();
        // A four-byte start code 00 00 00 01 matches at its last three bytes, which leaves its
        // first zero on the end of the unit before. In 00 00 00 01 67 42 00 00 00 01 68 the starts
        // are 4 and 10, so the first unit's end is 7, and trimming makes it 6: the unit is 67 42.
        while (end > starts[i] && stream[end - 1] == 0)
            --end;
        // The low five bits are the NAL unit type, and 9 is the access unit delimiter. Dropping it
        // keeps the indexes in step with the frame ids, which run_with_loss uses to look units up.
        if (end > starts[i] && (stream[starts[i]] & 0x1f) != 9)
            units.emplace_back(stream.begin() + static_cast<ptrdiff_t>(starts[i]),
                               stream.begin() + static_cast<ptrdiff_t>(end));
    }
    return units;
}

// The file is a run of records, each a big-endian 16-bit length and then that many bytes. A record
// cut short ends the reading, and the whole ones before it are kept.
std::vector<bytes> read_datagrams(const std::string& path) {
    const std::string file = read_file(path);
    std::vector<bytes> out;
    for (size_t at = 0; at + 2 <= file.size();) {
        const size_t n = tvn::load_be16(reinterpret_cast<const uint8_t*>(file.data() + at));
        if (at + 2 + n > file.size()) break;
        out.emplace_back(file.begin() + static_cast<ptrdiff_t>(at + 2),
                         file.begin() + static_cast<ptrdiff_t>(at + 2 + n));
        at += 2 + n;
    }
    return out;
}

// What the loss prediction needs from a packet. Fields of the other kind stay zero.
struct packet_facts {
    bool media;
    uint16_t sequence;  // media
    uint16_t frame_id;  // media
    uint16_t base;      // FEC
    uint8_t k;          // FEC
};

packet_facts facts_of(const bytes& d) {
    packet_facts f{};
    f.media = rtp_get_payload_type(d.data()) == 99;
    if (f.media) {
        f.sequence = rtp_get_sequence(d.data());
        const uint8_t* e = FindPacketElement(d.data(), d.size(), FrameInfoElement::kId, FrameInfoElement::kSize,
                                             FrameInfoElement::kHeader);
        f.frame_id = FrameInfoElement::GetFrameId(e);
    } else {
        // The group is described in the FEC payload: bytes 1 and 2 are its first media sequence
        // number, byte 3 the number of media packets it covers.
        const uint8_t* payload = rtp_get_payload(d.data());
        f.base = tvn::load_be16(payload + 1);
        f.k = payload[3];
    }
    return f;
}

struct outcome {
    size_t recoverable = 0, unrecoverable = 0, rebuilt_packets = 0;
};

// Loses one datagram in ten (seeded), then checks what comes out frame by frame.
outcome run_with_loss(const std::vector<bytes>& datagrams, const std::vector<bytes>& units, uint32_t seed) {
    // The standard fixes this generator's output, so a seed loses the same datagrams on every run.
    // Media and FEC packets are equally exposed.
    std::mt19937 rng(seed);
    std::vector<bool> lost(datagrams.size());
    for (size_t i = 0; i < lost.size(); ++i)
        lost[i] = rng() % 10 == 0;

    // What can come back: a group's lost media packets when no more were lost than FEC
    // packets arrived.
    std::map<uint16_t, std::pair<uint8_t, int>> groups;  // base -> k, FEC packets arrived
    std::vector<packet_facts> facts;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        facts.push_back(facts_of(datagrams[i]));
        if (!facts.back().media) {
            // The entry is made even for a lost FEC packet, so a group whose FEC packets were all
            // lost is still known, with a count of 0.
            auto& g = groups[facts.back().base];
            g.first = facts.back().k;
            g.second += lost[i] ? 0 : 1;
        }
    }
    std::map<uint16_t, int> lost_in_group;
    std::map<uint16_t, uint16_t> group_of;  // media sequence -> base
    for (size_t i = 0; i < datagrams.size(); ++i) {
        if (!facts[i].media) continue;
        // The difference is cut to 16 bits so that a group may span the wrap: with base 65534 and
        // k 8, sequence 3 gives 5 and belongs, while sequence 6 gives 8 and does not.
        for (const auto& [base, g] : groups)
            if (static_cast<uint16_t>(facts[i].sequence - base) < g.first) group_of[facts[i].sequence] = base;
        if (lost[i]) ++lost_in_group[group_of.at(facts[i].sequence)];
    }
    std::map<uint16_t, bool> frame_ok;  // frame id -> every packet arrived or comes back
    for (size_t i = 0; i < datagrams.size(); ++i) {
        if (!facts[i].media) continue;
        // Every media packet must lie in some group, or at() throws and the test fails.
        const uint16_t base = group_of.at(facts[i].sequence);
        const bool back = !lost[i] || lost_in_group[base] <= groups[base].second;
        // emplace leaves an existing entry alone, so one packet that stays lost marks its frame
        // for good, whatever the later ones do.
        auto it = frame_ok.emplace(facts[i].frame_id, true).first;
        it->second = it->second && back;
    }

    CSimpleBufferPoolMostSharing pool("stream test", 0);
    ClientRtpPacketProcess fec;
    ShareFrameAssembler assembler;
    std::map<uint16_t, std::pair<bool, bytes>> out;
    outcome result;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        if (lost[i]) continue;
        CSimpleBuffer* packet = share_test::buffer_of(pool, datagrams[i]);
        std::vector<CSimpleBuffer*> rebuilt;
        fec.ProcessPacket(packet, &pool, &rebuilt);
        result.rebuilt_packets += rebuilt.size();
        // Rebuilt packets go to the assembler before the packet that completed them. FEC packets
        // themselves never do.
        for (CSimpleBuffer* r : rebuilt)
            assembler.AdmitPacket(r);
        ReleaseBufferList(rebuilt);
        if (facts[i].media) assembler.AdmitPacket(packet);
        packet->Release();
        std::vector<ShareFrameInfo> frames;
        assembler.TakeFrames(&pool, &frames);
        for (auto& f : frames) {
            EXPECT_EQ(out.count(f.frameId), 0u) << "frame " << f.frameId << " twice";
            // The payload is copied out before its buffer is released. The flag tells a frame
            // without payload from one whose payload is empty.
            out[f.frameId] = {f.payload != nullptr, f.payload ? share_test::bytes_of(f.payload) : bytes{}};
            if (f.payload) f.payload->Release();
        }
    }

    // Goes by the predicted frames rather than by those that came out, so a missing frame is
    // noticed too.
    for (const auto& [id, ok] : frame_ok) {
        SCOPED_TRACE(testing::Message() << "frame " << id);
        const auto it = out.find(id);
        if (ok) {
            ++result.recoverable;
            if (it == out.end()) {
                ADD_FAILURE() << "a recoverable frame did not come out";
                continue;
            }
            EXPECT_TRUE(it->second.first);
            // Frame ids count from 1, so frame 1 is units[0].
            EXPECT_TRUE(it->second.second == units.at(id - 1u)) << "payload differs from the clip's NAL unit";
        } else {
            ++result.unrecoverable;
            if (it != out.end()) {
                EXPECT_FALSE(it->second.first);
            }
        }
    }
    return result;
}

TEST(share_stream, recoverable_frames_come_out_as_the_clips_nal_units) {
    if (!have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    if (!run_command("/usr/bin/python3 -c 'import zfec'")) MIRAVON_SKIP_NOT_INSTALLED("python3-zfec");
    temp_dir dir;
    const std::string clip = dir / "clip.264";
    ASSERT_TRUE(make_h264_file(clip, "testsrc2=size=640x360:rate=25", 40, "keyint=10"));
    const auto units = nal_units(read_file(clip));
    ASSERT_GT(units.size(), 40u);

    outcome total;
    // Starting at 65534, the sequence numbers wrap to 0 at the third one, inside the first group.
    for (const char* first : {"0", "65534"}) {
        SCOPED_TRACE(std::string("first sequence number ") + first);
        const std::string packets = dir / (std::string("packets-") + first);
        ASSERT_TRUE(run_command(kShareClient + " packetize '" + clip + "' '" + packets + "' --fec 8,2 --seq " + first +
                                " --size 640x360"));
        const auto datagrams = read_datagrams(packets);
        ASSERT_GT(datagrams.size(), units.size());
        for (uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(seed);
            const outcome o = run_with_loss(datagrams, units, seed);
            total.recoverable += o.recoverable;
            total.unrecoverable += o.unrecoverable;
            total.rebuilt_packets += o.rebuilt_packets;
        }
    }
    // The loss must have exercised both outcomes and the rebuilding itself.
    EXPECT_GT(total.rebuilt_packets, 20u);
    EXPECT_GT(total.unrecoverable, 0u);
    EXPECT_GT(total.recoverable, 100u);
}

}  // namespace
