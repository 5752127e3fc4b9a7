// Share-stream packets made in the tests: media packets with the frame-info elements, FEC
// packets over a group, cursor packets, and pooled buffers holding them.
#pragma once

#include <gtest/gtest.h>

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
    EXPECT_TRUE(Corvane::FrameInfoElement::Build(sizeof e3, e3, f3, nullptr));
    EXPECT_TRUE(Corvane::FrameInfoExElement::Build(sizeof e4, e4, f4, nullptr));
    EXPECT_TRUE(Corvane::SourceSizeElement::Build(sizeof e6, e6, 1280, 720, nullptr));
    std::vector<const uint8_t*> elements = {e3, e6, e4};
    if (m.stream_id >= 0) {
        EXPECT_TRUE(Corvane::StreamIdElement::Build(sizeof e7, e7, static_cast<uint8_t>(m.stream_id), nullptr));
        elements.push_back(e7);
    }
    uint8_t block[64];
    size_t block_size = 0;
    EXPECT_TRUE(Corvane::BuildExtensionBlock(sizeof block, block, elements.size(), elements.data(), &block_size));
    rtp_header_t h;
    h.marker_pt = static_cast<uint8_t>(m.payload_type << 1);
    h.sequence = m.sequence;
    h.timestamp = m.timestamp;
    h.ssrc = 0x1234;
    bytes out(2048);
    size_t size = 0;
    EXPECT_TRUE(rtp_build(out.size(), out.data(), h, block, block_size, m.payload.data(), m.payload.size(), 1, &size));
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
    EXPECT_TRUE(rtp_build(out.size(), out.data(), h, nullptr, 0, payload.data(), payload.size(), 1, &size));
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
    EXPECT_EQ(Corvane::FecEncode(code, data.data(), sizes.data(), 0, out.data()), 0);
    EXPECT_EQ(Corvane::FecEncode(code, length_data.data(), nullptr, 2, out_lengths.data()), 0);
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
