// Feeds arbitrary bytes in arbitrary reads to the text-protocol transports: the first byte
// picks the transport, whether the handler resets after each request and whether reads come
// as chains of one-byte blocks; after it, each read is a length byte and that many bytes.
// Whatever arrives, the transport buffers no more than its limits allow.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/common/platform/net/transport_fakes.h"

namespace {
constexpr uint32_t kMaxBody = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tvn;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ref_auto_ptr<test::recording_handler> handler(new test::recording_handler((mode & 2) != 0));
    ref_auto_ptr<test::fake_lower_socket> lower(new test::fake_lower_socket);
    ref_auto_ptr<protocol_transport_t> transport(
        (mode & 1) ? static_cast<protocol_transport_t*>(
                         airtune_protocol_transport_t::create(handler.get(), kMaxBody))
                   : protocol_transport_t::create(handler.get(), kMaxBody));
    transport->on_accept(0, lower.get(), nullptr);
    for (size_t at = 1; at < size;) {
        const size_t n = std::min<size_t>(data[at] + 1u, size - at - 1);
        ++at;
        if (n == 0) break;
        test::feed(transport.get(), std::string(reinterpret_cast<const char*>(data + at), n), {},
                   (mode & 4) != 0);
        at += n;
        if (transport->buffered() > protocol_transport_t::kMaxHeaderBlock + kMaxBody + 256 + 4) std::abort();
        if (transport->content_length() < 0 || static_cast<uint32_t>(transport->content_length()) > kMaxBody)
            std::abort();
    }
    return 0;
}
