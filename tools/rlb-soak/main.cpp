// rlb-soak: pushes numbered messages through a reliable package channel over loopback, through
// a seeded relay that loses, duplicates and reorders datagrams (or forwards a TCP stream), and
// checks that every message arrives exactly once and in order. It can cut the connection in
// the middle of the run (the channel reconnects and the transfer resumes) and prints what the
// sending side was told (509 failure, 510 reconnected, 519 too many reconnects).
#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "tools/rlb-soak/soak.h"

namespace {

constexpr const char* kUsage =
    "usage: rlb-soak [options]\n"
    "Sends numbered messages from a client to a server over a reliable package channel on\n"
    "loopback, through a seeded relay, and checks that each arrives exactly once and in order.\n"
    "  --messages N     messages to send (10000)\n"
    "  --size BYTES     bytes per message, at least 8 (1000)\n"
    "  --tcp            a stream below the reliable layer (default: UDP datagrams)\n"
    "  --loss PCT       datagrams lost, each way (10)\n"
    "  --dup PCT        datagrams sent twice (2)\n"
    "  --reorder PCT    datagrams held back behind the next one (5)\n"
    "  --seed N         the relay's random seed (1)\n"
    "  --cut-at N       cut the connection once the server has N messages (none)\n"
    "  --cuts K         cut it again at each reconnection, K times in all (1)\n"
    "  --timeout S      give up after S seconds (300)\n"
    "  --help           this text\n"
    "Over UDP a cut silences the path: the client notices after its keep-alive period (15 s or\n"
    "more) and reconnects from a new port. Over TCP a cut resets the connection at once; four\n"
    "reconnections within 10 s are reported as 519.\n"
    "Exit status: 0 every message arrived once and in order, 1 otherwise, 2 bad usage.\n";

// Fills o from the command line; an option that is not given keeps its default. False makes main()
// return 2.
bool parse(int argc, char** argv, rlb_soak::soak_options& o) {
    // The last column is what getopt_long returns and the switch below tests. The short option
    // string is empty, so these letters are labels only and -n is not accepted.
    static const option longs[] = {
        {"messages", required_argument, nullptr, 'n'}, {"size", required_argument, nullptr, 's'},
        {"tcp", no_argument, nullptr, 't'},            {"loss", required_argument, nullptr, 'l'},
        {"dup", required_argument, nullptr, 'd'},      {"reorder", required_argument, nullptr, 'r'},
        {"seed", required_argument, nullptr, 'S'},     {"cut-at", required_argument, nullptr, 'c'},
        {"cuts", required_argument, nullptr, 'k'},     {"timeout", required_argument, nullptr, 'T'},
        {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        char* end = nullptr;
        const char* a = optarg;
        // Takes the whole argument as a number from lo to hi, both included. Empty text and
        // trailing characters, as in "10x", are refused, and out is written only on success.
        // Reading a double lets a count be given as 1e4.
        auto number = [&](double lo, double hi, double* out) {
            const double v = std::strtod(a, &end);
            if (!a || end == a || *end || v < lo || v > hi) {
                std::fprintf(stderr, "rlb-soak: bad value '%s'\n", a ? a : "");
                return false;
            }
            *out = v;
            return true;
        };
        double v = 0;
        double pct = 0;
        switch (c) {
            // The cast cuts off a fraction, so 2.7 becomes 2. The range is checked before it,
            // which keeps the value within the field.
            case 'n': if (!number(1, 1e8, &v)) return false; o.messages = static_cast<uint32_t>(v); break;
            // stamp() puts a four-byte number at the front of each message; the minimum of 8
            // leaves room for some of its pattern behind that.
            case 's': if (!number(8, 60000, &v)) return false; o.size = static_cast<size_t>(v); break;
            case 't': o.tcp = true; break;
            // Percent in, probability out: 10 becomes 0.1, which the relay compares with a draw
            // between 0 and 1. Even at 90, one datagram in ten passes on average, so a transfer
            // can still move.
            case 'l': if (!number(0, 90, &pct)) return false; o.loss = pct / 100; break;
            case 'd': if (!number(0, 90, &pct)) return false; o.dup = pct / 100; break;
            case 'r': if (!number(0, 90, &pct)) return false; o.reorder = pct / 100; break;
            case 'S': if (!number(0, 4294967295.0, &v)) return false; o.seed = static_cast<uint32_t>(v); break;
            case 'c': if (!number(1, 1e8, &v)) return false; o.cut_at = static_cast<uint64_t>(v); break;
            // The first cut is included in this number. Without --cut-at it has no effect, because
            // run_soak() cuts again only after a first cut.
            case 'k': if (!number(1, 100, &v)) return false; o.cuts = static_cast<uint32_t>(v); break;
            case 'T': if (!number(1, 86400, &v)) return false; o.timeout_s = static_cast<uint32_t>(v); break;
            case 'h': std::fputs(kUsage, stdout); std::exit(0);
            // An unknown option or a missing argument ends here, after getopt_long has printed its
            // own message.
            default: std::fputs(kUsage, stderr); return false;
        }
    }
    // Plain words are left behind optind. The tool takes none, so "tcp" without its dashes is
    // caught here.
    if (optind != argc) {
        std::fputs(kUsage, stderr);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    rlb_soak::soak_options o;
    o.verbose = true;
    if (!parse(argc, argv, o)) return 2;
    // The chances are shown for UDP only, as run_soak() does not hand them to the relay for TCP.
    std::printf("rlb-soak: %u messages of %zu bytes over %s", o.messages, o.size, o.tcp ? "TCP" : "UDP");
    if (!o.tcp)
        std::printf(" (loss %.1f %%, dup %.1f %%, reorder %.1f %%, seed %u)", o.loss * 100, o.dup * 100,
                    o.reorder * 100, o.seed);
    std::printf("\n");
    std::fflush(stdout);
    const rlb_soak::soak_result r = rlb_soak::run_soak(o);
    // started stays false when the listener or the relay got no port. No message was sent then, so
    // the figures are skipped.
    if (!r.started) {
        std::fprintf(stderr, "rlb-soak: the server or the relay could not start\n");
        return 1;
    }
    // The rate counts payload delivered in order, once per message, in units of a million bytes:
    // 10000 messages of 1000 bytes in 2 s give 5.00 MB/s. Resent and duplicated data is not in it,
    // and the time includes setting up the listener and the connection.
    std::printf("sent %u, delivered in order %u of %u, out of order %llu, corrupt %llu, %.2f s, %.2f MB/s\n", r.sent,
                r.delivered, o.messages, static_cast<unsigned long long>(r.misordered),
                static_cast<unsigned long long>(r.corrupt), r.seconds,
                static_cast<double>(r.delivered) * static_cast<double>(o.size) / r.seconds / 1e6);
    std::printf("relay: forwarded %llu, dropped %llu, duplicated %llu, reordered %llu, flows %llu, cuts %llu\n",
                static_cast<unsigned long long>(r.relay.forwarded), static_cast<unsigned long long>(r.relay.dropped),
                static_cast<unsigned long long>(r.relay.duplicated), static_cast<unsigned long long>(r.relay.reordered),
                static_cast<unsigned long long>(r.relay.flows), static_cast<unsigned long long>(r.relay.cuts));
    std::printf("client events:");
    for (const auto& [code, count] : r.events)
        std::printf(" %d x%u", code, count);
    const bool pass = r.complete(o.messages);
    std::printf("\n%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
