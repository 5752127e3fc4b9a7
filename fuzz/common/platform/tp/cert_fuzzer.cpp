// Turns arbitrary bytes into the verifier's certificate model and runs everything it derives
// from a peer's certificate: names, fingerprints, the information text and both host rules.
// The first byte splits the rest into a host (up to 63 bytes) and DER bytes; a parsed
// certificate must describe itself in a text with no zero byte, and its own names must
// never crash either rule.
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/include/vxvtls/cert/x509_certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t host_length = std::min<size_t>(data[0] & 63, size - 1);
    // Hosts reach the verifier as C strings.
    std::string host(reinterpret_cast<const char*>(data + 1), host_length);
    host.resize(std::strlen(host.c_str()));
    const std::string der(reinterpret_cast<const char*>(data + 1 + host_length), size - 1 - host_length);

    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!leaf) return 0;
    // The certificate as its own intermediate too, so that the CA fingerprint covers bytes.
    auto model = vx_x509_verify::x509_certificate::create(leaf, {leaf}, {der, der});
    if (model) {
        const std::string info = model->info_text(host, -200);
        if (info.find('\0') != std::string::npos) std::abort();
        if (model->fingerprint_text().size() != 59) std::abort();
        bool fallback = false;
        model->name_match(host, &fallback);
        model->has_expired();
        model->common_name_has_null();
        for (const std::string& name : model->dns_names()) {
            vx_x509_verify::cert_hostcheck(name.c_str(), host.c_str());
            vx_x509_verify::cert_hostcheck(host.c_str(), name.c_str());
        }
        model->subject().display_name();
        model->issuer().display_name();
    }
    X509_free(leaf);
    return 0;
}
