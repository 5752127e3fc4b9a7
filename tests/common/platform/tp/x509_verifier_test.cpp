/*
 * Checks the certificate verifier through its request interface, comparing its verdicts on
 * prepared PEM chains with expected error numbers. Most tests call verify(), which wraps a chain
 * in an OpenSSL store context, runs one request and reads the error number back out of the
 * information text. What is trusted comes from state outside the request: the trust settings, the
 * list of accepted certificates and the loaded bundle. A test that changes the settings therefore
 * has to put them back, which chain_trust does when its scope ends.
 */
#include "common/include/vxvtls/cert/x509_verifier.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <thread>
#include <vector>

#include "cert_chains.h"
#include "common/platform/util/msg_test_support.h"
#include "support/setup_skip.h"

namespace x509_verifier_test {

using vx_x509_verify::trust_settings_t;

// A store context as a handshake leaves it: the chain the peer sent, as OpenSSL built it.
class handshake_chain {
public:
    // An empty chain leaves the context allocated but uninitialised, so callers check ok() to tell
    // a missing file from a verdict.
    explicit handshake_chain(const std::string& name) : certs_(cert_test::read_chain(name + ".pem")) {
        store_ = X509_STORE_new();
        ctx_ = X509_STORE_CTX_new();
        if (certs_.empty()) return;
        STACK_OF(X509)* chain = sk_X509_new_null();
        for (X509* c : certs_) {
            // The context takes over the stack and one reference per certificate, while certs_
            // keeps its own. Without the extra reference both would release the same certificate.
            X509_up_ref(c);
            sk_X509_push(chain, c);
        }
        // Initialising clears the context's chain, so the built chain can only be set afterwards.
        // No untrusted certificates are passed because the finished chain is supplied directly.
        X509_STORE_CTX_init(ctx_, store_, certs_.front(), nullptr);
        X509_STORE_CTX_set0_verified_chain(ctx_, chain);
    }
    ~handshake_chain() {
        // The context goes first because it points at the store without holding a reference to it.
        X509_STORE_CTX_free(ctx_);
        X509_STORE_free(store_);
        cert_test::free_chain(&certs_);
    }
    bool ok() const { return !certs_.empty(); }
    X509_STORE_CTX* ctx() const { return ctx_; }

private:
    std::vector<X509*> certs_;
    X509_STORE* store_;
    X509_STORE_CTX* ctx_;
};

struct verdict_t {
    int ok = -1;
    int error = 0;  // from the information text; 0 without one
    std::string info;
};

// Runs one request for the named chain and host, and copies the answer out before the request is
// freed. An accepted chain without information text gives ok 1 and error 0.
verdict_t verify(const std::string& chain, const char* host) {
    handshake_chain c(chain);
    EXPECT_TRUE(c.ok()) << chain;
    vexo_verify_req req;
    vexo_verify_req_init(&req);
    // Initialisation leaves ok_ at 1, so it is cleared here; a 1 afterwards can only have been
    // written by the verifier.
    req.ok_ = 0;
    req.store_ctx = c.ctx();
    req.hostname_ = host;
    vexo_verify_with_system_cert_store(&req);
    verdict_t v;
    v.ok = req.ok_;
    if (req.cert_info) {
        v.info = req.cert_info;
        // The last marker is used, so the same text inside an earlier field is not mistaken for
        // it. The marker is 7 characters long: from ";Error:-202" the number is read starting at
        // "-202".
        const size_t at = v.info.rfind(";Error:");
        if (at != std::string::npos) v.error = std::stoi(v.info.substr(at + 7));
    }
    vexo_verify_req_free(&req);
    EXPECT_EQ(req.cert_info, nullptr);
    return v;
}

// The chains' own root and every CRL, for the duration of a test.
struct chain_trust {
    // A null crls configures no revocation lists at all, which differs from naming a file that
    // does not cover the leaves.
    explicit chain_trust(const char* crls = "crl.pem") {
        trust_settings_t s;
        s.ca_file = cert_test::chain_path("root.pem");
        if (crls) s.crl_files = {cert_test::chain_path(crls)};
        vx_x509_verify::set_trust_settings(s);
    }
    // Goes back to default settings, not to those in force before, so nested guards do not restore
    // each other.
    ~chain_trust() { vx_x509_verify::set_trust_settings({}); }
};

// An error of 0 means the chain must be accepted; other values are the number expected in the
// information text. Two tests walk this table, so a new row is also put to the openssl tool if its
// host is exactly "a.b.c".
const struct verdict_case {
    const char* chain;
    const char* host;
    int error;
} kVerdicts[] = {
    {"good", "a.b.c", 0},        {"good", "www.a.b.c", 0},
    {"good", "a.b.c.", 0},  // judged without its trailing dot
    {"good", "wrong.b.c", -200}, {"expired", "a.b.c", -201},
    {"unknown", "a.b.c", -202},  {"revoked", "a.b.c", -206},
    {"eku", "a.b.c", -207},      {"nulcn", "a.b.c", -207},
    {"nc", "a.b.c", -212},       {"rsa1024", "a.b.c", -211},
    {"sha1", "a.b.c", -208},
};

TEST(x509_verifier, each_chain_gets_its_verdict_and_a_rejection_its_text) {
    CERT_CHAINS_OR_SKIP();
    chain_trust trust;
    for (const auto& c : kVerdicts) {
        const verdict_t v = verify(c.chain, c.host);
        EXPECT_EQ(v.ok, c.error == 0 ? 1 : 0) << c.chain << " for " << c.host;
        EXPECT_EQ(v.error, c.error) << c.chain << " for " << c.host << ": " << v.info;
        if (c.error) {
            EXPECT_EQ(v.info.rfind("SN:", 0), 0u) << v.info;
            EXPECT_NE(v.info.find(";Request Host:" + std::string(c.host) + ";"), std::string::npos) << v.info;
        }
    }
}

TEST(x509_verifier, only_an_unknown_revocation_status_is_accepted) {
    CERT_CHAINS_OR_SKIP();
    chain_trust trust("root_crl.pem");  // nothing speaks for the leaves' revocation
    EXPECT_EQ(verify("good", "a.b.c").ok, 1);
    EXPECT_EQ(verify("revoked", "a.b.c").ok, 1);  // nobody said so
    // Replaces the settings of the guard above, which is still alive; from here on no revocation
    // list is configured.
    chain_trust without_crls(nullptr);
    EXPECT_EQ(verify("good", "a.b.c").ok, 1);
}

// OpenSSL's own tool, with the same trust, purpose, strength and CRLs, agrees on every chain
// whose question it asks too (it does not match host names or look for zeros in names).
TEST(x509_verifier, agrees_with_openssl_verify) {
    CERT_CHAINS_OR_SKIP();
    chain_trust trust;
    for (const auto& c : kVerdicts) {
        // Of the twelve rows this keeps eight: the three "good" rows with other host spellings and
        // the "nulcn" row drop out.
        if (std::string(c.host) != "a.b.c" || std::string(c.chain) == "nulcn") continue;
        const std::string file = cert_test::chain_path(std::string(c.chain) + ".pem");
        // The chain file is named twice: as the source of intermediates and as the target, of
        // which the tool checks the first certificate. Level 2 demands 112 bits of security, which
        // a 1024-bit RSA key does not reach. Error output is merged in so that a mismatch shows
        // the tool's reason.
        const std::string out =
            cert_test::run("openssl verify -CAfile " + cert_test::chain_path("root.pem") + " -untrusted " +
                           file + " -purpose sslserver -auth_level 2 -crl_check_all -CRLfile " +
                           cert_test::chain_path("crl.pem") + " " + file + " 2>&1");
        const bool openssl_ok = out.find(": OK") != std::string::npos;
        EXPECT_EQ(openssl_ok, verify(c.chain, "a.b.c").ok == 1) << c.chain << ": " << out;
    }
}

TEST(x509_verifier, a_listed_certificate_is_accepted_for_its_host_and_its_names) {
    CERT_CHAINS_OR_SKIP();
    chain_trust trust;
    std::vector<X509*> certs = cert_test::read_chain("unknown.pem");
    std::vector<std::string> der;
    for (X509* c : certs)
        der.push_back(cert_test::der_of(c));
    // The model takes the leaf, the remaining certificates and the DER form of the whole chain in
    // the same order. It is used only to obtain the texts that a list entry is made of.
    auto model =
        vx_x509_verify::x509_certificate::create(certs.front(), {certs.begin() + 1, certs.end()}, der);
    ASSERT_TRUE(model);
    const std::string serial = model->serial_number_text(), fp = model->fingerprint_text(),
                      ca_fp = model->ca_fingerprint_text(), dns = model->dns_name_text(),
                      issuer = model->issuer().common_name;
    // The texts are already held in strings of the test's own, so the model can go, and then the
    // certificates it was built from.
    model.reset();
    cert_test::free_chain(&certs);

    // The baseline: the chain is refused before anything is listed, so the later acceptance must
    // come from the added entry.
    EXPECT_EQ(verify("unknown", "listed.host").error, -202);
    // Without a fingerprint nothing is added, and the failure names what was missing.
    const std::string logged = msg_test::logged_during([&] {
        vexo_add_trust_cert(
            {serial.c_str(), nullptr, ca_fp.c_str(), dns.c_str(), issuer.c_str(), "listed.host"});
    });
    EXPECT_EQ(verify("unknown", "listed.host").error, -202);
    // The message can only be looked for when a memory log exists; the verdict above is checked
    // either way.
    if (tvn::mem_log_file::instance()) {
        EXPECT_NE(logged.find("[vexo_add_trust_cert] Failed, SN:" + serial + " FP:NULL DNS:" + dns),
                  std::string::npos)
            << logged;
    }

    // The same entry as before, now with its fingerprint, which is the one field that differs
    // between the refused and the accepted call.
    vexo_add_trust_cert(
        {serial.c_str(), fp.c_str(), ca_fp.c_str(), dns.c_str(), issuer.c_str(), "listed.host"});
    EXPECT_EQ(verify("unknown", "listed.host").ok, 1);  // beyond its names
    EXPECT_EQ(verify("unknown", "www.a.b.c").ok, 1);    // its names cover it
    const verdict_t other = verify("unknown", "other.host");
    EXPECT_EQ(other.ok, 0);
    EXPECT_EQ(other.error, -202);  // the list said -200; the store decided
}

// The settings' PEM bundle is read once per library start and trusted beside the store.
TEST(x509_verifier, the_bundle_loads_once_per_start_and_is_trusted) {
    CERT_CHAINS_OR_SKIP();
    miravon::test::temp_dir dir;
    const std::string empty = dir / "empty.pem";
    // The CA file exists but holds no certificate, so a chain can only become trusted through the
    // bundle.
    std::fclose(std::fopen(empty.c_str(), "w"));
    trust_settings_t s;
    s.ca_file = empty;
    s.extra_bundle = cert_test::chain_path("good.pem");  // a leaf and its intermediate
    vx_x509_verify::set_trust_settings(s);
    // Loading does nothing while a bundle is already loaded, so whatever an earlier start left
    // must be discarded first.
    tvn::discard_builtin_root_cas();
    tvn::load_builtin_root_cas();
    X509_STORE* store = X509_STORE_new();
    EXPECT_EQ(tvn::add_builtin_root_cas(store), 2);
    X509_STORE_free(store);

    s.extra_bundle = cert_test::chain_path("root.pem");
    vx_x509_verify::set_trust_settings(s);
    tvn::load_builtin_root_cas();  // already loaded: the first bundle stays
    store = X509_STORE_new();
    EXPECT_EQ(tvn::add_builtin_root_cas(store), 2);
    X509_STORE_free(store);
    EXPECT_EQ(verify("good", "a.b.c").error, -202);  // an intermediate is no trust anchor

    // Only a discard lets the changed setting take effect: the count drops from the two
    // certificates of good.pem to the single root.
    tvn::discard_builtin_root_cas();
    tvn::load_builtin_root_cas();
    store = X509_STORE_new();
    EXPECT_EQ(tvn::add_builtin_root_cas(store), 1);
    X509_STORE_free(store);
    EXPECT_EQ(verify("good", "a.b.c").ok, 1);
    // Uses a host that the listed-certificate test saw refused, so an entry left by that test does
    // not change the answer.
    EXPECT_EQ(verify("unknown", "other.host").error, -202);

    tvn::discard_builtin_root_cas();
    EXPECT_EQ(verify("good", "a.b.c").error, -202);  // nothing trusted any more
    // No chain_trust guards this test, so the settings are reset by hand.
    vx_x509_verify::set_trust_settings({});
}

TEST(x509_verifier, a_request_without_a_chain_is_left_alone) {
    vexo_verify_req req;
    vexo_verify_req_init(&req);
    EXPECT_EQ(req.ok_, 1);
    // 7 is neither verdict, so finding it afterwards shows that the verifier wrote nothing. The
    // null request below only has to return.
    req.ok_ = 7;
    vexo_verify_with_system_cert_store(&req);
    EXPECT_EQ(req.ok_, 7);
    vexo_verify_with_system_cert_store(nullptr);
}

// Handshakes read the trusted list on their own threads while the application adds to it.
TEST(x509_verifier, the_trusted_list_grows_while_it_is_read) {
    CERT_CHAINS_OR_SKIP();
    chain_trust trust;
    std::thread adder([] {
        for (int i = 0; i < 200; ++i) {
            const std::string n = std::to_string(i);
            vexo_add_trust_cert({n.c_str(), n.c_str(), "", n.c_str(), "", "h"});
        }
    });
    // verify() yields 1 for each acceptance, so the sum reaches 50 only if no lookup was disturbed
    // by the 200 additions.
    int accepted = 0;
    for (int i = 0; i < 50; ++i)
        accepted += verify("good", "a.b.c").ok;
    // Joined before the check, since destroying a thread that is still joinable ends the process.
    adder.join();
    EXPECT_EQ(accepted, 50);
}

TEST(x509_verifier, status_words_map_to_numbers_by_weight) {
    using namespace vx_x509_verify;
    // When several bits are set, one decides the number: 0x1 | 0x4 gives -202, so 0x4 outweighs
    // 0x1.
    EXPECT_EQ(map_cert_status_to_net_error(0x1 | 0x40), -206);
    EXPECT_EQ(map_cert_status_to_net_error(0x1 | 0x4), -202);
    EXPECT_EQ(map_cert_status_to_net_error(0x2 | 0x800), -211);
    EXPECT_EQ(map_cert_status_to_net_error(0x20000), -9);
    // A status counts as minor only if no other error bit accompanies the minor ones: adding 0x1
    // to 0x10 makes it false.
    EXPECT_TRUE(is_cert_status_minor_error(0x10 | 0x20));
    EXPECT_FALSE(is_cert_status_minor_error(0x10 | 0x1));
    EXPECT_FALSE(is_cert_status_error(0x20000));
    // Takes each number to its bit and back. Numbers without a bit map to 0 and are passed over.
    for (int e = -213; e <= -200; ++e) {
        if (uint32_t bit = map_net_error_to_cert_status(e)) {
            // A non-unique name has its bit but no number of its own.
            EXPECT_EQ(map_cert_status_to_net_error(bit), e == -203 ? -207 : e == -210 ? -9 : e) << e;
        }
    }
    EXPECT_EQ(map_security_error(X509_V_ERR_CERT_REVOKED), -206);
    EXPECT_EQ(map_security_error(X509_V_ERR_OUT_OF_MEM), -2);
}

}  // namespace
