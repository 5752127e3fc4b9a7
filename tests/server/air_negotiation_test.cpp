// The protocol object and its media-session record: the initial state, the operations that
// need a record, the key release and reset, and the mirroring buffers that only a mirroring
// set-up allocates.
#include "server/air_negotiation.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/platform/net/transport.h"
#include "support/recording_liveplay.h"
#include "os/byte_order.h"
#include "server/mv_server_protocol.h"
#include "tests/server/stream_test_util.h"

namespace air_negotiation_test {

// Destroys the object through air_negotiation_destroy, the counterpart of the create call in
// make_negotiation, so a test that an ASSERT ends early still gives it back.
struct negotiation_deleter {
    void operator()(air_negotiation* p) const { air_negotiation_destroy(p); }
};
using negotiation_ptr = std::unique_ptr<air_negotiation, negotiation_deleter>;

negotiation_ptr make_negotiation() {
    return negotiation_ptr(air_negotiation_create());
}

TEST(air_negotiation, starts_unauthorised_awaiting_its_first_setup_without_a_record) {
    negotiation_ptr p = make_negotiation();
    ASSERT_TRUE(p);
    // The value 7 is neither flag state, so reading 0 afterwards proves that get_flag wrote its
    // output.
    uint8_t authorized = 7;
    p->get_flag(&authorized);
    EXPECT_EQ(authorized, 0);
    EXPECT_TRUE(p->first_setup());
    EXPECT_EQ(p->verify_step(), 0);
    EXPECT_EQ(p->media_ports(), (air_media_ports{0, 0, 0, 0, 0}));
    EXPECT_EQ(p->session(), nullptr);
    const uint8_t* reverse = nullptr;
    // The 9 and the null pointer above are overwritten even when there is nothing to send: an
    // empty reply is a non-null pointer with length 0, so a caller must go by the length and not
    // by the pointer.
    uint32_t reverse_length = 9;
    p->get_reply(&reverse, &reverse_length);
    EXPECT_NE(reverse, nullptr);
    EXPECT_EQ(reverse_length, 0u);
    EXPECT_STREQ(p->get_now_playing(), "");
    EXPECT_STREQ(p->get_now_playing_a(), "");
    EXPECT_STREQ(p->get_now_playing_b(), "");

    // What needs the record refuses without one; closing without one is fine.
    const uint8_t bytes[4] = {};
    EXPECT_EQ(p->reset_mirror(), -1);
    EXPECT_EQ(p->feed_mirror_data(bytes, sizeof bytes), -1);
    EXPECT_EQ(p->feed_audio_rtp(bytes, sizeof bytes), -1);
    EXPECT_EQ(p->get_session_flag(), -1);
    EXPECT_EQ(p->close_media_session(), 0);
}

TEST(air_negotiation, keeps_what_the_server_configures) {
    negotiation_ptr p = make_negotiation();
    p->set_flag(1);
    uint8_t authorized = 0;
    p->get_flag(&authorized);
    EXPECT_EQ(authorized, 1);
    p->set_password("0427");
    EXPECT_EQ(p->pairing_code(), "0427");
    // A null password clears the code: it reads back as the empty string, and "0427" does not stay
    // in force.
    p->set_password(nullptr);
    EXPECT_EQ(p->pairing_code(), "");
    // Five different numbers make two exchanged fields show up in the comparison.
    p->set_ports({7201, 7202, 7200, 7204, 7203});
    EXPECT_EQ(p->media_ports(), (air_media_ports{7201, 7202, 7200, 7204, 7203}));
    // The text "x" has to vanish: with no session id received, the getter assigns an empty string
    // instead of leaving its argument alone.
    std::string id = "x";
    p->get_session_id_a(&id);
    EXPECT_EQ(id, "");
}

TEST(air_negotiation, a_media_session_record_holds_copies_of_the_txt_information) {
    negotiation_ptr p = make_negotiation();
    mv_txt_map txt = {{"deviceid", "AA:BB"}};
    // TXT data is a run of entries, each with a length byte in front; 3 counts the characters of
    // "a=b".
    uint8_t raop[] = {3, 'a', '=', 'b'};
    miravon::test::recording_liveplay media;
    ASSERT_EQ(p->open_media_session(&txt, nullptr, 0, raop, sizeof raop, &media, nullptr), 0);
    air_session* record = p->session();
    ASSERT_NE(record, nullptr);
    // Both sources are changed after the call. A record that kept pointers to them would now show
    // "changed" and "a=c".
    txt["deviceid"] = "changed";
    raop[3] = 'c';
    EXPECT_EQ(record->txt_info.at("deviceid"), "AA:BB");
    EXPECT_EQ(record->raop_txt, (std::vector<uint8_t>{3, 'a', '=', 'b'}));
    EXPECT_TRUE(record->airplay_txt.empty());
    // Unlike the TXT data, the media session is held by its address and is not copied.
    EXPECT_EQ(record->sink, &media);
    EXPECT_EQ(record->audio_codec, air_session::kNoAudioCodec);
    EXPECT_EQ(p->get_session_flag(), 0) << "no TEARDOWN yet";
    // The flag getter hands this field through, so it moves from 0 to 110 without a real TEARDOWN
    // request.
    record->teardown_stream_type = 110;
    EXPECT_EQ(p->get_session_flag(), 110);
    // Audio before any stream set-up is refused.
    const uint8_t packet[12] = {0x80, 0x60};
    // The 12 bytes are a bare RTP header, version 2 with payload type 96. The codec is still
    // kNoAudioCodec here, and the refusal is -1, the same as without a record.
    EXPECT_EQ(p->feed_audio_rtp(packet, sizeof packet), -1);

    EXPECT_EQ(p->close_media_session(), 0);
    EXPECT_EQ(p->session(), nullptr);
}

// A video frame and a PCM packet, enciphered here with OpenSSL block encryptions, reach the
// media session as items of types 256 and 4 with their times, and its answer comes back.
TEST(air_negotiation, stream_items_reach_the_media_session_with_their_times) {
    negotiation_ptr p = make_negotiation();
    miravon::test::recording_liveplay media;
    ASSERT_EQ(p->open_media_session(nullptr, nullptr, 0, nullptr, 0, &media, nullptr), 0);
    air_session* record = p->session();
    // The bytes not listed are zero; both sides use these same arrays, so their values matter only
    // in being equal.
    const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16};
    const uint8_t iv[16] = {0xf0, 0xf1, 0xf2};

