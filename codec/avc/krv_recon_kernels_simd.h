// The vector forms of the reconstruction kernels, installed into the tables by level.
#pragma once

#include <cstdint>

#include "codec/avc/krv_recon_kernels.h"

namespace ns_avc {

// Each overwrites the entries it has a form for at `level` (one bit of the CPU-flag word).
void krv_install_recon_level(uint32_t level, krvReconKernels* table);
void krv_install_recon_qm_level(uint32_t level, krvReconQmKernels* table);
void krv_install_recon_sc_level(uint32_t level, krvScReconKernels* table);

}  // namespace ns_avc
