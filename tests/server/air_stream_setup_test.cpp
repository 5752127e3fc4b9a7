// The stream set-up requests through the dispatcher: property-list SETUP of mirroring and
// audio streams, the "Transport" SETUP, POST "/stream", ANNOUNCE, FLUSH and TEARDOWN, each
// with its exact reply and what it leaves in the record and the media session. Key material
// is the test senders' envelope, wrapped on the test side.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/net/transport.h"
#include "liveplay/liveplay.h"
#include "server/air_negotiation.h"
#include "server/plist.h"
#include "server/stream_key.h"
#include "tests/server/plist_test_util.h"
#include "tests/server/stream_key_test_util.h"

namespace air_stream_setup_test {

using namespace miravon::test;
using headers = std::vector<std::pair<std::string, std::string>>;

// Expected in each 200 and 400 reply these tests spell out, though its place differs: last before
// the blank line in a 400, after CSeq in the plain 200 replies, and before CSeq in property-list
// replies.
constexpr char kServer[] = "Server: AirTunes/220.68\r\n";
constexpr char kJack[] = "Audio-Jack-Status: connected; type=analog\r\n";
// Shared by the envelope built below and by the module that reopen() installs. If the two sides
// used different keys, the set-ups that should succeed could not recover kSessionKey.
const uint8_t kTestKek[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                              0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const key_bytes kSessionKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The five values are distinct, so a reply that names the wrong port fails on its number. A
// mirroring stream is answered with data port 7203, an audio stream with data port 7200 and
// control port 7201.
const air_media_ports kPorts = {7201, 7202, 7200, 7204, 7203};  // base+1, base+2, base, base+4, base+3

// The media session as the handlers see it: what it was opened with and told.
class recording_session final : public liveplay_it {
public:
    // The configuration is recorded before the result is returned, so a refused open still adds an
    // entry to opens.
    int32_t open(liveplay_config* config) override {
        opens.push_back(*config);
        return open_result;
    }
    int32_t push(const liveplay_item*) override { return 0; }
    int32_t set_property(int32_t, const double*) override { return 0; }
    int32_t get_property(int32_t, double*) override { return 0; }
    // Only a resume point with a non-null value is kept, and it is kept as a copy, so a check can
    // read it after the handler has returned. Other codes are accepted with 0 and leave no trace.
    int32_t control(int32_t code, void* value) override {
        if (code == liveplay_control::resume_point && value)
            resume_points.push_back(*static_cast<const liveplay_resume_point*>(value));
        return 0;
    }
    int32_t close() override { return 0; }

    // Grows over the whole test: neither run() nor reopen() clears it. A check that expects an
    // exact size therefore depends on which cases ran before it.
    std::vector<liveplay_config> opens;
    std::vector<liveplay_resume_point> resume_points;
    // 0 accepts the audio. The tests set -28 to refuse it, and the value stays in force across
    // reopen() until it is set again.
    int32_t open_result = 0;
};

struct negotiation_deleter {
    // The object comes from air_negotiation_create, so it has to go back through the matching
    // destroy function rather than through delete.
    void operator()(air_negotiation* p) const { air_negotiation_destroy(p); }
};
using negotiation_ptr = std::unique_ptr<air_negotiation, negotiation_deleter>;

Plist::Data as_data(const key_bytes& b) {
    return Plist::Data(b.begin(), b.end());
}
std::string binary(const Plist::Dictionary& d) {
    return plist_test::to_binary(Plist::Value(d));
}
Plist::Dictionary stream(std::initializer_list<std::pair<const std::string, Plist::Value>> members) {
    return Plist::Dictionary(members);
}
Plist::Array one(const Plist::Dictionary& d) {
    return Plist::Array{Plist::Value(d)};
}
// One line of base64, as SDP carries it.
std::string base64(const key_bytes& b) {
    std::string text, line;
    // The encoder may break its output into lines. The loop below drops CR and LF, because a break
    // inside an SDP attribute would end the attribute and cut the key short.
    Plist::base64_encode(b.data(), b.size(), text);
    for (const char c : text)
        if (c != '\r' && c != '\n') line += c;
    return line;
}

// Built at start-up from kSessionKey, so it must stay below it: objects in one source file are
// initialised in the order of their definitions. The envelope is 72 bytes long, which is why the
// cases with one byte less speak of 71.
const key_bytes kEnvelope = test_envelope(kTestKek, kSessionKey);
const key_bytes kIv(16, 0x42);

// One request, its exact reply, and what it leaves behind.
struct request_case {
    const char* name;
    std::string line;
    headers fields;
    std::string body;
    // What handle_request returns. In these cases 4 goes with mirroring or key set-up, 5 with
    // audio set-up, 3 with a TEARDOWN that has a property list, 0 with other accepted requests, 10
    // with a 400 reply, and 17 with a media session that refused to open.
    int32_t result;
    // Compared only when plist is empty. With both empty, the case demands that nothing at all was
    // answered, as for an accepted POST "/stream".
    std::string reply;   // exact; for a property-list reply, empty (the header block is fixed)
    Plist::Value plist;  // the reply's property list, when it has one
    // Runs after the reply has been compared, and is skipped when it is null or when the
    // connection has no session record.
    std::function<void(air_session&, recording_session&)> check;
};

std::string common(const char* cseq, bool jack = true) {
    // The closing blank line is left out so that a caller can append further headers, such as
    // Session and Transport. A caller with nothing to add must still append the last CRLF itself.
    return std::string("RTSP/1.0 200 OK\r\n") + (jack ? kJack : "") + "CSeq: " + cseq + "\r\n" + kServer;
}

// The answer to a request that could not be carried out.
std::string bad_request(const std::string& cseq, const char* version = "RTSP/1.0") {
    // An empty cseq drops the whole CSeq line, which is what the POST "/stream" cases need, as
    // they send none. The version repeats that of the request line, so those cases pass HTTP/1.1.
    return std::string(version) + " 400 Bad Request\r\n" + (cseq.empty() ? "" : "CSeq: " + cseq + "\r\n") +
           "Content-Length: 0\r\n" + kServer + "\r\n";
}

class stream_setup : public ::testing::Test {
protected:
    stream_setup() { reopen(); }
    // The installed module is not part of the fixture and would outlive it, so it is removed here
    // to keep one test's key from reaching the next.
    ~stream_setup() override { stream_key_install(nullptr); }

    // Starts a new connection in place of the old one. With record false no media session is
    // opened, so there is no session record and requests that need one fail. media_ is not
    // replaced: its recorded calls and open_result carry over.
    void reopen(bool record = true) {
        protocol_.reset(air_negotiation_create());
        if (record) protocol_->open_media_session(nullptr, nullptr, 0, nullptr, 0, &media_, nullptr);
        protocol_->set_ports(kPorts);
        // Installed again on each call, so a test that wants no module must remove it after
        // reopen(), not before.
        stream_key_install(make_stream_key_test_envelope(kTestKek));
    }
    // Dereferences without a check, so it may be used only after reopen() with a record. run()
    // tests session() first for that reason.
    air_session& record() { return *protocol_->session(); }

    void run(const request_case& c) {
        SCOPED_TRACE(c.name);
        // Each request gets a new transport, so no header of one case shows up in the next. What
        // does carry over from case to case lives in protocol_ and media_.
        tvn::ref_auto_ptr<tvn::protocol_transport_t> transport(tvn::protocol_transport_t::create(nullptr));
        auto& map = transport->header_store().headers;
        // The request line shares the map with the header fields and is stored under a reserved
        // key.
        map[tvn::header_store_t::kFirstLine] = c.line;
        for (const auto& [name, value] : c.fields)
            map[name] = value;
        air_reply reply;
        // A case without a body passes a valid pointer with size 0, so the size is what tells the
        // handler that there is no body.
        EXPECT_EQ(protocol_->handle_request(transport.get(), reinterpret_cast<const uint8_t*>(c.body.data()),
                                            static_cast<uint32_t>(c.body.size()), &reply),
                  c.result);
        const std::string text(reply.text());
        if (c.plist.empty()) {
            EXPECT_EQ(text, c.reply);
        } else {
            // Splits the reply just past the blank line. The header block is compared as text,
            // with Content-Length taken from the body actually received, while the body is parsed
            // and compared as values, so no case has to spell out its binary encoding.
            const size_t end = text.find("\r\n\r\n") + 4;
            const std::string body = text.substr(end);
            std::string cseq;
            for (const auto& [name, value] : c.fields)
                if (name == "CSeq") cseq = value;
            EXPECT_EQ(text.substr(0, end),
                      "RTSP/1.0 200 OK\r\nContent-Type: application/x-apple-binary-plist\r\n"
                      "Content-Length: " +
                          std::to_string(body.size()) + "\r\n" + kServer + "CSeq: " + cseq + "\r\n\r\n");
            EXPECT_TRUE(plist_test::same(plist_test::parse(body), c.plist));
        }
        if (c.check && protocol_->session()) c.check(record(), media_);
    }

    // Declared before protocol_ and therefore destroyed after it. protocol_ is given this object's
    // address, so swapping the two members would leave it with a dangling pointer during its own
    // destruction.
    recording_session media_;
    negotiation_ptr protocol_;
};

TEST_F(stream_setup, property_list_setups_answer_with_the_ports_of_their_streams) {
    using Plist::Dictionary;
    // The only request in the first table whose key material unwraps. The stream set-ups after it
    // carry no ekey and rely on the key this one leaves on the connection, so it has to run first.
    const std::string first = binary({{"ekey", as_data(kEnvelope)},
                                      {"eiv", as_data(kIv)},
                                      {"model", std::string("AppleTV5,3")},
                                      {"osBuildVersion", std::string("17A")}});
    const std::string mirror =
        binary({{"streams", one(stream({{"type", int64_t(110)}, {"streamConnectionID", int64_t(-2)}}))}});
    const std::string aac = binary(
        {{"streams", one(stream({{"type", int64_t(96)}, {"ct", int64_t(8)}, {"spf", int64_t(480)}}))}});
    const std::string alac = binary({{"streams", one(stream({{"type", int64_t(96)}, {"ct", int64_t(2)}}))}});
    key_bytes short_key(kEnvelope.begin(), kEnvelope.end() - 1);
    const request_case cases[] = {
        {"first, without streams: event and timing port",
         "SETUP rtsp://10.0.0.2/1 RTSP/1.0",
         {{"CSeq", "1"}},
         first,
         4,
         "",
         Dictionary{{"eventPort", int64_t(7204)}, {"timingPort", int64_t(7202)}},
         [](air_session& s, recording_session&) {
             EXPECT_EQ(s.stream_connection_id, 0u);
             EXPECT_EQ(s.sender_model, "AppleTV5,3");
             EXPECT_EQ(s.sender_build, "17A");
             // The envelope went in wrapped and the plain 16 bytes come out, which shows that the
             // module was really used and not just that the request was accepted.
             EXPECT_EQ(key_bytes(s.session_key.get(), s.session_key.get() + 16), kSessionKey);
             EXPECT_EQ(key_bytes(s.mirror_iv_initial, s.mirror_iv_initial + 16), kIv);
             EXPECT_TRUE(s.mirror && s.mirror->key_ready());
         }},
        {"mirroring stream: its data port, the timing port, the key bound to the id",
         "SETUP rtsp://10.0.0.2/1 RTSP/1.0",
         {{"CSeq", "2"}},
         mirror,
         4,
         "",
         Dictionary{
             {"streams", Plist::Array{Dictionary{{"dataPort", int64_t(7203)}, {"type", int64_t(110)}}}},
             {"timingPort", int64_t(7202)}},
         [](air_session& s, recording_session&) {
             // The property list carries the id as a signed number, while the record keeps it as
             // unsigned 64-bit. The -2 sent becomes 2^64 - 2, so the upper half of the range must
             // survive the conversion.
             EXPECT_EQ(s.stream_connection_id, 0xFFFFFFFFFFFFFFFEull);
         }},
        {"audio stream, ct 8 and spf 480: AAC at 48000",
         "SETUP rtsp://10.0.0.2/1 RTSP/1.0",
         {{"CSeq", "3"}},
         aac,
         5,
         "",
         Dictionary{{"streams", Plist::Array{Dictionary{{"controlPort", int64_t(7201)},
                                                        {"dataPort", int64_t(7200)},
                                                        {"type", int64_t(96)}}}}},
         [](air_session& s, recording_session& m) {
             EXPECT_EQ(s.audio_codec, 3);
             // The clock rate and the sample rate handed to the media session are separate values:
             // here the clock runs at 48000 while the session below is opened with 44100.
             EXPECT_EQ(s.audio.clock.rate, 48000u);
             EXPECT_TRUE(s.audio.key_ready());
             // Exactly one open so far: neither the set-up without streams nor the mirroring
             // stream opened the media session.
             ASSERT_EQ(m.opens.size(), 1u);
             EXPECT_EQ(m.opens[0].media_type, 1);
             EXPECT_EQ(m.opens[0].channels, 2);
             EXPECT_EQ(m.opens[0].sample_rate, 44100);
             EXPECT_EQ(m.opens[0].codec_params_set, 0);
         }},
        {"audio stream, ct 2: ALAC with the default parameters",
         "SETUP rtsp://10.0.0.2/1 RTSP/1.0",
         {{"CSeq", "4"}},
         alac,
         5,
         "",
         Dictionary{{"streams", Plist::Array{Dictionary{{"controlPort", int64_t(7201)},
                                                        {"dataPort", int64_t(7200)},
                                                        {"type", int64_t(96)}}}}},
         [](air_session& s, recording_session& m) {
             EXPECT_EQ(s.audio_codec, 1);
             ASSERT_EQ(m.opens.size(), 2u);
             EXPECT_EQ(m.opens[1].codec_params_set, 1);
             // The same eleven values, in the same order, that an ANNOUNCE carries in its ALAC
             // fmtp line after the payload type. The last one is the sample rate.
             const int32_t expected[11] = {352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100};
             EXPECT_TRUE(std::equal(expected, expected + 11, m.opens[1].codec_params));
         }},
        {"an ekey of 71 bytes stores nothing after it",
         "SETUP rtsp://10.0.0.2/1 RTSP/1.0",
         {{"CSeq", "5"}},
         binary({{"ekey", as_data(short_key)}, {"model", std::string("iPad8,1")}}),
         10,
         bad_request("5"),
         {},
         [](air_session& s, recording_session&) {
             // The request also named "iPad8,1", but the model of the first case is still in
             // place: the bad ekey ends the request before the model is stored.
             EXPECT_EQ(s.sender_model, "AppleTV5,3");
             EXPECT_EQ(s.session_key_ready, 0);
         }},
        {"no body", "SETUP rtsp://10.0.0.2/1 RTSP/1.0", {{"CSeq", "6"}}, "", 10, bad_request("6"), {}, nullptr},
        {"not a dictionary",
         "SETUP rtsp://10.0.0.2/1 RTSP/1.0",
         {{"CSeq", "7"}},
         plist_test::to_binary(Plist::Value(Plist::Array{int64_t(1)})),
         10,
         bad_request("7"),
         {},
         nullptr},
        {"an empty stream list",
         "SETUP rtsp://10.0.0.2/1 RTSP/1.0",
         {{"CSeq", "8"}},
         binary({{"streams", Plist::Array{}}}),
         10,
         bad_request("8"),
         {},
         nullptr},
        {"key material that does not unwrap",
         "SETUP rtsp://10.0.0.2/1 RTSP/1.0",
         {{"CSeq", "9"}},
         binary({{"ekey", as_data(key_bytes(72, 7))}}),
         10,
         bad_request("9"),
         {},
         nullptr},
    };
    for (const auto& c : cases)
        run(c);
    // The case before failed because its envelope did not unwrap. That must not raise the notice,
    // which stands for a missing module.
    EXPECT_FALSE(protocol_->take_stream_key_notice()) << "a module is configured";

    // The first set-up of a connection that starts with audio names its event and timing ports.
    reopen();
    // Here the event port is 7201 and the timing port 7204, whereas the set-up without streams
    // gave 7204 and 7202. The ct of 0 maps to codec 255, and the stream is still answered with its
    // ports.
    run({"first set-up, audio",
         "SETUP rtsp://10.0.0.2/1 RTSP/1.0",
         {{"CSeq", "1"}},
         binary({{"ekey", as_data(kEnvelope)},
                 {"streams", one(stream({{"type", int64_t(96)}, {"ct", int64_t(0)}}))}}),
         5,
         "",
         Dictionary{{"eventPort", int64_t(7201)},
                    {"streams", Plist::Array{Dictionary{{"controlPort", int64_t(7201)},
                                                        {"dataPort", int64_t(7200)},
                                                        {"type", int64_t(96)}}}},
                    {"timingPort", int64_t(7204)}},
         [](air_session& s, recording_session&) { EXPECT_EQ(s.audio_codec, 255); }});
    // Set after the first audio set-up, so only the next request is refused. The refusal shows in
    // the result, 17, while the sender still gets a 200 with its ports. As this is no longer the
    // first set-up, event and timing ports are absent.
    media_.open_result = -28;
    run({"the media session refuses the audio",
         "SETUP rtsp://10.0.0.2/1 RTSP/1.0",
         {{"CSeq", "2"}},
         alac,
         17,
         "",
         Dictionary{{"streams", Plist::Array{Dictionary{{"controlPort", int64_t(7201)},
                                                        {"dataPort", int64_t(7200)},
                                                        {"type", int64_t(96)}}}}},
         nullptr});

    // Without a stream-key module the set-up fails, and the application is to be told once.
    reopen();
    stream_key_install(nullptr);
    // The body is the one accepted at the top of this test, so the missing module is the only
    // cause of failure. Sending it twice shows that repeated failures still add up to a single
    // notice.
    for (const char* cseq : {"1", "2"})
        run({"no stream-key module",
             "SETUP rtsp://10.0.0.2/1 RTSP/1.0",
             {{"CSeq", cseq}},
             first,
             10,
             bad_request(cseq),
             {},
             nullptr});
    // Taking the notice also clears it, hence true and then false.
    EXPECT_TRUE(protocol_->take_stream_key_notice());
    EXPECT_FALSE(protocol_->take_stream_key_notice());
}

TEST_F(stream_setup, the_stream_request_keys_the_mirroring_connection_and_answers_nothing) {
    // The same two pieces of key material as ekey and eiv in a SETUP, under other names. Both are
    // required here: a request without param2 is refused.
    const std::string keys = binary({{"param1", as_data(kEnvelope)}, {"param2", as_data(kIv)}});
    const request_case cases[] = {
        {"accepted",
         "POST /stream HTTP/1.1",
         {},
         keys,
         4,
         "",
         {},
         [](air_session& s, recording_session&) {
             EXPECT_TRUE(s.mirror && s.mirror->key_ready());
             EXPECT_EQ(key_bytes(s.mirror_iv, s.mirror_iv + 16), kIv);
         }},
        {"param2 missing",
         "POST /stream HTTP/1.1",
         {},
         binary({{"param1", as_data(kEnvelope)}}),
         10,
         bad_request("", "HTTP/1.1"),
         {},
         nullptr},
        {"param1 of 71 bytes",
         "POST /stream HTTP/1.1",
         {},
         binary({{"param1", as_data(key_bytes(kEnvelope.begin(), kEnvelope.end() - 1))},
                 {"param2", as_data(kIv)}}),
         10,
         bad_request("", "HTTP/1.1"),
         {},
         nullptr},
        {"no body", "POST /stream HTTP/1.1", {}, "", 10, bad_request("", "HTTP/1.1"), {}, nullptr},
    };
    for (const auto& c : cases)
        run(c);
    // The body that was accepted first is sent again on a connection without a record, so the
    // record alone decides between 4 and 10.
    reopen(false);
    run({"no record", "POST /stream HTTP/1.1", {}, keys, 10, bad_request("", "HTTP/1.1"), {}, nullptr});
}

// The SDP of an ANNOUNCE with the rtpmap and fmtp lines given and the test envelope's key.
std::string sdp(const std::string& rtpmap, const std::string& fmtp, bool with_key = true) {
    std::string s =
        "v=0\r\no=iTunes 3413821438 0 IN IP4 10.0.0.2\r\ns=iTunes\r\nc=IN IP4 10.0.0.1\r\n"
        "t=0 0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:" +
        rtpmap + "\r\n";
    // An empty fmtp leaves the whole line out, as the L16 cases need.
    if (!fmtp.empty()) s += "a=fmtp:" + fmtp + "\r\n";
    // Base64 without its padding, as senders write it.
    std::string key = base64(kEnvelope), iv = base64(kIv);
    while (!key.empty() && key.back() == '=')
        key.pop_back();
    // The 16 bytes of the IV encode to 24 characters ending in two '=', so 22 remain. The 72-byte
    // envelope divides evenly by three and has no padding, so the IV is what tests decoding
    // without it.
    while (!iv.empty() && iv.back() == '=')
        iv.pop_back();
    // Without the key the IV line still follows, so such a case lacks nothing but the key.
    if (with_key) s += "a=tkw1key:" + key + "\r\n";
    return s + "a=aesiv:" + iv + "\r\n";
}

TEST_F(stream_setup, announce_and_the_transport_setup_of_audio_senders) {
    const std::string announce = "ANNOUNCE rtsp://10.0.0.1/3413821438 RTSP/1.0";
    // Builds a check on the most recent open. The values are captured by copy because the check
    // runs long after this call has returned. The emptiness test must come first, as back() on an
    // empty vector is undefined.
    auto opened = [](int32_t rate, int32_t channels, int32_t params_set) {
        return [=](air_session&, recording_session& m) {
            ASSERT_FALSE(m.opens.empty());
            EXPECT_EQ(m.opens.back().media_type, 1);
            EXPECT_EQ(m.opens.back().sample_rate, rate);
            EXPECT_EQ(m.opens.back().channels, channels);
            EXPECT_EQ(m.opens.back().codec_params_set, params_set);
        };
    };
    const request_case cases[] = {
        {"ALAC: the rate from the twelfth fmtp field",
         announce,
         {{"CSeq", "1"}},
         sdp("96 AppleLossless", "96 352 0 16 40 10 14 2 255 0 0 48000"),
         0,
         common("1") + "\r\n",
         {},
         [](air_session& s, recording_session& m) {
             EXPECT_EQ(s.audio_codec, 1);
             EXPECT_EQ(s.legacy_sender, 1);
             EXPECT_EQ(s.audio.clock.rate, 48000u);
             EXPECT_TRUE(s.audio.key_ready());
             // The fmtp line has twelve fields. The first, 96, is the payload type and is dropped;
             // the other eleven become the parameters, and the twelfth field, 48000, also sets the
             // clock and the sample rate. A line of eleven fields is therefore refused.
             const int32_t expected[11] = {352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 48000};
             ASSERT_EQ(m.opens.size(), 1u);
             EXPECT_TRUE(std::equal(expected, expected + 11, m.opens[0].codec_params));
             EXPECT_EQ(m.opens[0].sample_rate, 48000);
             EXPECT_EQ(m.opens[0].codec_params_set, 1);
         }},
        {"AAC",
         announce,
         {{"CSeq", "2"}},
         sdp("96 mpeg4-generic/44100/2", "96 mode=AAC-hbr"),
         0,
         common("2") + "\r\n",
         {},
         [&](air_session& s, recording_session& m) {
             EXPECT_EQ(s.audio_codec, 3);
             opened(44100, 2, 0)(s, m);
         }},
        {"L16, in other case",
         announce,
         {{"CSeq", "3"}},
         sdp("96 l16/44100/1", ""),
         0,
         common("3") + "\r\n",
         {},
         [&](air_session& s, recording_session& m) {
             // The sender wrote "l16", so format names are matched without regard to case.
             EXPECT_EQ(s.audio_codec, 0);
             opened(44100, 1, 0)(s, m);
         }},
        {"rtpmap of one field", announce, {{"CSeq", "4"}}, sdp("96", ""), 10, bad_request("4"), {}, nullptr},
        {"ALAC fmtp of eleven fields",
         announce,
         {{"CSeq", "5"}},
         sdp("96 AppleLossless", "96 352 0 16 40 10 14 2 255 0 0"),
         10,
         bad_request("5"),
         {},
         nullptr},
        {"a format without its channels",
         announce,
         {{"CSeq", "6"}},
         sdp("96 L16/44100", ""),
         10,
         bad_request("6"),
         {},
         nullptr},
        {"another format",
         announce,
         {{"CSeq", "7"}},
         sdp("96 opus/48000/2", ""),
         10,
         bad_request("7"),
         {},
         nullptr},
        {"no key: fails with the audio side open",
         announce,
         {{"CSeq", "8"}},
         sdp("96 mpeg4-generic/44100/2", "", false),
         10,
         bad_request("8"),
         {},
         opened(44100, 2, 0)},
    };
    for (const auto& c : cases)
        run(c);
    // Must come after the loop, or the cases above would be refused too. It stays in force for the
    // Transport requests below, which still return 5 and not 17.
    media_.open_result = -28;
    run({"the media session refuses",
         announce,
         {{"CSeq", "9"}},
         sdp("96 L16/44100/2", ""),
         17,
         common("9") + "\r\n",
         {},
         nullptr});

    const std::string setup = "SETUP rtsp://10.0.0.1/3413821438 RTSP/1.0";
    // The UDP reply names the receiver's own ports, 7200 to 7202, not the sender's 6001 and 6002,
    // and both accepted replies drop the interleaved field. The TCP reply gives port 7100, which
    // is not among kPorts. "RAW/RAW/UDP" shows that the word UDP alone is not enough.
    const request_case transports[] = {
        {"UDP",
         setup,
         {{"CSeq", "10"},
          {"Transport",
           "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;"
           "control_port=6001;timing_port=6002"}},
         "",
         5,
         common("10") + "Session: DEADBEEF\r\nTransport: RTP/AVP/UDP;unicast;mode=record;server_port=7200;"
                        "control_port=7201;timing_port=7202\r\n\r\n",
         {},
         nullptr},
        {"TCP",
         setup,
         {{"CSeq", "11"}, {"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"}},
         "",
         5,
         common("11") +
             "Session: DEADBEEF\r\nTransport: RTP/AVP/TCP;unicast;mode=record;server_port=7100;\r\n\r\n",
         {},
         nullptr},
        {"neither",
         setup,
         {{"CSeq", "12"}, {"Transport", "RAW/RAW/UDP;unicast"}},
         "",
         10,
         bad_request("12"),
         {},
         nullptr},
    };
    for (const auto& c : transports)
        run(c);
    EXPECT_FALSE(protocol_->first_setup());
}

TEST_F(stream_setup, flush_hands_the_resume_point_and_teardown_names_the_stream) {
    const std::string flush = "FLUSH rtsp://10.0.0.1/3413821438 RTSP/1.0";
    const std::string teardown = "TEARDOWN rtsp://10.0.0.1/3413821438 RTSP/1.0";
    const std::string bplist = "application/x-apple-binary-plist";
    // count is the total handed over since the test began, not the number from one case. A case
    // that must hand over nothing repeats the count and values of the case before it, as with (2,
    // 7, 3000000000).
    auto resume = [](size_t count, int32_t sequence, int64_t rtp_time) {
        return [=](air_session&, recording_session& m) {
            ASSERT_EQ(m.resume_points.size(), count);
            if (count == 0) return;
            EXPECT_EQ(m.resume_points.back().sequence, sequence);
            EXPECT_EQ(m.resume_points.back().rtp_time, rtp_time);
        };
    };
    // The recorded type is 110 or 96 for the two known streams and 0 for a type such as 5. An
    // empty stream list leaves the last value standing, so the case that expects 110 again depends
    // on the mirroring teardown just before it.
    auto torn_down = [](uint8_t type) {
        return [=](air_session& s, recording_session&) { EXPECT_EQ(s.teardown_stream_type, type); };
    };
    const std::string mirror = binary({{"streams", one(stream({{"type", int64_t(110)}}))}});
    const std::string audio = binary({{"streams", one(stream({{"type", int64_t(96)}}))}});
    const std::string other = binary({{"streams", one(stream({{"type", int64_t(5)}}))}});
    // rtptime is kept in 64 bits: -5 stays negative, and 3000000000, which is above 2^31 - 1, must
    // not turn into -1294967296. A header with a single part is refused, while a second part
    // without rtptime is answered with 200 and hands nothing over.
    const request_case cases[] = {
        {"no RTP-Info", flush, {{"CSeq", "1"}}, "", 0, common("1") + "\r\n", {}, resume(0, 0, 0)},
        {"two parts",
         flush,
         {{"CSeq", "2"}, {"RTP-Info", "seq=1234;rtptime=-5"}},
         "",
         0,
         common("2") + "\r\n",
         {},
         resume(1, 1234, -5)},
        // RTP timestamps are unsigned 32-bit counters.
        {"a timestamp past 2^31",
         flush,
         {{"CSeq", "3"}, {"RTP-Info", "seq=7; rtptime=3000000000"}},
         "",
         0,
         common("3") + "\r\n",
         {},
         resume(2, 7, 3000000000)},
        {"one part",
         flush,
         {{"CSeq", "4"}, {"RTP-Info", "seq=1234"}},
         "",
         10,
         bad_request("4"),
         {},
         resume(2, 7, 3000000000)},
        {"no rtptime in the second part",
         flush,
         {{"CSeq", "5"}, {"RTP-Info", "seq=1;url=x"}},
         "",
         0,
         common("5") + "\r\n",
         {},
         resume(2, 7, 3000000000)},
        {"a sequence that is no number",
         flush,
         {{"CSeq", "6"}, {"RTP-Info", "seq=x;rtptime=1"}},
         "",
         10,
         bad_request("6"),
         {},
         nullptr},
        {"teardown without a body",
         teardown,
         {{"CSeq", "7"}},
         "",
         0,
         common("7", false) + "Content-Length: 0\r\n\r\n",
         {},
         torn_down(0)},
        {"teardown of the mirroring stream",
         teardown,
         {{"CSeq", "8"}, {"Content-Type", bplist}},
         mirror,
         3,
         common("8", false) + "Content-Length: 0\r\n\r\n",
         {},
         torn_down(110)},
        {"teardown whose list names no type keeps the last",
         teardown,
         {{"CSeq", "9"}, {"Content-Type", bplist}},
         binary({{"streams", Plist::Array{}}}),
         3,
         common("9", false) + "Content-Length: 0\r\n\r\n",
         {},
         torn_down(110)},
        {"teardown of the audio stream",
         teardown,
         {{"CSeq", "10"}, {"Content-Type", "Application/X-Apple-Binary-Plist"}},
         audio,
         3,
         common("10", false) + "Content-Length: 0\r\n\r\n",
         {},
         torn_down(96)},
        {"teardown of another stream",
         teardown,
         {{"CSeq", "11"}, {"Content-Type", bplist}},
         other,
         3,
         common("11", false) + "Content-Length: 0\r\n\r\n",
         {},
         torn_down(0)},
    };
    for (const auto& c : cases)
        run(c);
    media_.resume_points.clear();
    // The RTP-Info below is well formed, so the 400 comes from the missing media session and not
    // from parsing.
    reopen(false);
    run({"flush without a media session",
         flush,
         {{"CSeq", "12"}, {"RTP-Info", "seq=1;rtptime=2"}},
         "",
         10,
         bad_request("12"),
         {},
         nullptr});
}

}  // namespace
