// One soak run: numbered messages from a client to a server over a reliable package channel
// on loopback, through the relay, checked on arrival for order, duplicates and content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "tools/rlb-soak/relay.h"

namespace rlb_soak {

struct soak_options {
    uint32_t messages = 10000;
    size_t size = 1000;  // at least 8
    bool tcp = false;
    double loss = 0.10, dup = 0.02, reorder = 0.05;  // fractions, datagrams only
    uint32_t seed = 1;
    uint64_t cut_at = 0;  // cut once the server has this many; 0 never
    uint32_t cuts = 1;    // cut again at each reconnection until this many
    uint32_t timeout_s = 300;
    bool verbose = false;  // print events as they happen
};

struct soak_result {
    bool started = false;  // server, relay and client came up
    uint32_t sent = 0, delivered = 0;
    uint64_t misordered = 0, corrupt = 0;
    double seconds = 0;
    uint16_t server_port = 0, relay_port = 0;
    relay_counts relay;
    std::map<int32_t, uint32_t> events;  // what the sender was told, besides 0
    // Every message arrived, once and in order.
    bool complete(uint32_t messages) const { return started && delivered == messages && !misordered && !corrupt; }
};

soak_result run_soak(const soak_options& options);

}  // namespace rlb_soak
