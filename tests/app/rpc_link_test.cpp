// The application side of the meeting-client link over real sockets: the RPC object's
// registrations and binding, the callback client's results, and the server interface driven
// by a fake meeting client (this test process, or a child that gets killed) with fake cores
// behind it, and once with the application core itself.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/gmv_rpc_object.h"
#include "app/if_miravon_impl.h"
#include "app/miravon_client.h"
#include "app/mv_rpc_server.h"
#include "common/platform/util/thread_mgr.h"
#include "fake_main_window.h"
#include "fake_meeting_link.h"
#include "fake_miravon_core.h"
#include "os/byte_order.h"
#include "os/process.h"
#include "os/rpc_ndr.h"
#include "os/rpc_server.h"
#include "private_runtime.h"
#include "server_doubles.h"
#include "support/piped_process.h"

namespace rpc_link_test {

using namespace miravon::test;
using os::rpc_status::ok;

// The session id of this process, which goes into endpoint names. If the lookup fails, the test is
// marked failed but runs on with 0, so later name mismatches follow from that first failure.
uint32_t own_session() {
    uint32_t session = 0;
    EXPECT_TRUE(os::process_session_id(getpid(), &session));
    return session;
}

// The endpoint name for this process under a prefix. private_runtime() runs before the name is
// built, so a test that gets its endpoint here has called it before it listens or binds.
std::string own_endpoint(const char* prefix) {
    private_runtime();
    return make_endpoint_name(prefix, own_session(), getpid());
}

// An interface, version 1.0, with a single procedure 0 that needs no core, for tests that look at
// registration alone. The parse result is dereferenced unchecked, so the uuid text must be well
// formed.
os::rpc_interface empty_interface(const char* uuid) {
    os::rpc_interface iface;
    iface.id = {*os::rpc_uuid::parse(uuid), 1, 0};
    iface.procedures.resize(1);
    iface.procedures[0] = [](os::rpc_call& call) -> uint32_t {
        // The reply carries a 4-byte 1 in the response, while the returned 0 is the call's status,
        // which the client sees as ok.
        os::ndr_writer(&call.response()).put_i32(1);
        return 0;
    };
    return iface;
}

// Two ids that differ, so that two interfaces can share one endpoint and a repeated registration
// can be told from a new one.
constexpr const char* kUuidA = "11111111-2222-3333-4444-555555555555";
constexpr const char* kUuidB = "66666666-7777-8888-9999-aaaaaaaaaaaa";

// The parts are joined without separators: "miravon", 1 and 4242 give "miravon14242". The last
// case needs the session printed as unsigned, since 4000000000 does not fit a signed 32-bit
// number, and uses the largest 32-bit pid.
TEST(rpc_object, endpoint_names_are_prefix_session_and_pid) {
    EXPECT_EQ(make_endpoint_name("miravon", 1, 4242), "miravon14242");
    EXPECT_EQ(make_endpoint_name("gmvhostsink", 1, 5120), "gmvhostsink15120");
    EXPECT_EQ(make_endpoint_name("miravon", 4000000000u, 2147483647), "miravon40000000002147483647");
}

// Walks one object through accepted and refused registrations, then checks that the count, the
// answers on the socket and the state after unregistering agree with them.
TEST(rpc_object, registrations_list_what_they_serve) {
    const std::string endpoint = unique_endpoint("miravon");
    gmv_rpc_object rpc;
    EXPECT_EQ(rpc.register_endpoint(empty_interface(kUuidA), endpoint, false), ok);
    EXPECT_EQ(rpc.register_endpoint(empty_interface(kUuidB), endpoint, false), ok)
        << "an endpoint this object already serves counts as served";
    EXPECT_EQ(rpc.register_endpoint(empty_interface(kUuidA), endpoint, false),
              os::rpc_status::already_registered);
    // kUuidB is registered by now, yet the answer is about the endpoint name, because the slash
    // makes the name invalid.
    EXPECT_EQ(rpc.register_endpoint(empty_interface(kUuidB), "bad/name", false),
              os::rpc_status::invalid_endpoint_format);
    // Neither refused registration was counted: two accepted, two refused, so the count is 2.
    EXPECT_EQ(rpc.registered_interfaces(), 2u);

    // A second object cannot share the endpoint as the first one did with itself; the listener
    // belongs to the object that created it.
    gmv_rpc_object other;
    EXPECT_EQ(other.register_endpoint(empty_interface(kUuidA), endpoint, false),
              os::rpc_status::cant_create_endpoint)
        << "the endpoint is held by another listener";
    // A failed listen must not leave its interface registered, or the object would claim to serve
    // something nobody can reach.
    EXPECT_EQ(other.registered_interfaces(), 0u);

    // Both interfaces answer on the endpoint; after unregistering nothing does.
    for (const char* uuid : {kUuidA, kUuidB}) {
        // The client names the same version 1.0 that empty_interface sets; procedure 0 takes no
        // arguments, so an empty request is enough.
        os::rpc_client c(endpoint, {*os::rpc_uuid::parse(uuid), 1, 0});
        std::vector<uint8_t> reply;
        EXPECT_EQ(c.call(0, {}, &reply), ok) << uuid;
    }
    EXPECT_EQ(rpc.unregister_all(), ok);
    EXPECT_EQ(rpc.registered_interfaces(), 0u);
    // A new client, so that the result comes from a fresh attempt to reach the endpoint and not
    // from a connection opened earlier.
    os::rpc_client c(endpoint, {*os::rpc_uuid::parse(kUuidA), 1, 0});
    std::vector<uint8_t> reply;
    EXPECT_EQ(c.call(0, {}, &reply), os::rpc_status::server_unavailable);
}

// The list of admitted processes is shared by all RPC objects in the process, so it matters which
// object may empty it. Pid 4242 moves from pending to verified to absent here, and the steps
// depend on that order.
TEST(rpc_object, unregistering_a_server_empties_the_admitted_list_and_a_client_does_not) {
    const std::string exe = "/bin/true";
    {
        // The inner block ends this object's life before the list is looked at, so the check
        // covers its destructor as well as its binding.
        gmv_rpc_object client_only;
        client_only.admit_process(4242);
        ASSERT_EQ(client_only.bind("gmvhostsink15120", miravon_callback_interface_id()), ok);
    }
    EXPECT_EQ(admitted_processes::find(4242, exe), admitted_processes::state::pending)
        << "an object that registered nothing leaves the list alone";

    // This object never admits 4242 itself; it finds the entry that client_only left in the shared
    // list.
    gmv_rpc_object server;
    ASSERT_EQ(server.register_endpoint(empty_interface(kUuidA), unique_endpoint("miravon"), true), ok);
    // Verification is stored for the pid together with the executable path. With another path the
    // same pid counts as pending again, which matters when a process has replaced its program.
    admitted_processes::mark_verified(4242, exe);
    EXPECT_EQ(admitted_processes::find(4242, exe), admitted_processes::state::verified);
    EXPECT_EQ(admitted_processes::find(4242, "/bin/false"), admitted_processes::state::pending)
        << "verified for another executable";
    // A pid that was never admitted is absent, not pending, so the two states cannot be mixed up.
    EXPECT_EQ(admitted_processes::find(4243, exe), admitted_processes::state::absent);
    server.unregister_all();
    EXPECT_EQ(admitted_processes::find(4242, exe), admitted_processes::state::absent);
}

// An endpoint name may have 1 to 63 characters: the empty name and 64 characters are refused, 63
// are accepted.
TEST(rpc_object, binding_checks_the_endpoint_and_frees) {
    gmv_rpc_object rpc;
    EXPECT_EQ(rpc.bind("", miravon_callback_interface_id()), os::rpc_status::invalid_endpoint_format);
    EXPECT_EQ(rpc.bind(std::string(64, 'a'), miravon_callback_interface_id()),
              os::rpc_status::invalid_endpoint_format);
    // A refused bind leaves the object without a binding, so callers can test binding() for null.
    EXPECT_EQ(rpc.binding(), nullptr);
    // No test server listens under this name, yet bind succeeds: binding prepares the link, and a
    // missing server shows up when a call is made.
    ASSERT_EQ(rpc.bind(std::string(63, 'a'), miravon_callback_interface_id()), ok);
    ASSERT_NE(rpc.binding(), nullptr);
    EXPECT_EQ(rpc.endpoint(), std::string(63, 'a'));
    EXPECT_EQ(rpc.free_binding(), ok);
    EXPECT_EQ(rpc.binding(), nullptr);
}

// A fake meeting client's callback endpoint in this process.
class callback_sink {
public:
    // The interface is registered before listening, so no call can arrive while it is missing. The
    // name comes from this process's session and pid, so two sinks cannot be served at the same
    // time; tests keep one per scope.
    callback_sink() : endpoint_(own_endpoint("gmvhostsink")) {
        server_.register_interface(make_fake_sink_interface(&log));
        EXPECT_EQ(server_.listen(endpoint_), ok);
    }
    // Ends the serving but keeps the log, so a test can still read what arrived before the stop.
    void stop() { server_.stop(); }
    const std::string& endpoint() const { return endpoint_; }

