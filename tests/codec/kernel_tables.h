// The kernel tables of the conformance run (kernel_conformance_test.cpp): each gives the
// parity cases of one table, built where that table's own tests live.
#pragma once

#include <vector>

#include "codec/kernel_parity.h"

namespace krv_kernel_tables {

// Declares the functions through which the conformance run collects its parity cases, without
// running or comparing anything here. None takes an argument, and each returns its cases by value,
// so the caller owns the vector and can join several into one list. The declarations set no order
// of calls between the tables. A definition has to sit in this same namespace with the same
// signature, or a caller of the declared function fails at link time.
std::vector<krv_parity::parity_case> distortion();
std::vector<krv_parity::parity_case> reconstruction();
std::vector<krv_parity::parity_case> trans_quant();
std::vector<krv_parity::parity_case> cabac();
std::vector<krv_parity::parity_case> intra_prediction();
std::vector<krv_parity::parity_case> intra_cost();
std::vector<krv_parity::parity_case> interpolation();
std::vector<krv_parity::parity_case> weighted_prediction();
std::vector<krv_parity::parity_case> deblock();
std::vector<krv_parity::parity_case> post_filters();
std::vector<krv_parity::parity_case> picture_statistics();
std::vector<krv_parity::parity_case> measures();
std::vector<krv_parity::parity_case> analysis();
std::vector<krv_parity::parity_case> background_extraction();
std::vector<krv_parity::parity_case> matting();
std::vector<krv_parity::parity_case> face_detect();
std::vector<krv_parity::parity_case> face_beautification();
std::vector<krv_parity::parity_case> bilinear();
std::vector<krv_parity::parity_case> colour();
std::vector<krv_parity::parity_case> cubic();
std::vector<krv_parity::parity_case> chroma_up();
std::vector<krv_parity::parity_case> deinterlace();
std::vector<krv_parity::parity_case> denoise();
std::vector<krv_parity::parity_case> light_adaption();
std::vector<krv_parity::parity_case> dcc();
std::vector<krv_parity::parity_case> track();

}  // namespace krv_kernel_tables
