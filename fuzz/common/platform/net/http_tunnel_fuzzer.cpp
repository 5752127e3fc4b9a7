// Byte streams inside HTTP, on what the other end sends: the answer of a proxy or tunnel
// endpoint to a CONNECT, GET or POST leg, and the requests an accepted connection brings to
// the server side (which pairs GET and POST legs into one two-leg socket). The lower socket is
// a fake that keeps what is sent; the bytes come as the network thread delivers them, in reads
// cut where the input says.
//
// The first byte: bits 0-1 the side (0 an accepted connection behind the adaptor, 1 CONNECT,
// 2 GET, 3 POST); bits 2-7 how many reads the rest is cut into (by its bytes' values).
// What must hold: a CONNECT or GET leg reports itself connected at most once, only after a
// header that decodes as the answer it waits for, and hands up exactly the bytes after that
// header; a connection without such a header within 4096 bytes reports 15 and hands
// up nothing; the server side answers only requests that decode.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/platform/net/socket_http.h"
#include "common/platform/net/socket_http_dual.h"
#include "common/platform/net/tunnel_request.h"
#include "common/platform/tp/proxy_adaptor.h"
#include "common/platform/tp/proxy_ctx.h"
#include "common/platform/util/msg_db.h"
#include "tests/common/platform/net/transport_fakes.h"

namespace {

class recording_sink final
    : public tvn::counted_interfaces_t<tvn::ref_count_t<tvn::null_lock>, tvn::async_socket_sink_it> {
public:
    void on_accept(int32_t, tvn::async_socket_it*, tvn::thread_wrapper_t*) override {}
    void on_connect_ex(int32_t reason, tvn::async_socket_it* socket, tvn::thread_wrapper_t*,
                       tvn::socket_ctx_t*) override {
        connects.push_back(reason);
        if (reason == 0 && socket) connected = tvn::ref_auto_ptr<tvn::async_socket_it>(socket);
    }
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it*, tvn::socket_ctx_t*) override {
        for (const tvn::msg_db_t* b = chain; b; b = b->next())
            data.append(reinterpret_cast<const char*>(b->rd_ptr()), b->block_length());
        if (chain) chain->release();
        return 0;
    }
    void on_send(int32_t, tvn::async_socket_it*) override {}
    void on_close(int32_t reason, tvn::async_socket_it*) override { closes.push_back(reason); }
    void on_error(int32_t, int32_t, tvn::async_socket_it*) override {}

    std::vector<int32_t> connects, closes;
    std::string data;
    tvn::ref_auto_ptr<tvn::async_socket_it> connected;  // the socket a connect reported
};

// The proxy chain of the input's lines ("<type> <host> <port> <credentials>", up to four),
// walked as a connector walks it, with the credentials split as the adaptor splits them; and a
// tunnel request for each host.
void proxy_chain(const std::string& input) {
    tvn::ref_auto_ptr<tvn::proxy_ctx_t> head;
    size_t from = 0;
    for (int entry = 0; entry < 4 && from < input.size(); ++entry) {
        const size_t end = std::min(input.find('\n', from), input.size());
        const std::string line = input.substr(from, end - from);
        from = end + 1;
        const size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
        const int32_t type = line.empty()                             ? 0
                             : static_cast<uint8_t>(line[0]) % 5 == 4 ? tvn::proxy_type::direct
                                                                      : static_cast<uint8_t>(line[0]) % 5;
        const std::string host = a == std::string::npos ? line : line.substr(a + 1, b - a - 1);
        const auto port = static_cast<uint16_t>(b == std::string::npos ? 0 : std::atoi(line.c_str() + b + 1));
        const std::string credentials = c == std::string::npos ? std::string() : line.substr(c + 1);
        auto made = tvn::proxy_ctx_t::create(type, host.c_str(), port,
                                             credentials.empty() ? nullptr : credentials.c_str(), head.get());
        if (!made) continue;
        if (!head) head = made;
        tvn::proxy_adaptor_t::instance()->require_proxy_auth(host.c_str(), port, credentials.c_str(), 0,
                                                             nullptr);
        tvn::msg_db_t* request = tvn::make_tunnel_request(host, port, nullptr);
        if (request) request->release();
    }
    // The adaptor's other calls, from a thread the library does not manage: refused.
    tvn::proxy_adaptor_t* adaptor = tvn::proxy_adaptor_t::instance();
    if (tvn::set_auth_provider(nullptr, nullptr) != 12 || adaptor->add_connect_wrapper_thr(nullptr) != 2 ||
        tvn::set_auth("user", "password", nullptr) != 2)
        std::abort();
    adaptor->remove_connect_wrapper_thr(nullptr);
    adaptor->worker_count();
    if (!head) return;
    for (tvn::proxy_ctx_t* p = head.get(); p; p = p->next()) {
        p->to_string();
        p->set_state(tvn::proxy_state::used_up);
    }
    if (!head->all_exhausted()) std::abort();
    head->reactivate_all();
    if (head->all_exhausted() || head->chain_length() == 0) std::abort();
    if (tvn::proxy_ctx_t* second = head->next()) second->unlink();
}

tvn::ref_auto_ptr<tvn::socket_ctx_t> ctx(const char* url) {
    return tvn::ref_auto_ptr<tvn::socket_ctx_t>(tvn::socket_ctx_t::create(url, 0, -1, nullptr));
}

tvn::uuid_t id_of(uint64_t hi, uint64_t lo) {
    tvn::uuid_t id;
    id.hi = hi;
    id.lo = lo;
    return id;
}

