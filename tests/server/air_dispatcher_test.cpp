// The protocol object's dispatcher: byte-exact replies and result codes of the requests it
// answers itself, the media-listener request (19), and the digest authentication of SETUP
// and OPTIONS with digests the test computes from OpenSSL's MD5 by the RFC 2617 formula.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/net/transport.h"
#include "server/air_negotiation.h"
#include "server/digest.h"
#include "server/pairing_identity.h"
#include "tests/server/digest_test_util.h"
#include "tests/server/protocol_test_util.h"

namespace air_dispatcher_test {

using namespace miravon::test;

// Sends text requests to protocol objects through ask and compares the reply bytes, the result
// code and the state left behind. The table test gives each request a new object; other tests send
// several requests to one object, because the pair-verify step, the known ports, an earlier SETUP
// and the current nonce carry over. The digest_auth fixture sets a code, so that OPTIONS and SETUP
// are challenged, and the nonce taken from a 401 goes into the next request's digest. The MD5 and
// date helpers are checked directly.
constexpr char kPublic[] =
    "Public: ANNOUNCE, SETUP, PLAY, DESCRIBE, REDIRECT, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, "
    "GET_PARAMETER, SET_PARAMETER, POST, GET\r\n";

TEST(air_dispatcher, answers_its_own_requests_byte_for_byte) {
    // RFC 8032, test 1: the identity "/pair-setup" hands out.
    uint8_t seed[32], key[32];
    const std::string seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    // Each pair of hexadecimal digits gives one byte: i = 0 reads "9d" as 157 and i = 1 reads "61"
    // as 97.
    for (size_t i = 0; i < 32; ++i)
        seed[i] = static_cast<uint8_t>(std::stoi(seed_hex.substr(2 * i, 2), nullptr, 16));
    // The identity belongs to no protocol object, so it is set once, before the requests. A fixed
    // seed makes the key in the pair-setup reply predictable.
    ASSERT_TRUE(pairing_identity_init(seed, key, false));
    const std::string identity_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    std::string identity;
    for (size_t i = 0; i < 32; ++i)
        identity.push_back(static_cast<char>(std::stoi(identity_hex.substr(2 * i, 2), nullptr, 16)));
    const std::string sender_key(32, 'k');

    // One request and its expected outcome. record tells make_protocol whether the object gets a
    // session record, and result is the code that ask returns beside the reply.
    struct reply_case {
        const char* name;
        bool record;
        std::string line;
        headers fields;
        std::string body;
        std::string reply;
        int32_t result;
    };
    // CSeq comes last in this reply, after the server line, while the short error replies put it
    // right after the status line. The order matters because whole replies are compared.
    const std::string pair_setup_head =
        std::string("RTSP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n") +
        "Content-Length: 32\r\n" + kServer + "CSeq: 1\r\n\r\n";
    // The result code is separate from the reply's status: a pair-setup with a short key and a
    // line of two tokens both get 400, but their results are 0 and 21. The reply repeats the
    // protocol of the request line, HTTP/1.1 or RTSP/1.0, and falls back to RTSP/1.0 when the line
    // has fewer than three tokens. An empty CSeq is left out just like a missing one. Without a
    // record, pair-setup and OPTIONS still get 200, while "/info" gets 400 with result 10.
    const reply_case cases[] = {
        {"pair-setup hands out the identity key",
         true,
         "POST /pair-setup RTSP/1.0",
         {{"CSeq", "1"}},
         sender_key,
         pair_setup_head + identity,
         0},
        {"pair-setup in other case, without record: zeros",
         false,
         "post /PAIR-SETUP RTSP/1.0",
         {{"CSeq", "1"}},
         sender_key,
         pair_setup_head + std::string(32, '\0'),
         0},
        {"pair-setup with no key",
         true,
         "POST /pair-setup RTSP/1.0",
         {{"CSeq", "1"}},
         "short",
         std::string("RTSP/1.0 400 Bad Request\r\nCSeq: 1\r\nContent-Length: 0\r\n") + kServer + "\r\n",
         0},
        {"audio mode",
         true,
         "POST /audioMode HTTP/1.1",
         {{"CSeq", "2"}},
         "",
         std::string("HTTP/1.1 404 Not Found\r\nCSeq: 2\r\nContent-Length: 0\r\n") + kServer + "\r\n",
         0},
        {"pin start asks for the code",
         true,
         "POST /pair-pin-start RTSP/1.0",
         {},
         "",
         std::string("RTSP/1.0 200 OK\r\nContent-Length: 0\r\n") + kServer + "\r\n",
         7},
        {"pair-setup-pin without an answer",
         true,
         "POST /pair-setup-pin RTSP/1.0",
         {{"CSeq", "4"}},
         "x",
         std::string("RTSP/1.0 470 Connection Authorization Required\r\nContent-Length: 0\r\n") + kServer +
             "CSeq: 4\r\n\r\n",
         7},
        {"pair-verify refused",
         true,
         "POST /pair-verify HTTP/1.1",
         {{"CSeq", "5"}},
         std::string(67, 'v'),
         std::string("HTTP/1.1 400 Bad Request\r\nCSeq: 5\r\nContent-Length: 0\r\n") + kServer + "\r\n",
         0},
        {"keep-alive",
         true,
         "POST /feedback RTSP/1.0",
         {{"CSeq", "6"}},
         "",
         std::string("RTSP/1.0 200 OK\r\nCSeq: 6\r\nContent-Length: 0\r\n") + kServer + "\r\n",
         18},
        {"keep-alive with an empty CSeq",
         true,
         "POST /feedback RTSP/1.0",
         {{"CSeq", ""}},
         "",
         std::string("RTSP/1.0 200 OK\r\nContent-Length: 0\r\n") + kServer + "\r\n",
         18},
        {"GET of an unknown target",
         true,
         "GET /nothing HTTP/1.1",
         {{"CSeq", "7"}},
         "",
         std::string("HTTP/1.1 404 Not Found\r\nCSeq: 7\r\nContent-Length: 0\r\n") + kServer + "\r\n",
         0},
        {"RECORD",
         true,
         "RECORD rtsp://10.0.0.2/1 RTSP/1.0",
         {{"CSeq", "8"}},
         "",
         std::string("RTSP/1.0 200 OK\r\nAudio-Jack-Status: connected; type=analog\r\nCSeq: 8\r\n") +
             kServer + "Content-Length: 0\r\nAudio-Latency: 12\r\n\r\n",
         0},
        {"OPTIONS, in lower case, asks for the media listeners",
         true,
         "options * RTSP/1.0",
         {{"CSeq", "9"}},
         "",
         std::string("RTSP/1.0 200 OK\r\nCSeq: 9\r\n") + kServer + kPublic + "\r\n",
         19},
        {"OPTIONS without record",
         false,
         "OPTIONS * RTSP/1.0",
         {{"CSeq", "9"}},
         "",
         std::string("RTSP/1.0 200 OK\r\nCSeq: 9\r\n") + kServer + kPublic + "\r\n",
         19},
        {"an unknown method",
         true,
         "DESCRIBE rtsp://x RTSP/1.0",
         {{"CSeq", "10"}},
         "",
         std::string("RTSP/1.0 501 Not Implemented\r\nCSeq: 10\r\nContent-Length: 0\r\n") + kServer + "\r\n",
         20},
        {"an unknown method of HTTP",
         true,
         "DELETE /photo HTTP/1.1",
         {},
         "",
         std::string("HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n") + kServer + "\r\n",
         20},
        {"a SETUP whose property list does not parse",
         true,
         "SETUP rtsp://x/1 RTSP/1.0",
         {{"CSeq", "12"}, {"Content-Type", "application/x-apple-binary-plist"}},
         "bplist00 broken",
         std::string("RTSP/1.0 400 Bad Request\r\nCSeq: 12\r\nContent-Length: 0\r\n") + kServer + "\r\n",
         10},
        {"a request that needs the record it has not",
         false,
         "GET /info HTTP/1.1",
         {{"CSeq", "13"}},
         "",
         std::string("HTTP/1.1 400 Bad Request\r\nCSeq: 13\r\nContent-Length: 0\r\n") + kServer + "\r\n",
         10},
        {"a picture with an unknown action",
         true,
         "PUT /photo HTTP/1.1",
         {{"X-Apple-AssetAction", "shred"}},
         "\xFF\xD8\xFF",
         std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n") + kServer + "\r\n",
         9},
        {"two tokens",
         true,
         "OPTIONS *",
         {{"CSeq", "11"}},
         "",
         std::string("RTSP/1.0 400 Bad Request\r\nCSeq: 11\r\nContent-Length: 0\r\n") + kServer + "\r\n",
         21},
        {"one token of random bytes",
         true,
         "\x17\x03\x01\x9c",
         {},
         "",
         std::string("RTSP/1.0 400 Bad Request\r\nContent-Length: 0\r\n") + kServer + "\r\n",
         21},
        {"no request line",
         true,
         "",
         {},
         "",
         std::string("RTSP/1.0 400 Bad Request\r\nContent-Length: 0\r\n") + kServer + "\r\n",
         21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each row keeps steps, ports or an earlier SETUP from leaking into the
        // next one, so rows can be added or reordered freely.
        negotiation_ptr p = make_protocol(c.record);
        const answer a = ask(p.get(), c.line, c.fields, c.body);
        EXPECT_EQ(a.reply, c.reply);
        EXPECT_EQ(a.result, c.result);
    }
}

TEST(air_dispatcher, a_pair_verify_failure_starts_the_exchange_over_and_a_pair_setup_too) {
    negotiation_ptr p = make_protocol();
    // The length decides whether a first step is accepted: the table above has 67 bytes refused
    // with 400.
    const std::string step1(68, 'a');
    // A first step of any 68 bytes is answered; a second step that does not verify is
    // refused, and the next request is a first step again.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ask(p.get(), "POST /pair-verify RTSP/1.0", {}, step1).result, 0);
        EXPECT_EQ(p->verify_step(), 1);
        // The same bytes are sent again, but with the step at 1 they are taken as the second step,
        // which they cannot satisfy. The result stays 0, so the refusal shows only in the reply
        // and in the step.
        const answer refused = ask(p.get(), "POST /pair-verify RTSP/1.0", {}, step1);
        EXPECT_EQ(refused.result, 0);
        // These 25 characters are the status line up to and including its carriage return.
        EXPECT_EQ(refused.reply.substr(0, 25), "RTSP/1.0 400 Bad Request\r");
        EXPECT_EQ(p->verify_step(), 0);
    }
    // This leaves the step at 1 once more, so the 0 found at the end must come from the pair-setup
    // request.
    EXPECT_EQ(ask(p.get(), "POST /pair-verify RTSP/1.0", {}, step1).result, 0);
    EXPECT_EQ(ask(p.get(), "POST /pair-setup RTSP/1.0", {}, std::string(32, 'k')).result, 0);
    EXPECT_EQ(p->verify_step(), 0);
}

TEST(air_dispatcher, asks_for_the_media_listeners_once_before_setup_and_never_for_probes) {
    negotiation_ptr p = make_protocol();
    EXPECT_EQ(ask(p.get(), "OPTIONS * RTSP/1.0").result, 19);
    // Asking does not count as settled: until set_ports is called, a repeated OPTIONS asks again.
    EXPECT_EQ(ask(p.get(), "OPTIONS * RTSP/1.0").result, 19) << "no ports yet";
    // The listeners are still due at this point, yet a keep-alive reports its own 18 and an
    // unknown target its 0.
    EXPECT_EQ(ask(p.get(), "POST /feedback RTSP/1.0").result, 18) << "not a request that asks";
    EXPECT_EQ(ask(p.get(), "GET /nothing RTSP/1.0").result, 0);
    p->set_ports({7201, 7202, 7200, 7204, 7203});
    EXPECT_EQ(ask(p.get(), "OPTIONS * RTSP/1.0").result, 0) << "the ports are known";

    negotiation_ptr after_setup = make_protocol();
    // No ports are set on this object, so the SETUP alone must be what stops the next OPTIONS from
    // asking. Its own answer does not matter here.
    ask(after_setup.get(), "SETUP rtsp://x RTSP/1.0");
    EXPECT_EQ(ask(after_setup.get(), "OPTIONS * RTSP/1.0").result, 0);

    negotiation_ptr probe = make_protocol();
    // This object has seen neither ports nor a SETUP, so OPTIONS would give 19 if it were not
    // marked as a probe.
    probe->set_probe_entry(true);
    EXPECT_EQ(ask(probe.get(), "OPTIONS * RTSP/1.0").result, 0);
}

TEST(air_dispatcher, md5_text_is_hexadecimal_in_either_case) {
    struct md5_case {
        std::string data;
        std::string lower;
    };
    const md5_case cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                              {"abc", "900150983cd24fb0d6963f7d28e17f72"}};
    for (const auto& c : cases) {
        // The text must be appended and not assigned: for "abc" the result is "x" followed by the
        // 32 digits.
        std::string out = "x";
        md5_hex_append(&out, c.data.data(), c.data.size(), false);
        EXPECT_EQ(out, "x" + c.lower);
        std::string upper;
        md5_hex_append(&upper, c.data.data(), c.data.size(), true);
        std::string expected = c.lower;
        // Only the letters a to f change. The cast to unsigned char keeps the argument in the
        // range toupper accepts.
        for (char& ch : expected)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(upper, expected);
    }
}

