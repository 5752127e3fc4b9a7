// The interim algorithm on libyuv for scale-and-blend (method 7), whose own algorithm is not
// in the library yet.
// Each goes when its real algorithm arrives.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

// Null for any other method id, or when memory runs out.
krvIVppAlgoBase* krvCreateInterimAlgo(int32_t method, uint32_t cpu_flags);

}  // namespace ns_vpp
