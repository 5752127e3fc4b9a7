// Feeds arbitrary requests, framed by the control connection's transport as the control
// server receives them, to the dispatcher of a fresh protocol object. The first byte chooses
// whether the object has a media-session record, a pairing code in force, known media ports,
// whether it answers probes and whether its record holds a session key already (so that
// stream set-ups without key material go on to their replies); and, for the code in force,
// whether the connection was let in, whether its next request must prove the code itself,
// and whether every pair-verify identity counts as trusted, so that both sides of the gate
// and the ways through it are reached. A SETUP that finds no ports known gets them from a
// port source. Every result is one of the codes, and every reply that the server would send
// ends its header block and carries exactly the body its "Content-Length" names (none without
// one).
#include <cstdint>
#include <string_view>

#include "fuzz/server/air_channel.h"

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
        air_fuzz::channel connection(protocol);
        connection.send(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    }
    air_negotiation_destroy(protocol);
    return 0;
}