// A day below 10 is padded with a space, as in "Jan  1". The table includes a leap day in a
// century year, and its last time, 4102444799, is beyond a signed 32-bit count of seconds, whose
// limit is 2147483647.
TEST(air_dispatcher, reply_dates_read_like_asctime_in_utc) {
    // Python's time.asctime(time.gmtime(t)).
    const std::pair<int64_t, const char*> cases[] = {{0, "Thu Jan  1 00:00:00 1970"},
                                                     {kNow, kDate},
                                                     {951782400, "Tue Feb 29 00:00:00 2000"},
                                                     {4102444799, "Thu Dec 31 23:59:59 2099"}};
    for (const auto& [t, text] : cases)
        EXPECT_EQ(air_reply_date(t), text);
}

// Holds one protocol object that asks for the code 0427. The framework builds a new fixture for
// each test, so nonces, failure counts and the authorised state start afresh.
class digest_auth : public ::testing::Test {
protected:
    void SetUp() override { protocol->set_password("0427"); }

    // The 401 of a first OPTIONS: the nonce it carries.
    std::string challenge() {
        // Each call makes the object issue another nonce and so turns the one before it stale. The
        // result 7 is checked here on behalf of the callers.
        const answer a = ask(protocol.get(), "OPTIONS * RTSP/1.0", {{"CSeq", "1"}});
        EXPECT_EQ(a.result, 7);
        return nonce_of(a.reply);
    }
    bool authorized() {
        // The start value 9 is neither state, so a call that writes nothing does not pass for an
        // authorised connection.
        uint8_t flag = 9;
        protocol->get_flag(&flag);
        return flag == 1;
    }

