/*
 * Builds TXT data and reads SRV and address data from plain byte ranges, keeping no state between
 * calls. The two functions with an output object clear it first and fill it only once the whole
 * input has passed, so a failure leaves it empty.
 */
#include "base/dnssd_record.h"

#include <algorithm>
#include <cstring>

#include "os/dnssd.h"

int32_t dnssd_pack_text_list(const char* const* texts, std::vector<uint8_t>* out) {
    out->clear();
    std::vector<uint8_t> record;
    for (const char* const* t = texts; t && *t; ++t) {
        const size_t n = std::strlen(*t);
        if (n == 0) continue;
        // A text is refused rather than cut: a cut "key=value" announces another value.
        if (n > 255 || record.size() + 1 + n > kMaxTextList) return os::dnssd_error::bad_param;
        // "a=1" becomes the four bytes 3, 'a', '=', '1'; the limit of 255 makes the length fit its
        // byte.
        record.push_back(static_cast<uint8_t>(n));
        record.insert(record.end(), *t, *t + n);
    }
    *out = std::move(record);
    return os::dnssd_error::no_error;
}

bool dnssd_srv_target(const uint8_t* data, size_t length, std::string* target) {
    constexpr size_t kTargetAt = 6;
    target->clear();
    if (!data || length <= kTargetAt) return false;
    const uint8_t* name = data + kTargetAt;
    const size_t size = length - kTargetAt;
    std::string text;
    size_t at = 0;
    // Comparing with the current position alone would not stop a loop, since labels move it
    // forward again. With 3 'f' 'o' 'o' 0xC0 0x00, the pointer at 4 jumps to 0 and sets floor to
    // 0; reached again, it is refused because 0 is not below 0.
    size_t floor = size;  // each jump lands before where the one before it landed
    int jumps = 0;
    while (true) {
        if (at >= size) return false;
        const uint8_t label = name[at];
        // A zero byte at the very start is the root name: the result is true with an empty target.
        if (label == 0) break;
        if ((label & 0xC0) == 0xC0) {
            if (at + 1 >= size) return false;
            // The low six bits are the high part of the offset: 0xC1 0x05 gives 256 + 5 = 261.
            const size_t to = (static_cast<size_t>(label & 0x3F) << 8) | name[at + 1];
            if (++jumps > kMaxNameJumps || to >= at || to >= floor) return false;
            floor = to;
            at = to;
            continue;
        }
        if (label & 0xC0) return false;  // the two other label kinds are not names
        if (at + 1 + label > size) return false;
        if (!text.empty()) text += '.';
        text.append(reinterpret_cast<const char*>(name + at + 1), label);
        at += 1 + label;
    }
    *target = std::move(text);
    return true;
}

size_t dnssd_copy_address(const uint8_t* data, size_t length, uint8_t address[16]) {
    const size_t n = data ? std::min<size_t>(length, 16) : 0;
    // Clearing first leaves twelve zero bytes behind a four-byte IPv4 address.
    std::memset(address, 0, 16);
    if (n) std::memcpy(address, data, n);
    return n;
}
