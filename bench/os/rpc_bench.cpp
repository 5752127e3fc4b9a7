// A notification round trip through the local RPC link (PDU framing, NDR, dispatch, one call
// on the server's connection thread) against a raw AF_UNIX echo of the same request and reply
// bytes between two threads: the ratio is what the DCE layer costs over the bare socket.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "os/rpc_client.h"
#include "os/rpc_ndr.h"
#include "os/rpc_pdu.h"
#include "os/rpc_server.h"

namespace {

const os::rpc_syntax_id kCallback{*os::rpc_uuid::parse("b8a6bc21-bbb7-4070-8965-c96324d25e80"), 1, 0};

// A notify call as the shared-memory channel makes it: cookie, code 1000, value 0 and the
// mapping's name in UTF-16 with its terminating NUL.
std::vector<uint8_t> notify_stub() {
    const std::u16string name = u"miravonasshm4242";
    std::vector<uint8_t> text;
    for (char16_t c : name) {
        text.push_back(static_cast<uint8_t>(c));
        text.push_back(static_cast<uint8_t>(c >> 8));
    }
    text.insert(text.end(), {0, 0});
    std::vector<uint8_t> stub;
    os::ndr_writer w(&stub);
    w.put_i32(17);
    w.put_i32(1000);
    w.put_i32(0);
    w.put_unique_conformant_bytes(text.data(), static_cast<uint32_t>(text.size()));
    w.put_u32(static_cast<uint32_t>(text.size()));
    return stub;
}

// The meeting client's side: decodes the notification and answers code + value.
os::rpc_interface notify_sink() {
    os::rpc_interface iface;
    iface.id = kCallback;
    iface.procedures.resize(2);
    iface.procedures[1] = [](os::rpc_call& call) -> uint32_t {
        os::ndr_reader in(call.request());
        int32_t cookie = 0, code = 0, value = 0;
        uint32_t len = 0;
        bool present = false;
        std::span<const uint8_t> data;
        in.get_i32(&cookie);
        in.get_i32(&code);
        in.get_i32(&value);
        in.get_unique_conformant_bytes(&data, &present);
        in.get_u32(&len);
        if (!in.ok() || data.size() != len) return os::rpc_status::bad_stub_data;
        os::ndr_writer(&call.response()).put_i32(code + value);
        return 0;
    };
    return iface;
}

struct private_folder {
    std::string path;
    private_folder() {
        char tmpl[] = "/tmp/vx-os-bench-XXXXXX";
        path = mkdtemp(tmpl);
        setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    ~private_folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

void notify_round_trip_miravon(benchmark::State& state) {
    private_folder folder;
    const std::string endpoint = "gmvhostsink1" + std::to_string(getpid());
    os::rpc_server server;
    server.register_interface(notify_sink());
    if (server.listen(endpoint) != 0) {
        state.SkipWithError("cannot listen");
        return;
    }
    os::rpc_client client(endpoint, kCallback);
    const auto stub = notify_stub();
    std::vector<uint8_t> reply;
    for (auto _ : state) {
        if (client.call(1, stub, &reply) != 0 || reply.size() != 4) {
            state.SkipWithError("call failed");
            break;
        }
        benchmark::DoNotOptimize(reply.data());
    }
}
BENCHMARK(notify_round_trip_miravon)->Name("notify_round_trip/miravon");

bool read_exact(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The same request PDU out and the same response PDU back over a bare stream socket.
void notify_round_trip_raw_unix(benchmark::State& state) {
    std::vector<uint8_t> request;
    os::rpc_pdu::append_request(&request, 1, 0, 1, notify_stub(), os::rpc_pdu::max_fragment);
    std::vector<uint8_t> response;
    const uint8_t result[4] = {0xe8, 0x03, 0, 0};
    os::rpc_pdu::append_response(&response, 1, 0, result, os::rpc_pdu::max_fragment);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("no socketpair");
        return;
    }
    std::thread echo([&] {
        std::vector<uint8_t> in(request.size());
        while (read_exact(fds[1], in.data(), in.size()))
            if (write(fds[1], response.data(), response.size()) != static_cast<ssize_t>(response.size()))
                break;
    });
    std::vector<uint8_t> reply(response.size());
    for (auto _ : state) {
        if (write(fds[0], request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
            !read_exact(fds[0], reply.data(), reply.size())) {
            state.SkipWithError("echo failed");
            break;
        }
        benchmark::DoNotOptimize(reply.data());
    }
    shutdown(fds[0], SHUT_RDWR);
    echo.join();
    close(fds[0]);
    close(fds[1]);
}
BENCHMARK(notify_round_trip_raw_unix)->Name("notify_round_trip/raw_unix");

}  // namespace
