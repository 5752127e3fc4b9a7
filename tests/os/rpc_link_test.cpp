// The link over real sockets: a fake meeting client drives the server interface, the caller
// facts come from the kernel, refused callers run nothing, contexts run down when their
// connection ends (also when the client process is killed), calls to a vanished or silent
// server fail with a status, and endpoints live in the private runtime folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_meeting_link.h"
#include "os/rpc_client.h"
#include "os/rpc_server.h"
#include "os/rpc_socket.h"
#include "os/runtime_dir.h"
#include "private_runtime.h"

// Handed to posix_spawn below, so the peer process starts with this process's variables,
// XDG_RUNTIME_DIR among them.
extern char** environ;

namespace rpc_link_test {

using namespace miravon::test;
using os::rpc_status::ok;

// A server with the fake core and the fake sink on one fresh endpoint.
class link_test : public ::testing::Test {
protected:
    // Registers both interfaces before listening, so no client can reach the endpoint while one of
    // them is still absent. A failed ASSERT returns from this helper alone; the test body that
    // called it goes on.
    void start(os::rpc_server_settings settings = {}, os::rpc_security_callback security = {}) {
        endpoint_ = unique_endpoint("miravon");
        server_ = std::make_unique<os::rpc_server>(settings);
        auto core = make_fake_core_interface(&log_);
        // Only the core interface takes the test's callback; the sink is registered just as its
        // maker returns it.
        core.security = std::move(security);
        ASSERT_EQ(server_->register_interface(std::move(core)), ok);
        ASSERT_EQ(server_->register_interface(make_fake_sink_interface(&log_)), ok);
        ASSERT_EQ(server_->listen(endpoint_), ok);
    }
    // Needs start() first, because endpoint_ is empty until then. Each call makes a separate
    // client, which lets a test hold several connections to one server.
    std::unique_ptr<os::rpc_client> client(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return std::make_unique<os::rpc_client>(endpoint_, server_interface_id(),
                                                os::rpc_client_settings{timeout});
    }

