// certcheck: judges a server certificate chain for a host as a TLS handshake would, through
// the certificate verifier (trusted list, then the trust store), and prints the verdict, the
// error name and the certificate's information text.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/include/vxvtls/cert/x509_verifier.h"

namespace {

// Reads the PEM file into a list of certificates, wraps it in an OpenSSL store context that looks
// as if chain building had already run, and passes that context with the host name to the verifier
// in one request. The trust options do not travel in the request; a separate call sets them
// beforehand. The request comes back with a flag for the verdict and a text from which the error
// number is cut. Bad arguments and an empty chain return 2 before the trust settings or the
// contexts are set up.
constexpr char kUsage[] =
    "usage: certcheck [options] HOST CHAIN.pem\n"
    "\n"
    "Judges the chain in CHAIN.pem (the server's certificate first, then its intermediates)\n"
    "for HOST and prints the verdict, the error name and the certificate's information text.\n"
    "Exit status: 0 trusted, 1 rejected, 2 bad arguments or an unreadable chain.\n"
    "\n"
    "options:\n"
    "  --ca-file FILE   trust the CA certificates in FILE instead of the system's\n"
    "  --ca-dir DIR     trust the hashed CA folder DIR instead of the system's\n"
    "  --crl FILE       check revocation against the CRLs in FILE (repeatable)\n"
    "  --bundle FILE    trust the PEM bundle FILE beside the store\n"
    "  --help           this text\n"
    "\n"
    "Without --ca-file and --ca-dir the system's trust store is used (SSL_CERT_FILE and\n"
    "SSL_CERT_DIR are honoured).\n";

// Reading ends at the end of the file or at the first certificate that does not parse; a file that
// cannot be opened gives an empty chain. The caller owns one reference to each entry.
std::vector<X509*> read_chain(const char* file) {
    std::vector<X509*> chain;
    FILE* f = std::fopen(file, "r");
    if (!f) return chain;
    while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr))
        chain.push_back(c);
    std::fclose(f);
    return chain;
}

}  // namespace

int main(int argc, char** argv) {
    vx_x509_verify::trust_settings_t settings;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A value option given as the last argument fails this test, falls through to the "--"
        // branch and is reported there.
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--ca-file" && has_value) {
            settings.ca_file = argv[++i];
        } else if (arg == "--ca-dir" && has_value) {
            settings.ca_dir = argv[++i];
        } else if (arg == "--crl" && has_value) {
            settings.crl_files.push_back(argv[++i]);
        } else if (arg == "--bundle" && has_value) {
            settings.extra_bundle = argv[++i];
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "certcheck: unknown option or missing value: %s\n\n%s", arg.c_str(), kUsage);
            return 2;
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::vector<X509*> chain = read_chain(positional[1]);
    if (chain.empty()) {
        std::fprintf(stderr, "certcheck: no PEM certificate in %s\n", positional[1]);
        return 2;
    }
    vx_x509_verify::set_trust_settings(settings);
    tvn::load_builtin_root_cas();

    // The chain as a handshake leaves it in its store context.
    X509_STORE* empty = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    STACK_OF(X509)* verified = sk_X509_new_null();
    for (X509* c : chain) {
        // The context takes over the verified stack and frees it with its certificates, so each
        // one needs a reference besides the one main drops at the end.
        X509_up_ref(c);
        sk_X509_push(verified, c);
    }
    X509_STORE_CTX_init(ctx, empty, chain.front(), nullptr);
    // Must follow the init, which clears the context's chain.
    X509_STORE_CTX_set0_verified_chain(ctx, verified);

    vexo_verify_req req;
    vexo_verify_req_init(&req);
    // Zero counts as rejected, so the verdict is "trusted" only if the verifier changes it.
    req.ok_ = 0;
    req.store_ctx = ctx;
    req.hostname_ = positional[0];
    vexo_verify_with_system_cert_store(&req);
    int error = 0;
    std::string info;
    if (req.cert_info) {
        info = req.cert_info;
        // The last ";Error:" counts, and 7 is its length: a text ending in ";Error:-5" gives -5.
        // Without the mark the error stays 0.
        const size_t at = info.rfind(";Error:");
        if (at != std::string::npos) error = std::atoi(info.c_str() + at + 7);
    }
    std::printf("%s %s\n", req.ok_ ? "trusted" : "rejected",
                vx_x509_verify::net_error_short_name(error).c_str());
    if (!info.empty()) std::printf("%s\n", info.c_str());
    // Taken now because the request is freed next.
    const int status = req.ok_ ? 0 : 1;
    vexo_verify_req_free(&req);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(empty);
    for (X509* c : chain)
        X509_free(c);
    tvn::discard_builtin_root_cas();
    return status;
}
