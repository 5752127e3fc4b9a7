// Session parameters: the volume a sender sets reaches the media session as its level (mute
// as 0), GET_PARAMETER answers the volume line, cover art becomes a picture, and DMAP track
// metadata fills the now-playing texts field by field.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "server/air_handlers.h"
#include "tests/server/protocol_test_util.h"
#include "tests/server/recording_media.h"

namespace air_parameters_test {

using namespace miravon::test;
using bytes = std::string;

// Replies are compared as whole strings, so the order of the header lines is part of what is
// tested. The CSeq of 7 is the one that set_parameter sends.
constexpr char kSetHead[] =
    "RTSP/1.0 200 OK\r\nCSeq: 7\r\nServer: AirTunes/220.68\r\nContent-Length: 0\r\n\r\n";

// Builds one DMAP field: a four-character code, the length as four bytes with the highest first,
// then the value. "minm" with "A Song" gives 4 + 4 + 6 = 14 bytes with the length bytes 0, 0, 0,
// 6. A container is made by passing other fields as the value.
bytes field(const std::string& code, const bytes& value) {
    const uint32_t n = static_cast<uint32_t>(value.size());
    bytes out = code;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(n >> shift));
    return out + value;
}

answer set_parameter(air_negotiation* p, const std::string& type, const bytes& body) {
    return ask(p, "SET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0", {{"CSeq", "7"}, {"Content-Type", type}}, body);
}

TEST(air_parameters, volume_maps_to_the_media_session_level) {
    // (v / 31 + 1) × 255, truncated and limited to 0 … 255.
    struct level_case {
        double volume;
        int32_t level;
    };
    // For -30 the sum is (1 - 30/31) × 255 = 8.2, so 8. Between -30.9 (0.8, so 0) and -30.8 (1.6,
    // so 1) lies the first audible level. The huge values and NaN have to be handled before the
    // conversion, as C++ leaves an int32_t cast of a number out of range undefined.
    const level_case levels[] = {
        {0, 255},
        {-30, 8},
        {-15, 131},
        {-0.5, 250},
        {-144, 0},
        {-31, 0},
        {-31.5, 0},
        {-30.9, 0},
        {-30.8, 1},
        {12, 255},
        {1e300, 255},
        {-1e300, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const level_case& c : levels)
        EXPECT_EQ(air_volume_level(c.volume), c.level) << c.volume;

    struct request_case {
        const char* body;
        const char* control;
    };
    // The number is read past extra spaces and ends with its line, so the progress line in the
    // fourth case does not disturb it: 16/31 × 255 = 131.6 gives 131.
    const request_case requests[] = {
        {"volume: -30.000000\r\n", "control 5 8"},
        {"volume: 0.000000\r\n", "control 5 255"},
        // Mute reaches the session as 0.
        {"volume: -144.000000\r\n", "control 5 0"},
        {"volume:   -15  \r\nprogress: 1/2/3\r\n", "control 5 131"},
        // "volume" without its line reads 0 dB.
        {"the volume", "control 5 255"},
    };
    for (const request_case& c : requests) {
        SCOPED_TRACE(c.body);
        // A new recorder for each case, so the comparison also proves that one request causes
        // exactly one call.
        recording_media media;
        negotiation_ptr p = make_protocol(true, &media);
        const answer a = set_parameter(p.get(), "text/parameters", c.body);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.reply, kSetHead);
        EXPECT_EQ(media.calls, (std::vector<std::string>{c.control}));
    }
}

TEST(air_parameters, answers_the_volume_and_takes_progress_and_other_types) {
    recording_media media;
    negotiation_ptr p = make_protocol(true, &media);
    const answer get =
        ask(p.get(), "GET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0", {{"CSeq", "3"}}, "volume\r\n");
    EXPECT_EQ(get.result, 0);
    // The length covers the line end: 8 for "volume: ", 9 for the number and 2 for CR and LF make
    // 19. No volume was set on this connection before.
    EXPECT_EQ(get.reply,
              "RTSP/1.0 200 OK\r\nContent-Type: text/parameters\r\nCSeq: 3\r\nServer: AirTunes/220.68\r\n"
              "Content-Length: 19\r\n\r\nvolume: -9.375000\r\n");

    struct quiet_case {
        const char* type;
        const char* body;
    };
    // These are answered like any other request but leave the media session alone. The content
    // type decides: a volume line sent as text/plain is not acted on.
    const quiet_case quiet[] = {
        {"text/parameters", "progress: 1/2/3\r\n"},
        {"TEXT/Parameters", "progress: 1/2/3\r\n"},
        {"text/plain", "volume: -3\r\n"},
        {"", ""},
    };
    for (const quiet_case& c : quiet) {
        SCOPED_TRACE(c.type);
        const answer a = set_parameter(p.get(), c.type, c.body);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.reply, kSetHead);
    }
    // One check after the loop covers the GET request and all the quiet ones, since they share a
    // recorder.
    EXPECT_TRUE(media.calls.empty());

    // Without a media session, or without a record, a volume or a picture fails.
    for (const bool record : {true, false}) {
        // In the second round there is no record at all; the results must be the same as with a
        // record that lacks a media session.
        negotiation_ptr none = make_protocol(record, nullptr);
        EXPECT_EQ(set_parameter(none.get(), "text/parameters", "volume: -3\r\n").result, 10);
        EXPECT_EQ(set_parameter(none.get(), "image/jpeg", "\xFF\xD8\xFF").result, 10);
        // Progress needs no media session, so it succeeds where the volume and the picture give
        // 10.
        EXPECT_EQ(set_parameter(none.get(), "text/parameters", "progress: 1/2/3\r\n").result, 0);
    }
}

