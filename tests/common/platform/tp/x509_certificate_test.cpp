/*
 * Checks a certificate model and two host name rules against outside judges: the openssl tool for
 * fingerprints, serials and chain verdicts, and curl for wildcard matching. Most tests load a
 * named chain file, build the model from its certificates and their DER bytes, and compare what
 * the model reports. Tables of names and addresses then pin the finer points of each rule, where
 * the two rules differ on purpose. The service host list is shared by both rules and outlives a
 * single call, so the test that sets it must empty it again.
 */
#include "common/include/vxvtls/cert/x509_certificate.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cert_chains.h"
#include "support/piped_process.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"
#include "support/tls_test_cert.h"

namespace x509_certificate_test {

using vx_x509_verify::cert_hostcheck;
using vx_x509_verify::host_name_matches;
using vx_x509_verify::x509_certificate;

// A chain file as the verifier gets it from a handshake: the leaf, its intermediates and
// the DER bytes of all of them.
struct loaded_chain {
    // Holds the certificates that the destructor frees. The intermediates below are the same
    // pointers again and must not be freed a second time.
    std::vector<X509*> certs;
    std::vector<X509*> intermediates;
    // Stays null when the file gave no certificates or create refused them, so tests check it
    // before use.
    std::unique_ptr<x509_certificate> model;

