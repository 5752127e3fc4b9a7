/*
 * Decides from two text strings whether a graphics chip may decode H.264. One function joins an
 * adapter's fields into a lower-case descriptor; the other searches such a descriptor and the
 * processor's brand text for maker and family names, and reads the model number out of the text.
 * Nothing is kept between calls.
 */
#include "codec/avc/krv_hw_eligibility.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace ns_avc {

namespace {

constexpr uint32_t kDenied = 1;
constexpr size_t kDescriptorLimit = 255;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool has(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The decimal number that starts at `at` (digits only; 0 when none starts there). Capped, as
// a model number never comes near it.
uint32_t number_at(const std::string& text, size_t at) {
    uint32_t value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at)
        value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(text[at] - '0'), 1'000'000'000);
    return value;
}

}  // namespace

std::string krv_gpu_descriptor(const krvGpuIdentifier& a) {
    char tail[160];
    std::snprintf(tail, sizeof tail, ";%u.%u.%u.%u;V-%X;D-%X;S-%X;R-%X", a.driverVersion[0], a.driverVersion[1],
                  a.driverVersion[2], a.driverVersion[3], a.vendorId, a.deviceId, a.subSysId, a.revision);
    std::string text = lower(a.description + tail);
    if (text.size() > kDescriptorLimit) text.resize(kDescriptorLimit);
    return text;
}

krv_result krv_gpu_block_list_verdict(const std::string& descriptor, const std::string& cpu_brand) {
    const std::string gpu = lower(descriptor);
    const std::string cpu = lower(cpu_brand);
    if (has(cpu, "amd") && (has(cpu, "gx-4") || has(cpu, "gx-2"))) return 0;
    if (has(gpu, "intel")) {
        if (has(gpu, "hd graphics")) {
            // The model number follows the last space of the whole string.
            const size_t space = gpu.rfind(' ');
            // Reading stops at the first non-digit, so "hd graphics 4600;20.19" gives 4600 and is
            // allowed, while 3000 is denied. A word after the last space gives 0, which counts as
            // no number.
            const uint32_t m = space == std::string::npos ? 0 : number_at(gpu, space + 1);
            if (m == 0 || (m >= 1001 && m <= 3999)) return KRV_ERROR(kDenied);
        }
        if (!has(gpu, "nvidia")) return 0;
    }
    if (has(gpu, "nvidia")) {
        if (has(gpu, "geforce")) {
            uint32_t n = 0;
            // Takes the first nonzero number that directly follows a space: "geforce gtx 1060 6gb"
            // gives 1060 and passes, "geforce gt 540m" gives 540 and is denied. Without such a
            // number n stays 0, which is denied too.
            for (size_t space = gpu.find(' '); space != std::string::npos && n == 0; space = gpu.find(' ', space + 1))
                n = number_at(gpu, space + 1);
            if (n < 600) return KRV_ERROR(kDenied);
        }
        return 0;
    }
    return KRV_ERROR(kDenied);
}

}  // namespace ns_avc