TEST(air_parameters, cover_art_becomes_a_shown_picture) {
    recording_media media;
    negotiation_ptr p = make_protocol(true, &media);
    // The length 11 is given because the text contains zero bytes, at which a plain literal would
    // end. With 300 bytes of filling and the two end bytes the picture has 313.
    const bytes jpeg =
        std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(300, '\x5A') + "\xFF\xD9";
    // The type is written in mixed case on purpose: it must match in the same way as "image/jpeg".
    const answer a = set_parameter(p.get(), "Image/JPEG", jpeg);
    EXPECT_EQ(a.result, 15);
    EXPECT_EQ(a.reply, kSetHead);
    ASSERT_EQ(media.items.size(), 1u);
    const recording_media::item& item = media.items[0];
    EXPECT_EQ(item.media_type, 4096);
    EXPECT_EQ(item.sample_bits, 8);
    // Asserted before the name and flags are read, as those belong to the item's info.
    ASSERT_TRUE(item.has_info);
    EXPECT_EQ(item.name, "audiophoto");
    EXPECT_EQ(item.flags, 2);
    EXPECT_EQ(item.sequence, 0);
    EXPECT_EQ(item.timestamp, 0);
    // The picture is passed on byte for byte, zero bytes included, without being decoded.
    EXPECT_EQ(item.data, jpeg);
}

TEST(air_parameters, dmap_metadata_fills_the_now_playing_texts) {
    negotiation_ptr p = make_protocol();
    // Lists the three texts as title, artist and album; the getter without a suffix is the one for
    // the album.
    const auto texts = [&] {
        return std::vector<std::string>{p->get_now_playing_a(), p->get_now_playing_b(), p->get_now_playing()};
    };
    using strings = std::vector<std::string>;

    // A listing item as senders post it, with fields the receiver does not keep.
    const bytes first =
        field("mlit", field("mikd", "\x02") + field("minm", "A Song") + field("asar", "An Artist") +
                          field("asal", "An Album") + field("asgn", "Genre") +
                          field("mper", bytes(8, '\x01')) + field("astm", std::string("\0\0\x0b\xb8", 4)));
    answer a = set_parameter(p.get(), "application/x-dmap-tagged", first);
    EXPECT_EQ(a.result, 16);
    EXPECT_EQ(a.reply, kSetHead);
    EXPECT_EQ(texts(), (strings{"A Song", "An Artist", "An Album"}));

    // Fields absent from a later body, and an empty item name, keep their texts.
    EXPECT_EQ(set_parameter(p.get(), "Application/X-DMAP-Tagged",
                            field("mlit", field("asal", "Another") + field("minm", "")))
                  .result,
              16);
    EXPECT_EQ(texts(), (strings{"A Song", "An Artist", "Another"}));

    // A body the decoder rejects keeps what came before the bad field.
    bytes broken = field("minm", "Second Song") + field("asar", "Cut Artist");
    // The last field still announces 10 bytes but has 9. It is dropped as a whole, so the artist
    // does not become "Cut Artis", while the title before it has already been stored.
    broken.pop_back();
    EXPECT_EQ(set_parameter(p.get(), "application/x-dmap-tagged", broken).result, 16);
    EXPECT_EQ(texts(), (strings{"Second Song", "An Artist", "Another"}));

    // Texts are taken as sent, bytes of UTF-8 included; no body changes nothing.
    EXPECT_EQ(set_parameter(p.get(), "application/x-dmap-tagged", field("asar", "Bj\xC3\xB6rk")).result, 16);
    // An empty body gives the same result as a full one, so the result alone does not tell whether
    // a text changed.
    EXPECT_EQ(set_parameter(p.get(), "application/x-dmap-tagged", "").result, 16);
    EXPECT_EQ(texts(), (strings{"Second Song", "Bj\xC3\xB6rk", "Another"}));
}

}  // namespace