    explicit loaded_chain(const std::string& name) {
        certs = cert_test::read_chain(name + ".pem");
        if (certs.empty()) return;
        // The leaf has to come first in the file; everything behind it counts as an intermediate.
        // The DER list keeps the same order, leaf included.
        intermediates.assign(certs.begin() + 1, certs.end());
        std::vector<std::string> der;
        for (X509* c : certs)
            der.push_back(cert_test::der_of(c));
        model = x509_certificate::create(certs.front(), intermediates, der);
    }
    // The body runs before the members are destroyed, so the certificates are released here while
    // the model still exists.
    ~loaded_chain() { cert_test::free_chain(&certs); }
};

// What OpenSSL's own tool says of a certificate file: "serial=..." and "SHA1 Fingerprint=...".
std::string openssl_field(const std::string& file, const char* option, const char* key) {
    const std::string out = cert_test::run("openssl x509 -noout " + std::string(option) + " -in " +
                                           cert_test::chain_path(file) + " 2>/dev/null");
    const size_t at = out.find(key);
    // A missing key or a tool that failed gives an empty string, which then fails the comparison
    // in the test.
    if (at == std::string::npos) return {};
    std::string value = out.substr(at + std::string(key).size());
    value.erase(value.find_last_not_of("\r\n") + 1);
    std::replace(value.begin(), value.end(), ':', ' ');
    // The tool writes a serial as bare hex digits: one blank between byte pairs, as ours.
    if (value.find(' ') == std::string::npos && value.size() > 2) {
        // Turns "0A1B" into "0A 1B". A single byte such as "64" needs no blank and does not get
        // here, nor does a fingerprint, whose colons have already become blanks.
        std::string spaced;
        for (size_t i = 0; i < value.size(); i += 2)
            spaced += (i ? " " : "") + value.substr(i, 2);
        value = spaced;
    }
    return value;
}

TEST(x509_certificate, serial_and_fingerprint_agree_with_the_openssl_tool) {
    CERT_CHAINS_OR_SKIP();
    loaded_chain good("good");
    ASSERT_TRUE(good.model);
    // Twenty SHA-1 bytes as two digits each with 19 blanks between them: 40 + 19 = 59.
    EXPECT_EQ(good.model->fingerprint_text().size(), 59u);
    EXPECT_EQ(good.model->fingerprint_text(),
              openssl_field("good.pem", "-fingerprint -sha1", "Fingerprint="));
    EXPECT_EQ(good.model->serial_number_text(), openssl_field("good.pem", "-serial", "serial="));
    EXPECT_EQ(good.model->serial_number_text(), "64");  // 100
    EXPECT_EQ(good.model->subject().common_name, "a.b.c");
    EXPECT_EQ(good.model->subject().organisations, std::vector<std::string>{"Miravon Test"});
    EXPECT_EQ(good.model->issuer().display_name(), "Miravon Test Intermediate");
    EXPECT_EQ(good.model->dns_name_text(), "a.b.c,www.a.b.c");
    EXPECT_FALSE(good.model->has_expired());
    EXPECT_LT(good.model->valid_start(), good.model->valid_expiry());
    EXPECT_EQ(X509_cmp(good.model->os_certificate(), good.certs.front()), 0);
    const std::string der =
        cert_test::run("openssl x509 -outform DER -in " + cert_test::chain_path("good.pem") + " 2>/dev/null");
    // Without this, a failed openssl run would be compared as an empty string and blur the cause.
    EXPECT_FALSE(der.empty());
    EXPECT_EQ(vx_x509_verify::der_bytes_of(good.certs.front()), der);
    EXPECT_EQ(vx_x509_verify::der_bytes_of(nullptr), "");
}

// The CA fingerprint is the SHA-1 of the intermediates' DER bytes and leaves the leaf out. A chain
// of one certificate therefore hashes an empty input, and does not fall back to the leaf's own
// fingerprint.
TEST(x509_certificate, ca_fingerprint_covers_the_intermediates_or_nothing) {
    CERT_CHAINS_OR_SKIP();
    loaded_chain good("good");
    ASSERT_TRUE(good.model);
    const std::string inter_der = cert_test::der_of(good.intermediates.at(0));
    unsigned char md[20];
    unsigned int n = 0;
    EVP_Digest(inter_der.data(), inter_der.size(), md, &n, EVP_sha1(), nullptr);
    EXPECT_TRUE(std::equal(md, md + 20, good.model->ca_fingerprint().begin()));

    loaded_chain root("selfsigned_root");
    ASSERT_TRUE(root.model);
    // SHA-1 of nothing.
    EXPECT_EQ(root.model->ca_fingerprint_text(),
              "DA 39 A3 EE 5E 6B 4B 0D 32 55 BF EF 95 60 18 90 AF D8 07 09");
}

TEST(x509_certificate, information_text_names_the_certificate_host_and_error) {
    CERT_CHAINS_OR_SKIP();
    loaded_chain good("good");
    ASSERT_TRUE(good.model);
    const auto& m = *good.model;
    // Host and error are printed as passed in: x.y is no name of this certificate, and the text
    // reports it without judging it.
    EXPECT_EQ(m.info_text("x.y", -200),
              "SN:64;Subject:a.b.c;Issuer:Miravon Test Intermediate;FingerPrint:" + m.fingerprint_text() +
                  ";CA FingerPrint:" + m.ca_fingerprint_text() +
                  ";Request Host:x.y;DNS Names:a.b.c,www.a.b.c;Error:-200");
}

TEST(x509_certificate, names_without_alternative_names_and_with_only_an_address) {
    CERT_CHAINS_OR_SKIP();
    loaded_chain nosan("nosan");
    ASSERT_TRUE(nosan.model);
    EXPECT_EQ(nosan.model->dns_names(), std::vector<std::string>{"cn.only.test"});
    // The flag tells whether the common name had to stand in. That happens only for a certificate
    // without alternative names; an address entry alone is enough to rule it out, as the next
    // certificate shows.
    bool fallback = false;
    EXPECT_TRUE(nosan.model->name_match("cn.only.test", &fallback));
    EXPECT_TRUE(fallback);

    loaded_chain iponly("iponly");
    ASSERT_TRUE(iponly.model);
    std::vector<std::string> dns, ips;
    iponly.model->get_alternative_names(&dns, &ips);
    EXPECT_TRUE(dns.empty());
    // Addresses come back as raw network bytes, not as text. The explicit length 4 is needed
    // because a plain literal would end at the first zero byte.
    EXPECT_EQ(ips, std::vector<std::string>{std::string("\x7f\0\0\x01", 4)});
    EXPECT_FALSE(iponly.model->name_match("a.b.c", &fallback));  // no fall-back to the common name
    EXPECT_FALSE(fallback);
    EXPECT_TRUE(iponly.model->name_match("127.0.0.1", &fallback));  // its address entry names it
    EXPECT_FALSE(iponly.model->name_match("127.0.0.2", &fallback));

    loaded_chain nulcn("nulcn");
    ASSERT_TRUE(nulcn.model);
    EXPECT_TRUE(nulcn.model->common_name_has_null());
    EXPECT_FALSE(nulcn.model->name_match("a.b.c", &fallback));  // a name cut short never matches
    // The text is passed on as a C string: the zero must not cut off what follows it.
    const std::string info = nulcn.model->info_text("a.b.c", -207);
    EXPECT_EQ(info.find('\0'), std::string::npos);
    // The zero byte is written as two characters, a backslash and a 0, so the rest of the subject
    // stays readable.
    EXPECT_NE(info.find(";Subject:a.b.c\\0.evil;"), std::string::npos) << info;
    EXPECT_FALSE(loaded_chain("good").model->common_name_has_null());
}

TEST(x509_certificate, expires_one_day_past_its_end_and_a_chain_without_its_bytes_makes_none) {
    CERT_CHAINS_OR_SKIP();
    loaded_chain expired("expired");  // ended three days ago
    ASSERT_TRUE(expired.model);
    EXPECT_TRUE(expired.model->has_expired());

    loaded_chain good("good");
    // create wants a leaf and exactly one non-empty DER string for the leaf and each intermediate.
    // Refused in turn are no leaf, no bytes, two strings for one certificate, an empty string, and
    // one string for a leaf with intermediates.
    EXPECT_FALSE(x509_certificate::create(nullptr, {}, {"x"}));
    EXPECT_FALSE(x509_certificate::create(good.certs.front(), {}, {}));
    EXPECT_FALSE(
        x509_certificate::create(good.certs.front(), {}, {cert_test::der_of(good.certs.front()), "junk"}));
    EXPECT_FALSE(x509_certificate::create(good.certs.front(), {}, {""}));
    EXPECT_FALSE(x509_certificate::create(good.certs.front(), good.intermediates,
                                          {cert_test::der_of(good.certs.front())}));
}

// What the chain call builds and decides, told the way `openssl verify -show_chain` tells it:
// "OK" and one "depth=N: subject[ (untrusted)]" line per chain element, or the first error
// as "error E at D depth".
std::string os_chain_verdict(const x509_certificate& model, X509_STORE* store) {
    std::unique_ptr<vx_x509_verify::os_cert_chain> chain = model.create_os_chain(store);
    if (!chain) return "no chain";
    const int rc = chain->build();
    X509_STORE_CTX* ctx = chain->context();
    // Error and depth live in the chain's context, so they are read while the chain object is
    // still alive.
    if (rc != 1)
        return "error " + std::to_string(X509_STORE_CTX_get_error(ctx)) + " at " +
               std::to_string(X509_STORE_CTX_get_error_depth(ctx)) + " depth";
    std::string text = "OK\n";
    // Certificates taken from the handed-over set come first in the built chain and those from the
    // store after them, so an index below this count marks an untrusted one.
    const int untrusted = X509_STORE_CTX_get_num_untrusted(ctx);
    for (int i = 0; i < sk_X509_num(chain->chain()); ++i) {
        BIO* bio = BIO_new(BIO_s_mem());
        X509_NAME_print_ex(bio, X509_get_subject_name(sk_X509_value(chain->chain(), i)), 0, XN_FLAG_ONELINE);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        // The memory BIO's data has no terminating zero, so the text is built from pointer and
        // length, and copied before the BIO is freed.
        text += "depth=" + std::to_string(i) + ": " + std::string(data, static_cast<size_t>(n)) +
                (i < untrusted ? " (untrusted)" : "") + "\n";
        BIO_free(bio);
    }
    return text;
}

std::string openssl_verdict(const std::string& name) {
    const std::string file = cert_test::chain_path(name + ".pem");
    // The file serves twice: its first certificate is the one to verify, and all of its
    // certificates are offered as untrusted intermediates. Purpose, level and revocation options
    // must correspond to what the model's chain applies, or the verdicts drift apart. Errors go to
    // stderr, hence the redirection.
    const std::string out = cert_test::run(
        "openssl verify -show_chain -CAfile " + cert_test::chain_path("root.pem") + " -untrusted " + file +
        " -purpose sslserver -auth_level 2 -crl_check_all -CRLfile " + cert_test::chain_path("crl.pem") + " " +
        file + " 2>&1");
    if (out.find(": OK\n") != std::string::npos) {
        std::string text = "OK\n";
        for (size_t at = out.find("depth="); at != std::string::npos; at = out.find("depth=", at + 1))
            text += out.substr(at, out.find('\n', at) + 1 - at);
        return text;
    }
    // Cuts "error 10 at 0 depth lookup: ..." down to "error 10 at 0 depth"; the 6 is the length of
    // " depth". Output without an error line is returned whole, so that the failed comparison
    // shows it.
    const size_t at = out.find("error ");
    return at == std::string::npos ? out : out.substr(at, out.find(" depth", at) + 6 - at);
}

// The chain the trust store judges is the one OpenSSL's own tool builds from the same files,
// element by element, and it fails at the same certificate for the same reason.
TEST(x509_certificate, os_chain_builds_and_fails_as_openssl_verify_does) {
    CERT_CHAINS_OR_SKIP();
    X509_STORE* store = X509_STORE_new();
    ASSERT_EQ(X509_STORE_load_file(store, cert_test::chain_path("root.pem").c_str()), 1);
    ASSERT_EQ(X509_STORE_load_file(store, cert_test::chain_path("crl.pem").c_str()), 1);
    // CRL_CHECK_ALL extends the check from the leaf to the whole chain and has no effect without
    // CRL_CHECK.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    for (const char* name :
         {"good", "nosan", "iponly", "nulcn", "expired", "unknown", "revoked", "eku", "nc", "rsa1024", "sha1"}) {
        std::unique_ptr<vx_x509_verify::os_cert_chain> kept;
        {
            loaded_chain c(name);
            ASSERT_TRUE(c.model) << name;
            EXPECT_EQ(os_chain_verdict(*c.model, store), openssl_verdict(name)) << name;
            kept = c.model->create_os_chain(store);
        }
        // The chain holds what it judges: it outlives the model and the files' objects.
        ASSERT_TRUE(kept) << name;
        // Chains such as the expired one are meant to be refused, so a verdict of 0 is fine here;
        // a negative result would mean that the check could not run.
        EXPECT_GE(kept->build(), 0) << name;
    }
    X509_STORE_free(store);

