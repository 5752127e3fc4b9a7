// The DMAP decoder: the content-code table (its size, order and the kinds of its rows), every
// code reported through the callback of its kind, the guessed kinds of unknown codes, the
// list items that take their kind from the enclosing field, and the bounds: lengths past the
// end of a container, left-over bytes and nesting too deep give -1 without a read outside
// the buffer (each buffer is decoded from a heap block of exactly its size, so the address
// sanitizer sees any such read).
#include "server/dmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dmap_test {

using bytes = std::vector<uint8_t>;
using lines = std::vector<std::string>;

// Writes the most significant byte first, as DMAP lengths and numbers are stored: 258 becomes 00
// 00 01 02.
bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// Builds one field: the code, a 32-bit length, then the value. The length counts the value only,
// not the 8 header bytes, so field("minm", text("a")) takes 9 bytes and states a length of 1. The
// code must be four bytes long, which is not checked here.
bytes field(const std::string& code, const bytes& value) {
    bytes out(code.begin(), code.end());
    const bytes length = be32(static_cast<uint32_t>(value.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

bytes text(const std::string& s) {
    return bytes(s.begin(), s.end());
}

// Places fields side by side as siblings. Nesting is made by passing a finished field as the value
// of another.
bytes join(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every event as one line: "<callback> <code> <name> <value>".
struct recorder {
    lines events;

    static recorder* of(void* c) { return static_cast<recorder*>(c); }
    // An empty value adds no trailing space, so container events are just callback, code and name.
    // Empty text still shows, because its callback passes the two quotes.
    void add(const char* what, const char* code, const char* name, const std::string& value = {}) {
        std::string line = std::string(what) + " " + code + " " + name;
        if (!value.empty()) line += " " + value;
        events.push_back(line);
    }

    // The lambdas capture nothing, so they convert to plain function pointers and reach the
    // recorder only through user_context. The returned struct points at this object, which must
    // therefore stay in place and outlive the decoding.
    dmap_callbacks callbacks() {
        dmap_callbacks cb;
        cb.user_context = this;
        cb.on_container_begin = [](void* c, const char* code, const char* name) {
            of(c)->add("begin", code, name);
            return 0;
        };
        cb.on_container_end = [](void* c, const char* code, const char* name) {
            of(c)->add("end", code, name);
            return 0;
        };
        cb.on_signed32 = [](void* c, const char* code, const char* name, int32_t v) {
            of(c)->add("s32", code, name, std::to_string(v));
            return 0;
        };
        cb.on_signed64 = [](void* c, const char* code, const char* name, int64_t v) {
            of(c)->add("s64", code, name, std::to_string(v));
            return 0;
        };
        cb.on_unsigned32 = [](void* c, const char* code, const char* name, uint32_t v) {
            of(c)->add("u32", code, name, std::to_string(v));
            return 0;
        };
        cb.on_unsigned64 = [](void* c, const char* code, const char* name, uint64_t v) {
            of(c)->add("u64", code, name, std::to_string(v));
            return 0;
        };
        cb.on_date = [](void* c, const char* code, const char* name, uint32_t v) {
            of(c)->add("date", code, name, std::to_string(v));
            return 0;
        };
        cb.on_text = [](void* c, const char* code, const char* name, const char* b, size_t n) {
            // Builds the string from pointer and length, so the text needs no terminating zero and
            // may contain zero bytes.
            of(c)->add("text", code, name, "'" + std::string(b, n) + "'");
            return 0;
        };
        // Records only the length, so an expected "bytes" line says nothing about the content.
        cb.on_bytes = [](void* c, const char* code, const char* name, const uint8_t*, size_t n) {
            of(c)->add("bytes", code, name, std::to_string(n));
            return 0;
        };
        return cb;
    }
};

// Decodes a copy of `buffer` in a heap block of exactly its size.
int decode(const bytes& buffer, recorder* r) {
    // An empty buffer still gets a one-byte block, which gives the decoder a real address with a
    // size of 0. A null pointer would be a different case: it is refused even when the size is 0.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[buffer.size() ? buffer.size() : 1]);
    if (!buffer.empty()) std::memcpy(exact.get(), buffer.data(), buffer.size());
    const dmap_callbacks cb = r->callbacks();
    return dmap_decode(&cb, exact.get(), buffer.size());
}

std::string code_text(const dmap_code_entry& e) {
    return std::string(e.code, 4);
}

// A value the decoder reports through the callback of `kind`, and the event line it gives.
bytes value_of_kind(dmap_kind kind, std::string* event) {
    // In the event pattern, %s stands for code and name, and a bar separates two events. Each
    // value is chosen so that a wrong width, sign or byte order would change the printed result.
    switch (kind) {
        case DMAP_KIND_UNSIGNED:
            *event = "u32 %s 258";
            return {0x00, 0x00, 0x01, 0x02};
        case DMAP_KIND_SIGNED:
            *event = "s32 %s -2";
            // Two bytes, so the sign has to be extended from 16 to 32 bits: FF FE must give -2,
            // not 65534.
            return {0xFF, 0xFE};
        case DMAP_KIND_TEXT:
            *event = "text %s 'x y'";
            return text("x y");
        case DMAP_KIND_BYTES:
            *event = "bytes %s 5";
            return {1, 2, 3, 4, 5};
        case DMAP_KIND_DATE:
            *event = "date %s 1700000000";
            return be32(1700000000);
        case DMAP_KIND_VERSION:
            *event = "text %s '3.12'";
            // Two 16-bit halves, 0x0003 and 0x000C, are reported as the text 3.12.
            return {0x00, 0x03, 0x00, 0x0C};
        default:
            *event = "begin %s|end %s";
            // Containers end up here. With an empty value they give a begin event followed
            // directly by an end event.
            return {};
    }
}

TEST(dmap_table, holds_250_codes_sorted_with_their_kinds) {
    size_t count = 0;
    const dmap_code_entry* table = dmap_code_table(&count);
    ASSERT_EQ(count, 250u);
    std::map<int, int> per_kind;
    std::vector<std::string> with_items;
    for (size_t i = 0; i < count; ++i) {
        ++per_kind[table[i].kind];
        if (table[i].list_item_kind != DMAP_KIND_NONE)
            with_items.push_back(code_text(table[i]) + "=" + std::to_string(table[i].list_item_kind));
        // Strictly ascending order also rules out duplicate codes. memcmp compares unsigned bytes,
        // which matters for the code containing 0x8D: it sorts above the ASCII letters even where
        // char is signed.
        if (i > 0) {
            EXPECT_LT(std::memcmp(table[i - 1].code, table[i].code, 4), 0) << code_text(table[i]);
        }
        // Every row is found by its code.
        EXPECT_EQ(dmap_find_code(reinterpret_cast<const uint8_t*>(table[i].code)), &table[i]);
    }
    // Maps the numeric value of each kind to its number of rows. The counts add up to the 250
    // asserted above, so adding a row to the table means changing both places.
    const std::map<int, int> expected = {{1, 150}, {2, 2}, {3, 44}, {4, 1}, {5, 10}, {6, 6}, {7, 36}, {8, 1}};
    EXPECT_EQ(per_kind, expected);
    // The rows whose list items take a kind from the enclosing field. Kind 3 makes an mlit inside
    // them text and 7 makes it a container, as the decoding cases below show. The order is that of
    // the sorted table.
    EXPECT_EQ(with_items, (std::vector<std::string>{"abal=3", "abar=3", "abcp=3", "abgn=3", "mlcl=7"}));

    struct name_case {
        bytes code;
        const char* name;
    };
    // Some codes have no longer name and are called by the code itself, such as caci. One code is
    // given as raw bytes because its second byte is not ASCII.
    const name_case names[] = {
        {text("minm"), "dmap.itemname"},
        {text("asar"), "daap.songartist"},
        {text("asal"), "daap.songalbum"},
        {text("caci"), "caci"},
        {text("msml"), "msml"},
        {text("mlit"), "dmap.listingitem"},
        {{0x66, 0x8D, 0x63, 0x68}, "dmap.haschildcontainers"},
        {text("aeCD"), "com.apple.itunes.flat-chapter-data"},
    };
    for (const name_case& c : names) {
        const char* name = dmap_code_name(c.code.data());
        ASSERT_NE(name, nullptr) << c.name;
        EXPECT_STREQ(name, c.name);
    }
    // An unknown code, a known one in the wrong case and a null pointer each give null rather than
    // an empty name.
    EXPECT_EQ(dmap_code_name(text("zzzz").data()), nullptr);
    EXPECT_EQ(dmap_code_name(text("MINM").data()), nullptr);
    EXPECT_EQ(dmap_code_name(nullptr), nullptr);
    EXPECT_EQ(dmap_version_number(), 1002000);
    EXPECT_STREQ(dmap_version_text(), "1.2.0");
}

TEST(dmap_decode, reports_every_known_code_through_the_callback_of_its_kind) {
    size_t count = 0;
    const dmap_code_entry* table = dmap_code_table(&count);
    for (size_t i = 0; i < count; ++i) {
        const dmap_code_entry& e = table[i];
        const std::string code = code_text(e);
        SCOPED_TRACE(e.name);
        std::string pattern;
        const bytes value = value_of_kind(e.kind, &pattern);
        recorder r;
        ASSERT_EQ(decode(field(code, value), &r), 0);
        lines expected;
        const std::string tag = std::string(e.code) + " " + e.name;
        // Splits the pattern at the bars and fills in each part. For mlcl, "begin %s|end %s"
        // becomes "begin mlcl dmap.listing" and "end mlcl dmap.listing". A pattern without a bar
        // gives a single line and leaves the loop at once.
        for (size_t start = 0;;) {
            const size_t bar = pattern.find('|', start);
            std::string one =
                pattern.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            one.replace(one.find("%s"), 2, tag);
            expected.push_back(one);
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        EXPECT_EQ(r.events, expected);
    }
}

TEST(dmap_decode, decodes_widths_list_items_and_guessed_kinds) {
    const bytes apro_3_12 = {0x00, 0x03, 0x00, 0x0C};
    // The events are compared for failing buffers too, so a case with result -1 also fixes what
    // was reported before the fault was met.
    struct decode_case {
        const char* name;
        bytes buffer;
        int result;
        lines events;
    };
    // Numbers of 1, 2 and 4 bytes arrive as 32-bit values and those of 8 bytes as 64-bit ones,
    // while other widths are handed over as bytes. The unknown field holding qq1q is 8 header
    // bytes plus 1, so it is reported as 9 bytes. In the mcon case the container has 12 bytes, 8
    // of header and 4 of value, but the inner length says 5. The buffer goes on after that, so
    // only a check against the container's own end can catch it.
    const decode_case cases[] = {
        {"empty buffer", {}, 0, {}},
        {"unsigned of 1, 2 and 8 bytes",
         join({field("mikd", {0xFF}), field("mcnm", {0x12, 0x34}),
               field("mper", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}),
         0,
         {"u32 mikd dmap.itemkind 255", "u32 mcnm dmap.contentcodesnumber 4660",
          "u64 mper dmap.persistentid 18446744073709551615"}},
        {"known unsigned of 3 bytes is bytes", field("mikd", {1, 2, 3}), 0, {"bytes mikd dmap.itemkind 3"}},
        {"signed of 1, 4 and 8 bytes, and 3 bytes",
         join({field("asrv", {0xFF}), field("msto", {0xFF, 0xFF, 0xFF, 0xFE}),
               field("msto", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}), field("asrv", {1, 2, 3})}),
         0,
         {"s32 asrv daap.songrelativevolume -1", "s32 msto dmap.utcoffset -2", "s64 msto dmap.utcoffset -256",
          "bytes asrv daap.songrelativevolume 3"}},
        {"version of 2 bytes reports nothing", join({field("apro", {0, 3}), field("apro", apro_3_12)}), 0,
         {"text apro daap.protocolversion '3.12'"}},
        {"date shorter than 4 bytes is skipped", join({field("mstc", {1, 2}), field("minm", text("a"))}), 0,
         {"text minm dmap.itemname 'a'"}},
        {"mlit inside mlcl is a container",
         field("mlcl", field("mlit", field("minm", text("t")))),
         0,
         {"begin mlcl dmap.listing", "begin mlit dmap.listingitem", "text minm dmap.itemname 't'",
          "end mlit dmap.listingitem", "end mlcl dmap.listing"}},
        {"mlit inside abal is text",
         field("abal", field("mlit", text("An Album"))),
         0,
         {"begin abal daap.browsealbumlisting", "text mlit dmap.listingitem 'An Album'",
          "end abal daap.browsealbumlisting"}},
        {"mlit at top level and inside mcon is a container",
         join({field("mlit", {}), field("mcon", field("mlit", {}))}),
         0,
         {"begin mlit dmap.listingitem", "end mlit dmap.listingitem", "begin mcon dmap.container",
          "begin mlit dmap.listingitem", "end mlit dmap.listingitem", "end mcon dmap.container"}},
        {"unknown printable value is text named by its code", field("zzzz", text("abc")), 0,
         {"text zzzz zzzz 'abc'"}},
        {"unknown empty value is text", field("zzzz", {}), 0, {"text zzzz zzzz ''"}},
        {"unknown 4-byte number", field("zzzz", {0, 0, 0, 1}), 0, {"u32 zzzz zzzz 1"}},
        {"unknown holding a letter-coded field is a container",
         field("zzzz", field("qqqq", {0, 0, 0, 7})),
         0,
         {"begin zzzz zzzz", "u32 qqqq qqqq 7", "end zzzz zzzz"}},
        {"unknown holding a non-letter code is a number", field("zzzz", field("qq1q", {7})), 0,
         {"bytes zzzz zzzz 9"}},
        {"a length one past the end fails after the earlier fields",
         [] {
             bytes b = join({field("minm", text("ok")), field("asar", text("abc"))});
             // Drops the last byte, so asar states a length of 3 with 2 bytes left. The minm
             // before it is complete and has already been reported when the decoder reaches the
             // fault.
             b.pop_back();
             return b;
         }(),
         -1,
         {"text minm dmap.itemname 'ok'"}},
        {"the largest length fails without a read", join({text("minm"), be32(0xFFFFFFFF), text("abc")}), -1, {}},
        {"a container whose field runs past it fails inside",
         join({text("mcon"), be32(12), text("minm"), be32(5), text("abcd"), text("minm"), be32(0)}),
         -1,
         {"begin mcon dmap.container"}},
        {"seven bytes", text(std::string("minm\0\0\0", 7)), -1, {}},
        {"one byte left over", join({field("minm", text("a")), text("x")}), -1, {"text minm dmap.itemname 'a'"}},
        {"seven bytes left over", join({field("minm", text("a")), text(std::string("minm\0\0\0", 7))}), -1,
         {"text minm dmap.itemname 'a'"}},
    };
    for (const decode_case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder r;
        EXPECT_EQ(decode(c.buffer, &r), c.result);
        EXPECT_EQ(r.events, c.events);
    }
}

TEST(dmap_decode, refuses_missing_inputs_and_drops_events_of_absent_callbacks) {
    recorder r;
    const dmap_callbacks cb = r.callbacks();
    const bytes one = field("minm", text("title"));
    EXPECT_EQ(dmap_decode(nullptr, one.data(), one.size()), -1);
    // The null buffer is refused although its size is 0, unlike the empty but non-null buffer
    // above, which decodes with result 0.
    EXPECT_EQ(dmap_decode(&cb, nullptr, 0), -1);
    EXPECT_TRUE(r.events.empty());

    // Only the text callback, as the now-playing code decodes.
    recorder texts;
    // Sets only the context and the text callback, so the test relies on a default-constructed
    // dmap_callbacks having no other callbacks.
    dmap_callbacks only_text;
    only_text.user_context = &texts;
    // The struct returned by callbacks() is a temporary, but the function pointer copied from it
    // holds no state and stays valid. The recorder is found through user_context, which is why
    // that is set separately.
    only_text.on_text = texts.callbacks().on_text;
    // One field of nearly each kind inside a container whose own callbacks are absent. The
    // container must still be entered, and the version field appears because versions are
    // delivered as text: 00 01 00 02 gives 1.2.
    const bytes all = field("mlit", join({field("minm", text("Song")), field("mper", bytes(8, 1)),
                                          field("asdk", {0}), field("mstc", be32(5)), field("aeCD", {1}),
                                          field("msto", {0xFF}), field("apro", {0, 1, 0, 2})}));
    EXPECT_EQ(dmap_decode(&only_text, all.data(), all.size()), 0);
    EXPECT_EQ(texts.events,
              (lines{"text minm dmap.itemname 'Song'", "text apro daap.protocolversion '1.2'"}));

    // The fields of a container, given its entry: mlit in an "abar" listing is text.
    recorder inner;
    const dmap_callbacks inner_cb = inner.callbacks();
    const bytes item = field("mlit", text("Artist"));
    // At top level the same mlit would be decoded as a container. Passing the abar entry as the
    // enclosing field makes it text, so the start of the buffer does not decide the kind alone.
    EXPECT_EQ(dmap_decode_fields(&inner_cb, item.data(), item.size(), dmap_find_code(text("abar").data())),
              0);
    EXPECT_EQ(inner.events, (lines{"text mlit dmap.listingitem 'Artist'"}));
}

TEST(dmap_decode, bounds_the_nesting_depth) {
    // kDmapMaxDepth containers, the innermost holding a title, decode; one more level fails
    // before any field of the innermost is reported.
    auto nested = [](int levels) {
        // Built from the inside out: each round wraps the whole buffer in another mcon, so
        // nested(n) holds n containers around one title.
        bytes b = field("minm", text("deep"));
        for (int i = 0; i < levels; ++i)
            b = field("mcon", b);
        return b;
    };
    recorder ok;
    // The title sits one level below the innermost container, so kDmapMaxDepth - 1 containers use
    // up the full depth. Their begin events fill indices 0 to kDmapMaxDepth - 2, which puts the
    // title at kDmapMaxDepth - 1.
    EXPECT_EQ(decode(nested(kDmapMaxDepth - 1), &ok), 0);
    ASSERT_FALSE(ok.events.empty());
    EXPECT_EQ(ok.events[kDmapMaxDepth - 1], "text minm dmap.itemname 'deep'");

    recorder deep;
    EXPECT_EQ(decode(nested(kDmapMaxDepth), &deep), -1);
    // Searching backwards from position 0 tests for a prefix. Only begin events may appear:
    // neither the title nor an end event is reported once the limit is hit.
    for (const std::string& line : deep.events)
        EXPECT_EQ(line.rfind("begin mcon", 0), 0u) << line;

    // A buffer nested far deeper than any stack allows is refused just the same.
    bytes huge;
    const int levels = 200000;
    huge.reserve(static_cast<size_t>(levels) * 8);
    for (int i = 0; i < levels; ++i) {
        // Writes the headers from the outermost inwards, since nested() would copy the growing
        // buffer at each of the 200000 levels. Each length covers all headers that follow: 199999
        // * 8 = 1599992 for the first and 0 for the last. The lengths are all consistent, so only
        // the depth limit can cause the refusal.
        const bytes head = join({text("mcon"), be32(static_cast<uint32_t>((levels - 1 - i) * 8))});
        huge.insert(huge.end(), head.begin(), head.end());
    }
    // Without any callbacks set, the depth limit has to come from the decoder itself and not from
    // a handler stopping it.
    dmap_callbacks silent;
    EXPECT_EQ(dmap_decode(&silent, huge.data(), huge.size()), -1);
}

}  // namespace
