// A lower socket that records what a transport sends and closes, and a protocol handler that
// records what it is handed, reading the parsed headers during each delivery as the
// receiver's request handler does and (by choice) resetting the transport after it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/net/transport.h"
#include "common/platform/util/msg_db.h"

namespace tvn::test {

class fake_lower_socket final : public counted_interfaces_t<ref_count_t<null_lock>, async_socket_it> {
public:
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return 0; }
    int listen(async_socket_sink_it*, int32_t) override { return 0; }
    int send_post(msg_db_t* chain, postpone_it*, async_socket_param_t*) override {
        std::string bytes;
        for (const msg_db_t* b = chain; b; b = b->next())
            bytes.append(reinterpret_cast<const char*>(b->rd_ptr()), b->block_length());
        sent.push_back(bytes);
        blocks.push_back(chain->count());
        return 0;
    }
    int close(int32_t reason) override {
        closes.push_back(reason);
        return 0;
    }
    int set_opt(int32_t, void*) override { return 0; }
    int get_opt(int32_t, void*) override { return 0; }
    void set_sink(async_socket_sink_it*) override {}
    async_socket_sink_it* get_sink() override { return nullptr; }

    std::vector<std::string> sent;
    std::vector<uint32_t> blocks;
    std::vector<int32_t> closes;
};

class recording_handler final : public counted_interfaces_t<ref_count_t<null_lock>, base_transport_t> {
public:
    explicit recording_handler(bool reset_after_each) : reset_after_each_(reset_after_each) {}

    void on_connect(int32_t result, async_socket_it*) override { connects.push_back(result); }
    void on_send(int32_t, async_socket_it*) override {}
    void on_close(int32_t reason, async_socket_it*) override { closes.push_back(reason); }
    // Each delivery as "<first line>|<Content-Length>|<body>".
    void on_data(const uint8_t* data, uint32_t length, async_socket_it* transport) override {
        null_data = null_data || !data;
        header_store_t* store = nullptr;
        std::string line;
        if (transport->get_opt(0, &store) == 0 && store) {
            const auto first = store->headers.find(header_store_t::kFirstLine);
            const auto length_header = store->headers.find("Content-Length");
            line = (first == store->headers.end() ? "" : first->second) + "|" +
                   (length_header == store->headers.end() ? "" : length_header->second) + "|";
            headers.push_back(store->headers);
        }
        deliveries.push_back(line + std::string(reinterpret_cast<const char*>(data), length));
        if (reset_after_each_) static_cast<transport_t*>(transport)->reset();
    }

    // Bodies are refused above refuse_above bytes; each declared length is noted.
    bool on_body_announced(uint64_t length, async_socket_it*) override {
        announced.push_back(length);
        return length <= refuse_above;
    }

    std::vector<std::string> deliveries;
    std::vector<std::map<std::string, std::string>> headers;
    std::vector<uint64_t> announced;
    uint64_t refuse_above = UINT64_MAX;
    std::vector<int32_t> connects;
    std::vector<int32_t> closes;
    bool null_data = false;

private:
    bool reset_after_each_;
};

// Hands text to the transport in reads cut at the given offsets, each read one block (or, with
// split_blocks, a chain of one-byte blocks).
inline void feed(transport_t* t, const std::string& text, std::vector<size_t> cuts = {},
                 bool split_blocks = false) {
    cuts.push_back(text.size());
    size_t at = 0;
    for (size_t cut : cuts) {
        cut = std::min(cut, text.size());
        if (cut <= at) continue;
        msg_db_t* chain = nullptr;
        const size_t step = split_blocks ? 1 : cut - at;
        for (size_t i = at; i < cut; i += step) {
            const size_t n = std::min(step, cut - i);
            msg_db_t* b = msg_db_t::alloc(static_cast<int32_t>(n));
            b->write(text.data() + i, static_cast<uint32_t>(n), nullptr);
            if (chain) {
                chain->append(b);
            } else {
                chain = b;
            }
        }
        t->on_data_indicate(chain, nullptr, nullptr);
        chain->release();  // the deliverer's, as the marshalled socket's are
        at = cut;
    }
}

}  // namespace tvn::test
