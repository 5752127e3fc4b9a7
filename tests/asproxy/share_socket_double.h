// A socket for the servers' connection adaptors without a network: it keeps what is sent on it,
// the options set on it, whether it was closed and the sink an adaptor gave it (so that bytes can
// be delivered as the network thread delivers them), and reports a fixed peer and local address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/queriable_ptr.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/ref_count.h"

namespace share_test {

class socket_double final
    : public tvn::counted_interfaces_t<tvn::ref_count_t<tvn::null_lock>, tvn::async_socket_it> {
public:
    explicit socket_double(const char* peer = "192.0.2.7", uint16_t peer_port = 40000, uint16_t local_port = 8888)
        : peer_(tvn::socket_ctx_t::create(peer, peer_port, tvn::kind::tcp, 0, 0, nullptr)),
          local_(tvn::socket_ctx_t::create("192.0.2.1", local_port, tvn::kind::tcp, 0, 0, nullptr)) {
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
    int set_opt(int32_t option, void*) override {
        options.push_back(option);
        return 0;
    }
    int get_opt(int32_t option, void* out) override {
        if (option == tvn::sock_opt::peer_ctx) *static_cast<tvn::socket_ctx_t**>(out) = peer_.get();
        if (option == tvn::sock_opt::local_ctx) *static_cast<tvn::socket_ctx_t**>(out) = local_.get();
        return 0;
    }
    void set_sink(tvn::async_socket_sink_it* sink) override { sink_ = sink; }
    tvn::async_socket_sink_it* get_sink() override { return sink_.get(); }

    // The bytes as one read of the network thread, to the sink (nothing once closed).
    void deliver(const std::string& bytes) {
        if (!sink_ || closed || bytes.empty()) return;
        tvn::msg_db_t* b = tvn::msg_db_t::alloc(static_cast<int32_t>(bytes.size()));
        b->write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
        sink_->on_data_indicate(b, this, nullptr);
        b->release();
    }
    // The peer closed the connection.
    void peer_closes() {
        if (sink_ && !closed) sink_->on_close(0, this);
        closed = true;
    }
    // Lets the sink go (which holds this socket in turn), as a closed socket does.
    void forget_sink() { sink_.reset(); }
    // Everything sent, in order.
    std::string all_sent() const {
        std::string out;
        for (const std::string& s : sent)
            out += s;
        return out;
    }

    std::vector<std::string> sent;
    std::vector<int32_t> options;  // every set_opt, in order
    bool closed = false;
    tvn::socket_ctx_t* peer() const { return peer_.get(); }

private:
    tvn::ref_auto_ptr<tvn::socket_ctx_t> peer_;
    tvn::ref_auto_ptr<tvn::socket_ctx_t> local_;
    tvn::queriable_ptr<tvn::async_socket_sink_it> sink_;
};

}  // namespace share_test
