// Feeds arbitrary packets into a connected reliable session: data and ack packets, plain or
// extended, over datagrams (retransmit mode) or a stream. The first byte picks the framing,
// the extended form and the protocol version; then each packet is a length byte and that
// many bytes, a zero length moving the clock by 50 ms and running the timer work. Whatever
// arrives, the user is handed no more bytes than arrived, and no more messages than packets.
#include <cstdint>
#include <cstdlib>

#include "tests/common/platform/tp/rlb_fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tvn;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const bool datagrams = mode & 1;
    const bool extended = mode & 2;
    const int32_t version = (mode & 4) ? 3 : 2;
    tp_test::rlb_pair p(datagrams, version);
    if (extended) {
        p.client->set_extended(true);
        p.server->set_extended(true);
    }
    size_t fed = 0, packets = 0;
    for (size_t at = 1; at < size;) {
        const size_t n = std::min<size_t>(data[at], size - at - 1);
        ++at;
        if (n == 0) {
            p.tick(50);
            continue;
        }
        fed += n;
        ++packets;
        p.server->on_data_indicate(tp_test::chain_of(tp_test::bytes(data + at, data + at + n)), nullptr, nullptr);
        at += n;
        size_t delivered = 0;
        for (const auto& m : p.ssink->messages)
            delivered += m.size();
        if (delivered > fed || p.ssink->messages.size() > packets) std::abort();
        p.slower->sent.clear();
    }
    return 0;
}