    loaded_chain good("good");
    EXPECT_FALSE(good.model->create_os_chain(nullptr));
}

TEST(host_name_rule, matches_by_label_and_domain) {
    // A star stands for the whole first label: "*.b.c" takes a.b.c, while "*.a.b.c" does not take
    // a.b.c itself. A host without a domain is matched by a bare "*". An IPv6 host is looked up
    // among the DNS names in brackets, so "[::1]" matches and "::1" does not.
    const struct {
        const char* host;
        std::vector<std::string> dns;
        std::string cn;
        bool match;
    } cases[] = {
        {"a.b.c", {"*.b.c"}, "", true},
        {"a.b.c", {"a.b.c"}, "", true},
        {"a.b.c", {"*.a.b.c"}, "", false},
        {"b.c", {"*.c"}, "", true},
        {"h", {"h"}, "", true},
        {"h", {"*"}, "", true},
        {"p.q.r", {"P.Q.R."}, "", true},  // presented names are lower-cased, their dot dropped
        {"P.q.r", {"p.q.r"}, "", false},  // the host is taken as given
        {"a.b.c.", {"a.b.c"}, "", true},  // one trailing dot of the host goes
        {".", {"*"}, "", false},
        {"", {"*"}, "", false},
        {"::1", {"[::1]"}, "", true},
        {"::1", {"::1"}, "", false},
        {"x.b.c", {"a.b.c", "", "x.b.c"}, "", true},
        {"fx.b.c", {"f*.b.c"}, "", false},  // no partial wildcards in this rule
        {"a.b.c", {}, "a.b.c", true},       // the common name stands in
        {"a.b.c", {std::string("a.b.c\0x", 7)}, "", false},
    };
    for (const auto& c : cases) {
        // Starts as true so that a call which forgets to clear the flag is noticed.
        bool fallback = true;
        EXPECT_EQ(host_name_matches(c.host, c.cn, c.dns, {}, &fallback), c.match)
            << c.host << " " << c.dns.size();
        EXPECT_EQ(fallback, c.dns.empty() && *c.host) << c.host;
    }
}

