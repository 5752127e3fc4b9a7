// The version resource of one of the program's executables: two ELF notes of the owner
// "Miravon" in the signed image (the fixed file information and the file description, laid
// out as os/elf_image.h reads them), so that the code-signature checks of the program that
// starts it, or that it calls, find its version. Use once per executable, at file scope:
//   MIRAVON_IMAGE_VERSION(0, 1, 0, 0, "Miravon Receiver");
#pragma once

#include <cstddef>
#include <cstdint>

namespace image_version {

struct fixed_note {
    uint32_t name_size, descriptor_size, type;
    char name[8];
    uint32_t signature, version_ms, version_ls;
};

template <size_t N>
struct text_note {
    uint32_t name_size, descriptor_size, type;
    char name[8];
    char text[(N + 3) & ~size_t{3}];  // padded to a 4-byte boundary, as notes are
};

}  // namespace image_version

// What every note of this section is declared with. clang's AddressSanitizer would pad a
// global and align it to 32 bytes, which breaks the packed note list that readers walk.
#if defined(__clang__)
#define MIRAVON_NOTE_ATTRIBUTES section(".note.miravon"), used, aligned(4), no_sanitize("address")
#else
#define MIRAVON_NOTE_ATTRIBUTES section(".note.miravon"), used, aligned(4)
#endif

#define MIRAVON_IMAGE_VERSION(major, minor, build, revision, description)                     \
    __attribute__((MIRAVON_NOTE_ATTRIBUTES)) static const image_version::fixed_note kImageVersionFixed = { \
        8,                                                                                    \
        12,                                                                                   \
        1,                                                                                    \
        "Miravon",                                                                            \
        0xFEEF04BDu,                                                                          \
        (uint32_t(major) << 16) | uint32_t(minor),                                            \
        (uint32_t(build) << 16) | uint32_t(revision)};                                        \
    __attribute__((MIRAVON_NOTE_ATTRIBUTES)) static const image_version::text_note<sizeof(description)> \
        kImageVersionText = {8, sizeof(description), 2, "Miravon", description}
