// One connection of the link, driven PDU by PDU without a socket: binds and their
// negotiation, calls with reassembly and fragmentation, faults, the security callback,
// context handles and rundown, and malformed input.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fake_meeting_link.h"
#include "os/byte_order.h"
#include "os/rpc_association.h"
#include "os/rpc_ndr.h"
#include "os/rpc_pdu.h"

namespace rpc_association_test {

namespace pdu = os::rpc_pdu;
using namespace miravon::test;

const os::rpc_syntax_id kEcho{*os::rpc_uuid::parse("12345678-1234-1234-1234-123456789abc"), 1, 0};
const os::rpc_syntax_id kNdr64{*os::rpc_uuid::parse("71710533-beba-4937-8319-b5dbef9ccc36"), 1, 0};
// No interface of the test server has this id, so the lookup in `connection` returns null for it.
const os::rpc_syntax_id kUnknown{*os::rpc_uuid::parse("00000000-1111-2222-3333-444444444444"), 1, 0};

// One PDU cut out of the server's output. `bytes` includes the header, because the parse functions
// are given the whole PDU.
struct reply {
    pdu::header h;
    std::vector<uint8_t> bytes;
};

// One connection's server side, with the fake core and an echo interface behind it.
class connection {
public:
    // The defaults allow calls up to 1 MiB and install no security callback. The echo procedure
    // keeps `this`, so a connection must stay at its address while its association lives.
    explicit connection(size_t max_call_bytes = 1 << 20, os::rpc_security_callback security = {}) {
        auto core = make_fake_core_interface(&log);
        core.security = std::move(security);
        core_ = std::make_shared<const os::rpc_interface>(std::move(core));
        os::rpc_interface echo;
        echo.id = kEcho;
        // Slot 3 is left without a procedure on purpose: the fault test calls it as an empty slot.
        echo.procedures.resize(4);
        echo.procedures[0] = [this](os::rpc_call& call) -> uint32_t {
            ++echo_calls;
            call.response().assign(call.request().begin(), call.request().end());
            return 0;
        };
        // A return value other than 0 is sent to the caller as the fault status.
        echo.procedures[1] = [](os::rpc_call&) -> uint32_t { return 0x1234; };
        echo.procedures[2] = [](os::rpc_call&) -> uint32_t { throw std::runtime_error("procedure failed"); };
        echo_ = std::make_shared<const os::rpc_interface>(std::move(echo));
        // The refusal test expects this process id, user id and program path to reach the security
        // callback unchanged.
        os::rpc_caller caller{4242, 1000, 1000, -1, "/usr/bin/meeting"};
        assoc_ = std::make_unique<os::rpc_association>(
            [this](const os::rpc_syntax_id& id) -> std::shared_ptr<const os::rpc_interface> {
                if (id == core_->id) return core_;
                if (id == echo_->id) return echo_;
                // Null means the interface is not served, and the bind item that asked for it is
                // refused.
                return nullptr;
            },
            caller, "miravon14242", max_call_bytes);
    }

    // Feeds every PDU in `bytes` (one after the other) and splits what comes back.
    std::vector<reply> feed(const std::vector<uint8_t>& bytes) {
        std::vector<reply> replies;
        size_t at = 0;
        while (at < bytes.size()) {
            // The declared length lies inside the 16-byte header, so with fewer bytes left there
            // is nothing to read it from and the remainder goes in as it is.
            const size_t len = bytes.size() - at >= 16 ? pdu::declared_length(&bytes[at]) : bytes.size() - at;
            // At least one byte is fed, so a declared length of 0 cannot loop for ever, and never
            // more than is left. The malformed bind that declares too much therefore arrives as
            // the bytes that exist, with its false length still in the header.
            const size_t n = std::min(std::max<size_t>(len, 1), bytes.size() - at);
            std::vector<uint8_t> out;
            open = assoc_->receive({bytes.data() + at, n}, &out);
            at += n;
            // One input PDU can produce several output PDUs, as a long response does, so the
            // output is split by each declared length.
            for (size_t o = 0; o < out.size();) {
                reply r;
                const size_t rl = pdu::declared_length(&out[o]);
                r.bytes.assign(out.begin() + o, out.begin() + o + rl);
                EXPECT_TRUE(pdu::parse_header(r.bytes, &r.h));
                replies.push_back(std::move(r));
                o += rl;
            }
            // Once the association asks to close, the rest of the input is dropped, as it would be
            // on a closed socket.
            if (!open) break;
        }
        return replies;
    }

