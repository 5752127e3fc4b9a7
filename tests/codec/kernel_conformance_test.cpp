// Every kernel table of the codec and its pre-processing, each SIMD member against its
// entry's plain kernel at every level this processor has (and, through the cpu.* tests,
// at the levels of qemu's processor models). A table is one line here: its cases, the seed
// and the rounds each case runs.
#include <gtest/gtest.h>

#include <vector>

#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"

namespace kernel_conformance_test {

namespace t = krv_kernel_tables;

const krv_parity::kernel_table kKernelTables[] = {
    {t::distortion, 121, 30},
    {t::reconstruction, 87, 300},
    // 2000 trials of each kind of input in its one round.
    {t::trans_quant, 1, 1},
    // 20,000 bins per round, each round on drawn states and likelihoods.
    {t::cabac, 99, 50},
    {t::intra_prediction, 220, 500},
    // Its seeded rounds (KRV_INTRA_COST_ROUNDS) within its one round.
    {t::intra_cost, 13230, 1},
    {t::interpolation, 89, 400},
    {t::weighted_prediction, 89, 2000},
    {t::deblock, 88, 2000},
    {t::post_filters, 101, 1000},
    // Whole pictures per round: eight of them, each from a seed of its own.
    {t::picture_statistics, 1, 8, true},
    {t::measures, 103, 500},
    {t::analysis, 7, 60},
    {t::background_extraction, 180, 300},
    {t::matting, 24, 400},
    {t::face_detect, 23, 100},
    {t::face_beautification, 15, 300},
    // Every width and bound per round, on one drawn kind of plane.
    {t::bilinear, 42, 12},
    // Every width, pattern and direction in its one round.
    {t::colour, 0, 1},
    // Every row count, length or size per round, on one drawn kind of samples.
    {t::cubic, 17, 200},
    // Every block size per round, on one drawn kind of neighbourhood.
    {t::chroma_up, 33, 200},
    {t::deinterlace, 9, 40},
    {t::denoise, 12, 40},
    {t::light_adaption, 28, 12},
    {t::dcc, 16, 60},
    {t::track, 44, 200},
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