    // Before its set-up the mirroring stream drops what comes.
    std::vector<uint8_t> packet(128, 0);
    // One NAL unit with its length in front: four big-endian bytes giving 2, then the two bytes
    // counted. The payload is thus 6 bytes, which is the size stored at offset 0 of the header.
    const std::vector<uint8_t> nal = {0, 0, 0, 2, 0x65, 0x88};
    os::store_le32(packet.data(), static_cast<uint32_t>(nal.size()));
    // The NTP count starts in 1900, and 1970 lies 2208988800 seconds later. So 2208988801 is 1
    // second, the fraction 2^31 of 2^32 adds 0.5, and the item must carry 1500 milliseconds.
    os::store_le32(packet.data() + 12, 2208988801u);  // one second past 1970 in NTP seconds
    os::store_le32(packet.data() + 8, 1u << 31);      // and a half
    // The key stream runs over the payload alone; the 128-byte header goes out in the clear, since
    // the receiver needs the length and the time from it.
    miravon::test::ctr_key_stream sender(key, iv);
    const std::vector<uint8_t> payload = sender.apply(nal);
    packet.insert(packet.end(), payload.begin(), payload.end());
    // Dropping is not an error: the call returns 0, and the empty call list shows that nothing was
    // passed on.
    EXPECT_EQ(p->feed_mirror_data(packet.data(), static_cast<uint32_t>(packet.size())), 0);
    EXPECT_TRUE(media.calls.lines().empty());

    // This has to come before start, because the mirror pointer is null until the stream has been
    // opened.
    ASSERT_TRUE(record->open_mirror_stream());
    ASSERT_EQ(record->mirror->start(key, iv), 0);
    // The very same packet decrypts now because start puts the key stream at its beginning; the
    // dropped copy used up none of it.
    EXPECT_EQ(p->feed_mirror_data(packet.data(), static_cast<uint32_t>(packet.size())),
              liveplay_rc::not_supported)
        << "the session's answer";
    EXPECT_EQ(media.calls.lines(), std::vector<std::string>{"push 256 1500"});

