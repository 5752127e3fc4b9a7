// Hashes 16x16 blocks the way the screen-content analysis does, for a script that checks
// them with an independent CRC-32C.
//
// stdin: blocks of 256 bytes (16 rows of 16 samples). stdout: u32 count of forms, then per
// form (the table form first, then the SSE4.2 form where this processor has it) one u32
// hash per block, rebuilt from its record as check << 15 | bucket.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "codec/avc/krv_enc_analysis_kernels.h"
#include "codec/util/krv_cpu.h"

int main() {
    using namespace ns_avc;
    std::vector<uint8_t> input;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) input.insert(input.end(), buf, buf + n);
    const size_t blocks = input.size() / 256;

    uint32_t table[256];
    krvBuildCrc32cTable(table);
    std::vector<krv_screen_hash_block_fn> forms{krvChooseScreenHashKernels(0).block};
    if (ns_util::g_krvCpuFlags & ns_util::krv_cpu::sse42) forms.push_back(krvChooseScreenHashKernels(ns_util::krv_cpu::sse42).block);

    const uint32_t count = static_cast<uint32_t>(forms.size());
    std::fwrite(&count, 4, 1, stdout);
    std::vector<int32_t> counts(kKrvHashBuckets, 0);
    for (const auto form : forms) {
        for (size_t b = 0; b < blocks; ++b) {
            krvHashRecord record{};
            form(&input[b * 256], 16, &record, counts.data(), table);
            const uint32_t hash = static_cast<uint32_t>(record.check) << 15 | static_cast<uint32_t>(record.bucket);
            std::fwrite(&hash, 4, 1, stdout);
        }
    }
    return 0;
}
