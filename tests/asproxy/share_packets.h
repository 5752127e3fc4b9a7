// Share-stream packets made in the tests and benchmarks: media packets with the frame-info
// elements, FEC packets over a group, an H.264 clip as a share stream (with FEC and loss),
// cursor packets, and pooled buffers holding them.
//
// The builders check their own steps: as test expectations, or, where a benchmark defines
// SHARE_PACKETS_NO_GTEST, by stopping the program.
#pragma once

#ifndef SHARE_PACKETS_NO_GTEST
#include <gtest/gtest.h>
#define SHARE_CHECK(condition) EXPECT_TRUE(condition)
#else
#include <cstdio>
#include <cstdlib>
#define SHARE_CHECK(condition)                                                  \
    do {                                                                        \
        if (!(condition)) {                                                     \
            std::fprintf(stderr, "share packet builder failed: %s\n", #condition); \
            std::abort();                                                       \
        }                                                                       \
    } while (0)
#endif

#include <algorithm>
#include <cstring>
#include <vector>

#include "asproxy/common/rtp_helpers.h"
#include "asproxy/fec_code.h"
#include "asproxy/rtp_extensions.h"
#include "source/buffer_pool.h"

namespace share_test {

using bytes = std::vector<uint8_t>;

struct media {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    bytes payload;
    bool frame_start = true;
    bool frame_end = true;
    uint16_t frame_id = 1;
    uint16_t reference_id = 1;
    bool fec = true;  // FEC-protected
    bool group_start = false;
    bool group_end = false;
    uint8_t payload_type = 99;
    uint8_t layer = 0;
    bool type = true;
    bool flags = false;
    int stream_id = -1;  // element 7 when not negative
};

// Elements 3 and 4 (the receive side reads one, the FEC side the other) and 6.
inline bytes media_packet(const media& m) {
    Corvane::FrameInfoElement::Fields f3;
    f3.fec_protected = m.fec;
    f3.group_start = m.group_start;
    f3.group_end = m.group_end;
    f3.frame_start = m.frame_start;
    f3.frame_end = m.frame_end;
    f3.type = m.type;
    f3.flags = m.flags;
    f3.layer = m.layer;
    f3.frame_id = m.frame_id;
    f3.reference_id = m.reference_id;
    Corvane::FrameInfoExElement::Fields f4;
    f4.fec_protected = m.fec;
    f4.group_start = m.group_start;
    f4.group_end = m.group_end;
    f4.frame_start = m.frame_start;
    f4.frame_end = m.frame_end;
    f4.type = m.type;
    f4.value_b = m.layer & 3;
    f4.value_a = m.flags;
    f4.value1 = m.frame_id;
    f4.value2 = m.reference_id;
    f4.value3 = 0x4444;
    uint8_t e3[7], e4[9], e6[5], e7[2];
    SHARE_CHECK(Corvane::FrameInfoElement::Build(sizeof e3, e3, f3, nullptr));
    SHARE_CHECK(Corvane::FrameInfoExElement::Build(sizeof e4, e4, f4, nullptr));
    SHARE_CHECK(Corvane::SourceSizeElement::Build(sizeof e6, e6, 1280, 720, nullptr));
    std::vector<const uint8_t*> elements = {e3, e6, e4};
    if (m.stream_id >= 0) {
        SHARE_CHECK(Corvane::StreamIdElement::Build(sizeof e7, e7, static_cast<uint8_t>(m.stream_id), nullptr));
        elements.push_back(e7);
    }
    uint8_t block[64];
    size_t block_size = 0;
    SHARE_CHECK(Corvane::BuildExtensionBlock(sizeof block, block, elements.size(), elements.data(), &block_size));
    rtp_header_t h;
    h.marker_pt = static_cast<uint8_t>(m.payload_type << 1);
    h.sequence = m.sequence;
    h.timestamp = m.timestamp;
    h.ssrc = 0x1234;
    bytes out(2048);
    size_t size = 0;
    SHARE_CHECK(rtp_build(out.size(), out.data(), h, block, block_size, m.payload.data(), m.payload.size(), 1, &size));
    out.resize(size);
    return out;
}

// A plain RTP packet of `payload_type` carrying `payload`.
inline bytes rtp_packet(uint8_t payload_type, uint16_t sequence, const bytes& payload) {
    rtp_header_t h;
    h.marker_pt = static_cast<uint8_t>(payload_type << 1);
    h.sequence = sequence;
    h.ssrc = 0x1234;
    bytes out(2048);
    size_t size = 0;
    SHARE_CHECK(rtp_build(out.size(), out.data(), h, nullptr, 0, payload.data(), payload.size(), 1, &size));
    out.resize(size);
    return out;
}

// FEC packet `index` over the media packets of one group, as the sender makes it: the code
// over their 2-byte lengths and over the packets zero-extended to the longest. `lengths`
// replaces the true lengths when given.
inline bytes fec_packet(uint8_t index, uint16_t base, uint8_t m, const std::vector<bytes>& group,
                        std::vector<uint16_t> lengths = {}) {
    const auto k = static_cast<uint8_t>(group.size());
    if (lengths.empty())
        for (const auto& p : group)
            lengths.push_back(static_cast<uint16_t>(p.size()));
    std::vector<const uint8_t*> data, length_data;
    std::vector<uint32_t> sizes;
    std::vector<bytes> length_blocks;
    for (size_t i = 0; i < group.size(); ++i) {
        data.push_back(group[i].data());
        sizes.push_back(static_cast<uint32_t>(group[i].size()));
        length_blocks.push_back({static_cast<uint8_t>(lengths[i] >> 8), static_cast<uint8_t>(lengths[i])});
    }
    for (const auto& l : length_blocks)
        length_data.push_back(l.data());
    uint32_t longest = 0;
    for (uint32_t s : sizes)
        longest = std::max(longest, s);
    const Corvane::FecCode* code = Corvane::NewFecCode(uint32_t{k} + m, k);
    std::vector<bytes> coded(m, bytes(longest)), coded_lengths(m, bytes(2));
    std::vector<uint8_t*> out, out_lengths;
    for (uint8_t j = 0; j < m; ++j) {
        out.push_back(coded[j].data());
        out_lengths.push_back(coded_lengths[j].data());
    }
    SHARE_CHECK(Corvane::FecEncode(code, data.data(), sizes.data(), 0, out.data()) == 0);
    SHARE_CHECK(Corvane::FecEncode(code, length_data.data(), nullptr, 2, out_lengths.data()) == 0);
    bytes payload = {index, static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base), k, m};
    payload.insert(payload.end(), coded_lengths[index].begin(), coded_lengths[index].end());
    payload.insert(payload.end(), coded[index].begin(), coded[index].end());
    return rtp_packet(110, 0, payload);
}

// A cursor packet: flags, index and message time, then the body.
inline bytes cursor_packet(uint16_t index, uint32_t time, bool first, bool last, const bytes& body) {
    bytes p = {static_cast<uint8_t>((first ? 0x20 : 0) | (last ? 0x10 : 0)),
               0,
               static_cast<uint8_t>(index >> 8),
               static_cast<uint8_t>(index),
               static_cast<uint8_t>(time >> 24),
               static_cast<uint8_t>(time >> 16),
               static_cast<uint8_t>(time >> 8),
               static_cast<uint8_t>(time)};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// The NAL units of an Annex-B access unit without their start codes, delimiters left out: the
// frames a share sender sends.
inline std::vector<bytes> nal_units(const std::vector<uint8_t>& au) {
    std::vector<size_t> starts;
    for (size_t at = 0; at + 3 <= au.size(); ++at)
        if (au[at] == 0 && au[at + 1] == 0 && au[at + 2] == 1) starts.push_back(at + 3);
    std::vector<bytes> out;
    for (size_t i = 0; i < starts.size(); ++i) {
        size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : au.size();
        while (end > starts[i] && au[end - 1] == 0)
            --end;
        if ((au[starts[i]] & 0x1f) != 9)
            out.emplace_back(au.begin() + static_cast<ptrdiff_t>(starts[i]), au.begin() + static_cast<ptrdiff_t>(end));
    }
    return out;
}

// The packets of each picture: every NAL unit a frame under its own timestamp, whole or in
// FU-A fragments of 1000 bytes; slices of predicted pictures reference the frame before.
// Pictures whose `flagged` entry is true carry the flag that lets a frame through a backlog.
// A non-zero `group` protects the packets by FEC in groups of that many within each picture.
inline std::vector<std::vector<bytes>> share_packets(const std::vector<std::vector<uint8_t>>& clip, size_t keyint,
                                              const std::vector<bool>& flagged = {}, size_t group = 0) {
    std::vector<std::vector<media>> made(clip.size());
    uint16_t sequence = 0, id = 1;
    uint32_t timestamp = 0;
    for (size_t i = 0; i < clip.size(); ++i)
        for (const bytes& nal : nal_units(clip[i])) {
            std::vector<media>& packets = made[i];
            media m;
            m.frame_id = id;
            m.reference_id = i % keyint == 0 ? id : static_cast<uint16_t>(id - 1);
            m.type = i % keyint == 0;
            m.fec = false;
            m.flags = i < flagged.size() && flagged[i];
            m.timestamp = timestamp;
            const bool slice = (nal[0] & 0x1f) == 1 || (nal[0] & 0x1f) == 5;
            timestamp += slice ? 3600 : 1;
            ++id;
            if (nal.size() <= 1000) {
                m.sequence = sequence++;
                m.payload = nal;
                packets.push_back(m);
                continue;
            }
            for (size_t at = 1; at < nal.size(); at += 1000) {
                const size_t n = std::min<size_t>(1000, nal.size() - at);
                m.payload = {static_cast<uint8_t>((nal[0] & 0xe0) | 28),
                             static_cast<uint8_t>((at == 1 ? 0x80 : 0) | (at + n == nal.size() ? 0x40 : 0) | (nal[0] & 0x1f))};
                m.payload.insert(m.payload.end(), nal.begin() + static_cast<ptrdiff_t>(at),
                                 nal.begin() + static_cast<ptrdiff_t>(at + n));
                m.frame_start = at == 1;
                m.frame_end = at + n == nal.size();
                m.sequence = sequence++;
                packets.push_back(m);
            }
        }
    std::vector<std::vector<bytes>> pictures(clip.size());
    for (size_t i = 0; i < made.size(); ++i)
        for (size_t j = 0; j < made[i].size(); ++j) {
            media& m = made[i][j];
            if (group != 0) {
                m.fec = true;
                m.group_start = j % group == 0;
                m.group_end = j % group == group - 1 || j + 1 == made[i].size();
            }
            pictures[i].push_back(media_packet(m));
        }
    return pictures;
}

// The packets of `pictures` (made with FEC groups of `group`) as a lossy road delivers them:
// every `lose_every`-th media packet lost, and `fec_count` FEC packets after each group.
inline std::vector<std::vector<bytes>> lossy_with_fec(const std::vector<std::vector<bytes>>& pictures, size_t group,
                                                      uint8_t fec_count, size_t lose_every, size_t* lost) {
    std::vector<std::vector<bytes>> out(pictures.size());
    size_t sent = 0;
    *lost = 0;
    for (size_t i = 0; i < pictures.size(); ++i)
        for (size_t first = 0; first < pictures[i].size(); first += group) {
            const std::vector<bytes> g(pictures[i].begin() + static_cast<ptrdiff_t>(first),
                                       pictures[i].begin() + static_cast<ptrdiff_t>(std::min(first + group, pictures[i].size())));
            for (const bytes& p : g) {
                if (++sent % lose_every == 0) {
                    ++*lost;
                    continue;
                }
                out[i].push_back(p);
            }
            const auto base = static_cast<uint16_t>(g[0][2] << 8 | g[0][3]);
            for (uint8_t f = 0; f < fec_count; ++f)
                out[i].push_back(fec_packet(f, base, fec_count, g));
        }
    return out;
}

// A pool buffer holding `b`, with one reference for the caller.
inline Corvane::CSimpleBuffer* buffer_of(Corvane::CSimpleBufferPoolBase& pool, const bytes& b) {
    Corvane::CSimpleBuffer* buffer = pool.GetBuffer(static_cast<uint32_t>(std::max<size_t>(b.size(), 1)));
    std::memcpy(buffer->GetData(), b.data(), b.size());
    buffer->SetLength(static_cast<uint32_t>(b.size()));
    return buffer;
}

inline bytes bytes_of(const Corvane::CSimpleBuffer* buffer) {
    return bytes(buffer->GetData(), buffer->GetData() + buffer->GetLength());
}

}  // namespace share_test
