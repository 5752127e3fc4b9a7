/*
 * Checks how streams of bytes become handler calls: text is fed to a transport in chosen reads,
 * and what the recording handler and the fake lower socket noted is compared with exact lists. A
 * rig wires the three together and accepts the lower socket, so a test can feed at once. Plain and
 * airtune transports often get the same input and differ in what happens to bytes behind a
 * complete body. Framed deliveries read as request line, Content-Length value and data, joined by
 * bars. The later tests cover sending, result codes, the raw transport and str_split.
 */
#include "common/platform/net/transport.h"

#include <gtest/gtest.h>

#include "common/platform/net/transport_fakes.h"

namespace tvn {
namespace transport_test {

using test::fake_lower_socket;
using test::feed;
using test::recording_handler;
using strings = std::vector<std::string>;

// Members are built in the order of their declaration, so the handler exists when the transport is
// created with it. They are destroyed in reverse, the transport before the socket and the handler
// it was given. Declaring transport earlier would break both.
struct rig {
    explicit rig(bool airtune, bool reset_after_each = true, uint32_t max_body = 1 << 20)
        : handler(new recording_handler(reset_after_each)),
          lower(new fake_lower_socket),
          transport(airtune ? static_cast<protocol_transport_t*>(
                                  airtune_protocol_transport_t::create(handler.get(), max_body))
                            : protocol_transport_t::create(handler.get(), max_body)) {
        transport->on_accept(0, lower.get(), nullptr);
    }
    ref_auto_ptr<recording_handler> handler;
    ref_auto_ptr<fake_lower_socket> lower;
    ref_auto_ptr<protocol_transport_t> transport;
};

// The header block ends at byte 55 and the body brings the text to 60 bytes. A change to the body
// needs the same change to Content-Length.
const std::string kPost = "POST /fp-setup RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 5\r\n\r\nhello";
const std::string kGet = "GET /info RTSP/1.0\r\nCSeq: 4\r\n\r\n";

TEST(protocol_transport, a_request_cut_anywhere_is_recognised_once_complete) {
    for (const bool airtune : {false, true}) {
        // Cuts run from 1 to 59, so both reads hold at least one byte. Cut 54 parts the last CR
        // from its LF, and cut 55 leaves the whole body to the second read. Even cuts are also fed
        // with split_blocks set.
        for (size_t cut = 1; cut < kPost.size(); ++cut) {
            SCOPED_TRACE(std::string(airtune ? "airtune" : "plain") + ", cut at " + std::to_string(cut));
            rig r(airtune);
            feed(r.transport.get(), kPost, {cut}, /*split_blocks=*/cut % 2 == 0);
            EXPECT_EQ(r.handler->deliveries, strings{"POST /fp-setup RTSP/1.0|5|hello"});
            ASSERT_EQ(r.handler->headers.size(), 1u);
            EXPECT_EQ(r.handler->headers[0].at("CSeq"), "3");
        }
    }
}

TEST(protocol_transport, framing_cases) {
    // The middle field of an expected delivery follows the Content-Length entry: blank when there
    // is none under that exact spelling, -1 as it was sent, and 0 for the rewritten info request,
    // which carried no length of its own.
    const struct {
        const char* name;
        bool airtune;
        std::string input;
        strings expect;
    } cases[] = {
        {"no body: length 0", false, kGet, {"GET /info RTSP/1.0||"}},
        {"lower-case content-length is not the length: the body is request data",
         true,
         "POST /x RTSP/1.0\r\ncontent-length: 5\r\n\r\nhello",
         {"POST /x RTSP/1.0||hello"}},
        {"two pipelined requests with bodies: the AirPlay transport takes them apart",
         true,
         kPost + "SET_PARAMETER / RTSP/1.0\r\nContent-Length: 3\r\n\r\nabc",
         {"POST /fp-setup RTSP/1.0|5|hello", "SET_PARAMETER / RTSP/1.0|3|abc"}},
        {"the same on the plain transport: the body, then the whole second request",
         false,
         kPost + "SET_PARAMETER / RTSP/1.0\r\nContent-Length: 3\r\n\r\nabc",
         {"POST /fp-setup RTSP/1.0|5|hello", "||SET_PARAMETER / RTSP/1.0\r\nContent-Length: 3\r\n\r\nabc"}},
        {"the info request of a single line is rewritten",
         true,
         "GET /info?txtAirPlay&txtRAOP RTSP/1.0\r\n\r\n",
         {"GET /info RTSP/1.0|0|"}},
        {"a length of -1 means no body",
         true,
         "OPTIONS * RTSP/1.0\r\nContent-Length: -1\r\n\r\n",
         {"OPTIONS * RTSP/1.0|-1|"}},
        {"names and values are trimmed, lines without a colon skipped",
         true,
         "POST / RTSP/1.0\r\n  Content-Length :  2 \r\nno colon here\r\n\r\nok",
         {"POST / RTSP/1.0|2|ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig r(c.airtune);
        feed(r.transport.get(), c.input);
        EXPECT_EQ(r.handler->deliveries, c.expect);
        EXPECT_FALSE(r.handler->null_data);
        EXPECT_TRUE(r.lower->closes.empty());
    }
    // The rewrite also adds headers the peer did not send. The delivery strings do not show them,
    // so one more rig looks at the stored headers.
    rig info(true);
    feed(info.transport.get(), "GET /info?txtAirPlay&txtRAOP RTSP/1.0\r\n\r\n");
    ASSERT_EQ(info.handler->headers.size(), 1u);
    EXPECT_EQ(info.handler->headers[0].at("Bluetooth LE"), "1");
}

TEST(protocol_transport, pipelined_requests_in_any_reads_arrive_one_by_one) {
    const std::string two = kPost + "POST /pair-verify RTSP/1.0\r\nContent-Length: 4\r\n\r\nabcd" + kGet;
    // The middle read is nine bytes long and can span two requests: cut 57 makes it the last three
    // bytes of hello and the first six of the next request line. The last cut, 141, puts the
    // second one at 150, past the end of the 144 bytes.
    for (size_t cut = 1; cut < two.size(); cut += 7) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        rig r(true);
        feed(r.transport.get(), two, {cut, cut + 9});
        EXPECT_EQ(r.handler->deliveries,
                  (strings{"POST /fp-setup RTSP/1.0|5|hello", "POST /pair-verify RTSP/1.0|4|abcd",
                           "GET /info RTSP/1.0||"}));
    }
}

TEST(protocol_transport, until_reset_further_bytes_pass_straight_through) {
    rig r(false, /*reset_after_each=*/false);
    feed(r.transport.get(), kGet, {}, false);
    // Without a reset the first request stays current, so these bytes are reported under its
    // request line, as its data.
    feed(r.transport.get(), "raw bytes", {}, true);
    EXPECT_EQ(r.handler->deliveries, (strings{"GET /info RTSP/1.0||", "GET /info RTSP/1.0||raw bytes"}));
}

// Any host of the network reaches these ports: what a peer declares or sends beyond the limits
// closes the connection instead of being buffered.
TEST(protocol_transport, limits_close_the_connection) {
    // The line alone is kMaxHeaderBlock + 9 bytes: seven for the name and separator, the padding,
    // and two for the line end. It breaks the limit whatever the request line adds.
    const std::string huge_line =
        "X-Pad: " + std::string(protocol_transport_t::kMaxHeaderBlock, 'a') + "\r\n";
    const struct {
        const char* name;
        std::string input;
        bool closed;
    } cases[] = {
        {"negative length", "POST / RTSP/1.0\r\nContent-Length: -5\r\n\r\n", true},
        {"length with a sign", "POST / RTSP/1.0\r\nContent-Length: +5\r\n\r\nhello", true},
        {"length not a number", "POST / RTSP/1.0\r\nContent-Length: 12abc\r\n\r\n", true},
        {"empty length", "POST / RTSP/1.0\r\nContent-Length:\r\n\r\n", true},
        {"length beyond 32 bits", "POST / RTSP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n", true},
        {"length above the body limit", "POST / RTSP/1.0\r\nContent-Length: 1025\r\n\r\n", true},
        {"length at the body limit", "POST / RTSP/1.0\r\nContent-Length: 1024\r\n\r\n", false},
        {"header block beyond its limit, no end yet", "POST / RTSP/1.0\r\n" + huge_line, true},
        {"header block beyond its limit with its end", "POST / RTSP/1.0\r\n" + huge_line + "\r\n", true},
    };
    for (const auto& c : cases) {
        for (const bool airtune : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (airtune ? ", airtune" : ", plain"));
            rig r(airtune, true, /*max_body=*/1024);
            // The text comes in three reads, so a limit has to hold over what has been gathered
            // and not just within one read.
            feed(r.transport.get(), c.input, {c.input.size() / 3, c.input.size() / 2});
            if (c.closed) {
                // Comparing with a list of one element also rules out a second close, here and at
                // the handler.
                EXPECT_EQ(r.lower->closes, std::vector<int32_t>{close_reason::framing});
                EXPECT_EQ(r.handler->closes, std::vector<int32_t>{close_reason::framing});
                EXPECT_TRUE(r.handler->deliveries.empty());
                EXPECT_EQ(r.transport->lower(), nullptr);
                EXPECT_EQ(r.transport->buffered(), 0u);
            } else {
                EXPECT_TRUE(r.lower->closes.empty());
                // No byte of the body has come, so this row is about the declared length alone.
                // 1024 is accepted and 1025 refused: the limit is inclusive.
                EXPECT_EQ(r.transport->content_length(), 1024);
            }
        }
    }
}

// The handler hears each declared body length before a byte of the body is kept, and may
// refuse it: nothing of it is delivered or kept, whatever follows is dropped until a reset,
// and a length above the transport's own limit is the handler's to refuse first.
TEST(protocol_transport, a_body_the_handler_refuses_is_never_kept) {
    const std::string refused = "POST /big RTSP/1.0\r\nContent-Length: 2000\r\n\r\n" + std::string(700, 'x');
    for (const bool airtune : {false, true}) {
        SCOPED_TRACE(airtune ? "airtune" : "plain");
        rig r(airtune, true, /*max_body=*/1024);
        r.handler->refuse_above = 100;
        feed(r.transport.get(), kGet);
        feed(r.transport.get(), refused, {30});
        // 700 + 1300 = 2000 bytes complete the refused body, so kPost stands where the next
        // request would begin, and is dropped all the same.
        feed(r.transport.get(), std::string(1300, 'x') + kPost);
        EXPECT_EQ(r.handler->deliveries, strings{"GET /info RTSP/1.0||"});
        // There is a single announcement: kGet declares no length, and the 5 of kPost is not
        // announced while the transport is dropping.
        EXPECT_EQ(r.handler->announced, std::vector<uint64_t>{2000});
        EXPECT_EQ(r.transport->buffered(), 0u);
        EXPECT_TRUE(r.lower->closes.empty()) << "closing is the handler's";
        r.transport->reset();
        feed(r.transport.get(), kPost);
        EXPECT_EQ(r.handler->deliveries.back(), "POST /fp-setup RTSP/1.0|5|hello")
            << "served again after a reset";
    }
}

TEST(protocol_transport, a_pipelined_tail_without_end_is_bounded_too) {
    rig r(true);
    feed(r.transport.get(), kGet.substr(0, kGet.size() - 4) + "\r\n\r\n");  // complete, then reset
    const std::string tail =
        "GET / RTSP/1.0\r\n" + std::string(protocol_transport_t::kMaxHeaderBlock + 10, 'h');
    // The tail is over the limit by itself and has no empty line, so the check must also cover
    // what remains behind a finished request in the same read.
    feed(r.transport.get(), kPost + tail);
    EXPECT_EQ(r.lower->closes, std::vector<int32_t>{close_reason::framing});
}

// A large body in small reads is appended where it lies: the bytes written into the receive
// buffer stay a small multiple of the body however many reads it takes, not one copy of all
// that has arrived per read.
TEST(protocol_transport, a_large_body_in_small_reads_is_copied_about_once) {
    constexpr size_t kBody = 16u << 20;
    // At this size the plain text takes 8197 reads. Copying all that has arrived on each of them
    // would move about 4100 times the body, against the bound of twice the text below.
    constexpr size_t kRead = 2047;
    std::string body(kBody, '\0');
    // Letters repeat every 26 bytes, and each run of 4093 bytes starts the pattern one letter
    // further on, so a body shifted by a few reads does not compare equal.
    for (size_t i = 0; i < kBody; ++i)
        body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    const std::string head =
        "POST /fp-setup RTSP/1.0\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    for (const bool airtune : {false, true}) {
        SCOPED_TRACE(airtune ? "airtune, with a request behind the body" : "plain");
        rig r(airtune, true, /*max_body=*/kBody);
        // Only the airtune transport gets a request behind the body; the plain one would hand it
        // on as undivided data.
        const std::string text = head + body + (airtune ? kGet : "");
        std::vector<size_t> cuts;
        for (size_t at = kRead; at < text.size(); at += kRead)
            cuts.push_back(at);
        feed(r.transport.get(), text, cuts);
        ASSERT_EQ(r.handler->deliveries.size(), airtune ? 2u : 1u);
        const std::string expect = "POST /fp-setup RTSP/1.0|" + std::to_string(kBody) + "|" + body;
        // The comparison sits inside EXPECT_TRUE so that a failure does not print two strings of
        // 16 MiB.
        EXPECT_TRUE(r.handler->deliveries[0] == expect) << "the body arrived changed";
        if (airtune) {
            EXPECT_EQ(r.handler->deliveries[1], "GET /info RTSP/1.0||");
        }
        EXPECT_LE(r.transport->bytes_copied(), 2 * text.size());
        EXPECT_EQ(r.transport->buffered(), 0u);
    }
}

TEST(protocol_transport, send_message_writes_header_lines_the_empty_line_and_the_body) {
    rig r(true);
    header_store_t* store = nullptr;
    // Option 0 gives the store from which send_message takes its headers, so they have to be added
    // before the send.
    ASSERT_EQ(r.transport->get_opt(0, &store), 0);
    // An empty value leaves out the colon and the line end, so the status line goes in as a name
    // that brings its own.
    store->add_header("RTSP/1.0 200 OK\r\n", "");
    store->add_header("CSeq", "3");
    store->add_header(nullptr, nullptr);  // not added
    store->add_header("Content-Length", "5");
    const uint8_t body[] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(r.transport->send_message(body, sizeof body), 0);
    EXPECT_EQ(r.lower->sent, strings{"RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 5\r\n\r\nhello"});
    // The header text and the body go down as one message of two blocks.
    EXPECT_EQ(r.lower->blocks, std::vector<uint32_t>{2});
    // Sending empties the store. A header left in it would go out again, and the next call would
    // not report 12.
    EXPECT_TRUE(store->outgoing.empty());

    EXPECT_EQ(r.transport->send_message(nullptr, 0), 12) << "nothing to send";
    // The header starts with three bytes, X, colon and space, so 2044 of the 3000 letters fit into
    // 2047. Its own line end is cut off with the rest.
    store->add_header("X", std::string(3000, 'v').c_str());
    EXPECT_EQ(r.transport->send_message(nullptr, 0), 0);
    EXPECT_EQ(r.lower->sent.back().size(), protocol_transport_t::kMaxHeaderText + 2)
        << "cut at 2047, then \\r\\n";
    EXPECT_EQ(r.lower->sent.back().substr(protocol_transport_t::kMaxHeaderText), "\r\n");
}

TEST(transport, result_codes_without_a_lower_socket_or_handler) {
    ref_auto_ptr<recording_handler> handler(new recording_handler(false));
    ref_auto_ptr<protocol_transport_t> p(protocol_transport_t::create(handler.get()));
    ref_auto_ptr<raw_transport_t> raw(raw_transport_t::create(handler.get()));
    int32_t value = 7;
    EXPECT_EQ(p->connect(nullptr, nullptr, 0, nullptr), 12);
    EXPECT_EQ(p->listen(nullptr, 5), 12);
    EXPECT_EQ(p->send(nullptr, nullptr), 6);
    EXPECT_EQ(p->get_opt(2, &value), 5);
    EXPECT_EQ(raw->get_opt(2, &value), 6);
    EXPECT_EQ(p->set_opt(2, &value), 6);
    // The handler is still there, so the 2 comes from the null data alone.
    EXPECT_EQ(p->on_data_indicate(nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(raw->send_message(reinterpret_cast<const uint8_t*>("x"), 1), 6);
    // Without a lower socket close reports 505, yet it still lets go of the handler, as the codes
    // for late data show. Both closes have to come before those calls.
    EXPECT_EQ(p->close(0), 505);
    EXPECT_EQ(raw->close(0), 505);
    // Nothing is written to the block; it only has to be non-null to get past the check that gave
    // 2 above.
    msg_db_t* late = msg_db_t::alloc(4);
    EXPECT_EQ(p->on_data_indicate(late, nullptr, nullptr), 6) << "no handler after close";
    EXPECT_EQ(raw->on_data_indicate(late, nullptr, nullptr), 25);
    late->release();
}

TEST(raw_transport, bytes_pass_both_ways_unframed) {
    ref_auto_ptr<recording_handler> handler(new recording_handler(false));
    ref_auto_ptr<fake_lower_socket> lower(new fake_lower_socket);
    ref_auto_ptr<raw_transport_t> raw(raw_transport_t::create(handler.get()));
    raw->on_accept(0, lower.get(), nullptr);
    EXPECT_EQ(handler->connects, std::vector<int32_t>{0});
    // The text has the shape of a request, but arrives as one piece without fields, although its
    // blocks are split.
    feed(raw.get(), "GET / HTTP/1.1\r\n\r\nbody", {}, /*split_blocks=*/true);
    EXPECT_EQ(handler->deliveries, strings{"GET / HTTP/1.1\r\n\r\nbody"});
    // Null data with a length is refused before anything goes down: the sent list below holds just
    // abc.
    EXPECT_EQ(raw->send_message(nullptr, 3), 2);
    EXPECT_EQ(raw->send_message(reinterpret_cast<const uint8_t*>("abc"), 3), 0);
    EXPECT_EQ(lower->sent, strings{"abc"});
    EXPECT_EQ(raw->close(4), 0);
    EXPECT_EQ(lower->closes, std::vector<int32_t>{4});
}

TEST(str_split, pieces_are_trimmed_and_an_empty_rest_dropped) {
    // In "a,,b," the empty piece between two commas is kept, while the empty rest after the last
    // comma is dropped. Text of spaces trims to an empty rest and gives no piece at all.
    const struct {
        const char* text;
        const char* separator;
        strings expect;
    } cases[] = {
        {"a, b ,c", ",", {"a", "b", "c"}},
        {"a,,b,", ",", {"a", "", "b"}},
        {"  ", ",", {}},
        {"key=1; realm=x", ";", {"key=1", "realm=x"}},
    };
    for (const auto& c : cases) {
        strings out;
        str_split(c.text, c.separator, &out);
        EXPECT_EQ(out, c.expect) << c.text;
    }
}

}  // namespace
}  // namespace tvn