void deliver(tvn::async_socket_sink_it* to, tvn::async_socket_it* lower, const std::string& bytes) {
    tvn::msg_db_t* b = tvn::msg_db_t::alloc(static_cast<int32_t>(bytes.size()));
    b->write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
    to->on_data_indicate(b, lower, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int side = data[0] & 3;
    const size_t reads = 1 + (data[0] >> 2);
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    tvn::ref_auto_ptr<recording_sink> sink(new recording_sink);
    tvn::ref_auto_ptr<tvn::test::fake_lower_socket> lower(new tvn::test::fake_lower_socket);
    auto remote = ctx("tcp://10.0.0.1:80");
    remote->append(ctx("tcp://10.0.0.2:4711"));
    tvn::async_socket_sink_it* entry = nullptr;
    tvn::ref_auto_ptr<tvn::socket_http_t> tunnel;
    tvn::ref_auto_ptr<tvn::socket_http_adaptor_t> adaptor;
    if (side == 0) {
        adaptor = tvn::ref_auto_ptr<tvn::socket_http_adaptor_t>(
            new tvn::socket_http_adaptor_t(sink.get(), ctx("tcp://0.0.0.0:0").get()));
        adaptor->on_connect_ex(0, lower.get(), nullptr, ctx("tcp://10.0.0.9:5000").get());
        entry = adaptor.get();
    } else {
        tunnel = tvn::ref_auto_ptr<tvn::socket_http_t>(new tvn::socket_http_t(
            sink.get(), ctx("tcp://0.0.0.0:0").get(), remote.get(), side,
            id_of(0x0a1b2c3d4e5f4071, 0x8293a4b5c6d7e8f9), id_of(0x1111111122224333, 0x8444555555555555)));
        tunnel->on_connect_ex(0, lower.get(), nullptr, remote.get());
        entry = tunnel.get();
    }

    // The input in `reads` pieces, cut at the positions its own bytes pick.
    std::vector<size_t> cuts;
    for (size_t i = 0; i + 1 < reads && i < input.size(); ++i)
        cuts.push_back(static_cast<uint8_t>(input[i]) * input.size() / 256);
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(input.size());
    size_t at = 0;
    for (size_t cut : cuts) {
        if (cut <= at) continue;
        if (!lower->closes.empty()) break;  // a closed socket delivers nothing more
        deliver(entry, lower.get(), input.substr(at, cut - at));
        at = cut;
    }

    if (side != 0) {
        // What a client leg was told, against the header the input starts with.
        const size_t end = input.find("\r\n\r\n");
        tvn::http_header_t header;
        const bool answered =
            end != std::string::npos && end + 4 <= tvn::socket_http_t::kMaxHeader &&
            tvn::decode_http_header(std::string_view(input).substr(0, end + 4), &header) == 0 &&
            header.method == tvn::http_header_t::kResponse;
        const bool waiting = end == std::string::npos && input.size() < tvn::socket_http_t::kMaxHeader;
        const std::vector<int32_t> expected = answered ? std::vector<int32_t>{0}
                                              : waiting
                                                  ? std::vector<int32_t>{}
                                                  : std::vector<int32_t>{tvn::socket_http_t::kBadHeader};
        if (side != tvn::socket_http_t::kModePost) {
            if (sink->connects != expected) std::abort();
            // Up to the read the tunnel closed in (a closed socket delivers no more).
            if (answered ? input.substr(end + 4).rfind(sink->data, 0) != 0 ||
                               (lower->closes.empty() && sink->data != input.substr(end + 4))
                         : !sink->data.empty())
                std::abort();
        }
        tunnel->close(0);
    } else {
        // The partner leg of a GET or POST the first connection asked with, on a second
        // connection, so that the server pairs them; then data both ways and the legs' ends.
        const size_t end = input.find("\r\n\r\n");
        tvn::http_header_t header;
        tvn::ref_auto_ptr<tvn::test::fake_lower_socket> partner_lower(new tvn::test::fake_lower_socket);
        tvn::ref_auto_ptr<tvn::socket_http_adaptor_t> partner;
        if (end != std::string::npos &&
            tvn::decode_http_header(std::string_view(input).substr(0, end + 4), &header) == 0 &&
            (header.method == tvn::http_header_t::kGet || header.method == tvn::http_header_t::kPost)) {
            partner = tvn::ref_auto_ptr<tvn::socket_http_adaptor_t>(
                new tvn::socket_http_adaptor_t(sink.get(), ctx("tcp://0.0.0.0:0").get()));
            partner->on_connect_ex(0, partner_lower.get(), nullptr, ctx("tcp://10.0.0.9:5001").get());
            std::string other = input.substr(0, end + 4);
            other.replace(0, header.method == tvn::http_header_t::kGet ? 3 : 4,
                          header.method == tvn::http_header_t::kGet ? "POST" : "GET");
            deliver(partner.get(), partner_lower.get(), other + "partner's data");
        }
        if (sink->connected) {
            tvn::msg_db_t* b = tvn::msg_db_t::alloc(8);
            b->write("upstream", 8, nullptr);
            tvn::async_socket_param_t param;
            sink->connected->send_post(b, nullptr, &param);
            b->release();
            sink->connected->close(0);
        }
        if (partner) partner->on_close(0, partner_lower.get());
        adaptor->on_close(0, lower.get());
    }
    sink->connected = tvn::ref_auto_ptr<tvn::async_socket_it>();  // it holds the sink in turn
    proxy_chain(input);
    return 0;
}