// An address is named by an address entry of the same bytes, never by a wildcard.
TEST(host_name_rule, addresses_match_address_entries) {
    const std::string v4("\x7f\0\0\x01", 4);
    // ::1 in network order: fifteen zero bytes and a one.
    const std::string v6 = std::string(15, '\0') + "\x01";
    // "junk" happens to be four bytes long, the size of an IPv4 address, so it is a wrong address
    // that the search must pass over to reach the right one.
    const struct {
        const char* host;
        std::vector<std::string> dns;
        std::vector<std::string> ips;
        bool match;
    } cases[] = {
        {"127.0.0.1", {}, {v4}, true},
        {"127.0.0.2", {}, {v4}, false},
        {"::1", {}, {v6}, true},
        {"::1", {}, {v4}, false},
        {"127.0.0.1", {"*.0.0.1"}, {}, false},
        {"127.0.0.1", {"a.b.c"}, {"junk", v4}, true},
        {"a.b.c", {}, {v4}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        bool fallback = true;
        EXPECT_EQ(host_name_matches(c.host, "", c.dns, c.ips, &fallback), c.match);
    }
}

// The rows of the wildcard check that every curl agrees on (partial-label wildcards differ
// between versions), judged by curl against `openssl s_server` presenting a certificate
// with the pattern as its only DNS name.
TEST(cert_hostcheck, agrees_with_curl_against_openssl_s_server) {
    constexpr const char* kOpenssl = "/usr/bin/openssl";
    constexpr const char* kCurl = "/usr/bin/curl";
    if (access(kOpenssl, X_OK) != 0 || access(kCurl, X_OK) != 0) MIRAVON_SKIP_NOT_INSTALLED("openssl and curl");
    const struct {
        const char* pattern;
        const char* host;
    } rows[] = {
        {"*.b.c", "a.b.c"}, {"*.b.c", "b.c"},         {"*.b.c", "x.a.b.c"}, {"*.c", "b.c"},
        {"a.b.c", "A.b.C"}, {"xn--*.b.c", "xn--a.b.c"}, {"a.b.c", "a.b.d"},
    };
    miravon::test::temp_dir dir;
    // Gives each row its own certificate and key file names: s0, s1 and so on.
    int stem = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.pattern) + " vs " + row.host);
        const auto cert = miravon::test::make_self_signed(dir.path(), "s" + std::to_string(stem++), "server",
                                                          std::string("DNS:") + row.pattern);
        ASSERT_FALSE(cert.cert.empty());
        // Port 0 lets the system pick a free port, which the server then prints in its ACCEPT
        // line. It answers one connection and ends.
        miravon::test::piped_process server({kOpenssl, "s_server", "-accept", "127.0.0.1:0", "-cert", cert.cert,
                                             "-key", cert.key, "-www", "-naccept", "1"});
        std::string port;
        static const std::string kAccept = "ACCEPT 127.0.0.1:";
        // If the server ends without announcing a port, the loop runs out of lines and the check
        // below fails on the empty port.
        while (auto line = server.next_line()) {
            if (line->rfind(kAccept, 0) == 0) {
                port = line->substr(kAccept.size());
                break;
            }
        }
        ASSERT_FALSE(port.empty());
        const std::string host = row.host;
        // The URL keeps the row's host name while --resolve sends the connection to the local
        // server, so no DNS is needed. The self-signed certificate is its own CA here, which
        // leaves the name as the thing to be judged.
        const std::string command = std::string(kCurl) + " -s -o /dev/null --max-time 10 --cacert " + cert.cert +
                                    " --resolve " + host + ":" + port + ":127.0.0.1 https://" + host + ":" +
                                    port + "/";
        const int status = std::system(command.c_str());
        // curl ends with 60 when the certificate does not name the host; 0 when it does.
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        // Any other code, such as a timeout or a refused connection, says nothing about the name
        // and must not count as a mismatch.
        ASSERT_TRUE(code == 0 || code == 60) << "curl ended with " << code;
        EXPECT_EQ(cert_hostcheck(row.pattern, row.host), code == 0);
    }
}

