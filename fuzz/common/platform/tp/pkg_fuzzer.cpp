// Feeds arbitrary deliveries through an in-memory inner socket to a package server (stream
// or datagram framing) or to a client waiting for its handshake response. The first byte
// picks the side, the framing, the version and whether the check value is asked for; then
// each delivery is a length byte and that many bytes, a zero length moving the clock and
// running the timer work. Whatever arrives, the socket keeps no more than it was given.
#include <cstdint>
#include <cstdlib>

#include "tests/common/platform/tp/pkg_fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tvn;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const bool server = mode & 1;
    const int32_t kind_bits = (mode & 2) ? (kind::tcp | kind::pkg | ((mode & 16) ? kind::fhttp : 0))
                                         : ((mode & 8) ? kind::udpv_pkg : kind::pkg);
    const int32_t version = (mode & 4) ? 3 : 1 + ((mode >> 5) & 1);
    tp_test::pkg_pair p(kind_bits, version);
    pkg_t* side = server ? static_cast<pkg_t*>(p.server.get()) : static_cast<pkg_t*>(p.client.get());
    if (!server) p.connect();
    size_t fed = 0;
    for (size_t at = 1; at < size;) {
        const size_t n = std::min<size_t>(data[at], size - at - 1);
        ++at;
        if (n == 0) {
            tp_test::pkg_pair::clock += 1000;
            side->timer_work();
            continue;
        }
        fed += n;
        side->on_data_indicate(tp_test::chain_of(tp_test::bytes(data + at, data + at + n)), nullptr, nullptr);
        at += n;
        // What the user was handed never exceeds what arrived.
        size_t delivered = 0;
        for (const auto& m : (server ? p.ssink : p.csink)->messages)
            delivered += m.size();
        if (delivered > fed) std::abort();
        p.sinner->sent.clear();
        p.cinner->sent.clear();
    }
    return 0;
}