    // The initialiser runs when the fixture is constructed, before SetUp sets the code on the
    // object.
    negotiation_ptr protocol = make_protocol();
};

TEST_F(digest_auth, challenges_setup_and_options_with_the_exact_texts) {
    const answer setup = ask(protocol.get(), "SETUP rtsp://10.0.0.2/1 RTSP/1.0", {{"CSeq", "3"}}, "plist");
    const std::string nonce = nonce_of(setup.reply);
    ASSERT_EQ(nonce.size(), 32u);
    // The nonce is 16 bytes written as 32 upper-case hexadecimal digits.
    EXPECT_EQ(nonce.find_first_not_of("0123456789ABCDEF"), std::string::npos) << nonce;
    EXPECT_EQ(setup.reply, std::string("RTSP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n") + kServer +
                               "WWW-Authenticate: Digest realm=\"airplay\", nonce=\"" + nonce +
                               "\"\r\nCSeq: 3\r\n\r\n");
    EXPECT_EQ(setup.result, 7);

    const answer options = ask(protocol.get(), "OPTIONS * RTSP/1.0", {{"CSeq", "4"}});
    const std::string second = nonce_of(options.reply);
    EXPECT_NE(second, nonce) << "each challenge issues a new nonce";
    // This challenge differs from the one for SETUP. It answers an RTSP/1.0 request as HTTP/1.1,
    // names the realm "itunes", carries a date, and has neither the server line nor the CSeq 4
    // that was sent.
    EXPECT_EQ(options.reply,
              std::string("HTTP/1.1 401 Unauthorized\r\nDate: ") + kDate +
                  "\r\nContent-Length: 0\r\nWWW-Authenticate: Digest realm=\"itunes\", nonce=\"" + second +
                  "\"\r\n\r\n");
    EXPECT_EQ(protocol->take_code_failures(), 0u) << "no answer, no guess";
    EXPECT_FALSE(authorized());
}

