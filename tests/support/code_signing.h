// A throwaway certificate authority and code signers made with the openssl command at
// test time, and detached signatures "<file>.p7s" made with `openssl cms -sign`. Free of
// GoogleTest, so that the benchmarks that run signed programs use it too.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace miravon::test {

// Runs a shell command with no standard input (openssl would otherwise wait on a terminal or
// read its caller's input); true when it exits 0.
inline bool run_shell(const std::string& command) {
    return std::system(("exec </dev/null; " + command).c_str()) == 0;
}

inline std::string quoted(const std::string& s) {
    std::string q = "'";
    for (const char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class signing_kit {
public:
    // Makes the trusted root "Miravon Test Root" (anchors()) and an untrusted one
    // ("Other Root") in `dir`.
    explicit signing_kit(std::string dir) : dir_(std::move(dir)) {
        std::ofstream(dir_ + "/kit.cnf", std::ios::binary | std::ios::trunc)
            << ("[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
                "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                "subjectKeyIdentifier = hash\n"
                "[code]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                "extendedKeyUsage = codeSigning\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = "
                "keyid\n"
                "[server]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                "extendedKeyUsage = serverAuth\n"
                "[plain]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n");
        ok_ = make_root("root", "Miravon Test Root") && make_root("other", "Other Root");
    }

    bool ok() const { return ok_; }
    std::string anchors() const { return dir_ + "/root.pem"; }
    std::string other_anchors() const { return dir_ + "/other.pem"; }

    // A signer `name` with the subject `subject` ("/CN=..."), issued by "root" or "other";
    // `usage` is "code" (code signing), "server" (server authentication only) or "plain"
    // (no extended key usage).
    bool make_signer(const std::string& name, const std::string& subject, const std::string& issuer = "root",
                     const std::string& usage = "code") {
        const std::string key = dir_ + "/" + name + ".key", cert = dir_ + "/" + name + ".pem";
        return run_shell("openssl req -new -config " + quoted(dir_ + "/kit.cnf") +
                         " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + quoted(key) +
                         " -subj " + quoted(subject) + " 2>/dev/null | openssl x509 -req -CA " +
                         quoted(dir_ + "/" + issuer + ".pem") + " -CAkey " +
                         quoted(dir_ + "/" + issuer + ".key") + " -set_serial " + std::to_string(++serial_) +
                         " -days 3 -extfile " + quoted(dir_ + "/kit.cnf") + " -extensions " + usage +
                         " -out " + quoted(cert) + " 2>/dev/null");
    }

    // Writes "<file>.p7s", a detached DER signature of `file` by `signer`.
    bool sign(const std::string& file, const std::string& signer) const {
        return run_shell("openssl cms -sign -binary -in " + quoted(file) + " -signer " +
                         quoted(dir_ + "/" + signer + ".pem") + " -inkey " +
                         quoted(dir_ + "/" + signer + ".key") + " -outform DER -out " +
                         quoted(file + ".p7s"));
    }

private:
    bool make_root(const std::string& name, const std::string& cn) {
        return run_shell("openssl req -x509 -config " + quoted(dir_ + "/kit.cnf") +
                         " -extensions ca -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                         quoted(dir_ + "/" + name + ".key") + " -out " + quoted(dir_ + "/" + name + ".pem") +
                         " -days 3 -subj " + quoted("/CN=" + cn) + " 2>/dev/null");
    }

    std::string dir_;
    bool ok_ = false;
    int serial_ = 1;
};

}  // namespace miravon::test