    os::rpc_association& assoc() { return *assoc_; }
    // Destroying the association stands for the connection going away, which is what starts
    // rundown. The log is a member of this object and can still be read afterwards.
    void end() { assoc_.reset(); }

    call_log log;
    int echo_calls = 0;
    // The answer of the latest receive call: false once the association wants the connection
    // closed.
    bool open = true;

private:
    std::shared_ptr<const os::rpc_interface> core_, echo_;
    // Declared last and so destroyed first, while the log and the interfaces that rundown uses
    // still exist.
    std::unique_ptr<os::rpc_association> assoc_;
};

// `max_recv` is the largest fragment the client says it takes, which limits what the server may
// send.
std::vector<uint8_t> bind_pdu(std::vector<pdu::context_item> items, uint16_t max_recv = pdu::max_fragment,
                              uint32_t call_id = 1) {
    pdu::bind_body b;
    b.max_xmit_frag = pdu::max_fragment;
    b.max_recv_frag = max_recv;
    b.items = std::move(items);
    std::vector<uint8_t> out;
    pdu::append_bind(&out, call_id, b);
    return out;
}

// A stub that does not fit `fragment_limit` becomes several PDUs in one vector, which feed() takes
// apart again.
std::vector<uint8_t> request_pdu(uint32_t call_id, uint16_t ctx, uint16_t opnum,
                                 const std::vector<uint8_t>& stub,
                                 uint16_t fragment_limit = pdu::max_fragment) {
    std::vector<uint8_t> out;
    pdu::append_request(&out, call_id, ctx, opnum, stub, fragment_limit);
    return out;
}

// The expectations do not stop the test: for a reply that is no readable fault the status stays 0,
// and the caller's comparison fails as well.
uint32_t fault_status(const reply& r) {
    uint32_t status = 0;
    EXPECT_EQ(r.h.type, pdu::fault);
    EXPECT_TRUE(pdu::parse_fault(r.bytes, &status));
    return status;
}

// The response stub of a call that must succeed in one or more fragments.
std::vector<uint8_t> response_stub(const std::vector<reply>& replies) {
    std::vector<uint8_t> stub;
    for (const reply& r : replies) {
        pdu::response_body body;
        EXPECT_EQ(r.h.type, pdu::response);
        // Anything that is not a response gives an empty stub, so a fault in the middle is not
        // passed off as a shorter answer.
        if (r.h.type != pdu::response || !pdu::parse_response(r.bytes, &body)) return {};
        stub.insert(stub.end(), body.stub.begin(), body.stub.end());
    }
    return stub;
}

std::vector<uint8_t> cookie_stub(int32_t cookie) {
    std::vector<uint8_t> s;
    os::ndr_writer(&s).put_i32(cookie);
    return s;
}

std::vector<uint8_t> context_stub(const os::rpc_context_handle& h) {
    std::vector<uint8_t> s;
    os::ndr_writer(&s).put_context(h);
    return s;
}

// Opens a context through the fake core. The core must have been bound as item 0, since the
// request names presentation context 0. A cookie the core refuses still gets a response, carrying
// a null handle.
os::rpc_context_handle connect(connection& c, int32_t cookie, uint32_t call_id) {
    const auto replies = c.feed(request_pdu(call_id, 0, op_connect, cookie_stub(cookie)));
    os::rpc_context_handle h;
    const auto stub = response_stub(replies);
    os::ndr_reader in(stub);
    EXPECT_TRUE(in.get_context(&h));
    return h;
}

// One bind and the answer to it. `expect_results` stays empty for a refusal, because the test
// stops before reading results when the answer is not bind_ack.
struct bind_case {
    const char* name;
    std::vector<pdu::context_item> items;
    uint8_t expect_type;
    std::vector<uint16_t> expect_results;  // result << 8 | reason, per item
};

// One usable item is enough for bind_ack, and each item then gets its own result in the order
// sent. Result 2 refuses an item, with reason 1 for an unknown interface and reason 2 when none of
// its transfer syntaxes is served. With no usable item, or no items, the answer is bind_nak and
// the connection closes.
TEST(rpc_connection, bind_accepts_known_interfaces_in_ndr20_only) {
    const os::rpc_syntax_id core = server_interface_id();
    os::rpc_syntax_id newer_minor = core;
    newer_minor.minor = 1;
    os::rpc_syntax_id other_major = core;
    other_major.major = 2;
    const std::vector<bind_case> cases = {
        {"the server interface", {{0, core, {os::ndr20_syntax()}}}, pdu::bind_ack, {0}},
        {"an unknown interface", {{0, kUnknown, {os::ndr20_syntax()}}}, pdu::bind_nak, {}},
        {"NDR64 only", {{0, core, {kNdr64}}}, pdu::bind_nak, {}},
        {"another major version", {{0, other_major, {os::ndr20_syntax()}}}, pdu::bind_nak, {}},
        {"a newer minor version than served", {{0, newer_minor, {os::ndr20_syntax()}}}, pdu::bind_nak, {}},
        {"no items", {}, pdu::bind_nak, {}},
        {"unknown first, known second",
         {{0, kUnknown, {os::ndr20_syntax()}}, {1, core, {os::ndr20_syntax()}}},
         pdu::bind_ack,
         {2 << 8 | 1, 0}},
        {"NDR64 item beside an NDR20 item",
         {{0, core, {kNdr64}}, {1, core, {kNdr64, os::ndr20_syntax()}}},
         pdu::bind_ack,
         {2 << 8 | 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection conn;
        const auto replies = conn.feed(bind_pdu(c.items));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].h.type, c.expect_type);
        EXPECT_EQ(conn.open, c.expect_type == pdu::bind_ack);
        if (c.expect_type != pdu::bind_ack) continue;
        pdu::bind_ack_body ack;
        ASSERT_TRUE(pdu::parse_bind_ack(replies[0].bytes, &ack));
        std::vector<uint16_t> results;
        for (const auto& r : ack.results)
            results.push_back(static_cast<uint16_t>(r.result << 8 | r.reason));
        EXPECT_EQ(results, c.expect_results);
    }
}

// The server's send size follows the client's receive size within bounds: 100 is raised to 1432,
// 4280 is taken as it is, and 65535 comes down to 65528, the next lower multiple of 8.
TEST(rpc_connection, fragments_follow_the_negotiated_sizes) {
    struct size_case {
        uint16_t client_max_recv;
        uint16_t expect_max_xmit;
    };
    for (const auto& c : {size_case{100, 1432}, size_case{4280, 4280}, size_case{65535, 65528}}) {
        SCOPED_TRACE(c.client_max_recv);
        connection conn;
        auto replies = conn.feed(bind_pdu({{0, kEcho, {os::ndr20_syntax()}}}, c.client_max_recv));
        pdu::bind_ack_body ack;
        ASSERT_TRUE(pdu::parse_bind_ack(replies.at(0).bytes, &ack));
        EXPECT_EQ(ack.max_xmit_frag, c.expect_max_xmit);

        // A 20000-byte stub sent in small fragments comes back whole, in fragments that fit.
        std::vector<uint8_t> stub(20000);
        // The pattern repeats only every 256 bytes, so fragments put together in the wrong order
        // or with bytes missing do not match the original.
        for (size_t i = 0; i < stub.size(); ++i)
            stub[i] = static_cast<uint8_t>(i * 7);
        // The request header takes 24 bytes, so a fragment of 1432 carries at most 1408 bytes of
        // stub and the 20000 bytes need at least 15 fragments.
        replies = conn.feed(request_pdu(2, 0, 0, stub, 1432));
        for (const reply& r : replies)
            EXPECT_LE(r.h.frag_length, c.expect_max_xmit);
        EXPECT_EQ(replies.front().h.flags & pdu::first_frag, pdu::first_frag);
        EXPECT_EQ(replies.back().h.flags & pdu::last_frag, pdu::last_frag);
        EXPECT_EQ(response_stub(replies), stub);
        // The procedure runs once for the whole call, not once for each fragment.
        EXPECT_EQ(conn.echo_calls, 1);
    }
}

// The did_not_execute flag tells the client that no procedure was entered. It must be set when the
// opnum leads nowhere and clear when the procedure ran and then failed or threw. All cases share
// one connection, so each also proves that the fault before it left the connection usable.
TEST(rpc_connection, faults_answer_calls_that_cannot_run_and_the_connection_stays) {
    struct fault_case {
        const char* name;
        uint16_t opnum;
        uint32_t status;
        bool did_not_execute;
    };
    const fault_case cases[] = {
        {"opnum past the table", 9, os::rpc_fault::op_range_error, true},
        {"empty slot", 3, os::rpc_fault::op_range_error, true},
        {"procedure's own fault", 1, 0x1234, false},
        {"procedure throws", 2, os::rpc_fault::unspecified, false},
    };
    connection conn;
    conn.feed(bind_pdu({{0, kEcho, {os::ndr20_syntax()}}}));
    // The bind used call id 1. Each later call has a new id, and the fault must carry the id of
    // the call it answers.
    uint32_t call_id = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto replies = conn.feed(request_pdu(call_id, 0, c.opnum, {1, 2, 3}));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(fault_status(replies[0]), c.status);
        EXPECT_EQ(replies[0].h.call_id, call_id);
        EXPECT_EQ((replies[0].h.flags & pdu::did_not_execute) != 0, c.did_not_execute);
        EXPECT_TRUE(conn.open);
        ++call_id;
    }
    EXPECT_EQ(response_stub(conn.feed(request_pdu(call_id, 0, 0, {9}))), std::vector<uint8_t>{9});
}

