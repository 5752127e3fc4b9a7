// A stream-key plug-in for the tests: the session key is the material's first 16 bytes XOR
// the secret's first 16 (0x5A without a secret); material that starts with 0xFF is refused.
#include <cstddef>
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int vexo_key_unwrap_v1(const uint8_t material[72],
                                                                         const uint8_t* shared_secret,
                                                                         size_t secret_len,
                                                                         uint8_t session_key[16]) {
    if (material[0] == 0xFF) return -1;
    for (size_t i = 0; i < 16; ++i)
        session_key[i] =
            static_cast<uint8_t>(material[i] ^ (shared_secret && secret_len >= 16 ? shared_secret[i] : 0x5A));
    return 0;
}
