// The text form of package pdus that tools/pkgpdu reads and prints: a kind, then key=value
// fields; decoding prints the same form, so decoding an encoded line gives the line back.
//
//   request  v=1|2|3 uid=<36-char id> channel=N mode=N nonce=N created=N digest=<hex>|sign
//            [retries=N] [rcv=N snd=N alive=N low=N high=N trailer=<hex>] [extra=<hex>]
//   response v=1|3 uid=<id> channel=N created=N result=N [rcv=N snd=N trailer=<hex>] [extra=<hex>]
//   keepalive | keepalive_resp  seq=N time=N channel=N
//   keepalive_ext | keepalive_resp_ext  seq=N time=N channel=N <extension>
//   close reason=N        close_ext reason=N channel=N <extension>
//   data payload=<hex>    data_ext seq=N channel=N <extension> payload=<hex>
//   nobody                (type 6)
//   <extension> = flags=<hex> [tlv=T:<hex>,T:<hex>...] [pad=N]
#pragma once

#include <cstdint>
#include <string>

namespace pkgpdu {

struct framing {
    bool stream = true;     // the 3-byte header of TCP; false: the 1-byte datagram header
    bool extended = false;  // decode 3, 4, 5 and 7 as the extended bodies
};

// 0 and the pdu's bytes in lower-case hex; otherwise 2 (or the encoder's code) and a reason.
int encode_line(const std::string& line, const framing& f, std::string* hex, std::string* error);
// 0 and the line; otherwise the decoder's code and a reason.
int decode_hex(const std::string& hex, const framing& f, std::string* line, std::string* error);
// The LEB128 bytes of a number, in hex.
std::string varint_hex(uint32_t value);

}  // namespace pkgpdu