// One input that must close the connection. `expect_reply` is an int so that -1 can stand beside
// the PDU types.
struct malformed_case {
    const char* name;
    bool bind_first;
    std::vector<uint8_t> (*make)();
    int expect_reply;  // -1 none, else the PDU type answered
};

std::vector<uint8_t> echo_bind() {
    return bind_pdu({{0, kEcho, {os::ndr20_syntax()}}});
}
// Changes one byte in a copy of an otherwise valid PDU, so that byte alone is what the case tests.
// at() throws if the offset lies outside the PDU.
std::vector<uint8_t> with(std::vector<uint8_t> v, size_t at, uint8_t value) {
    v.at(at) = value;
    return v;
}

// The offsets are those of the PDU header: 0 version, 2 type, 3 flags, 4 data representation, 8
// fragment length, 10 authentication length. In a bind, 24 holds the number of items and 30 the
// number of transfer syntaxes of the first item. Input whose header cannot be accepted gets no
// answer; a bad bind gets bind_nak and other bad PDUs a fault.
const malformed_case kMalformed[] = {
    {"shorter than a header", false, [] { return std::vector<uint8_t>(10, 5); }, -1},
    {"version 4", false, [] { return with(echo_bind(), 0, 4); }, -1},
    {"big-endian data representation", false, [] { return with(echo_bind(), 4, 0x00); }, -1},
    {"declared length beyond the fragment", false, [] { return with(echo_bind(), 8, 0xff); }, -1},
    {"authentication", true,
     [] {
         return with(request_pdu(2, 0, 0, {1, 2, 3, 4}), 10, 4);
     },
     pdu::fault},
    {"request before bind", false, [] { return request_pdu(1, 0, 0, {}); }, pdu::fault},
    {"alter_context", true, [] { return with(echo_bind(), 2, 14); }, pdu::fault},
    {"second bind", true, [] { return echo_bind(); }, pdu::bind_nak},
    {"bind whose items run past the end", false, [] { return with(echo_bind(), 24, 9); }, pdu::bind_nak},
    {"bind whose transfer count runs past the end", false, [] { return with(echo_bind(), 30, 200); },
     pdu::bind_nak},
    {"bind in fragments", false, [] { return with(echo_bind(), 3, pdu::first_frag); }, pdu::bind_nak},
    {"middle fragment with no first", true, [] { return with(request_pdu(2, 0, 0, {1}), 3, 0); }, pdu::fault},
    {"second first fragment", true,
     [] {
         // Leaving only the first-fragment flag keeps call 2 waiting for more. The complete
         // request that follows starts call 3 before call 2 has ended.
         auto v = with(request_pdu(2, 0, 0, {1}), 3, pdu::first_frag);
         auto w = request_pdu(3, 0, 0, {1});
         v.insert(v.end(), w.begin(), w.end());
         return v;
     },
     pdu::fault},
    {"unknown presentation context", true, [] { return request_pdu(2, 7, 0, {}); }, pdu::fault},
    {"request header cut short", true,
     [] {
         auto v = request_pdu(2, 0, 0, {});
         v.resize(20);
         // The length field is lowered to match the cut, so the framing is consistent and only the
         // 24-byte request header is incomplete.
         os::store_le16(v.data() + 8, 20);
         return v;
     },
     pdu::fault},
    {"call larger than the limit", true,
     [] { return request_pdu(2, 0, 0, std::vector<uint8_t>(5000), 1432); }, pdu::fault},
};

