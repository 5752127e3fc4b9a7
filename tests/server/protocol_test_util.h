// A protocol object on a fixed clock, and requests handed to it as the control connection's
// transport hands them over, for the checks of its dispatcher and request handlers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/net/transport.h"
#include "server/air_negotiation.h"

namespace miravon::test {

using headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr int64_t kNow = 1700000000;
inline constexpr char kDate[] = "Tue Nov 14 22:13:20 2023";  // Python's time.asctime(time.gmtime(kNow))
inline constexpr char kServer[] = "Server: AirTunes/220.68\r\n";

inline int64_t fixed_clock() {
    return kNow;
}

struct negotiation_deleter {
    void operator()(air_negotiation* p) const { air_negotiation_destroy(p); }
};
using negotiation_ptr = std::unique_ptr<air_negotiation, negotiation_deleter>;

// A protocol object on the fixed clock, with a media-session record (on the media session
// `media`, none by default) unless `record` is false.
inline negotiation_ptr make_protocol(bool record = true, liveplay_it* media = nullptr) {
    negotiation_ptr p(air_negotiation_create());
    if (record) p->open_media_session(nullptr, nullptr, 0, nullptr, 0, media, nullptr);
    p->set_clock(&fixed_clock);
    return p;
}

struct answer {
    int32_t result;
    std::string reply;
};

// One request as the transport hands it over: the request line and headers in its map.
inline answer ask(air_negotiation* p, const std::string& line, const headers& fields = {},
                  const std::string& body = {}) {
    tvn::ref_auto_ptr<tvn::protocol_transport_t> transport(tvn::protocol_transport_t::create(nullptr));
    auto& map = transport->header_store().headers;
    map[tvn::header_store_t::kFirstLine] = line;
    for (const auto& [name, value] : fields)
        map[name] = value;
    air_reply reply;
    const int32_t result = p->handle_request(transport.get(), reinterpret_cast<const uint8_t*>(body.data()),
                                             static_cast<uint32_t>(body.size()), &reply);
    return {result, std::string(reply.text())};
}

}  // namespace miravon::test