    // PCM: one 16-byte block under AES-128-CBC, timed by the clock at its rate.
    record->audio_codec = 0;
    // No stream set-up ran in this test, so codec, clock rate, IV and key are put into the record
    // by hand before the first packet.
    record->audio.clock.rate = 44100;
    record->audio.set_iv(iv);
    ASSERT_EQ(record->audio.set_key(key, sizeof key), 0);
    // The RTP header carries sequence number 7 and timestamp 0, and the enciphered block follows
    // directly after its 12 bytes.
    std::vector<uint8_t> rtp = {0x80, 0x60, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t block[16] = {}, cipher[16];
    // CBC XORs the first plaintext block with the IV before the cipher. Doing that here lets a
    // single block encryption give the CBC result for the samples 0 to 15; byte 1, for example,
    // enters as 1 ^ 0xf1 = 0xf0.
    for (int i = 0; i < 16; ++i)
        block[i] = static_cast<uint8_t>(i ^ iv[i]);
    miravon::test::aes128_block(key, block, cipher);
    rtp.insert(rtp.end(), cipher, cipher + 16);
    // Removes the video push recorded above, so the count of one below belongs to the audio
    // packet.
    media.calls.clear();
    EXPECT_EQ(p->feed_audio_rtp(rtp.data(), static_cast<uint32_t>(rtp.size())), liveplay_rc::not_supported);
    ASSERT_EQ(media.calls.lines().size(), 1u);
    // A search from the end that may only match at position 0 is a test for the prefix; the time
    // after it is left open.
    EXPECT_EQ(media.calls.lines()[0].rfind("push 4 ", 0), 0u) << media.calls.lines()[0];
}

TEST(air_negotiation, reset_mirror_releases_every_key_and_empties_the_mirroring_stream) {
    negotiation_ptr p = make_negotiation();
    ASSERT_EQ(p->open_media_session(nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr), 0);
    air_session* record = p->session();
    ASSERT_NE(record, nullptr);
    const uint8_t key[16] = {9}, iv[16] = {};
    // A zero-filled key owned by the record takes the place of a negotiated one. Together with the
    // audio and mirroring keys set below, it gives the reset three separate keys to drop.
    record->session_key.reset(new uint8_t[air_session::kSessionKeyBytes]());
    ASSERT_EQ(record->audio.set_key(key, sizeof key), 0);
    ASSERT_TRUE(record->open_mirror_stream());
    ASSERT_EQ(record->mirror->start(key, iv), 0);

    ASSERT_EQ(p->reset_mirror(), 0);
    EXPECT_EQ(record->session_key, nullptr);
    EXPECT_FALSE(record->audio.key_ready());
    ASSERT_NE(record->mirror, nullptr) << "the buffers stay for the next stream";
    EXPECT_FALSE(record->mirror->key_ready());
}

TEST(air_session, reset_starts_the_clock_again_and_clears_the_key_mode) {
    std::unique_ptr<air_session, void (*)(air_session*)> record(air_session_create(), air_session_destroy);
    ASSERT_TRUE(record);
    record->audio.clock.rate = 44100;
    record->audio.clock.sync_count = 2;
    // The fields are given values other than those of a reset record, so that a field the reset
    // skips is noticed.
    record->legacy_sender = 1;
    record->session_key_ready = 1;
    record->derive_with_shared_secret = 1;
    record->plain_stream_keys = 1;
    record->audio_codec = 1;
    const uint8_t key[16] = {9}, iv[16] = {};
    ASSERT_TRUE(record->open_mirror_stream());
    ASSERT_EQ(record->mirror->start(key, iv), 0);
    ASSERT_EQ(record->reset(), 0);
    EXPECT_EQ(record->audio.clock.rate, 0u);
    EXPECT_EQ(record->audio.clock.sync_count, 0);
    // With the four flags at 1 the sum was 4; one flag left standing would keep it from being 0.
    EXPECT_EQ(record->legacy_sender + record->session_key_ready + record->derive_with_shared_secret +
                  record->plain_stream_keys,
              0);
    EXPECT_FALSE(record->mirror->key_ready());
    EXPECT_EQ(record->audio_codec, 1) << "the stream's codec stays";
    // A null record is accepted, so an owner need not test its pointer before the call.
    air_session_destroy(nullptr);
}

// Every control connection has a record, and any host can open connections: the record
// itself must stay small; the mirroring stream and its buffers come with a mirroring set-up.
TEST(air_session, the_mirroring_stream_comes_with_the_first_mirroring_set_up_only) {
    // The limit is 65536 bytes for the object itself, so a large buffer must be held through a
    // pointer, as the mirroring stream is, and not as a member array.
    EXPECT_LT(sizeof(air_session), 64u * 1024u);

    mv_server_protocol& registry = mv_server_protocol::get_instance();
    // The registry is one instance for the whole process. Clearing it here removes what earlier
    // tests may have left, and the call at the end does the same for later ones.
    registry.clear(true);
    // Connections are looked up by transport address. Holding the references keeps all 64
    // transports alive, so no address can be used twice during the test.
    std::vector<tvn::ref_auto_ptr<tvn::protocol_transport_t>> connections;
    for (int i = 0; i < 64; ++i) {
        connections.emplace_back(tvn::protocol_transport_t::create(nullptr));
        ASSERT_TRUE(registry.add_control_connection(connections.back().get(), nullptr, nullptr, true));
        air_negotiation* p = registry.find_protocol(connections.back().get());
        ASSERT_NE(p, nullptr);
        ASSERT_NE(p->session(), nullptr);
        EXPECT_EQ(p->session()->mirror, nullptr);
    }
    air_session* record = registry.find_protocol(connections[0].get())->session();
    ASSERT_TRUE(record->open_mirror_stream());
    // The address is remembered because a second open must succeed and yet keep this object; a new
    // one would lose the key and buffers of a running stream.
    const mirror_stream* made = record->mirror.get();
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(made->key_ready());
    ASSERT_TRUE(record->open_mirror_stream());
    EXPECT_EQ(record->mirror.get(), made) << "made once per record";
    registry.clear(true);
}

}  // namespace