TEST(cert_hostcheck, wildcards_only_where_they_are_safe) {
    // Unlike host_name_matches, this rule ignores case on both sides and allows a star within the
    // first label, but the star must cover at least one character: f*.b.c takes fx.b.c and not
    // f.b.c. Patterns with a single dot, *.c and a*b.c, do not work as wildcards, though *.c still
    // equals itself as plain text. Wildcards are also refused for xn-- labels in either case and
    // for addresses.
    const struct {
        const char* pattern;
        const char* host;
        bool match;
    } cases[] = {
        {"*.b.c", "a.b.c", true},
        {"*.b.c", "A.B.C.", true},
        {"*.b.c", "b.c", false},
        {"*.b.c", "x.a.b.c", false},
        {"f*.b.c", "fx.b.c", true},
        {"f*.b.c", "f.b.c", false},
        {"*x.b.c", "ax.b.c", true},
        {"*x.b.c", "xa.b.c", false},
        {"*.c", "b.c", false},
        {"*.c", "*.c", true},
        {"xn--*.b.c", "xn--a.b.c", false},
        {"XN--a*.b.c", "xn--ab.b.c", false},
        {"*.0.0.1", "127.0.0.1", false},
        {"*.b.c", "::1", false},
        {"a.b.c", "A.b.C", true},
        {"a*b.c", "axb.c", false},
        {"", "a", false},
        {"a", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cert_hostcheck(c.pattern, c.host), c.match) << c.pattern << " vs " << c.host;
    EXPECT_FALSE(cert_hostcheck(nullptr, "a"));
    EXPECT_FALSE(cert_hostcheck("a", nullptr));
}

TEST(host_name_rule, service_addresses_count_as_the_service_host) {
    CERT_CHAINS_OR_SKIP();
    loaded_chain good("good");
    ASSERT_TRUE(good.model);
    bool fallback = false;
    EXPECT_FALSE(good.model->name_match("10.1.2.3", &fallback));
    EXPECT_FALSE(cert_hostcheck("a.b.c", "10.1.2.3"));
    vx_x509_verify::set_service_host({"10.1.2.3", "10.1.2.4", "www.a.b.c"});
    EXPECT_TRUE(good.model->name_match("10.1.2.4", &fallback));
    EXPECT_TRUE(cert_hostcheck("*.a.b.c", "10.1.2.3"));
    EXPECT_FALSE(good.model->name_match("10.1.2.5", &fallback));
    // The list would otherwise stay in force for tests that run later in the same process.
    vx_x509_verify::set_service_host({});
    EXPECT_FALSE(good.model->name_match("10.1.2.4", &fallback));
}

}  // namespace
