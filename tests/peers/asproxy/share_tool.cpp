// The peer checks' window on the share connection ciphers, the base64 helpers, the UTF-8
// conversion and the machine monitor. Bytes go in and out as hex.
//   share_tool aead-encrypt command|data <K> <seed> <plain>...  one message per line
//   share_tool aead-decrypt command|data <K> <message>          the plain text, or FAIL
//   share_tool stream-encrypt <K> <V> <plain>...                 one ciphertext per line
//   share_tool block-encrypt <K> <plain> | block-decrypt <K> <cipher>
//   share_tool base64 <bytes> | utf8-to-utf16 <bytes>           text / UTF-16LE units
//   share_tool cpu-load <ms>                                     the load over that interval
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "asproxy/common/text_helpers.h"
#include "asproxy/machine_monitor.h"
#include "asproxy/share_cipher.h"

namespace {

// A lone last digit is dropped and a pair that is not hex becomes a zero byte, so a mistyped
// argument is not reported here. An empty argument gives an empty vector, which is how an empty
// message is passed.
std::vector<uint8_t> unhex(const char* s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; s[i] && s[i + 1]; i += 2) {
        unsigned v = 0;
        sscanf(s + i, "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

void print_hex(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        printf("%02x", p[i]);
    printf("\n");
}

// Just the exact word "data" picks the data connection; any other word, a misspelt one too, counts
// as command.
share_connection_cipher_t::connection kind_of(const char* s) {
    return std::strcmp(s, "data") == 0 ? share_connection_cipher_t::connection::data
                                       : share_connection_cipher_t::connection::command;
}

int usage() {
    fprintf(stderr, "usage: see the head of share_tool.cpp\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    // The ciphers hand back a pointer through out instead of filling a buffer of the caller's.
    // Each result is printed before the next call, and nothing here frees it.
    const uint8_t* out = nullptr;
    size_t n = 0;
    if (cmd == "aead-encrypt" && argc >= 5) {
        uint8_t key[32];
        // The connection kind goes into the derivation along with K, so both sides must name the
        // same kind.
        share_derive_key(kind_of(argv[2]), {unhex(argv[3]), {}}, key);
        const auto seed = unhex(argv[4]);
        // create takes the seed as a bare pointer, so its length has to be checked here.
        if (seed.size() != kShareIvBytes) return usage();
        // One encryptor serves all the messages in order, so state it keeps carries over from one
        // line to the next.
        auto enc = share_aead_encryptor_t::create(key, seed.data());
        for (int i = 5; i < argc; ++i) {
            const auto plain = unhex(argv[i]);
            if (!enc || !enc->encrypt(plain.data(), plain.size(), &out, &n)) return 1;
            print_hex(out, n);
        }
        return 0;
    }
    if (cmd == "aead-decrypt" && argc == 5) {
        uint8_t key[32];
        share_derive_key(kind_of(argv[2]), {unhex(argv[3]), {}}, key);
        auto dec = share_aead_decryptor_t::create(key);
        const auto message = unhex(argv[4]);
        // A message that does not decrypt is a result the peer checks expect to read, so it prints
        // FAIL and still returns 0.
        if (!dec || !dec->decrypt(message.data(), message.size(), &out, &n)) {
            printf("FAIL\n");
            return 0;
        }
        print_hex(out, n);
        return 0;
    }
    if (cmd == "stream-encrypt" && argc >= 4) {
        // The same cipher runs through all the texts, so splitting or reordering them is not
        // neutral. process gives no length: the output is as long as the input.
        auto enc = share_legacy_stream_cipher_t::create(true, {unhex(argv[2]), unhex(argv[3])});
        for (int i = 4; i < argc; ++i) {
            const auto plain = unhex(argv[i]);
            if (!enc || !enc->process(plain.data(), plain.size(), &out)) return 1;
            print_hex(out, plain.size());
        }
        return 0;
    }
    if ((cmd == "block-encrypt" || cmd == "block-decrypt") && argc == 4) {
        const bool encrypt = cmd == "block-encrypt";
        auto c = share_legacy_block_cipher_t::create(encrypt, {unhex(argv[2]), {}});
        const auto in = unhex(argv[3]);
        // A cipher that could not be created and an input that was refused both end as FAIL.
        const bool ok = c && (encrypt ? c->encrypt(in.data(), in.size(), &out, &n)
                                      : c->decrypt(in.data(), in.size(), &out, &n));
        if (!ok) {
            printf("FAIL\n");
            return 0;
        }
        print_hex(out, n);
        return 0;
    }
    if (cmd == "base64" && argc == 3) {
        const auto in = unhex(argv[2]);
        printf("%s\n", share_base64_encode(in.data(), in.size()).c_str());
        return 0;
    }
    if (cmd == "utf8-to-utf16" && argc == 3) {
        auto in = unhex(argv[2]);
        // The converter takes no length and stops at a zero, so one is added; it also keeps data()
        // valid for empty input.
        in.push_back(0);
        // The first call, without a buffer, just counts the units, the terminating zero included;
        // the second must agree with it.
        const int32_t count = utf8_to_utf16(nullptr, 0, reinterpret_cast<const char*>(in.data()));
        std::vector<char16_t> units(static_cast<size_t>(count));
        if (utf8_to_utf16(units.data(), count, reinterpret_cast<const char*>(in.data())) != count) return 1;
        // Stops one short to leave out the terminator. The low byte comes first: U+20AC prints as
        // "ac20".
        for (int32_t i = 0; i + 1 < count; ++i)
            printf("%02x%02x", units[i] & 0xff, units[i] >> 8);
        printf("\n");
        return 0;
    }
    if (cmd == "cpu-load" && argc == 3) {
        tvn_media_machine_monitor_director monitor;
        // This reading is dropped: it marks the start of the interval that the second call reports
        // on.
        monitor.cpu_load();
        std::this_thread::sleep_for(std::chrono::milliseconds(atoi(argv[2])));
        printf("%d\n", monitor.cpu_load());
        return 0;
    }
    // A known command with the wrong number of arguments also ends up here.
    return usage();
}
