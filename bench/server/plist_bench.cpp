// Building, writing and reading binary property lists: an /info-sized reply and an array of
// 10,000 integers, ours (through the flat interface the protocol code uses) beside libplist.
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "server/pl_node.h"

namespace {

// ours and libplist offer the same static functions over different node types, so one template
// builds the same tree with either library. An operation used by build_info or build_array must
// exist in both.
struct ours {
    using node = pl_node;
    static node dict() { return pl_new_dict(); }
    static node array() { return pl_new_array(); }
    static node string(const char* s) { return pl_new_string(s); }
    static node integer(int64_t v) { return pl_new_integer(v); }
    static node boolean(bool v) { return pl_new_bool(v); }
    static node real(double v) { return pl_new_real(v); }
    static node data(const uint8_t* p, uint32_t n) { return pl_new_data(p, n); }
    // The builders do not free v after handing it over; the tree is released through its root
    // alone. The same holds for append.
    static void set(node d, const char* key, node v) { pl_dict_set(d, key, v); }
    static void append(node a, node v) { pl_array_append(a, v, 1); }
    // Copies the output into a vector and frees the C buffer, but leaves n to the caller, unlike
    // serialize_and_free. It prepares input for parse and is not itself timed.
    static std::vector<char> to_binary(node n) {
        uint8_t* out = nullptr;
        uint32_t length = 0;
        pl_to_binary(n, &out, &length);
        std::vector<char> bytes(out, out + length);
        std::free(out);
        return bytes;
    }
    // Consumes n: the tree is freed here, so a build loop holds one tree at a time and its time
    // includes the release.
    static void serialize_and_free(node n) {
        uint8_t* out = nullptr;
        uint32_t length = 0;
        pl_to_binary(n, &out, &length);
        benchmark::DoNotOptimize(out);
        std::free(out);
        pl_free(n);
    }
    static void parse_and_free(const std::vector<char>& bytes) {
        pl_node n = nullptr;
        pl_parse(bytes.data(), static_cast<uint32_t>(bytes.size()), &n);
        benchmark::DoNotOptimize(n);
        pl_free(n);
    }
};

struct libplist {
    using node = plist_t;
    static node dict() { return plist_new_dict(); }
    static node array() { return plist_new_array(); }
    static node string(const char* s) { return plist_new_string(s); }
    // The cast keeps the nonnegative values used here unchanged. A negative one would become a
    // huge unsigned number: -1 would be stored as 2^64 - 1.
    static node integer(int64_t v) { return plist_new_uint(static_cast<uint64_t>(v)); }
    static node boolean(bool v) { return plist_new_bool(v); }
    static node real(double v) { return plist_new_real(v); }
    static node data(const uint8_t* p, uint32_t n) {
        return plist_new_data(reinterpret_cast<const char*>(p), n);
    }
    static void set(node d, const char* key, node v) { plist_dict_set_item(d, key, v); }
    static void append(node a, node v) { plist_array_append_item(a, v); }
    static void serialize_and_free(node n) {
        char* out = nullptr;
        uint32_t length = 0;
        plist_to_bin(n, &out, &length);
        benchmark::DoNotOptimize(out);
        // The buffer was allocated inside libplist, so it goes back through libplist's own release
        // function.
        plist_to_bin_free(out);
        plist_free(n);
    }
    static void parse_and_free(const std::vector<char>& bytes) {
        plist_t n = nullptr;
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &n);
        benchmark::DoNotOptimize(n);
        plist_free(n);
    }
};

