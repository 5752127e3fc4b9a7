// Feeds arbitrary requests, framed by the control connection's transport as the control
// server receives them, to the dispatcher of a fresh protocol object. The first byte chooses
// whether the object has a media-session record, a pairing code in force, known media ports,
// whether it answers probes and whether its record holds a session key already (so that
// stream set-ups without key material go on to their replies); and, for the code in force,
// whether the connection was let in, whether its next request must prove the code itself,
// and whether every pair-verify identity counts as trusted, so that both sides of the gate
// and the ways through it are reached. A SETUP that finds no ports known gets them from a
// port source. Every result is one of the codes, every request but an accepted stream request
// is answered, and every reply that the server would send ends its header block and carries
// exactly the body its "Content-Length" names (none without one).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/air_handlers.h"
#include "server/air_negotiation.h"
#include "tests/common/platform/net/transport_fakes.h"

namespace {

constexpr uint32_t kMaxBody = 4096;

void check_reply(int32_t result, const air_reply& reply) {
    if (result < air_rc::answered || result > air_rc::unreadable || result == 8) std::abort();
    if (!air_rc::sends_reply(result)) return;
    // Every request is answered but an accepted stream request, whose stream follows at once.
    if (reply.empty()) {
        if (result != air_rc::mirror_accepted) std::abort();
        return;
    }
    const std::string_view text = reply.text();
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) std::abort();
    const std::string_view head = text.substr(0, end + 2);
    size_t declared = 0;
    if (const size_t at = head.find("\r\nContent-Length: "); at != std::string_view::npos) {
        for (size_t i = at + 18; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i)
            declared = declared * 10 + static_cast<size_t>(head[i] - '0');
    }
    if (text.size() - (end + 4) != declared) std::abort();
}

class dispatching_handler final
    : public tvn::counted_interfaces_t<tvn::ref_count_t<tvn::null_lock>, tvn::base_transport_t> {
public:
    explicit dispatching_handler(air_negotiation* protocol) : protocol_(protocol) {}

    void on_connect(int32_t, tvn::async_socket_it*) override {}
    void on_send(int32_t, tvn::async_socket_it*) override {}
    void on_close(int32_t, tvn::async_socket_it*) override {}
    void on_data(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) override {
        air_reply reply;
        check_reply(protocol_->handle_request(transport, data, length, &reply), reply);
        protocol_->take_code_failures();
        static_cast<tvn::transport_t*>(transport)->reset();
    }

private:
    air_negotiation* protocol_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    air_negotiation* protocol = air_negotiation_create();
    if (mode & 1) protocol->open_media_session(nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr);
    if (mode & 2) protocol->set_password("1234");
    if (mode & 4) protocol->set_ports({7201, 7202, 7200, 7204, 7203});
    if (mode & 32) protocol->set_flag(1);
    if (mode & 64) protocol->demand_proof();
    const bool trust_all = (mode & 128) != 0;
    protocol->set_trust_check([trust_all](const air_identity&) { return trust_all; });
    protocol->set_port_source([](air_media_ports* ports) {
        *ports = {7301, 7302, 7300, 7304, 7303};
        return true;
    });
    protocol->set_probe_entry((mode & 8) != 0);
    if ((mode & 16) && protocol->session()) {
        air_session* record = protocol->session();
        record->session_key.reset(new uint8_t[air_session::kSessionKeyBytes]());
        record->session_key_ready = 1;
    }
    {
        tvn::ref_auto_ptr<dispatching_handler> handler(new dispatching_handler(protocol));
        tvn::ref_auto_ptr<tvn::test::fake_lower_socket> lower(new tvn::test::fake_lower_socket);
        tvn::ref_auto_ptr<tvn::airtune_protocol_transport_t> transport(
            tvn::airtune_protocol_transport_t::create(handler.get(), kMaxBody));
        transport->on_accept(0, lower.get(), nullptr);
        tvn::test::feed(transport.get(), std::string(reinterpret_cast<const char*>(data + 1), size - 1));
        transport->close(0);
    }
    air_negotiation_destroy(protocol);
    return 0;
}
