// The bytes of DNS-SD records that the DNS-SD module builds or reads itself: the TXT record of
// the text-list form of registration, and the SRV and A replies of a record query.
//
// Replies come from any host of the network: every read stays inside the record, and a
// compressed name is followed only a few jumps, each one backwards, so that no reply can make
// the reader loop or read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A TXT record from a list of texts ended by a null pointer: each non-empty text behind its
// length byte, in order. 0, or os::dnssd_error::bad_param (nothing built) for a text over
// 255 bytes or a record over kMaxTextList bytes.
inline constexpr size_t kMaxTextList = 2048;
int32_t dnssd_pack_text_list(const char* const* texts, std::vector<uint8_t>* out);

// The target host of an SRV record's data (priority, weight and port first, 6 bytes): its
// labels joined by dots. A label byte with the two top bits set points, with the byte after
// it, to the rest of the name, counted from the start of the target. False, *target empty,
// for a name that leaves the record, points forward, at itself or round in a loop, or jumps
// more than kMaxNameJumps times.
inline constexpr int kMaxNameJumps = 16;
bool dnssd_srv_target(const uint8_t* data, size_t length, std::string* target);

// The address of an A (or AAAA) record's data into a 16-byte field: at most 16 bytes are
// copied, the rest of the field cleared. The bytes copied.
size_t dnssd_copy_address(const uint8_t* data, size_t length, uint8_t address[16]);
