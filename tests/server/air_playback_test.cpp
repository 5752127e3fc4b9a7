// HTTP playback on the control connection: the replies byte for byte, what reaches the media
// session (the notice for a URL, steering, pictures), the requests prepared for the reverse
// channel, the "/play" bodies in text and binary property-list form, slideshow settings and
// the slideshow pictures the sender answers with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "server/air_handlers.h"
#include "server/pl_node.h"
#include "tests/server/protocol_test_util.h"
#include "tests/server/recording_media.h"

namespace air_playback_test {

using namespace miravon::test;
using strings = std::vector<std::string>;

// Accepted requests are compared with this whole string, so header order matters as much as
// content. kDate stands where a real reply has the current time. The 400 replies further down
// carry kServer and no Date line.
const std::string kOk = std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: ") + kDate + "\r\n\r\n";
constexpr char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr char kDoctype[] =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";

// Copies out what the protocol has prepared for the reverse channel, which is separate from the
// reply that ask returns. The copy goes by length, so it does not depend on a terminator, and a
// length of 0 gives the empty string the tests read as "nothing pending".
std::string pending(air_negotiation* p) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    p->get_reply(&data, &length);
    return std::string(reinterpret_cast<const char*>(data), length);
}

// The session id goes into the header while the body's sessionID stays 1, so Content-Length does
// not depend on the id. The mix of "\n\r\n" and "\r\n" line ends is part of the expected bytes and
// must not be evened out.
std::string event_request(const std::string& session_id, const char* state) {
    const std::string body =
        std::string(kHead) + "\n\r\n" + kDoctype +
        "\n\r\n<plist version=\"1.0\">\r\n<dict>\r\n<key>category</key>\r\n<string>video</string>\r\n"
        "<key>sessionID</key>\r\n<integer>1</integer>\r\n<key>state</key>\r\n<string>" +
        state + "</string>\r\n</dict>\r\n</plist>";
    return "POST /event HTTP/1.1\r\nContent-Type: text/x-apple-plist+xml\r\nX-Apple-Session-ID: " +
           session_id + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string asset_request(const std::string& session_id) {
    return "GET /slideshows/1/assets/1 HTTP/1.1\r\nAccept: "
           "application/x-apple-binary-plist\r\nContent-Length: 0\r\n"
           "X-Apple-Session-ID: " +
           session_id + "\r\n\r\n";
}

// A binary property list of `dict`, which it frees.
std::string binary_list(pl_node dict) {
    // The caller's dict is gone after this call and must not be used again. The serialized buffer
    // is a separate allocation released with free, so the bytes are copied into the string first.
    // The check is an EXPECT because gtest's ASSERT macros need a function returning void.
    uint8_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(pl_to_binary(dict, &out, &length), 0);
    std::string bytes(reinterpret_cast<const char*>(out), length);
    std::free(out);
    pl_free(dict);
    return bytes;
}

// Follows one connection object through reverse, play and playback-info. The order matters: the id
// stored by the reverse request is the one the later loading event carries, though the play
// request itself names none.
TEST(air_playback, the_reverse_channel_opens_and_a_play_request_prepares_its_loading_event) {
    recording_media media;
    negotiation_ptr p = make_protocol(true, &media);
    const std::string id = "B3A6A7D4-7E59-4A79-A2B1-0D1C9C8E2F10";
    const answer reverse =
        ask(p.get(), "POST /reverse HTTP/1.1",
            {{"X-Apple-Session-ID", id}, {"Upgrade", "PTTH/1.0"}, {"Connection", "Upgrade"}});
    EXPECT_EQ(reverse.result, 11);
    EXPECT_EQ(reverse.reply, std::string("HTTP/1.1 101 Switching Protocols\r\nDate: ") + kDate +
                                 "\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n");
    std::string reverse_id;
    p->get_session_id_b(&reverse_id);
    EXPECT_EQ(reverse_id, id);
    // Opening the channel prepares nothing by itself, so the event found after the play below must
    // come from that play.
    EXPECT_EQ(pending(p.get()), "");

    // airplay-protocol's body: the location runs up to "Start-Position", its line end with it.
    const answer play = ask(p.get(), "POST /play HTTP/1.1", {{"Content-Type", "text/parameters"}},
                            "Content-Location: http://10.0.0.9/clip.mp4\nStart-Position: 0.25\n");
    EXPECT_EQ(play.result, 13);
    EXPECT_EQ(play.reply, kOk);
    ASSERT_EQ(media.items.size(), 1u);
    EXPECT_EQ(media.items[0].media_type, 4097);
    EXPECT_EQ(media.items[0].sample_bits, 8);
    EXPECT_FALSE(media.items[0].has_info);
    EXPECT_EQ(media.items[0].data, "http://10.0.0.9/clip.mp4\n");
    EXPECT_DOUBLE_EQ(media.items[0].start_position, 0.25);
    EXPECT_EQ(pending(p.get()), event_request(id, "loading"));

    // A session id too long for the pending request's room is cut with it.
    ask(p.get(), "POST /reverse HTTP/1.1", {{"X-Apple-Session-ID", std::string(2000, 'i')}});
    // Asking for playback info prepares a loading event as well, which gives a fresh request with
    // the new id without a second play.
    ask(p.get(), "GET /playback-info HTTP/1.1");
    // The three header parts before the id take 22 + 38 + 20 = 80 bytes, so 943 of the 2000
    // letters fit into 1023. The cut falls inside the id, and the Content-Length line and the body
    // are lost with the rest.
    EXPECT_EQ(pending(p.get()), event_request(std::string(2000, 'i'), "loading").substr(0, 1023));
}

TEST(air_playback, play_reads_text_and_binary_bodies_and_refuses_what_it_cannot_start) {
    // A null location marks a body that must be refused; start is then not looked at. An empty
    // location is different: the play is accepted and the session receives an empty string.
    struct play_case {
        const char* name;
        std::string body;
        int32_t result;
        const char* location;
        double start;
    };
    pl_node with_data = pl_new_dict();
    const std::string url = "http://10.0.0.9/movie.m3u8";
    // The location is stored as raw data without a terminator, so the reader has to go by the
    // node's length.
    pl_dict_set(with_data, "Content-Location",
                pl_new_data(reinterpret_cast<const uint8_t*>(url.data()), static_cast<uint32_t>(url.size())));
    pl_dict_set(with_data, "Start-Position", pl_new_real(0.5));
    pl_node host_path = pl_new_dict();
    pl_dict_set(host_path, "host", pl_new_string("10.0.0.9:7001"));
    pl_dict_set(host_path, "path", pl_new_string("/stream.m3u8"));
    pl_node with_date = pl_new_dict();
    pl_dict_set(with_date, "Content-Location", pl_new_string("http://a/b"));
    pl_dict_set(with_date, "Start-Estimated-Date", pl_new_real(1.0));
    const play_case cases[] = {
        {"text", "Content-Location: http://h/v.mp4\r\nStart-Position: 12.5", 13, "http://h/v.mp4\r\n", 12.5},
        {"position before location: the location runs to the end",
         "Start-Position: 3\nContent-Location: http://h/v.mp4\n", 13, "http://h/v.mp4\n", 3},
        {"binary, location as data", binary_list(with_data), 13, "http://10.0.0.9/movie.m3u8", 0.5},
        {"binary, host and path", binary_list(host_path), 13, "http://10.0.0.9:7001/stream.m3u8", 0},
        {"binary with a start date", binary_list(with_date), 10, nullptr, 0},
        {"text with a start date", "Content-Location: http://h/v\nStart-Estimated-Date: 0\n", 10, nullptr, 0},
        {"no location", "Start-Position: 0\n", 10, nullptr, 0},
        {"no start", "Content-Location: http://h/v\n", 10, nullptr, 0},
        {"no body", "", 10, nullptr, 0},
        {"location key at the very end", "Start-Position: 1 Content-Location", 13, "", 1},
    };
    for (const play_case& c : cases) {
        SCOPED_TRACE(c.name);
        recording_media media;
        negotiation_ptr p = make_protocol(true, &media);
        // No Content-Type is passed, for text or for binary bodies, so the cases do not lean on
        // that header to tell the two forms apart.
        const answer a = ask(p.get(), "POST /play HTTP/1.1", {}, c.body);
        EXPECT_EQ(a.result, c.result);
        // The null check has to come first, because comparing a std::string with a null char
        // pointer is undefined. The ASSERT on the size likewise guards the access to items[0].
        if (c.location) {
            ASSERT_EQ(media.items.size(), 1u);
            EXPECT_EQ(media.items[0].data, c.location);
            EXPECT_DOUBLE_EQ(media.items[0].start_position, c.start);
        } else {
            EXPECT_TRUE(media.items.empty());
            EXPECT_EQ(a.reply, std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n") + kServer + "\r\n")
                << "refused";
        }
    }
    // A start date refuses this and every later play that does not name a start again.
    recording_media media;
    negotiation_ptr p = make_protocol(true, &media);
    EXPECT_EQ(ask(p.get(), "POST /play HTTP/1.1", {}, "Content-Location: a\nStart-Estimated-Date: 1").result,
              10);
    // This must run on the same connection object as the refused play above, as it checks that
    // naming a start position lifts what the start date left behind.
    EXPECT_EQ(ask(p.get(), "POST /play HTTP/1.1", {}, "Content-Location: a\nStart-Position: 1").result, 13);
    // Without a media session, or without a record, nothing plays.
    EXPECT_EQ(ask(make_protocol(true, nullptr).get(), "POST /play HTTP/1.1", {}, cases[0].body).result, 10);
    // cases[0] was accepted above, so the refusal comes from the set-up and not from the body. The
    // temporary protocol lives until the end of the full expression, which keeps the pointer from
    // get() valid during ask.
    EXPECT_EQ(ask(make_protocol(false).get(), "POST /play HTTP/1.1", {}, cases[0].body).result, 10);
}

TEST(air_playback, steering_reaches_the_media_session) {
    // calls is the complete, ordered list of what the recording session must see, so an extra or
    // swapped call fails the case too.
    struct steer_case {
        std::string line;
        int32_t result;
        strings calls;
    };
    // A rate of 0.49 or no value at all gives "set 2", 1.0 gives "set 3". Volume is scaled by 100
    // and limited to 0..255: 0.5 becomes 50, 9 would be 900 and becomes 255, -1 becomes 0. The
    // "/x/rate" row shows that a path in front of the command does not matter.
    const steer_case cases[] = {
        {"POST /rate?value=0.000000 HTTP/1.1", 0, {"set 2 -"}},
        {"POST /rate?value=1.000000 HTTP/1.1", 0, {"set 3 -"}},
        {"POST /x/rate?value=0.49 HTTP/1.1", 0, {"set 2 -"}},
        {"POST /rate HTTP/1.1", 0, {"set 2 -"}},
        {"POST /volume?value=0.5 HTTP/1.1", 0, {"control 5 50"}},
        {"POST /volume?value=9 HTTP/1.1", 0, {"control 5 255"}},
        {"POST /volume?value=-1 HTTP/1.1", 0, {"control 5 0"}},
        {"POST /stop HTTP/1.1", 14, {"set 4 -"}},
        {"POST /scrub?position=30 HTTP/1.1", 0, {"get 1", "set 1 0.250000"}},
        {"POST /getProperty?playbackAccessLog HTTP/1.1", 0, {}},
    };
    for (const steer_case& c : cases) {
        SCOPED_TRACE(c.line);
        recording_media media;
        // This is the duration the session returns for "get 1". The scrub row needs it, because
        // the position is passed on as a fraction: 30 / 120 = 0.250000.
        media.answers[1] = 120;
        negotiation_ptr p = make_protocol(true, &media);
        const answer a = ask(p.get(), c.line);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.reply, kOk);
        EXPECT_EQ(media.calls, c.calls);
        // Without a media session, everything but the other POSTs fails unanswered.
        const answer none = ask(make_protocol(true, nullptr).get(), c.line);
        // The empty call list doubles as the selector: a request that asks nothing of the media
        // session succeeds without one, the others give 10.
        EXPECT_EQ(none.result, c.calls.empty() ? 0 : 10);
    }
    // A scrub while the session knows no duration seeks nothing.
    recording_media media;
    negotiation_ptr p = make_protocol(true, &media);
    EXPECT_EQ(ask(p.get(), "POST /scrub?position=30 HTTP/1.1").result, 0);
    // The duration is asked for first, and with none to divide by, no "set 1" follows.
    EXPECT_EQ(media.calls, (strings{"get 1"}));
}

TEST(air_playback, position_and_playback_info_come_from_the_media_session) {
    recording_media media;
    negotiation_ptr p = make_protocol(true, &media);
    // Stops after the Date line because Content-Length comes next in these replies and differs
    // with the numbers printed in the body.
    const std::string scrub_head =
        std::string("HTTP/1.1 200 OK\r\nContent-Type: text/parameters\r\nDate: ") + kDate + "\r\n";
    // A session that answers nothing: zeros, 38 bytes.
    EXPECT_EQ(ask(p.get(), "GET /scrub HTTP/1.1").reply,
              scrub_head + "Content-Length: 38\r\n\r\nduration: 0.000000\r\nposition: 0.000000");

    // Builds the full expected reply from the four values that vary; the three buffer entries are
    // the same in each reply tested here. ready is passed as a finished tag, not as text to be
    // wrapped.
    auto info = [&](const char* duration, const char* position, const char* rate, const char* ready) {
        const std::string body =
            std::string(kHead) + "\r\n" + kDoctype +
            "\r\n<plist version=\"1.0\">\r\n<dict>\r\n<key>duration</key>\r\n<real>" + duration +
            "</real>\r\n<key>playbackBufferEmpty</key>\r\n<true/>\r\n<key>playbackBufferFull</key>"
            "\r\n<false/>\r\n<key>playbackLikelyToKeepUp</key>\r\n<false/>\r\n<key>position</key>"
            "\r\n<real>" +
            position + "</real>\r\n<key>rate</key>\r\n<real>" + rate +
            "</real>\r\n<key>readyToPlay</key>\r\n" + ready + "\r\n</dict>\r\n</plist>\r\n";
        return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/x-apple-plist+xml\r\nDate: ") + kDate +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    ask(p.get(), "POST /rate?value=1 HTTP/1.1");
    // The rate request above was recorded too. Clearing it leaves just the queries made by
    // playback-info for the comparison below.
    media.calls.clear();
    answer a = ask(p.get(), "GET /playback-info HTTP/1.1");
    EXPECT_EQ(a.result, 2);
    EXPECT_EQ(a.reply, info("0.000000", "0.000000", "1.000000", "<false/>"));
    EXPECT_EQ(media.calls, (strings{"get 1", "get 2", "get 3"}));
    // No reverse request was made on this connection, so the event is prepared with an empty
    // session id rather than left out.
    EXPECT_EQ(pending(p.get()), event_request("", "loading"));

    media.answers[1] = 120;
    media.answers[2] = 0.25;
    // The session reports its position as a fraction, so 0.25 of 120 seconds is printed as
    // 30.000000. The body is 20 + 2 + 19 = 41 bytes.
    EXPECT_EQ(ask(p.get(), "GET /scrub HTTP/1.1").reply,
              scrub_head + "Content-Length: 41\r\n\r\nduration: 120.000000\r\nposition: 30.000000");
    // The session's answers stay as they were, so the rate of 0 in the next reply follows from
    // this request.
    ask(p.get(), "POST /rate?value=0 HTTP/1.1");
    EXPECT_EQ(ask(p.get(), "GET /playback-info HTTP/1.1").reply,
              info("120.000000", "30.000000", "0.000000", "<true/>"));

    for (const char* line : {"GET /scrub HTTP/1.1", "GET /playback-info HTTP/1.1"}) {
        const answer none = ask(make_protocol(true, nullptr).get(), line);
        EXPECT_EQ(none.result, 10) << line;
    }
}

TEST(air_playback, pictures_by_asset_action) {
    struct photo_case {
        const char* name;
        headers fields;
        bool needs_code;
        int32_t result;
        int32_t flags;  // -1: nothing pushed
        bool data;
    };
    // The flags combine two bits: 1 keeps the picture, 2 shows it, and 3 does both. Result 12 goes
    // with the cases that show something; keeping alone gives 0. An empty action counts as no
    // action, an unknown one is refused and pushes nothing.
    const photo_case cases[] = {
        {"no action: keep and show", {{"X-Apple-AssetKey", "F1B2"}}, false, 12, 3, true},
        {"empty action", {{"X-Apple-AssetKey", "F1B2"}, {"X-Apple-AssetAction", ""}}, false, 12, 3, true},
        {"cache only",
         {{"X-Apple-AssetKey", "F1B2"}, {"X-Apple-AssetAction", "cacheOnly"}},
         false,
         0,
         1,
         true},
        {"show the cached one",
         {{"X-Apple-AssetKey", "F1B2"}, {"X-Apple-AssetAction", "displayCached"}},
         false,
         12,
         2,
         false},
        {"unknown action",
         {{"X-Apple-AssetKey", "F1B2"}, {"X-Apple-AssetAction", "delete"}},
         false,
         9,
         -1,
         false},
        {"code not proved: challenged", {{"X-Apple-AssetKey", "F1B2"}}, true, 20, -1, false},
    };
    // The space after each group of escapes is needed: a hex escape takes in all hex digits that
    // follow it.
    const std::string jpeg = "\xFF\xD8\xFF\xE0 picture \xFF\xD9";
    for (const photo_case& c : cases) {
        SCOPED_TRACE(c.name);
        recording_media media;
        negotiation_ptr p = make_protocol(true, &media);
        if (c.needs_code) p->set_password("3141");
        // The picture is sent in each case, also with displayCached, where the session must still
        // receive empty data: the body is dropped and the key alone names the picture.
        const answer a = ask(p.get(), "PUT /photo HTTP/1.1", c.fields, jpeg);
        EXPECT_EQ(a.result, c.result);
        if (c.result == 20) {
            // rfind with position 0 is a "starts with" test, so just the status line of the
            // challenge is fixed here.
            EXPECT_EQ(a.reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << a.reply;
        } else {
            EXPECT_EQ(a.reply, c.result == 9 ? std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n") +
                                                   kServer + "\r\n"
                                             : kOk);
        }
        // Must come before the ASSERT below, which expects exactly one pushed item.
        if (c.flags < 0) {
            EXPECT_TRUE(media.items.empty());
            continue;
        }
        ASSERT_EQ(media.items.size(), 1u);
        const recording_media::item& item = media.items[0];
        EXPECT_EQ(item.media_type, 4096);
        EXPECT_EQ(item.name, "F1B2");
        EXPECT_EQ(item.flags, c.flags);
        EXPECT_EQ(item.data, c.data ? jpeg : "");
    }
    EXPECT_EQ(ask(make_protocol(true, nullptr).get(), "PUT /photo HTTP/1.1", {}, jpeg).result, 10);

    // Other PUTs are answered with no content.
    negotiation_ptr p = make_protocol();
    EXPECT_EQ(ask(p.get(), "PUT /setProperty?forwardEndTime HTTP/1.1").reply,
              std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nDate: ") + kDate + "\r\n\r\n");
}

// Uses two connection objects: p takes the slideshow settings and prepares the first picture
// request, channel takes the sender's answer and prepares the next. The session id S1 is what both
// requests have in common.
TEST(air_playback, a_playing_slideshow_asks_for_pictures_and_keeps_each_answer) {
    recording_media media;
    negotiation_ptr p = make_protocol(true, &media);
    ask(p.get(), "POST /reverse HTTP/1.1", {{"X-Apple-Session-ID", "S1"}});
    // Left open inside the state string, so that the playing and the stopped request differ in
    // nothing but the state appended to it.
    const std::string settings =
        std::string(kHead) + kDoctype +
        "<plist version=\"1.0\"><dict><key>settings</key><dict><key>slideDuration</key>"
        "<integer>5</integer><key>theme</key><string>Classic</string></dict>"
        "<key>state</key><string>";
    // The length is written out: 38 bytes of XML head, 102 of doctype and 29 for the empty plist
    // make 169. Changing any of these texts means changing the number.
    const std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Length: 169\r\nDate: ") + kDate +
                              "\r\n\r\n" + kHead + kDoctype + "<plist version=\"1.0\"></plist>";
    answer a = ask(p.get(), "PUT /slideshows/1 HTTP/1.1", {}, settings + "Playing</string></dict></plist>");
    EXPECT_EQ(a.result, 2);
    EXPECT_EQ(a.reply, reply);
    EXPECT_EQ(p->session()->slide_duration, 5);
    EXPECT_EQ(p->session()->slide_theme, "Classic");
    EXPECT_EQ(pending(p.get()), asset_request("S1"));

    // The sender's answer on the reverse channel: the picture is kept, the next one asked.
    pl_node info = pl_new_dict();
    pl_dict_set(info, "id", pl_new_integer(7));
    pl_node asset = pl_new_dict();
    const std::string jpeg = "\xFF\xD8 slide \xFF\xD9";
    // 11 is the length of the picture: two marker bytes, the seven characters of " slide " and two
    // more marker bytes.
    pl_dict_set(asset, "data", pl_new_data(reinterpret_cast<const uint8_t*>(jpeg.data()), 11));
    pl_dict_set(asset, "info", info);
    // Frees asset; info was placed inside it and is not released separately.
    const std::string answer_body = binary_list(asset);
    negotiation_ptr channel = make_protocol(true, &media);
    // This object has seen no reverse request, so the id has to be given to it by hand for its
    // next picture request to carry S1.
    channel->set_reverse_session_id("S1");
    a = ask(channel.get(), "HTTP/1.1 200 OK",
            {{"Content-Length", std::to_string(answer_body.size())},
             {"Content-Type", "application/x-apple-binary-plist"}},
            answer_body);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(
        std::string(channel->session()->slideshow_asset.begin(), channel->session()->slideshow_asset.end()),
        jpeg);
    EXPECT_EQ(channel->session()->slideshow_asset_id, 7);
    // The next request is the same as the first, down to "assets/1" in the path; the id 7 from the
    // answer does not enter it.
    EXPECT_EQ(pending(channel.get()), asset_request("S1"));
    // An answer without a body gives 6 whether the length is stated as 0 or left out, against 1
    // for the answer with a picture.
    EXPECT_EQ(ask(channel.get(), "HTTP/1.1 200 OK", {{"Content-Length", "0"}}).result, 6);
    EXPECT_EQ(ask(channel.get(), "HTTP/1.1 200 OK").result, 6);

    // Stopped, or settings that are not XML, ask for nothing.
    negotiation_ptr q = make_protocol(true, &media);
    EXPECT_EQ(
        ask(q.get(), "PUT /slideshows/1 HTTP/1.1", {}, settings + "stopped</string></dict></plist>").result,
        0);
    EXPECT_EQ(q->session()->slideshow_playing, 0);
    EXPECT_EQ(ask(q.get(), "PUT /slideshows/1 HTTP/1.1", {}, "bplist00 not xml").result, 0);
    EXPECT_EQ(pending(q.get()), "");
    // All three protocols share this media object, so this covers the whole test: slideshow
    // pictures stay in the session's slideshow_asset and are not pushed the way "/photo" pictures
    // are.
    EXPECT_TRUE(media.items.empty());
}

}  // namespace
