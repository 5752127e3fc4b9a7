/* A loadable library for the module-loading tests. It carries a version resource:
   version 1.2.3.4 and the description "Miravon Test Plugin", and needs the C library. */
#include <stdint.h>
#include <unistd.h>

struct fixed_info_note {
    uint32_t namesz, descsz, type;
    char name[8];
    uint32_t signature, version_ms, version_ls;
};

/* clang's AddressSanitizer would pad a global and align it to 32 bytes: notes stay packed. */
#if defined(__clang__)
#define NOTE_ATTRIBUTES section(".note.miravon"), used, aligned(4), no_sanitize("address")
#else
#define NOTE_ATTRIBUTES section(".note.miravon"), used, aligned(4)
#endif

struct description_note {
    uint32_t namesz, descsz, type;
    char name[8];
    char text[20];
};

__attribute__((NOTE_ATTRIBUTES)) static const struct fixed_info_note fixed_info = {
    8, 12, 1, "Miravon", 0xFEEF04BDu, (1u << 16) | 2u, (3u << 16) | 4u};

__attribute__((NOTE_ATTRIBUTES)) static const struct description_note description = {
    8, 20, 2, "Miravon", "Miravon Test Plugin"};

int miravon_test_plugin_answer(void) { return 42; }

/* Needs the C library, so the image names it in its dynamic section. */
int miravon_test_plugin_pid(void) { return (int)getpid(); }