// The shape of a receiver's /info reply: identity strings, feature words, a public key, the
// audio formats and latencies, and one display.
template <class L>
typename L::node build_info() {
    // Static, so building the tree repeatedly does not also time filling this array.
    static const uint8_t pk[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    auto info = L::dict();
    L::set(info, "deviceID", L::string("AA:BB:CC:DD:EE:FF"));
    L::set(info, "macAddress", L::string("AA:BB:CC:DD:EE:FF"));
    L::set(info, "features", L::integer(0x5A7FFFF7));
    L::set(info, "keepAliveLowPower", L::integer(1));
    L::set(info, "keepAliveSendStatsAsBody", L::boolean(true));
    L::set(info, "model", L::string("AppleTV3,2"));
    // The two escaped bytes are the UTF-8 form of one non-ASCII letter. Binary property lists
    // store such strings as UTF-16, so this entry exercises the conversion that the plain ASCII
    // strings skip.
    L::set(info, "name", L::string("Vexo-J\xC3\xBCrgen"));
    L::set(info, "pi", L::string("2e388006-13ba-4041-9a67-25dd4a43d536"));
    L::set(info, "pk", L::data(pk, sizeof pk));
    L::set(info, "sourceVersion", L::string("220.68"));
    L::set(info, "statusFlags", L::integer(68));
    L::set(info, "vv", L::integer(2));
    auto formats = L::array();
    for (const int type : {100, 101}) {
        auto f = L::dict();
        L::set(f, "type", L::integer(type));
        L::set(f, "audioInputFormats", L::integer(67108860));
        L::set(f, "audioOutputFormats", L::integer(67108860));
        L::append(formats, f);
    }
    L::set(info, "audioFormats", formats);
    auto latencies = L::array();
    for (const int type : {100, 101}) {
        auto l = L::dict();
        L::set(l, "type", L::integer(type));
        L::set(l, "audioType", L::string("default"));
        // A boolean node, not the integer 0 of the next entry: the two have different type markers
        // in the binary format, so swapping them changes the bytes.
        L::set(l, "inputLatencyMicros", L::boolean(false));
        L::set(l, "outputLatencyMicros", L::integer(0));
        L::append(latencies, l);
    }
    L::set(info, "audioLatencies", latencies);
    auto display = L::dict();
    L::set(display, "features", L::integer(14));
    L::set(display, "height", L::integer(1080));
    L::set(display, "heightPhysical", L::boolean(false));
    L::set(display, "heightPixels", L::integer(1080));
    L::set(display, "maxFPS", L::integer(60));
    L::set(display, "overscanned", L::boolean(false));
    // A real of about 0.0167, the one floating-point node in the tree.
    L::set(display, "refreshRate", L::real(1.0 / 60));
    L::set(display, "rotation", L::boolean(false));
    L::set(display, "uuid", L::string("e5f7a68d-7b0f-4305-984b-974f677a150b"));
    L::set(display, "width", L::integer(1920));
    L::set(display, "widthPhysical", L::boolean(false));
    L::set(display, "widthPixels", L::integer(1920));
    auto displays = L::array();
    L::append(displays, display);
    L::set(info, "displays", displays);
    return info;
}

template <class L>
typename L::node build_array() {
    auto a = L::array();
    // The products are all distinct, so merging equal values saves nothing. They run from 0 to
    // 9999 * 7919 = 79,182,081 and cover several integer widths: 0 fits one byte, 7919 needs two,
    // and from i = 9 (71,271) on they need four.
    for (int64_t i = 0; i < 10000; ++i)
        L::append(a, L::integer(i * 7919));
    return a;
}

// Build is a template argument, so the tree builder is fixed at compile time. One iteration covers
// building, writing and freeing the tree, although the registered names say build.
template <class L, typename L::node (*Build)()>
void build_and_write(benchmark::State& state) {
    for (auto _ : state)
        L::serialize_and_free(Build());
}

// Build returns our node type whatever L is, so both parsers read bytes written by our serializer
// and differ in the reading alone.
template <class L, typename ours::node (*Build)()>
void parse(benchmark::State& state) {
    const pl_node tree = Build();
    const std::vector<char> bytes = ours::to_binary(tree);
    // The bytes are an independent copy, so the source tree can go before timing starts.
    pl_free(tree);
    for (auto _ : state)
        L::parse_and_free(bytes);
    // Throughput counts the encoded input size, which is the same for both parsers.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(build_and_write<ours, build_info<ours>>)->Name("info_build/miravon");
BENCHMARK(build_and_write<libplist, build_info<libplist>>)->Name("info_build/libplist");
BENCHMARK(parse<ours, build_info<ours>>)->Name("info_parse/miravon");
// L is libplist but the builder stays build_info<ours>; build_info<libplist> would not match the
// template's parameter type.
BENCHMARK(parse<libplist, build_info<ours>>)->Name("info_parse/libplist");
BENCHMARK(build_and_write<ours, build_array<ours>>)->Name("array10k_build/miravon");
BENCHMARK(build_and_write<libplist, build_array<libplist>>)->Name("array10k_build/libplist");
BENCHMARK(parse<ours, build_array<ours>>)->Name("array10k_parse/miravon");
BENCHMARK(parse<libplist, build_array<ours>>)->Name("array10k_parse/libplist");

}  // namespace