TEST(rpc_connection, malformed_input_closes_the_connection_and_runs_nothing) {
    for (const auto& c : kMalformed) {
        SCOPED_TRACE(c.name);
        // The limit matters to the last case alone, whose 5000 bytes exceed 4096 although each of
        // its fragments is small.
        connection conn(/*max_call_bytes=*/4096);
        if (c.bind_first) {
            ASSERT_EQ(conn.feed(echo_bind()).at(0).h.type, pdu::bind_ack);
        }
        const auto replies = conn.feed(c.make());
        EXPECT_FALSE(conn.open);
        // In cases that name the echo procedure, the check shows that the fault was sent instead
        // of running it, not after it.
        EXPECT_EQ(conn.echo_calls, 0);
        if (c.expect_reply < 0) {
            EXPECT_TRUE(replies.empty());
        } else {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].h.type, c.expect_reply);
        }
    }
}

// The callback is asked during the bind and its answer is kept until the first call, which then
// fails with the callback's own status. Unlike the faults of a failing procedure, this one closes
// the connection.
TEST(rpc_connection, a_refused_caller_reaches_no_procedure) {
    int asked = 0;
    os::rpc_caller seen;
    connection conn(1 << 20, [&](const os::rpc_syntax_id& id, const os::rpc_caller& caller) -> uint32_t {
        ++asked;
        seen = caller;
        EXPECT_EQ(id, server_interface_id());
        return os::rpc_status::access_denied;
    });
    // The bind itself succeeds, as the design's run time does; the call is what fails.
    EXPECT_EQ(conn.feed(bind_pdu({{0, server_interface_id(), {os::ndr20_syntax()}}})).at(0).h.type,
              pdu::bind_ack);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(seen.pid, 4242);
    EXPECT_EQ(seen.uid, 1000u);
    EXPECT_EQ(seen.executable, "/usr/bin/meeting");
    const auto replies = conn.feed(request_pdu(2, 0, op_connect, cookie_stub(7)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(fault_status(replies[0]), static_cast<uint32_t>(os::rpc_status::access_denied));
    EXPECT_FALSE(conn.open);
    // The empty log shows that the fake core was never entered, and so no context could be opened
    // either.
    EXPECT_TRUE(conn.log.lines().empty());
    EXPECT_EQ(conn.assoc().open_contexts(), 0u);
}

// The callback is asked during the bind or the first call and not again: four calls, with ids 2 to
// 5, leave the count at 1.
TEST(rpc_connection, an_admitted_caller_is_asked_about_once) {
    int asked = 0;
    connection conn(1 << 20, [&](const os::rpc_syntax_id&, const os::rpc_caller&) -> uint32_t {
        ++asked;
        return 0;
    });
    conn.feed(bind_pdu({{0, server_interface_id(), {os::ndr20_syntax()}}}));
    for (uint32_t id = 2; id < 6; ++id) {
        auto replies = conn.feed(request_pdu(id, 0, op_connect, cookie_stub(static_cast<int32_t>(id))));
        EXPECT_EQ(replies.at(0).h.type, pdu::response);
    }
    EXPECT_EQ(asked, 1);
}

TEST(rpc_connection, contexts_belong_to_their_connection_and_run_down_when_left_open) {
    connection a;
    connection b;
    a.feed(bind_pdu({{0, server_interface_id(), {os::ndr20_syntax()}}}));
    b.feed(bind_pdu({{0, server_interface_id(), {os::ndr20_syntax()}}}));
    // The first context stays open to the end and the second is disconnected, so one run shows
    // both what rundown covers and what it leaves out.
    const auto kept = connect(a, 11, 2);
    const auto closed = connect(a, 12, 3);
    EXPECT_FALSE(kept.is_null());
    EXPECT_NE(kept, closed);
    EXPECT_TRUE(connect(a, 0, 4).is_null());  // the fake core refuses cookie 0: a null context

    // The handle works on its own connection and is unknown on another.
    std::vector<uint8_t> start = context_stub(kept);
    // op_start takes the context handle followed by a number, so the number is appended to the
    // same stub.
    os::ndr_writer(&start).put_i32(1);
    EXPECT_EQ(response_stub(a.feed(request_pdu(5, 0, op_start, start))), std::vector<uint8_t>{1});
    // The very same bytes fail on the other connection, because a handle is looked up among the
    // contexts of the connection it arrives on.
    EXPECT_EQ(fault_status(b.feed(request_pdu(2, 0, op_start, start)).at(0)),
              os::rpc_fault::context_mismatch);

    // A disconnected context is closed: no rundown for it, and it is unknown afterwards.
    auto replies = a.feed(request_pdu(6, 0, op_disconnect, context_stub(closed)));
    const auto stub = response_stub(replies);
    os::ndr_reader in(stub);
    os::rpc_context_handle after;
    bool ok = false;
    // The answer carries the handle first and the success flag second, and must be read in that
    // order. The handle comes back null, so the client no longer holds a usable one.
    EXPECT_TRUE(in.get_context(&after) && in.get_bool(&ok));
    EXPECT_TRUE(after.is_null());
    EXPECT_TRUE(ok);
    // Two contexts were opened and one was closed; the refused cookie 0 added none.
    EXPECT_EQ(a.assoc().open_contexts(), 1u);

    // Rundown happens while the association is destroyed, so this must come before the log is
    // examined.
    a.end();
    EXPECT_TRUE(a.log.contains("rundown cookie=11"));
    EXPECT_FALSE(a.log.contains("rundown cookie=12"));
    EXPECT_FALSE(b.log.contains("rundown cookie=11"));
}

TEST(rpc_connection, cancel_and_orphaned_notices_are_ignored) {
    connection conn;
    conn.feed(echo_bind());
    for (uint8_t type : {pdu::co_cancel, pdu::orphaned}) {
        auto notice = request_pdu(2, 0, 0, {});
        // A request is cut down to its bare 16-byte header, then given the notice's type and a
        // matching length. With the old length the PDU would count as malformed and close the
        // connection.
        notice.resize(16);
        notice[2] = type;
        os::store_le16(notice.data() + 8, 16);
        EXPECT_TRUE(conn.feed(notice).empty());
        EXPECT_TRUE(conn.open);
    }
}

}  // namespace
