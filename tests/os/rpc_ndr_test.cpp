// NDR arguments of the meeting-client link: stubs encoded by an independent implementation
// (impacket's NDR encoder, bytes recorded below) decode to the values it was given, our own
// encoding reads back, and malformed stubs are refused without reading past their end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_meeting_link.h"
#include "os/rpc_ndr.h"

namespace rpc_ndr_test {

using namespace miravon::test;

// Turns pairs of hex digits into bytes: "0a1f" gives 0x0a, 0x1f. The loop condition drops an odd
// last digit, and a pair that does not start with a number makes stoul throw.
std::vector<uint8_t> bytes_of(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// A stub recorded from the independent encoder, and the line its decoded arguments make.
struct decode_case {
    const char* name;
    const char* impacket_hex;
    // A plain function pointer lets one table cover calls whose argument structures differ; each
    // function returns its arguments as text or "refused".
    std::string (*decode)(os::ndr_reader&);
    const char* expect;
};

// Joins the context (when ctx is not null), the integers, the data in hex and the length with
// spaces, such as "7 1000 -3 6d006900 4". An absent array prints as null, whereas an empty one
// that is present prints no digits.
std::string args_text(const os::rpc_context_handle* ctx, const std::vector<std::string>& ints, bool present,
                      std::span<const uint8_t> data, int64_t len) {
    std::string out;
    if (ctx) out = std::to_string(ctx->attributes) + "/" + hex(ctx->uuid.bytes.data(), 16) + " ";
    for (const auto& i : ints)
        out += i + " ";
    return out + (present ? hex(data.data(), data.size()) : "null") + " " + std::to_string(len);
}

std::string notify_text(os::ndr_reader& in) {
    notify_args a;
    if (!read_args(in, &a)) return "refused";
    return args_text(nullptr, {std::to_string(a.cookie), std::to_string(a.code), std::to_string(a.value)},
                     a.present, a.data, a.len);
}

// This argument structure has no presence flag, so the data is always printed as present, even
// when it is empty.
std::string data_text(os::ndr_reader& in) {
    data_args a;
    if (!read_args(in, &a)) return "refused";
    return args_text(nullptr, {std::to_string(a.cookie)}, true, a.data, a.len);
}

// The context comes first in the text, as attributes, a slash and the 16 uuid bytes in hex,
// followed by the key.
std::string params_text(os::ndr_reader& in) {
    keyed_data_args a;
    if (!read_args(in, &a)) return "refused";
    return args_text(&a.context, {std::to_string(a.key)}, a.present, a.data, a.len);
}

std::string command_text(os::ndr_reader& in) {
    command_args a;
    if (!read_args(in, &a)) return "refused";
    return args_text(&a.context, {}, true, a.record, a.len);
}

// Produced by impacket 0.10 (NDRCALL with LONG, ULONG, an NDRPOINTER to an
// NDRUniConformantArray of bytes, a 20-byte context structure); its padding bytes are 0xbf.
const decode_case kImpacketStubs[] = {
    {"notify with a name", "07000000e8030000fdffffff803f0000040000006d00690004000000", notify_text,
     "7 1000 -3 6d006900 4"},
    {"notify with no data", "ffffffff01030000921000000000000000000000", notify_text, "-1 769 4242 null 0"},
    {"data, padded after 3 bytes", "0900000003000000040000bf03000000", data_text, "9 040000 3"},
    {"set_params with a unique array",
     "01000000101112131415161718191a1b1c1d1e1f3a000000e5ca00000300000078797abf03000000", params_text,
     "1/101112131415161718191a1b1c1d1e1f 58 78797a 3"},
    {"command with a ref array", "01000000101112131415161718191a1b1c1d1e1f050000000001020304bfbfbf05000000",
     command_text, "1/101112131415161718191a1b1c1d1e1f 0001020304 5"},
    // The same data stub with its length argument changed to 4: the count no longer agrees.
    {"data whose count and length differ", "0900000003000000040000bf04000000", data_text, "refused"},
};

TEST(ndr_arguments, decode_what_an_independent_encoder_wrote) {
    for (const auto& c : kImpacketStubs) {
        SCOPED_TRACE(c.name);
        const auto stub = bytes_of(c.impacket_hex);
        // The reader hands out spans, which own no bytes, so the stub stays in a named variable
        // until the decoded text has been made.
        os::ndr_reader in(stub);
        // In the padded data stub, 09000000 is the cookie 9, 03000000 the count, 040000 the bytes,
        // bf one byte of padding up to the next multiple of 4, and 03000000 the length. The text
        // is "9 040000 3".
        EXPECT_EQ(c.decode(in), c.expect);
        // Holds for the refused row too: its stub is long enough and is read to the end, so the
        // refusal comes from comparing count and length and not from running out of bytes.
        EXPECT_EQ(in.remaining(), 0u);
    }
}

TEST(ndr_arguments, our_encoding_reads_back_with_the_same_alignment) {
    const uint8_t name[] = {'m', 0, 'i', 0, 'r', 0};
    std::vector<uint8_t> stub;
    os::ndr_writer w(&stub);
    w.put_bool(true);
    w.put_i32(-9999);  // aligned to 4 after the boolean
    // Starts at offset 8 with a pointer value and a count of 4 bytes each, then the 6 bytes at 16
    // to 21. The next value therefore needs 2 bytes of padding.
    w.put_unique_conformant_bytes(name, sizeof(name));
    // A null array is just a zero pointer value of 4 bytes, at 24 to 27, with no count after it.
    w.put_unique_conformant_bytes(nullptr, 0);
    w.put_u16(0xbeef);
    // The two bytes before it end at 30, so the context is padded to 32 and its 20 bytes end at
    // 52.
    w.put_context({7, *os::rpc_uuid::parse("738f55c6-0607-41ad-a00e-1ffd721e8588")});
    // 1 + 3 pad + 4 + (4 + 4 + 6) + 2 pad + 4 + 2 + 2 pad + 20
    ASSERT_EQ(stub.size(), 52u);

    os::ndr_reader in(stub);
    bool b = false, present = true;
    int32_t v = 0;
    uint16_t u = 0;
    std::span<const uint8_t> data;
    os::rpc_context_handle ctx;
    EXPECT_TRUE(in.get_bool(&b) && b);
    // A stub carries no type marks, so the reads must repeat the types and order of the writes
    // exactly.
    EXPECT_TRUE(in.get_i32(&v));
    EXPECT_EQ(v, -9999);
    EXPECT_TRUE(in.get_unique_conformant_bytes(&data, &present));
    EXPECT_TRUE(present);
    EXPECT_EQ(hex(data.data(), data.size()), "6d0069007200");
    // A null array is read successfully; only present tells it from an array that was sent.
    EXPECT_TRUE(in.get_unique_conformant_bytes(&data, &present));
    EXPECT_FALSE(present);
    EXPECT_TRUE(in.get_u16(&u));
    EXPECT_EQ(u, 0xbeef);
    EXPECT_TRUE(in.get_context(&ctx));
    EXPECT_EQ(ctx.attributes, 7u);
    EXPECT_EQ(ctx.uuid.to_string(), "738f55c6-0607-41ad-a00e-1ffd721e8588");
    EXPECT_EQ(in.remaining(), 0u);
}

struct malformed_case {
    const char* name;
    const char* hex;
    // Returns whether the last read succeeded, which must be false for each stub in the table.
    bool (*read)(os::ndr_reader&);
};

const malformed_case kMalformed[] = {
    {"int cut short", "070000",
     [](os::ndr_reader& in) {
         int32_t v;
         return in.get_i32(&v);
     }},
    {"array count beyond the stub", "ffffffff0102",
     [](os::ndr_reader& in) {
         // The count reads as 4294967295 with two bytes left. It has to be held against what
         // remains, since adding it to a 32-bit offset would wrap round.
         std::span<const uint8_t> d;
         return in.get_conformant_bytes(&d);
     }},
    {"array count one past the bytes",
     "0400000001020304"
     "05000000"
     "01020304",
     [](os::ndr_reader& in) {
         // The first array is complete, so its read succeeds; the second declares 5 bytes where
         // only 4 are left.
         std::span<const uint8_t> d;
         return in.get_conformant_bytes(&d) && in.get_conformant_bytes(&d);
     }},
    {"unique array with no count", "00000200",
     [](os::ndr_reader& in) {
         // The pointer value is not zero, which promises an array, but the stub ends where its
         // count should be.
         std::span<const uint8_t> d;
         bool present;
         return in.get_unique_conformant_bytes(&d, &present);
     }},
    {"context of 19 bytes", "00000000000102030405060708090a0b0c0d0e",
     [](os::ndr_reader& in) {
         // A context takes 4 bytes of attributes and 16 of uuid; here the uuid is one byte short.
         os::rpc_context_handle h;
         return in.get_context(&h);
     }},
    {"padding missing before an int",
     "01"
     "0700",
     [](os::ndr_reader& in) {
         bool b;
         int32_t v;
         // This read succeeds and leaves the position at 1. The int is aligned to offset 4, beyond
         // the end of the 3-byte stub.
         in.get_bool(&b);
         return in.get_i32(&v);
     }},
    {"a failure sticks",
     "05000000"
     "01020304",
     [](os::ndr_reader& in) {
         std::span<const uint8_t> d;
         int32_t v;
         in.get_conformant_bytes(&d);  // 5 declared, 4 there
         return in.get_i32(&v);        // would read the 4 bytes if the failure did not stick
     }},
};

TEST(ndr_arguments, malformed_stubs_are_refused) {
    for (const auto& c : kMalformed) {
        SCOPED_TRACE(c.name);
        const auto stub = bytes_of(c.hex);
        os::ndr_reader in(stub);
        EXPECT_FALSE(c.read(in));
        // The reader remembers the failure, so a caller may make several reads and check once at
        // the end.
        EXPECT_FALSE(in.ok());
    }
}

}  // namespace
