// tools/pkgpdu: every kind of pdu in both framings goes from a line to bytes and back to the
// same line; a few lines carry the bytes the protocol's layout gives them.
#include "tools/pkgpdu/pkgpdu_text.h"

#include <gtest/gtest.h>

namespace pkgpdu_text_test {

// The letters are upper case because decode_hex prints an identifier that way and its result is
// compared with the line character by character. The hex of the encoded bytes is lower case.
constexpr const char* kUid = "00112233-4455-6677-8899-AABBCCDDEEFF";

// The line is both the input and the expected output, so it has to be written exactly as the
// decoder prints it: the same field order, a dash for an empty value, counts in decimal.
struct text_case {
    std::string line;
    bool stream;
    // Decoding needs this as well: data and data_ext both start with type byte 05, and close and
    // close_ext with 07, so the bytes alone do not tell the two layouts apart.
    bool extended;
    const char* hex;  // null where only the round trip is checked
};

// In stream framing two length bytes follow the type byte and count what comes after them. The
// version 1 response has 0022, which is 34: 2 for the version, 16 for the identifier and four
// fields of 4. In data_ext 000e is 14: 2 + 4 + 1, then 4 for the tlv (07, length 02, abcd) and
// three single bytes.
std::vector<text_case> cases() {
    const std::string uid = kUid;
    const std::string digest(128, 'a');
    return {
        {"request v=1 uid=" + uid + " channel=0 mode=0 nonce=5 created=6 digest=abcd", false, false,
         "01"
         "0001"
         "00112233445566778899aabbccddeeff"
         "00000000"
         "00000000"
         "00000005"
         "00000006"
         "00000002"
         "abcd"},
        {"request v=2 uid=" + uid + " channel=9 mode=2 nonce=5 created=6 digest=" + digest +
             " retries=4 extra=0102",
         true, false, nullptr},
        {"request v=3 uid=" + uid +
             " channel=9 mode=4 nonce=1 created=2 digest=- retries=-1 rcv=64 snd=32 "
             "alive=30000 low=1 high=3 trailer=0100 extra=ff",
         true, false, nullptr},
        {"request v=3 uid=" + uid +
             " channel=0 mode=0 nonce=0 created=0 digest=- retries=7 rcv=16 snd=16 "
             "alive=1 low=1 high=3 trailer=-",
         false, false, nullptr},
        {"response v=1 uid=" + uid + " channel=100001 created=6 result=0", true, false,
         "02"
         "0022"
         "0001"
         "00112233445566778899aabbccddeeff"
         "000186a1"
         "00000006"
         "00000000"
         "00000000"},
        {"response v=3 uid=" + uid +
             " channel=3 created=6 result=508 rcv=64 snd=64 trailer=01020304 extra=aa",
         false, false, nullptr},
        {"keepalive seq=1 time=2 channel=3", true, false,
         "03000c"
         "00000001"
         "00000002"
         "00000003"},
        {"keepalive_resp seq=1 time=4294967295 channel=3", false, false, nullptr},
        {"keepalive_ext seq=1 time=2 channel=3 flags=01 tlv=5:00ff,300:", true, true, nullptr},
        {"keepalive_resp_ext seq=9 time=8 channel=7 flags=00", false, true,
         "04"
         "00000009"
         "00000008"
         "00000007"
         "00"},
        {"close reason=509", true, false,
         "070004"
         "000001fd"},
        {"close_ext reason=506 channel=12 flags=8202 pad=2", false, true,
         "07"
         "000001fa"
         "0000000c"
         "8202"
         "02"
         "0000"},
        {"data payload=68656c6c6f", true, false,
         "050005"
         "68656c6c6f"},
        {"data payload=-", false, false, "05"},
        {"data_ext seq=65535 channel=1 flags=03 tlv=7:abcd pad=0 payload=00", true, true,
         "05000e"
         "ffff"
         "00000001"
         "03"
         "0702abcd"
         "00"
         "00"
         "00"},
        {"nobody", true, false, "060000"},
    };
}

TEST(pkgpdu_text, lines_round_trip_through_bytes) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.line + (c.stream ? " (stream)" : " (datagram)"));
        // The same framing has to serve both directions, since the hex carries no mark of how it
        // was framed.
        const pkgpdu::framing f{c.stream, c.extended};
        std::string hex, back, error;
        ASSERT_EQ(pkgpdu::encode_line(c.line, f, &hex, &error), 0) << error;
        if (c.hex) {
            EXPECT_EQ(hex, c.hex);
        }
        ASSERT_EQ(pkgpdu::decode_hex(hex, f, &back, &error), 0) << error;
        EXPECT_EQ(back, c.line);
    }
}

TEST(pkgpdu_text, bad_input_is_reported) {
    const pkgpdu::framing stream{true, false};
    // The payload of 2 * 65536 digits is 65536 bytes, one more than two length bytes can express.
    // 0500 ends inside the length, 050003aa announces three bytes and brings one, and 060000ff is
    // a complete empty pdu with one byte left over.
    struct bad_case {
        const char* what;
        bool encode;
        std::string input;
    } bad[] = {
        {"unknown kind", true, "hello x=1"},
        {"unknown field", true, "keepalive seq=1 colour=red"},
        {"request version 4", true, std::string("request v=4 uid=") + kUid},
        {"bad identifier", true, "request v=1 uid=xyz"},
        {"payload over 65535", true, "data payload=" + std::string(2 * 65536, '0')},
        {"not hex", false, "0z"},
        {"cut header", false, "0500"},
        {"short body", false, "050003aa"},
        {"bytes behind the pdu", false, "060000ff"},
        {"unknown type", false, "090000"},
        {"request version 9", false,
         "010002"
         "0009"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        std::string out, error;
        const int r = b.encode ? pkgpdu::encode_line(b.input, stream, &out, &error)
                               : pkgpdu::decode_hex(b.input, stream, &out, &error);
        EXPECT_NE(r, 0);
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
