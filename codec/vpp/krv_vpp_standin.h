// Interim algorithms on libyuv for the methods whose own algorithms are not in the library
// yet: colour conversion (1), rotation (2) and scale-and-blend (7).
// Each goes when its real algorithm arrives.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

// Null for any other method id, or when memory runs out.
krvIVppAlgoBase* krvCreateInterimAlgo(int32_t method, uint32_t cpu_flags);

}  // namespace ns_vpp
