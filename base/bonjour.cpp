#include "base/bonjour.h"

#include <cstring>
#include <string_view>

#include "common/platform/util/log.h"

namespace {

// A text field of the record up to its NUL, never past the field.
template <size_t N>
std::string_view field(const char (&text)[N]) {
    return std::string_view(text, strnlen(text, N));
}

}  // namespace

bonjour_t* bonjour_t::instance() {
    static bonjour_t module;
    return &module;
}

bool bonjour_t::register_raop(const mv_dnssd_record& record) {
    TVN_LOG(INFO, "dnssd_at_register::start register at service: " << kDnssdUnsupported
                                                                   << " name: " << field(record.mac_hex)
                                                                   << "@" << field(record.device_name));
    return false;
}

bool bonjour_t::register_airplay(const mv_dnssd_record& record) {
    TVN_LOG(INFO, "dnssd_ap_register::start register ap service: " << kDnssdUnsupported << " Mac address: "
                                                                   << field(record.mac_colons));
    return false;
}

int32_t bonjour_t::unregister_raop() {
    return 0;
}

int32_t bonjour_t::unregister_airplay() {
    return 0;
}
