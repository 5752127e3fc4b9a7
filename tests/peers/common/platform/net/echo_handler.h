// The request handler of the RTSP test servers: answers every request the transport hands it
// with "RTSP/1.0 200 OK", the request's CSeq, the request line it saw (X-Request) and its body
// echoed, then resets the transport for the next request. A "QUIT" request is answered too
// and marks the handler as asked to stop.
#pragma once

#include <string>

#include "common/platform/net/transport.h"

namespace miravon::test {

class echo_handler final
    : public tvn::counted_interfaces_t<tvn::ref_count_t<tvn::null_lock>, tvn::base_transport_t> {
public:
    void on_connect(int32_t, tvn::async_socket_it*) override {}
    void on_send(int32_t, tvn::async_socket_it*) override {}
    void on_close(int32_t, tvn::async_socket_it*) override {}
    void on_data(const uint8_t* data, uint32_t length, tvn::async_socket_it* socket) override {
        auto* transport = static_cast<tvn::protocol_transport_t*>(socket);
        tvn::header_store_t& store = transport->header_store();
        const std::string line = store.headers[tvn::header_store_t::kFirstLine];
        if (line.rfind("QUIT ", 0) == 0) quit = true;
        const std::string cseq = store.headers["CSeq"];
        store.outgoing.clear();
        store.add_header("RTSP/1.0 200 OK\r\n", "");
        if (!cseq.empty()) store.add_header("CSeq", cseq.c_str());
        store.add_header("Public", "OPTIONS, GET, POST, SETUP, RECORD, TEARDOWN");
        store.add_header("X-Request", line.c_str());
        store.add_header("Content-Length", std::to_string(length).c_str());
        transport->send_message(data, length);
        transport->reset();  // the request is handled: read the next one
    }

    bool quit = false;
};

}  // namespace miravon::test