    // The interfaces write here through a pointer. Members are destroyed in reverse order, so
    // server_ goes before log_ and a context run down during its destruction still has a log to
    // write to.
    call_log log_;
    std::string endpoint_;
    std::unique_ptr<os::rpc_server> server_;
};

// Only the connect call carries cookie 7. The later calls pass just the context handle, so finding
// cookie=7 in their log lines shows that the server maps the handle back to the right connection.
TEST_F(link_test, a_meeting_client_drives_every_procedure) {
    start();
    auto c = client();
    os::rpc_context_handle ctx;
    ASSERT_EQ(call_connect(*c, 7, &ctx), ok);
    ASSERT_FALSE(ctx.is_null());

    struct int_case {
        uint16_t op;
        int32_t value;
        bool expect;
        const char* line;
    };
    // The last row separates two kinds of outcome: mode 4 reaches the procedure and is logged, the
    // call itself returns ok, and only the procedure's own result is false.
    const int_case ints[] = {
        {op_start, 3, true, "start cookie=7 value=3"},
        {op_set_flag, 0, true, "set_flag cookie=7 value=0"},
        {op_set_display_mode, 2, true, "set_display_mode cookie=7 value=2"},
        {op_set_display_mode, 4, false, "set_display_mode cookie=7 value=4"},
    };
    for (const auto& k : ints) {
        SCOPED_TRACE(k.line);
        // Starts as the opposite of the expected value, so a call that never writes its result
        // fails the check.
        bool result = !k.expect;
        EXPECT_EQ(call_with_int(*c, k.op, ctx, k.value, &result), ok);
        EXPECT_EQ(result, k.expect);
        EXPECT_TRUE(log_.contains(k.line));
    }
    bool result = false;
    EXPECT_EQ(call_stop(*c, ctx, &result), ok);
    EXPECT_TRUE(result);

    // These four bytes are logged as 6d007800; a row that passes length 2 sends only the first
    // two, logged as 6d00.
    const uint8_t name[] = {'m', 0, 'x', 0};
    struct data_case {
        uint16_t op;
        int32_t key;
        const uint8_t* data;
        int32_t len;
        bool expect;
        const char* line;
    };
    // A null pointer with length 0 is a valid argument and is logged as null, apart from any array
    // of bytes.
    const data_case datas[] = {
        {op_set_params, 58, name, 4, true, "set_params cookie=7 key=58 data=6d007800 len=4"},
        {op_set_params, 58, nullptr, 0, true, "set_params cookie=7 key=58 data=null len=0"},
        {op_send_data, 1, name, 2, true, "send_data cookie=7 key=1 data=6d00 len=2"},
        {op_send_data, 3, name, 1, false, "send_data cookie=7 key=3 data=6d len=1"},
    };
    for (const auto& d : datas) {
        SCOPED_TRACE(d.line);
        result = !d.expect;
        EXPECT_EQ(call_with_data(*c, d.op, ctx, d.key, d.data, d.len, &result), ok);
        EXPECT_EQ(result, d.expect);
        EXPECT_TRUE(log_.contains(d.line));
    }

    // The command record travels in and out.
    std::vector<uint8_t> record(28);
    // Byte i holds i, and the checks expect each reply byte to be i ^ 0x5a: byte 0 becomes 0x5a
    // and byte 27 (0x1b) becomes 0x41. Looking at both ends shows that the whole record came back.
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(call_command(*c, ctx, &record, &result), ok);
    EXPECT_TRUE(result);
    EXPECT_EQ(record[0], 0x5a);
    EXPECT_EQ(record[27], 27 ^ 0x5a);
    // A record of the wrong size is turned down by the procedure, not by the link: the status is
    // ok, the result is false and the three bytes return unchanged.
    std::vector<uint8_t> short_record = {1, 2, 3};
    EXPECT_EQ(call_command(*c, ctx, &short_record, &result), ok);
    EXPECT_FALSE(result);
    EXPECT_EQ(short_record, (std::vector<uint8_t>{1, 2, 3}));

    // Takes the handle by address because a successful disconnect also resets the caller's copy to
    // null.
    EXPECT_EQ(call_disconnect(*c, &ctx, &result), ok);
    EXPECT_TRUE(result);
    EXPECT_TRUE(ctx.is_null());
    c.reset();
    server_->stop();  // every connection has ended once stop returns
    EXPECT_TRUE(log_.contains("disconnect cookie=7"));
    EXPECT_FALSE(log_.contains("rundown cookie=7"));  // a normal disconnect runs nothing down
}

TEST_F(link_test, the_security_callback_gets_the_callers_facts_from_the_kernel) {
    // Guards the locals below, which the callback writes and the test body reads after its call.
    // The callback holds references to them, so no new connection may be made once the body has
    // returned.
    std::mutex m;
    os::rpc_caller seen;
    std::string pidfd_owner;
    struct stat image {};
    start({}, [&](const os::rpc_syntax_id&, const os::rpc_caller& caller) -> uint32_t {
        std::lock_guard lock(m);
        // The copy keeps only descriptor numbers. What they refer to is therefore examined here,
        // inside the callback; afterwards the test looks at no more than the sign of pidfd.
        seen = caller;
        // The caller's running image is handed over open.
        if (fstat(caller.executable_fd, &image) != 0) image = {};
        // While the connection lives, its pidfd names the caller's process.
        if (caller.pidfd >= 0) {
            // For a pidfd the kernel lists a line such as "Pid:", a tab and 1234. The search
            // starts at index 4, just past the colon, and skips the blanks, which leaves "1234".
            std::ifstream info("/proc/self/fdinfo/" + std::to_string(caller.pidfd));
            for (std::string line; std::getline(info, line);)
                if (line.rfind("Pid:", 0) == 0) pidfd_owner = line.substr(line.find_first_not_of(" \t", 4));
        }
        // Zero admits the caller, so the connect below can succeed.
        return 0;
    });
    auto c = client();
    os::rpc_context_handle ctx;
    ASSERT_EQ(call_connect(*c, 3, &ctx), ok);
    std::lock_guard lock(m);
    // Client and server run in one process here, so the caller's facts must equal this process's
    // own.
    EXPECT_EQ(seen.pid, getpid());
    EXPECT_EQ(seen.uid, geteuid());
    EXPECT_EQ(seen.gid, getegid());
    EXPECT_EQ(seen.executable, std::filesystem::read_symlink("/proc/self/exe").string());
    // Device and inode together identify a file whatever path led to it, so this compares the open
    // image itself and not just its name.
    struct stat own {};
    ASSERT_EQ(stat("/proc/self/exe", &own), 0);
    EXPECT_TRUE(image.st_dev == own.st_dev && image.st_ino == own.st_ino) << "not this process's image";
    // A negative pidfd means that none was obtained; the owner check is then left out rather than
    // failed.
    if (seen.pidfd >= 0) {
        EXPECT_EQ(pidfd_owner, std::to_string(getpid()));
    }
    EXPECT_TRUE(log_.contains("connect cookie=3 pid=" + std::to_string(getpid())));
}

TEST_F(link_test, a_caller_that_is_not_admitted_is_refused_before_any_procedure) {
    // Counts how often the callback is asked. Two refused calls must give 2, which shows that the
    // first refusal is not remembered for the second connection.
    std::atomic<int> asked{0};
    start({}, [&](const os::rpc_syntax_id&, const os::rpc_caller&) -> uint32_t {
        ++asked;
        return os::rpc_status::access_denied;
    });
    auto c = client();
    os::rpc_context_handle ctx;
    EXPECT_EQ(call_connect(*c, 7, &ctx), os::rpc_status::access_denied);
    // The server closed the connection: the next call binds afresh and is refused again.
    EXPECT_EQ(call_connect(*c, 8, &ctx), os::rpc_status::access_denied);
    EXPECT_EQ(asked.load(), 2);
    // Stopping first ends the connections, so the empty log also rules out a procedure that would
    // have run late.
    server_->stop();
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(link_test, contexts_left_open_run_down_when_their_connection_ends) {
    start();
    auto a = client();
    auto b = client();
    os::rpc_context_handle ca, cb;
    ASSERT_EQ(call_connect(*a, 21, &ca), ok);
    ASSERT_EQ(call_connect(*b, 22, &cb), ok);
    a->disconnect();  // the connection ends without procedure 8
    // The server notices the closed connection in its own time, so the test has to wait for the
    // line. After stop() further down a plain contains() is enough.
    EXPECT_TRUE(log_.wait_for("rundown cookie=21"));
    // The other connection and its context go on working.
    bool result = false;
    EXPECT_EQ(call_with_int(*b, op_start, cb, 1, &result), ok);
    EXPECT_TRUE(result);
    EXPECT_FALSE(log_.contains("rundown cookie=22"));
    // Stopping the server runs down what is still open.
    server_->stop();
    EXPECT_TRUE(log_.contains("rundown cookie=22"));
}

TEST_F(link_test, killing_the_client_process_runs_its_context_down) {
    start();
    // out carries the child's standard output to the test, and in becomes its standard input. The
    // test keeps in[1] open until after the kill, so the child sees no end of input before then.
    int out[2];
    int in[2];
    // With O_CLOEXEC the original pipe ends close in the child at exec. The copies that dup2 makes
    // on descriptors 0 and 1 do not inherit the flag and stay open.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string peer = MIRAVON_RPC_PEER;
    // posix_spawn wants pointers to non-const characters, hence the casts. The last argument, 31,
    // is the cookie expected in the log.
    char* argv[] = {const_cast<char*>(peer.c_str()), const_cast<char*>("hold"), endpoint_.data(),
                    const_cast<char*>("31"), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, peer.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end. Otherwise the read loop below would never see end of
    // file if the child died without printing a line.
    close(out[1]);
    close(in[0]);
    std::string said;
    char ch;
    // Reads byte by byte up to the newline and also stops at end of file, so a child that fails
    // early gives a mismatch below instead of a hang.
    while (said.find('\n') == std::string::npos && read(out[0], &ch, 1) == 1)
        said += ch;
    EXPECT_EQ(said, "held\n");
    EXPECT_TRUE(log_.contains("connect cookie=31 pid=" + std::to_string(child)));

    // SIGKILL cannot be caught, so the child gets no chance to disconnect. The kernel closes its
    // socket, and that alone must trigger the rundown.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(out[0]);
    close(in[1]);
    EXPECT_TRUE(log_.wait_for("rundown cookie=31"));
}

TEST_F(link_test, calls_to_a_vanished_or_silent_server_fail_with_a_status) {
    // Nothing ever listens on this name, so the call already fails at connecting.
    const std::string nobody = unique_endpoint("gmvhostsink");
    os::rpc_client absent(nobody, callback_interface_id());
    int32_t result = 0;
    EXPECT_EQ(call_sink_notify(absent, 5, 769, 1, nullptr, 0, &result), os::rpc_status::server_unavailable);

    // A server that goes away between two calls.
    start();
    os::rpc_client sink(endpoint_, callback_interface_id());
    // The expected answer is the sum of two arguments, 769 + 1 = 770, so it shows that the
    // arguments arrived and the reply came back.
    EXPECT_EQ(call_sink_notify(sink, 5, 769, 1, nullptr, 0, &result), ok);
    EXPECT_EQ(result, 770);
    server_->stop();
    // The first call after the stop may still find the old connection and fail in a way that
    // depends on timing, so the exact status is left open. The second has to connect anew, finds
    // no listener and must report server_unavailable.
    EXPECT_NE(call_sink_notify(sink, 5, 770, 1, nullptr, 0, &result), ok);
    EXPECT_EQ(call_sink_notify(sink, 5, 770, 1, nullptr, 0, &result), os::rpc_status::server_unavailable);

    // A listener that never answers: the call ends at its time-out.
    os::unique_fd silent;
    std::string path;
    const std::string quiet = unique_endpoint("gmvhostsink");
    // The kernel completes a connection to a listening Unix socket even if nobody accepts it, so
    // the client gets as far as waiting for a reply.
    ASSERT_EQ(os::listen_endpoint(quiet, &silent, &path), ok);
    os::rpc_client late(quiet, callback_interface_id(), {std::chrono::milliseconds(100)});
    EXPECT_EQ(call_sink_notify(late, 5, 769, 1, nullptr, 0, &result), os::rpc_status::timeout);
    // No rpc_server owns this socket, so the test removes the file itself.
    unlink(path.c_str());
}

TEST_F(link_test, calls_from_several_threads_share_one_client) {
    start();
    os::rpc_client shared(endpoint_, callback_interface_id());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                int32_t result = 0;
                const std::vector<uint8_t> data(static_cast<size_t>(i), static_cast<uint8_t>(t));
                // The answer must be the thread's base plus the data length: thread 3 with 24
                // bytes expects 324. Lengths stay below 100, so the 100 expected values all differ
                // and a reply handed to the wrong thread is counted.
                if (call_sink_data(shared, t * 100, data, &result) != ok || result != t * 100 + i) ++wrong;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(link_test, large_arguments_travel_in_fragments_up_to_the_limit) {
    // The limit is 262144 bytes: the first array below, 204800 bytes, fits under it, and the
    // second, 307200 bytes, does not.
    start({.max_call_bytes = 256 * 1024});
    auto c = client();
    os::rpc_context_handle ctx;
    ASSERT_EQ(call_connect(*c, 9, &ctx), ok);
    std::vector<uint8_t> big(200 * 1024);
    // The pattern repeats every 251 bytes, which does not line up with power-of-two fragment
    // sizes. Byte 4096 holds 80, not 0, so a lost, repeated or swapped fragment changes the logged
    // bytes.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i % 251);
    bool result = false;
    EXPECT_EQ(call_with_data(*c, op_send_data, ctx, 2, big.data(), static_cast<int32_t>(big.size()), &result),
              ok);
    EXPECT_TRUE(result);
    const std::string line = "send_data cookie=9 key=2 data=" + hex(big.data(), big.size()) + " len=204800";
    EXPECT_TRUE(log_.contains(line));

    // Past the limit the server refuses the call and drops the connection (running its
    // context down); a new connection works.
    std::vector<uint8_t> too_big(300 * 1024);
    EXPECT_NE(call_with_data(*c, op_send_data, ctx, 2, too_big.data(), static_cast<int32_t>(too_big.size()),
                             &result),
              ok);
    EXPECT_TRUE(log_.wait_for("rundown cookie=9"));
    // The same client object connects again by itself, and ctx, which named the context that was
    // run down, is overwritten.
    EXPECT_EQ(call_connect(*c, 10, &ctx), ok);
}

TEST_F(link_test, connections_beyond_the_limit_are_closed_at_once) {
    start({.max_connections = 1});
    auto first = client();
    os::rpc_context_handle ctx;
    ASSERT_EQ(call_connect(*first, 41, &ctx), ok);
    auto second = client();
    // The refused connect shares ctx with the first client. The stop call below still needs the
    // first handle, so the test relies on a failed connect leaving it as it was.
    EXPECT_NE(call_connect(*second, 42, &ctx), ok);
    bool result = false;
    EXPECT_EQ(call_stop(*first, ctx, &result), ok);
    EXPECT_TRUE(result);
}

TEST(rpc_endpoints, names_are_checked) {
    miravon::test::private_runtime();
    const std::string too_long(64, 'a');
    for (const std::string& bad : {std::string(), std::string("a/b"), std::string(".hidden"),
                                   std::string(".."), std::string("tab\there"), too_long}) {
        SCOPED_TRACE(bad);
        os::rpc_server server;
        EXPECT_EQ(server.listen(bad), os::rpc_status::invalid_endpoint_format);
        os::rpc_client c(bad, callback_interface_id());
        std::vector<uint8_t> reply;
        // The constructor has no status to return, so a bad name is reported by the first call.
        EXPECT_EQ(c.call(0, {}, &reply), os::rpc_status::invalid_endpoint_format);
    }
    os::rpc_server server;
    // Marks the boundary: 63 characters are accepted, while the 64 of too_long are refused above.
    EXPECT_EQ(server.listen(std::string(63, 'a')), ok);
}

TEST(rpc_endpoints, an_endpoint_is_one_socket_file_in_the_private_folder) {
    const std::string name = unique_endpoint("miravon");
    std::string path;
    ASSERT_EQ(os::rpc_endpoint_path(name, &path), ok);
    EXPECT_EQ(path, private_runtime() + "/miravon/" + name);

    auto first = std::make_unique<os::rpc_server>();
    ASSERT_EQ(first->listen(name), ok);
    EXPECT_EQ(first->listen(name), os::rpc_status::duplicate_endpoint);  // this server has it already
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    os::rpc_server second;
    EXPECT_EQ(second.listen(name), os::rpc_status::cant_create_endpoint);  // a live listener keeps it
    first->stop();
    EXPECT_NE(stat(path.c_str(), &st), 0);  // stop removes the file

    // A socket file left behind by a process that ended is taken over.
    os::unique_fd stale(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Closing a Unix socket does not remove its file, so the path now exists with no listener
    // behind it. This is what tells it from the live endpoint that second was denied above.
    stale.reset();
    EXPECT_EQ(second.listen(name), ok);
}

TEST(rpc_endpoints, the_private_folder_is_this_users_alone) {
    const std::string base = private_runtime();
    // The variable belongs to the whole process, so its value is put back at the end for tests
    // that run later.
    const std::string saved = getenv("XDG_RUNTIME_DIR");
    const std::string fallback = "/tmp/miravon-" + std::to_string(geteuid());
    const std::string open_dir = base + "/open";
    const std::string private_dir = base + "/closed";
    mkdir(open_dir.c_str(), 0755);
    // mkdir's mode is cut down by the umask and has no effect on a folder that already exists;
    // chmod sets the exact bits either way.
    chmod(open_dir.c_str(), 0755);
    mkdir(private_dir.c_str(), 0700);
    mkdir((private_dir + "/miravon").c_str(), 0777);
    chmod((private_dir + "/miravon").c_str(), 0777);

    struct folder_case {
        const char* name;
        std::string xdg;
        std::string expect;
    };
    // Only the first row may use the XDG folder. Its miravon subfolder starts with mode 0777, so
    // the 0700 check in the loop shows that an existing folder is tightened and not merely
    // accepted.
    const folder_case cases[] = {
        {"a private XDG folder", private_dir, private_dir + "/miravon"},
        {"an XDG folder others can enter", open_dir, fallback},
        {"a relative XDG folder", "run/user", fallback},
        {"a missing XDG folder", base + "/missing", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("XDG_RUNTIME_DIR", c.xdg.c_str(), 1);
        std::string got;
        ASSERT_TRUE(os::private_runtime_dir(&got));
        EXPECT_EQ(got, c.expect);
        struct stat st {};
        // lstat looks at the entry itself, so a link could not pass with the mode and owner of its
        // target.
        ASSERT_EQ(lstat(got.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);  // access of others taken away
        EXPECT_EQ(st.st_uid, geteuid());
    }

    // A symbolic link in the folder's place is not followed.
    rmdir((private_dir + "/miravon").c_str());
    // The target exists and is a folder, so following the link would work. Getting the fallback
    // path shows that the link itself was the reason to turn it down.
    ASSERT_EQ(symlink(open_dir.c_str(), (private_dir + "/miravon").c_str()), 0);
    setenv("XDG_RUNTIME_DIR", private_dir.c_str(), 1);
    std::string got;
    ASSERT_TRUE(os::private_runtime_dir(&got));
    EXPECT_EQ(got, fallback);
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
