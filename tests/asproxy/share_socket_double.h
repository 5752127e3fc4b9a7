// A socket for the share server's connection adaptors without a network: it keeps what is sent
// on it and whether it was closed, and reports a fixed peer and local address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/ref_count.h"

namespace share_test {

class socket_double final
    : public tvn::counted_interfaces_t<tvn::ref_count_t<tvn::null_lock>, tvn::async_socket_it> {
public:
    explicit socket_double(const char* peer = "192.0.2.7")
        : peer_(tvn::socket_ctx_t::create(peer, 40000, tvn::kind::tcp, 0, 0, nullptr)),
          local_(tvn::socket_ctx_t::create("192.0.2.1", 8888, tvn::kind::tcp, 0, 0, nullptr)) {
        if (peer_) peer_->resolve();
        if (local_) local_->resolve();
    }

    int connect(tvn::socket_ctx_t*, tvn::async_socket_sink_it*, uint32_t, tvn::proxy_ctx_t*) override { return 0; }
    int listen(tvn::async_socket_sink_it*, int32_t) override { return 0; }
    int send_post(tvn::msg_db_t* chain, tvn::postpone_it*, tvn::async_socket_param_t*) override {
        std::string bytes;
        for (const tvn::msg_db_t* b = chain; b; b = b->next())
            bytes.append(reinterpret_cast<const char*>(b->rd_ptr()), b->block_length());
        sent.push_back(bytes);
        return 0;
    }
    int close(int32_t) override {
        closed = true;
        return 0;
    }
    int set_opt(int32_t, void*) override { return 0; }
    int get_opt(int32_t option, void* out) override {
        if (option == tvn::sock_opt::peer_ctx) *static_cast<tvn::socket_ctx_t**>(out) = peer_.get();
        if (option == tvn::sock_opt::local_ctx) *static_cast<tvn::socket_ctx_t**>(out) = local_.get();
        return 0;
    }
    void set_sink(tvn::async_socket_sink_it*) override {}
    tvn::async_socket_sink_it* get_sink() override { return nullptr; }

    std::vector<std::string> sent;
    bool closed = false;

private:
    tvn::ref_auto_ptr<tvn::socket_ctx_t> peer_;
    tvn::ref_auto_ptr<tvn::socket_ctx_t> local_;
};

}  // namespace share_test