    // Declared before server_ and therefore destroyed after it: the interface holds a pointer to
    // this log for as long as the server lives.
    call_log log;

private:
    std::string endpoint_;
    os::rpc_server server_;
};

// One client setup and what it should give. sink_lines lists what must reach the sink, empty when
// the call stops on the way.
struct callback_case {
    const char* name;
    pid_t pid;
    int32_t cookie;
    bool sink_gone;
    int32_t data_result;    // for 3 bytes
    int32_t notify_result;  // for code 1000, value 7
    std::vector<std::string> sink_lines;
};

// The fake sink answers data with cookie + len and a notification with code + value, and the
// client hands that number back. With cookie 5 and 3 bytes the result is 8; code 1000 with value 7
// gives 1007. A negative cookie counts as set: -2 + 3 is 1. The two failure results differ by
// whether a call was tried at all.
TEST(callback_client, answers_by_binding_cookie_and_the_meeting_clients_reply) {
    const int32_t pid = getpid();
    const callback_case cases[] = {
        {"bound",
         pid,
         5,
         false,
         5 + 3,
         1000 + 7,
         {"data cookie=5 data=040000 len=3", "notify cookie=5 code=1000 value=7 data=6d00 len=2"}},
        {"negative cookie",
         pid,
         -2,
         false,
         -2 + 3,
         1000 + 7,
         {"data cookie=-2 data=040000 len=3", "notify cookie=-2 code=1000 value=7 data=6d00 len=2"}},
        {"no cookie yet", pid, 0, false, kCallbackNotDelivered, kCallbackNotDelivered, {}},
        {"pid 0: never bound", 0, 5, false, kCallbackNotDelivered, kCallbackNotDelivered, {}},
        {"a process that does not exist: never bound",
         0x7ffffff0,
         5,
         false,
         kCallbackNotDelivered,
         kCallbackNotDelivered,
         {}},
        {"meeting client gone", pid, 5, true, kCallbackCallFailed, kCallbackCallFailed, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        callback_sink sink;
        // The client works out the endpoint from the pid when it is constructed, so the sink must
        // exist before this point for the bound cases.
        rpc_miravon_client client(c.pid);
        client.cookie = c.cookie;
        // Stopped after the client was made, so the client is still bound and its call fails on
        // the way. That is why this case expects kCallbackCallFailed and not
        // kCallbackNotDelivered.
        if (c.sink_gone) sink.stop();
        // These bytes show up in the log as hex: 4, 0, 0 as "040000", and 'm', 0 as "6d00".
        const uint8_t record[] = {4, 0, 0};
        const uint8_t name[] = {'m', 0};
        EXPECT_EQ(client.on_data(record, sizeof record), c.data_result);
        EXPECT_EQ(client.on_notify(1000, 7, name, sizeof name), c.notify_result);
        EXPECT_EQ(sink.log.lines(), c.sink_lines);
    }
}

// The two calls treat null differently. A notification may have no data, which the sink logs as
// "null"; on_data takes an array that must exist, so null with length 0 goes out as an empty
// array.
TEST(callback_client, binds_to_the_callers_sink_endpoint_and_sends_absent_data_as_null) {
    callback_sink sink;
    rpc_miravon_client client(getpid());
    ASSERT_TRUE(client.is_bound());
    EXPECT_EQ(client.endpoint(), sink.endpoint());
    client.cookie = 9;
    // The reply is code plus value, here 5011.
    EXPECT_EQ(client.on_notify(769, 4242, nullptr, 0), 769 + 4242);
    EXPECT_EQ(client.on_data(nullptr, 0), 9);
    // Null with a length of 4 has no bytes to send, so the call fails before the sink: the log
    // below holds two lines for three calls.
    EXPECT_EQ(client.on_data(nullptr, 4), kCallbackCallFailed) << "a reference array cannot be null";
    EXPECT_EQ(sink.log.lines(),
              (std::vector<std::string>{"notify cookie=9 code=769 value=4242 data=null len=0",
                                        "data cookie=9 data= len=0"}));
}

// The server interface on this process's endpoint, with fake cores behind it and this test
// process as the meeting client (its own callback endpoint included).
class server_test : public ::testing::Test {
protected:
    // Each test starts with the interface served without the security callback, so the test
    // process can call it without being admitted.
    void SetUp() override { serve(); }

    // The exit hook just writes a line, so tests can count how often the server would end the
    // process and see where that falls among the core's lines.
    void serve(bool with_security = false) {
        const int rc = rpc_.register_endpoint(
            mv_rpc_server_interface({cores_.as_hook(), [this] { log_.add("exit event"); }}), endpoint_,
            with_security);
        ASSERT_EQ(rc, ok);
    }
    // A new client object means its own connection. Contexts belong to the connection that opened
    // them, so tests that need two independent callers call this twice.
    std::unique_ptr<os::rpc_client> client() {
        return std::make_unique<os::rpc_client>(endpoint_, server_interface_id());
    }
    // Checks that the call itself went through, not that a context was given: a refused connect
    // also returns ok, with a null context. Callers must check is_null() themselves.
    os::rpc_context_handle connect(os::rpc_client& c, int32_t cookie) {
        os::rpc_context_handle ctx;
        EXPECT_EQ(call_connect(c, cookie, &ctx), ok);
        return ctx;
    }
    // The core log's lines after `from`.
    std::vector<std::string> lines_since(size_t from) const {
        // The copy is taken once so that begin and end belong to the same vector; the bound on
        // `from` keeps the start inside it.
        const auto all = log_.lines();
        return {all.begin() + static_cast<ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
    // Matches whole lines, so "core1 stop" does not count a longer line that starts the same way.
    size_t count(const std::string& line) const {
        const auto all = log_.lines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }

    // The order of these members matters. The factory keeps a pointer to log_, and the server's
    // hooks use both, so rpc_ comes last and is destroyed first, while everything its hooks touch
    // still exists.
    const std::string endpoint_ = own_endpoint("miravon");
    call_log log_;
    fake_core_factory cores_{&log_};
    gmv_rpc_object rpc_;
};

// Connect first tells the caller's sink code 769 with the server's pid as value, then hands back a
// context for a core that has been initialised with a client.
TEST_F(server_test, connect_tells_the_callers_sink_and_hands_back_an_initialised_core) {
    callback_sink sink;
    auto c = client();
    const auto ctx = connect(*c, 7);
    ASSERT_FALSE(ctx.is_null());
    EXPECT_EQ(sink.log.lines(), std::vector<std::string>{"notify cookie=7 code=769 value=" +
                                                         std::to_string(getpid()) + " data=null len=0"});
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"core1 init client=yes"});
    EXPECT_EQ(mv_rpc_connection_count(), 1u);

    // The core's client is that callback client: what the core tells it reaches the sink.
    bool result = false;
    // The fake core notifies its client during start (code 772, value 1), and its result depends
    // on that notification. This lets the same call show the link working here and broken below.
    ASSERT_EQ(call_with_int(*c, op_start, ctx, 3, &result), ok);
    EXPECT_TRUE(result);
    EXPECT_TRUE(sink.log.contains("notify cookie=7 code=772 value=1 data=null len=0"));

    // Without its sink the core's own notification fails, and so does the start.
    sink.stop();
    // The call still returns ok because the server is reachable; the failed callback shows only in
    // the result.
    ASSERT_EQ(call_with_int(*c, op_start, ctx, 3, &result), ok);
    EXPECT_FALSE(result);
}

// One way for connect to go. `context` says whether a non-null handle is expected, and sink_lines
// how many notifications the sink gets.
struct connect_case {
    const char* name;
    bool sink_served;
    bool factory_fails;
    int32_t cookie;
    bool context;
    int cores_created;
    size_t sink_lines;
};

// The numbers show the order inside connect. With no sink, 0 cores are made, so the notification
// comes first and its failure ends the attempt. With a failing factory the sink has 1 line but
// there is no core. With cookie 0 nothing is sent, yet this is no failure and 1 core is made.
TEST_F(server_test, connect_creates_nothing_that_cannot_be_used) {
    const connect_case cases[] = {
        {"the callers sink is not served", false, false, 7, false, 0, 0},
        {"no core can be made", true, true, 7, false, 0, 1},
        {"cookie 0: the client never calls out", true, false, 0, true, 1, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // created() keeps counting across the cases, so each case compares the difference.
        const int before = cores_.created();
        // Made anew in each round and destroyed at its end, which frees the endpoint name for the
        // next case.
        std::optional<callback_sink> sink;
        if (k.sink_served) sink.emplace();
        cores_.fail = k.factory_fails;
        auto c = client();
        const auto ctx = connect(*c, k.cookie);
        EXPECT_EQ(!ctx.is_null(), k.context);
        EXPECT_EQ(cores_.created() - before, k.cores_created);
        EXPECT_EQ(mv_rpc_connection_count(), k.context ? 1u : 0u);
        if (sink) {
            EXPECT_EQ(sink->log.lines().size(), k.sink_lines);
        }
        // Closes the context before the next round; otherwise the process-wide connection count
        // would carry over and spoil that case's check.
        if (!ctx.is_null()) {
            // call_disconnect writes the returned handle back, so it needs a copy that is not
            // const.
            auto handle = ctx;
            bool result = false;
            EXPECT_EQ(call_disconnect(*c, &handle, &result), ok);
        }
    }
    cores_.fail = false;
    EXPECT_EQ(cores_.alive(), 0);
}

// One procedure call and its expected effect: the boolean it answers and the line the core logs.
struct procedure_case {
    const char* name;
    std::function<int(os::rpc_client&, const os::rpc_context_handle&, bool*)> call;
    bool result;
    const char* core_line;  // null: the core is not called
};

// Puts the context first and the procedure number after it, so the table's short lambdas read
// alike.
int with_int(os::rpc_client& c, const os::rpc_context_handle& ctx, uint16_t op, int32_t v, bool* r) {
    return call_with_int(c, op, ctx, v, r);
}

// Keeps "no data" apart from an empty array: nullopt is sent as a null pointer. The vector is held
// by value, so its bytes live until the call returns.
int with_data(os::rpc_client& c, const os::rpc_context_handle& ctx, uint16_t op, int32_t key,
              std::optional<std::vector<uint8_t>> data, int32_t len, bool* r) {
    return call_with_data(c, op, ctx, key, data ? data->data() : nullptr, len, r);
}

// Each call must add exactly one line, from core1. A false result is the core's own refusal and
// not a failed call: display mode 4, type 3 and null with length 4 all reach the core. The flag
// arrives as 0 or 1, so 5 is logged as announce=1.
TEST_F(server_test, procedures_reach_the_core_of_their_context) {
    callback_sink sink;
    auto c = client();
    const auto ctx = connect(*c, 7);
    ASSERT_FALSE(ctx.is_null());
    using bytes = std::vector<uint8_t>;
    const procedure_case cases[] = {
        {"start", [](auto& c, auto& x, bool* r) { return with_int(c, x, op_start, 5, r); }, true,
         "core1 start flags=5"},
        {"stop", [](auto& c, auto& x, bool* r) { return call_stop(c, x, r); }, true, "core1 stop"},
        {"set_flag 5 is on", [](auto& c, auto& x, bool* r) { return with_int(c, x, op_set_flag, 5, r); },
         true, "core1 set_flag announce=1"},
        {"set_flag 0 is off", [](auto& c, auto& x, bool* r) { return with_int(c, x, op_set_flag, 0, r); },
         true, "core1 set_flag announce=0"},
        {"display mode 3",
         [](auto& c, auto& x, bool* r) { return with_int(c, x, op_set_display_mode, 3, r); }, true,
         "core1 set_display_mode mode=3"},
        {"display mode 4: the core refuses",
         [](auto& c, auto& x, bool* r) { return with_int(c, x, op_set_display_mode, 4, r); }, false,
         "core1 set_display_mode mode=4"},
        {"set_params with data",
         [](auto& c, auto& x, bool* r) {
             return with_data(c, x, op_set_params, 58, bytes{'m', 0, 'i', 0}, 4, r);
         },
         true, "core1 set_params key=58 data=6d006900 len=4"},
        {"set_params null reaches the core as null",
         [](auto& c, auto& x, bool* r) { return with_data(c, x, op_set_params, 49, std::nullopt, 0, r); },
         true, "core1 set_params key=49 data=null len=0"},
        {"set_params null with a length",
         [](auto& c, auto& x, bool* r) { return with_data(c, x, op_set_params, 50, std::nullopt, 4, r); },
         false, "core1 set_params key=50 data=null len=4"},
        {"send_data type 2",
         [](auto& c, auto& x, bool* r) {
             return with_data(c, x, op_send_data, 2, bytes{1, 2, 3}, 3, r);
         },
         true, "core1 send_data type=2 data=010203 len=3"},
        {"send_data type 3",
         [](auto& c, auto& x, bool* r) { return with_data(c, x, op_send_data, 3, bytes{9}, 1, r); }, false,
         "core1 send_data type=3 data=09 len=1"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const size_t before = log_.lines().size();
        // Starts as the opposite of what is expected, so a call that leaves the result unset fails
        // the check.
        bool result = !k.result;
        ASSERT_EQ(k.call(*c, ctx, &result), ok);
        EXPECT_EQ(result, k.result);
        EXPECT_EQ(lines_since(before), std::vector<std::string>{k.core_line});
    }
}

// The record is seven little-endian 32-bit numbers, 28 bytes, with the window id at offset 24. For
// kind 1 the fake core answers 100 + x there: x=5 gives 105, x=-20 gives 80, x=1 gives 101. Kind 4
// leaves the id as it was.
TEST_F(server_test, the_command_record_goes_through_the_core_and_back) {
    callback_sink sink;
    auto c = client();
    const auto ctx = connect(*c, 7);
    // kind, x, y, width, height, reserved, window id; then what the core reads and answers.
    struct command_case {
        const char* name;
        std::vector<int32_t> fields;
        size_t extra;  // bytes after the 28
        bool result;
        int32_t window_after;
        const char* core_line;
    };
    const command_case cases[] = {
        {"kind 1 writes the window id",
         {1, 5, 6, 640, 480, 77, 0},
         0,
         true,
         105,
         "core1 command kind=1 x=5 y=6 width=640 height=480 window=0"},
        {"kind 4 reads it",
         {4, 0, 0, 0, 0, 0, 3},
         0,
         false,
         3,
         "core1 command kind=4 x=0 y=0 width=0 height=0 window=3"},
        {"negative fields",
         {1, -20, -1, -2, -3, 0xffff, -9},
         0,
         true,
         80,
         "core1 command kind=1 x=-20 y=-1 width=-2 height=-3 window=-9"},
        {"a longer record keeps its tail",
         {1, 1, 2, 3, 4, 5, 6},
         5,
         true,
         101,
         "core1 command kind=1 x=1 y=2 width=3 height=4 window=6"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Numbers are made unsigned before shifting, lowest byte first, so -20 becomes ec ff ff
        // ff. Building the bytes by hand keeps the test independent of the machine's byte order.
        std::vector<uint8_t> record;
        for (const int32_t f : k.fields)
            for (int i = 0; i < 4; ++i)
                record.push_back(static_cast<uint8_t>(static_cast<uint32_t>(f) >> (8 * i)));
        for (size_t i = 0; i < k.extra; ++i)
            record.push_back(static_cast<uint8_t>(0xa0 + i));
        // Starts as a copy of what is sent and differs in bytes 24 to 27 alone, so a change to the
        // reserved field or to the tail past 28 bytes would be noticed.
        std::vector<uint8_t> expect = record;
        for (int i = 0; i < 4; ++i)
            expect[24 + i] = static_cast<uint8_t>(static_cast<uint32_t>(k.window_after) >> (8 * i));
        const size_t before = log_.lines().size();
        bool result = !k.result;
        ASSERT_EQ(call_command(*c, ctx, &record, &result), ok);
        EXPECT_EQ(result, k.result);
        EXPECT_EQ(record, expect);
        EXPECT_EQ(lines_since(before), std::vector<std::string>{k.core_line});
    }

    // A record shorter than 28 bytes comes back as it went, and the core never sees it.
    std::vector<uint8_t> shorter(27, 0x11);
    const size_t before = log_.lines().size();
    bool result = true;
    ASSERT_EQ(call_command(*c, ctx, &shorter, &result), ok);
    EXPECT_FALSE(result);
    EXPECT_EQ(shorter, std::vector<uint8_t>(27, 0x11));
    EXPECT_EQ(log_.lines().size(), before);
}

// Two kinds of bad context get different answers: a null one is a normal call with result false,
// while one unknown to the connection is a context_mismatch fault. Neither adds a line to the core
// log.
TEST_F(server_test, null_and_foreign_contexts_reach_no_core) {
    callback_sink sink;
    auto c = client();
    const auto ctx = connect(*c, 7);
    const size_t before = log_.lines().size();
    const os::rpc_context_handle null_ctx;
    bool result = true;
    for (const uint16_t op : {op_start, op_set_flag, op_set_display_mode}) {
        ASSERT_EQ(call_with_int(*c, op, null_ctx, 1, &result), ok) << op;
        EXPECT_FALSE(result) << op;
    }
    ASSERT_EQ(call_stop(*c, null_ctx, &result), ok);
    EXPECT_FALSE(result);
    const uint8_t data[] = {1};
    for (const uint16_t op : {op_set_params, op_send_data}) {
        ASSERT_EQ(call_with_data(*c, op, null_ctx, 49, data, 1, &result), ok) << op;
        EXPECT_FALSE(result) << op;
    }
    // A full-length record of kind 1, so that the null context is the only reason left for the
    // refusal.
    std::vector<uint8_t> record(28, 0);
    record[0] = 1;
    ASSERT_EQ(call_command(*c, null_ctx, &record, &result), ok);
    EXPECT_FALSE(result);
    os::rpc_context_handle handle = null_ctx;
    ASSERT_EQ(call_disconnect(*c, &handle, &result), ok);
    EXPECT_FALSE(result);
    EXPECT_EQ(log_.lines().size(), before);

    // A handle this connection never got is a fault; the context it names is untouched.
    os::rpc_context_handle foreign = ctx;
    // Flips one bit of the id, which gives a handle close to a real one that was never issued.
    foreign.uuid.bytes[15] ^= 1;
    EXPECT_EQ(call_stop(*c, foreign, &result), static_cast<int>(os::rpc_fault::context_mismatch));
    // The same valid handle sent over a second connection, to show that knowing the id is not
    // enough.
    auto other = client();
    EXPECT_EQ(call_stop(*other, ctx, &result), static_cast<int>(os::rpc_fault::context_mismatch))
        << "contexts belong to the connection that opened them";
    // The true owner can still use its context after both faults, so they did not close it or its
    // connection.
    ASSERT_EQ(call_stop(*c, ctx, &result), ok);
    EXPECT_TRUE(result);
}

// A request written by hand, since the normal call helpers would not produce these argument
// layouts.
struct malformed_case {
    const char* name;
    uint16_t op;
    std::function<void(os::ndr_writer&)> write;
};

// Each request breaks the layout in one way: a part is missing, a length disagrees with its array,
// or a count promises more bytes than follow. The caller must get bad_stub_data, and the core log
// and the connection count must stay as they were.
TEST_F(server_test, malformed_arguments_are_refused_before_the_core) {
    callback_sink sink;
    auto c = client();
    const auto ctx = connect(*c, 7);
    const uint8_t three[] = {1, 2, 3};
    const malformed_case cases[] = {
        {"connect without its cookie", op_connect, [](os::ndr_writer& w) { w.put_u16(7); }},
        {"start without its value", op_start, [&](os::ndr_writer& w) { w.put_context(ctx); }},
        {"stop with half a context", op_stop, [](os::ndr_writer& w) { w.put_u32(0); }},
        {"set_params array longer than len", op_set_params,
         [&](os::ndr_writer& w) {
             // The array carries 3 bytes but len says 2, and the two must agree.
             w.put_context(ctx);
             w.put_i32(58);
             w.put_unique_conformant_bytes(three, 3);
             w.put_i32(2);
         }},
        {"send_data with a negative len", op_send_data,
         [&](os::ndr_writer& w) {
             w.put_context(ctx);
             w.put_i32(1);
             w.put_unique_conformant_bytes(three, 3);
             w.put_i32(-1);
         }},
        {"send_data without its len", op_send_data,
         [&](os::ndr_writer& w) {
             w.put_context(ctx);
             w.put_i32(1);
             w.put_unique_conformant_bytes(three, 3);
         }},
        {"command record shorter than len", op_command,
         [&](os::ndr_writer& w) {
             // The opposite mismatch: 28 bytes are sent while len claims 29, so trusting len would
             // read one byte past the record.
             w.put_context(ctx);
             w.put_conformant_bytes(std::vector<uint8_t>(28, 1));
             w.put_i32(29);
         }},
        {"command record count past the end", op_command,
         [&](os::ndr_writer& w) {
             // The count announces 1000 bytes, but only the 4 bytes of the next number follow it.
             w.put_context(ctx);
             w.put_u32(1000);
             w.put_u32(0);
         }},
        {"disconnect without a context", op_disconnect, [](os::ndr_writer&) {}},
    };
    const size_t before = log_.lines().size();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> stub;
        // The writer appends to stub, so the request holds exactly what the case wrote and nothing
        // is filled in.
        os::ndr_writer w(&stub);
        k.write(w);
        std::vector<uint8_t> reply;
        EXPECT_EQ(c->call(k.op, stub, &reply), os::rpc_status::bad_stub_data);
    }
    EXPECT_EQ(log_.lines().size(), before) << "no core was reached";
    EXPECT_EQ(mv_rpc_connection_count(), 1u);
    bool result = false;
    // Bad requests are answered, not punished with a closed connection, so the context opened
    // before them still works.
    ASSERT_EQ(call_stop(*c, ctx, &result), ok) << "the connection and its context go on";
    EXPECT_TRUE(result);
}

// Contrast this with a client that vanishes: an orderly disconnect releases the core without
// stopping it first, and does not raise the exit event even when no context is left.
TEST_F(server_test, disconnect_releases_one_core_and_never_ends_the_process) {
    callback_sink sink;
    auto c = client();
    auto first = connect(*c, 7);
    auto second = connect(*c, 8);
    ASSERT_FALSE(first.is_null());
    ASSERT_FALSE(second.is_null());
    EXPECT_EQ(cores_.alive(), 2);

    bool result = false;
    ASSERT_EQ(call_disconnect(*c, &first, &result), ok);
    EXPECT_TRUE(result);
    EXPECT_TRUE(first.is_null()) << "the caller's context comes back null";
    EXPECT_EQ(cores_.alive(), 1);
    EXPECT_EQ(count("core1 uninit"), 1u);
    EXPECT_EQ(count("core1 stop"), 0u) << "a disconnect leaves stopping to the caller";

    // The other connection's core goes on working.
    ASSERT_EQ(call_with_int(*c, op_start, second, 1, &result), ok);
    EXPECT_TRUE(result);
    EXPECT_TRUE(log_.contains("core2 start flags=1"));

    ASSERT_EQ(call_disconnect(*c, &second, &result), ok);
    EXPECT_TRUE(result);
    EXPECT_EQ(cores_.alive(), 0);
    // The connection is closed first because unregistering waits for connections to end. After
    // that wait no late exit event can slip in behind the count.
    c->disconnect();
    rpc_.unregister_all();  // waits for every connection to have ended
    EXPECT_EQ(count("exit event"), 0u) << "disconnecting the last context does not end the process";
}

// When a connection ends with contexts open, the server cleans up for the client: stop, uninit,
// destroy, for each context. The exit event follows once the last context of any connection is
// gone.
TEST_F(server_test, a_vanished_client_is_stopped_and_the_last_one_sets_the_exit_event) {
    callback_sink sink;
    auto a = client();
    auto b = client();
    ASSERT_FALSE(connect(*a, 7).is_null());
    ASSERT_FALSE(connect(*b, 8).is_null());
    ASSERT_FALSE(connect(*b, 9).is_null());

    a->disconnect();  // the connection ends with its context open
    // Waiting here makes sure that core1 is gone before b leaves, so the event can only come from
    // b's end.
    ASSERT_TRUE(log_.wait_for("core1 destroyed"));
    // This connection holds two contexts, core2 and core3, and the event must wait for both.
    b->disconnect();
    ASSERT_TRUE(log_.wait_for("exit event"));
    rpc_.unregister_all();

    EXPECT_EQ(count("exit event"), 1u) << "only when no connection is left";
    const auto lines = log_.lines();
    // The position of the first match, or the size of the log if the line is missing. "exit event"
    // is known to be there, so a missing step would fail the comparison with the step after it.
    const auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    for (const char* core : {"core1", "core2", "core3"}) {
        SCOPED_TRACE(core);
        const std::string name = core;
        EXPECT_LT(at(name + " stop"), at(name + " uninit"));
        EXPECT_LT(at(name + " uninit"), at(name + " destroyed"));
        EXPECT_LT(at(name + " destroyed"), at("exit event"));
    }
    EXPECT_EQ(cores_.alive(), 0);
    EXPECT_EQ(mv_rpc_connection_count(), 0u);
}

// The child opens two contexts and is then killed, so it cannot send a disconnect. The server
// learns of its end from the closed connection and must clean up both cores.
TEST_F(server_test, killing_the_meeting_client_runs_its_contexts_down) {
    // No callback_sink is made in this process: the child serves its own, named by its own pid,
    // and the server has to find that one from the caller's pid.
    piped_process peer({MIRAVON_APP_RPC_PEER, "client", endpoint_, "connect:5", "connect:6", "hold"});
    ASSERT_TRUE(peer.running());
    ASSERT_TRUE(peer.wait_for_line("held")) << "the fake meeting client did not connect";
    // The value is the pid of the server, which is this test process, not that of the child.
    const std::string notify =
        "notify cookie=5 code=769 value=" + std::to_string(getpid()) + " data=null len=0";
    // Waiting for "held" passes over the lines printed before it; they are kept in skipped(),
    // where the earlier notifications and results can be looked up.
    EXPECT_NE(std::find(peer.skipped().begin(), peer.skipped().end(), notify), peer.skipped().end())
        << "the child's own sink endpoint got the connect notification";
    EXPECT_EQ(std::count(peer.skipped().begin(), peer.skipped().end(), "context=yes"), 2);

    peer.kill_now();
    peer.wait();
    ASSERT_TRUE(log_.wait_for("exit event"));
    for (const char* line :
         {"core1 stop", "core1 uninit", "core1 destroyed", "core2 stop", "core2 uninit", "core2 destroyed"})
        EXPECT_TRUE(log_.contains(line)) << line;
    // Unregistering before the count lets the connections finish, so a second exit event would be
    // seen.
    rpc_.unregister_all();
    EXPECT_EQ(count("exit event"), 1u);
}

// The application core itself behind the link: the meeting client's calls reach it, and
// what it tells the client comes back over the callback interface.
TEST(server_with_core, start_parameters_and_commands_reach_the_application_core) {
    // Must succeed before the core is made. The inner block destroys the RPC object, the window
    // and the other doubles before util_uninit() runs at the end.
    ASSERT_EQ(tvn::util_init(), 0);
    {
        server_doubles servers;
        fake_main_window window;
        // Does not own the core. The hook sets it during connect, and it must not be used after
        // the disconnect below, which releases the object.
        if_miravon_impl* core = nullptr;
        gmv_rpc_object rpc;
        const std::string endpoint = own_endpoint("miravon");
        mv_rpc_hooks hooks;
        hooks.create_core = [&] {
            if_miravon* made = create_miravon_object(&window, &servers);
            core = static_cast<if_miravon_impl*>(made);
            return made;
        };
        ASSERT_EQ(rpc.register_endpoint(mv_rpc_server_interface(hooks), endpoint, false), ok);
        // Has to be served before connect, because connect notifies the sink and gives no context
        // when that fails.
        callback_sink sink;
        os::rpc_client c(endpoint, server_interface_id());
        os::rpc_context_handle ctx;
        ASSERT_EQ(call_connect(c, 7, &ctx), ok);
        ASSERT_NE(core, nullptr);
        ASSERT_NE(core->worker(), nullptr) << "initialised with its worker thread";

        bool result = false;
        ASSERT_EQ(call_with_int(c, op_start, ctx, 0, &result), ok);
        EXPECT_TRUE(result);
        EXPECT_TRUE(core->started());
        // Cuts each line before " value=", so the order of the notifications is compared without
        // their varying values and data.
        std::vector<std::string> codes;
        for (const auto& line : sink.log.lines())
            codes.push_back(line.substr(0, line.find(" value=")));
        // 769 comes from connect; the start adds 770, 772 and 773, in this order and all before it
        // returns.
        EXPECT_EQ(codes, (std::vector<std::string>{"notify cookie=7 code=769", "notify cookie=7 code=770",
                                                   "notify cookie=7 code=772", "notify cookie=7 code=773"}));
        EXPECT_NE(sink.log.lines().back().find(" len=264"), std::string::npos) << sink.log.lines().back();

        // Procedure 5: the core's table decides, the data arrives as sent.
        const uint8_t mode2[] = {2, 0, 0, 0};
        const uint8_t mode3[] = {3, 0, 0, 0};
        struct param_case {
            const char* name;
            int32_t key;
            const uint8_t* data;
            int32_t len;
            bool result;
            int32_t mode_after;
        };
        // The cases run in order on one core. The first sets the mode to 2 and the others are
        // refused, so the mode must stay 2 after each. The third sends 2 of the 4 bytes its number
        // needs; the fourth gives a length with no data.
        const param_case params[] = {
            {"code mode 2", 50, mode2, 4, true, 2},
            {"code mode 3 is refused", 50, mode3, 4, false, 2},
            {"short data is refused", 50, mode3, 2, false, 2},
            {"a value without data is refused", 56, nullptr, 4, false, 2},
        };
        for (const auto& k : params) {
            SCOPED_TRACE(k.name);
            ASSERT_EQ(call_with_data(c, op_set_params, ctx, k.key, k.data, k.len, &result), ok);
            EXPECT_EQ(result, k.result);
            EXPECT_EQ(core->code_mode(), k.mode_after);
        }

        // Procedure 6: kind 1 makes a video window, whose id comes back in the record.
        std::vector<uint8_t> record(28, 0);
        // Kind 1 at 5,6 with size 640 by 480. The last field, the window id, goes out as 0, so the
        // 7 read back at offset 24 was written by the server side.
        const int32_t fields[] = {1, 5, 6, 640, 480, 0, 0};
        for (size_t i = 0; i < 7; ++i)
            os::store_le32(record.data() + 4 * i, static_cast<uint32_t>(fields[i]));
        ASSERT_EQ(call_command(c, ctx, &record, &result), ok);
        EXPECT_TRUE(result);
        EXPECT_EQ(os::load_le32(record.data() + 24), 7u);
        const auto calls = window.calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "create_video_window 5,6,640,480"), calls.end());

        // Here the caller stops the core itself, as a disconnect would not do it.
        ASSERT_EQ(call_stop(c, ctx, &result), ok);
        EXPECT_TRUE(result);
        EXPECT_FALSE(core->started());
        ASSERT_EQ(call_disconnect(c, &ctx, &result), ok);
        EXPECT_TRUE(result);
        // Ends the connection before unregistering, which waits for open connections.
        c.disconnect();
        rpc.unregister_all();
    }
    // Runs after the block above has closed, when nothing that used the runtime is left alive.
    tvn::util_uninit();
}

}  // namespace
