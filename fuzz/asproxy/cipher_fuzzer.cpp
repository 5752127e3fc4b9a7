// Arbitrary bytes, in a heap block of exactly their size, into every decryptor of the share
// connections under fixed keys (the authenticated and legacy block decryptors, a legacy stream
// decryptor, both connections' scheme choice) and into the base64 decoder. Whatever decrypts
// must come out no longer than it went in.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "asproxy/share_cipher.h"

namespace {

const share_key_material_t& material() {
    static const share_key_material_t m{std::vector<uint8_t>(32, 0x42), std::vector<uint8_t>(12, 0x24)};
    return m;
}

void decrypted(size_t in, size_t out) {
    if (out > in) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto copy = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size) std::memcpy(copy.get(), data, size);
    const uint8_t* in = copy.get();
    const uint8_t* out = nullptr;
    size_t n = 0;

    uint8_t key[32];
    share_derive_key(share_connection_cipher_t::connection::data, material(), key);
    static auto aead = share_aead_decryptor_t::create(key);
    if (aead->decrypt(in, size, &out, &n)) decrypted(size, n);
    static auto block = share_legacy_block_cipher_t::create(false, material());
    if (block->decrypt(in, size, &out, &n)) decrypted(size, n);
    static auto stream = share_legacy_stream_cipher_t::create(false, material());
    if (!stream->process(in, size, &out)) std::abort();  // a key stream cannot fail on content

    for (auto kind :
         {share_connection_cipher_t::connection::command, share_connection_cipher_t::connection::data}) {
        share_connection_cipher_t connection(kind, material(), true);
        if (connection.decrypt(in, size, &out, &n) == share_connection_cipher_t::received::ok) decrypted(size, n);
    }
    const auto bytes = share_base64_decode(std::string_view(reinterpret_cast<const char*>(in), size));
    decrypted(size, bytes.size());
    return 0;
}
