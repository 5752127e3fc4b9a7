// No GPU processing platform exists in this library yet: every creation fails.
#include "codec/vpp/krv_vpp.h"

namespace {
constexpr ns_util::krv_result kNoPlatform = 0xfc06fff5;
}  // namespace

int rhqCreatePlatform(rhqPlatform** out, const krvDecoderInitParam* /*param*/) {
    if (out != nullptr) *out = nullptr;
    return static_cast<int>(kNoPlatform);
}