TEST_F(digest_auth, a_valid_answer_authorises_the_connection_for_good) {
    const std::string nonce = challenge();
    // The digest is computed over the realm "airplay", although the OPTIONS challenge that
    // supplied the nonce names "itunes". This answer is accepted.
    const std::string response = digest_response("iPhone", "airplay", "0427", "OPTIONS", "*", nonce);
    const answer a =
        ask(protocol.get(), "OPTIONS * RTSP/1.0", {{"Authorization", authorization(nonce, response)}});
    // Once accepted, the request goes on like an ordinary first OPTIONS, so it gives 19 for the
    // media listeners and not 7.
    EXPECT_EQ(a.result, 19);
    EXPECT_EQ(a.reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << a.reply;
    EXPECT_TRUE(authorized());
    EXPECT_EQ(protocol->take_code_failures(), 0u);
    // Later SETUP and OPTIONS need no header; SETUP goes on to its handler.
    EXPECT_NE(ask(protocol.get(), "SETUP rtsp://x RTSP/1.0").result, 7);
    // The result is now 0 and not 19, because a SETUP has come in between; a missing header would
    // show as 7.
    EXPECT_EQ(ask(protocol.get(), "OPTIONS * RTSP/1.0").result, 0);
}

TEST_F(digest_auth, parameters_may_come_in_any_order_and_the_last_ends_the_header) {
    const std::string nonce = challenge();
    // The user name is "u" here and "iPhone" in the other tests. Either works, as long as the
    // digest was computed with the name the header gives.
    const std::string response = digest_response("u", "airplay", "0427", "OPTIONS", "*", nonce);
    // The parameters come in reverse order, and the last one ends with its closing quote and no
    // comma.
    const std::string header = "Digest response=\"" + response + "\", uri=\"*\", nonce=\"" + nonce +
                               "\", realm=\"airplay\", username=\"u\"";
    EXPECT_EQ(ask(protocol.get(), "OPTIONS * RTSP/1.0", {{"Authorization", header}}).result, 19);
    EXPECT_TRUE(authorized());
}

TEST_F(digest_auth, a_wrong_or_malformed_answer_is_challenged_again_and_counted) {
    // The headers are built by functions because each refusal brings a new nonce, so their text
    // cannot be fixed in the table. The lambdas capture nothing and therefore convert to a plain
    // function pointer.
    struct bad_case {
        const char* name;
        // The header for the current nonce and the previous one.
        std::string (*header)(const std::string& nonce, const std::string& stale);
    };
    // Each row spoils one thing and keeps the rest right, so a row that passes authentication
    // points to the check that no longer works.
    const bad_case cases[] = {
        {"another code",
         [](const std::string& n, const std::string&) {
             // The digest is well formed and uses the current nonce; only the code is off, 0428 in
             // place of 0427.
             return authorization(n, digest_response("iPhone", "airplay", "0428", "OPTIONS", "*", n));
         }},
        {"another target than the request line's",
         [](const std::string& n, const std::string&) {
             // The header's uri and its digest agree on "/x", so only a comparison with the
             // request line's "*" can refuse it.
             return authorization(n, digest_response("iPhone", "airplay", "0427", "OPTIONS", "/x", n), "/x");
         }},
        {"a stale nonce",
         [](const std::string&, const std::string& stale) {
             // The digest is correct for the old nonce, so the object has to compare the nonce
             // with the one it issued last.
             return authorization(stale, digest_response("iPhone", "airplay", "0427", "OPTIONS", "*", stale));
         }},
        {"an upper-case response",
         [](const std::string& n, const std::string&) {
             std::string r = digest_response("iPhone", "airplay", "0427", "OPTIONS", "*", n);
             // The digits stay and only the letters change, so the row shows that the response is
             // compared with regard to case.
             for (char& c : r)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return authorization(n, r);
         }},
        {"no response",
         [](const std::string& n, const std::string&) {
             return "Digest username=\"iPhone\", realm=\"airplay\", nonce=\"" + n + "\", uri=\"*\"";
         }},
        {"an unquoted nonce",
         [](const std::string& n, const std::string&) {
             // The digest itself is right; only the quotes around the nonce are missing.
             const std::string r = digest_response("iPhone", "airplay", "0427", "OPTIONS", "*", n);
             return "Digest username=\"iPhone\", realm=\"airplay\", nonce=" + n + ", uri=\"*\", response=\"" +
                    r + "\"";
         }},
        {"a quote short",
         [](const std::string& n, const std::string&) {
             // The closing quote of the response is missing, at the very end of the header.
             const std::string r = digest_response("iPhone", "airplay", "0427", "OPTIONS", "*", n);
             return "Digest username=\"iPhone\", realm=\"airplay\", nonce=\"" + n +
                    "\", uri=\"*\", response=\"" + r;
         }},
        {"not a digest",
         [](const std::string& n, const std::string&) {
             // The replacement is seven characters long, as "Digest " is, so only the scheme
             // changes and the parameters stay as they were.
             return authorization(n, digest_response("iPhone", "airplay", "0427", "OPTIONS", "*", n))
                 .replace(0, 7, "Basic  ");
         }},
    };
    // Two challenges are needed so that the first row already has both a current nonce and an
    // outdated one.
    std::string stale = challenge();
    std::string nonce = challenge();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const answer a =
            ask(protocol.get(), "OPTIONS * RTSP/1.0", {{"Authorization", c.header(nonce, stale)}});
        EXPECT_EQ(a.result, 7);
        EXPECT_EQ(a.reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
        EXPECT_FALSE(authorized());
        // Taking the count also clears it, so each round sees 1 and not a growing total.
        EXPECT_EQ(protocol->take_code_failures(), 1u);
        // The old nonce must be saved before it is replaced. The refusal carries the new nonce,
        // and a row still using the old one would fail for the wrong reason.
        stale = nonce;
        nonce = nonce_of(a.reply);
    }
    // A failed "/pair-setup-pin" step is a guess too, while a code is asked.
    EXPECT_EQ(ask(protocol.get(), "POST /pair-setup-pin RTSP/1.0", {}, "x").result, 7);
    EXPECT_EQ(protocol->take_code_failures(), 1u);
    // The second call confirms that the first one set the count back to zero.
    EXPECT_EQ(protocol->take_code_failures(), 0u);
    // Dropping the pairing state forgets the nonce: its answers no longer count.
    protocol->drop_pairing_state();
    EXPECT_EQ(protocol->nonce(), "");
    // The code and the digest are right, and the nonce is the one from the last refusal. Only the
    // dropped state makes this answer fail.
    const std::string late = digest_response("iPhone", "airplay", "0427", "OPTIONS", "*", nonce);
    EXPECT_EQ(
        ask(protocol.get(), "OPTIONS * RTSP/1.0", {{"Authorization", authorization(nonce, late)}}).result, 7);
}

// With no code set, OPTIONS and SETUP go straight to their handlers. A failed "/pair-setup-pin"
// still gives 7, as it does in the fixture, but adds nothing to the failure count.
TEST(digest_auth_without_code, setup_and_options_pass_without_a_header) {
    negotiation_ptr p = make_protocol();
    EXPECT_EQ(ask(p.get(), "OPTIONS * RTSP/1.0").result, 19);
    EXPECT_NE(ask(p.get(), "SETUP rtsp://x RTSP/1.0").result, 7);
    EXPECT_EQ(ask(p.get(), "POST /pair-setup-pin RTSP/1.0", {}, "x").result, 7);
    EXPECT_EQ(p->take_code_failures(), 0u) << "no code asked, no guess";
}

}  // namespace
