// What the processor probes see, for runs on emulated processors:
//   krv_cpu_probe flags HEX   exits 0 when the CPU-feature word, as it stood before main()
//                             and as detected now, is HEX;
//   krv_cpu_probe brand [TEXT] exits 0 when the brand text, without its padding, is TEXT
//                             (none without TEXT) and the rest of a 64-byte buffer is zero;
//   krv_cpu_probe kernels     exits 0 when a distortion form of each level runs where the
//                             detected word has that level and dies of SIGILL where not;
//   krv_cpu_probe choice FORM exits 0 when a kernel owner with SSE2 and AVX2 forms of a slot
//                             picks FORM (plain, sse2, avx2) from the word.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_distortion.h"
#include "toy_kernel_owner.h"

namespace {

// Read by an ordinary static initialiser: the word must already be there.
const uint32_t kFlagsBeforeMain = ns_util::g_krvCpuFlags;

int check_flags(const char* expected_hex) {
    const auto expected = static_cast<uint32_t>(std::strtoul(expected_hex, nullptr, 16));
    const uint32_t detected = ns_util::krv_detect_cpu_flags();
    std::printf("before main 0x%x, detected 0x%x, expected 0x%x\n", kFlagsBeforeMain, detected, expected);
    return kFlagsBeforeMain == expected && detected == expected ? 0 : 1;
}

int check_brand(const char* expected) {
    char buffer[64];
    std::memset(buffer, 0x55, sizeof buffer);
    if (ns_util::krv_get_cpu_brand(buffer, sizeof buffer) != 0) return 1;
    std::string brand(buffer, strnlen(buffer, 48));
    while (!brand.empty() && brand.back() == ' ')
        brand.pop_back();
    std::printf("brand \"%s\", expected \"%s\"\n", brand.c_str(), expected);
    for (size_t i = std::strlen(buffer); i < sizeof buffer; ++i)
        if (buffer[i] != 0) return 1;
    return brand == expected ? 0 : 1;
}

// Runs the form in a child; true when the child died of SIGILL.
bool dies_of_sigill(ns_util::krv_pixel_pair_fn form) {
    const pid_t child = fork();
    if (child == 0) {
        alignas(32) static uint8_t a[32 * 16], b[32 * 16];  // room for the widest form, 32x16
        _exit(form(a, 32, b, 32) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGILL;
}

int check_kernels() {
    const struct {
        uint32_t bit;
        ns_util::krv_pixel_pair_fn form;
        const char* name;
    } levels[] = {{ns_util::krv_cpu::ssse3, ns_util::krv_satd_8x8_ssse3, "ssse3"},
                  {ns_util::krv_cpu::sse41, ns_util::krv_same_16x16_aligned_sse41, "sse4.1"},
                  {ns_util::krv_cpu::avx2, ns_util::krv_diff_halves_32x16_avx2, "avx2"}};
    int failures = 0;
    for (const auto& level : levels) {
        const bool has = (ns_util::g_krvCpuFlags & level.bit) != 0;
        const bool died = dies_of_sigill(level.form);
        std::printf("%s: word has it %d, form died of SIGILL %d\n", level.name, has, died);
        if (has == died) ++failures;
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "flags") == 0) return check_flags(argv[2]);
    if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "brand") == 0)
        return check_brand(argc == 3 ? argv[2] : "");
    if (argc == 2 && std::strcmp(argv[1], "kernels") == 0) return check_kernels();
    if (argc == 3 && std::strcmp(argv[1], "choice") == 0) {
        const toy_kernel_owner owner(ns_util::g_krvCpuFlags);
        std::printf("word 0x%x picks %s, expected %s\n", ns_util::g_krvCpuFlags, owner.wide.c_str(), argv[2]);
        return owner.wide == argv[2] ? 0 : 1;
    }
    std::fprintf(stderr, "usage: %s flags HEX | brand [TEXT] | kernels | choice FORM\n", argv[0]);
    return 2;
}
