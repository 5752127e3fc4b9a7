// Answers the package transport's peer checks one request line at a time:
//   digest NONCE UID MODE               → the request digest in hex
//   gcm KEY IV PLAIN                    → cipher and tag in hex (all arguments hex)
//   gcmdec KEY IV CIPHER TAG            → the plain text in hex, or -1
//   varint N                            → the LEB128 bytes in hex
//   dhpow B E M                         → B^E mod M in decimal
//   dhgroup                             → a new group and key pair: P G X Y in decimal
//   capture BLOCK PLAIN                 → a key-agreeing session over TCP with the shared
//                                         block BLOCK sends PLAIN: the session id's text and
//                                         the data pdu as it went on the wire, in hex
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform/tp/src/pkg_socket/dh64.h"
#include "common/platform/tp/src/pkg_socket/pkg_pdu.h"
#include "tests/common/platform/tp/pkg_fakes.h"
#include "tools/pkgpdu/pkgpdu_text.h"

namespace {

std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out;
    if (s == "-") return out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s.empty() ? "-" : s;
}

std::string answer(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "digest") {
        uint32_t nonce = 0, mode = 0;
        std::string uid_text;
        in >> nonce >> uid_text >> mode;
        tvn::uuid_t uid;
        if (!tvn::uuid_t::parse(uid_text, &uid)) return "bad uid";
        const std::string d = tvn::request_digest(nonce, uid, mode);
        return hex(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    }
    if (verb == "gcm" || verb == "gcmdec") {
        std::string k, iv, data, tag_text;
        in >> k >> iv >> data >> tag_text;
        const auto key = unhex(k), ivb = unhex(iv), input = unhex(data);
        if (key.size() != 32) return "bad key";
        std::vector<uint8_t> out(input.size() + 1);
        if (verb == "gcm") {
            uint8_t tag[16];
            const int n = tvn::aes_256_gcm_encrypt(input.data(), static_cast<int>(input.size()), key.data(),
                                                   ivb.data(), static_cast<int>(ivb.size()), out.data(), tag);
            if (n < 0) return "-1";
            return hex(out.data(), static_cast<size_t>(n)) + " " + hex(tag, 16);
        }
        const auto tag = unhex(tag_text);
        if (tag.size() != 16) return "bad tag";
        const int n =
            tvn::aes_256_gcm_decrypt(input.data(), static_cast<int>(input.size()), tag.data(), key.data(),
                                     ivb.data(), static_cast<int>(ivb.size()), out.data());
        return n < 0 ? "-1" : hex(out.data(), static_cast<size_t>(n));
    }
    if (verb == "varint") {
        uint32_t v = 0;
        in >> v;
        return pkgpdu::varint_hex(v);
    }
    if (verb == "dhpow") {
        uint64_t b = 0, e = 0, m = 0;
        in >> b >> e >> m;
        return std::to_string(tvn::dh64::pow_mod(b, e, m));
    }
    if (verb == "dhgroup") {
        tvn::dh64::key_pair_t k;
        if (tvn::dh64::generate_group(&k) != 0) return "failed";
        return std::to_string(k.prime) + " " + std::to_string(k.generator) + " " +
               std::to_string(k.private_key) + " " + std::to_string(k.public_key);
    }
    if (verb == "capture") {
        std::string block_hex, plain_hex;
        in >> block_hex >> plain_hex;
        tvn::pkg_settings_t settings;
        settings.key_block = unhex(block_hex);
        tvn::set_pkg_settings(settings);
        tp_test::pkg_pair p(tvn::kind::tcp | tvn::kind::pkg | tvn::kind::force_v3, 3);
        p.connect();
        p.pump();
        if (!p.client->encrypting()) return "not encrypting";
        if (p.send(p.client.get(), unhex(plain_hex)) != 0) return "send failed";
        const auto& wire = p.cinner->sent.back();
        return p.client->uid().to_string() + " " + hex(wire.data(), wire.size());
    }
    return "unknown request";
}

}  // namespace

int main() {
    for (std::string line; std::getline(std::cin, line);)
        std::cout << answer(line) << "\n";
    return 0;
}
