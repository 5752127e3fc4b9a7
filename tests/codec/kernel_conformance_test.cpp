// Every kernel table of the codec and its pre-processing, each SIMD member against its
// entry's plain kernel at every level this processor has (and, through the cpu.* tests,
// at the levels of qemu's processor models). A table is one line here: its cases, the seed
// and the rounds each case runs.
#include <gtest/gtest.h>

#include <vector>

#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"

namespace {

namespace t = krv_kernel_tables;

const krv_parity::kernel_table kKernelTables[] = {
    {t::distortion, 121, 30},
    {t::reconstruction, 87, 300},
    // 2000 trials of each kind of input in its one round.
    {t::trans_quant, 1, 1},
    {t::intra_prediction, 220, 500},
    {t::interpolation, 89, 400},
    {t::weighted_prediction, 89, 2000},
    {t::deblock, 88, 2000},
    {t::post_filters, 101, 1000},
    // Whole pictures per round: eight of them, each from a seed of its own.
    {t::picture_statistics, 1, 8, true},
    {t::background_extraction, 180, 300},
    {t::matting, 24, 400},
    {t::face_detect, 23, 100},
    {t::face_beautification, 15, 300},
    // Every width and bound per round, on one drawn kind of plane.
    {t::bilinear, 42, 12},
    // Every width, pattern and direction in its one round.
    {t::colour, 0, 1},
};

std::vector<krv_parity::parity_case> every_case() {
    std::vector<krv_parity::parity_case> all;
    for (const krv_parity::kernel_table& table : kKernelTables)
        for (krv_parity::parity_case& c : table.cases()) {
            c.seed = table.seed;
            c.rounds = table.rounds;
            c.seed_each_round = table.seed_each_round;
            all.push_back(std::move(c));
        }
    return all;
}

class kernel_conformance : public testing::TestWithParam<krv_parity::parity_case> {};

TEST_P(kernel_conformance, member_equals_plain) {
    krv_parity::run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(every_table, kernel_conformance, testing::ValuesIn(every_case()),
                         krv_parity::case_name);

}  // namespace
