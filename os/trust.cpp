/*
 * Checks detached signatures over files and looks for signs that library loading is redirected.
 * verify_file opens the file once and hands the descriptor to verify_descriptor, which loads the
 * anchors, parses the signature, checks it over the descriptor's bytes and then tests the key
 * usage of the signers. A step that fails leaves the later handles null, so the answer falls
 * through to false. The redirection checks stand apart from this; the two that look at a process
 * both build a list of entries for environment_redirects_loader.
 */
#include "os/trust.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <memory>

extern char** environ;

namespace os::trust {

namespace {

// A signature larger than this is no signature of ours.
constexpr long kMaxSignatureBytes = 1 << 20;

// Binds an OpenSSL free function to unique_ptr at compile time. F must return void, which is why
// BIOs use BIO_free_all and not BIO_free, which returns an int.
template <class T, void (*F)(T*)>
struct deleter {
    void operator()(T* p) const { F(p); }
};
using bio_ptr = std::unique_ptr<BIO, deleter<BIO, BIO_free_all>>;
using cms_ptr = std::unique_ptr<CMS_ContentInfo, deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using store_ptr = std::unique_ptr<X509_STORE, deleter<X509_STORE, X509_STORE_free>>;

// Frees the stack alone: the certificates in it still belong to the CMS object that
// CMS_get0_signers took them from.
void free_signers(STACK_OF(X509) * s) {
    sk_X509_free(s);
}
using signers_ptr = std::unique_ptr<STACK_OF(X509), deleter<STACK_OF(X509), free_signers>>;

// Roots from every readable PEM file; a file that cannot be read adds nothing.
store_ptr load_anchors(const std::vector<std::string>& anchor_files) {
    store_ptr store(X509_STORE_new());
    if (!store) return nullptr;
    int loaded = 0;
    for (const auto& file : anchor_files) {
        bio_ptr in(BIO_new_file(file.c_str(), "r"));
        if (!in) continue;
        // One file may hold several certificates; the loop ends when no further one can be parsed.
        // The store takes its own reference, so ours is released whether or not the add succeeded.
        while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
            if (X509_STORE_add_cert(store.get(), cert) == 1) ++loaded;
            X509_free(cert);
        }
    }
    // Reaching the end of a PEM file is itself reported as an error, so the queue is emptied even
    // after success.
    ERR_clear_error();
    // Without a single root nothing could verify; null makes verify_descriptor answer false.
    if (loaded == 0) return nullptr;
    // The anchors stand for code signing only: any purpose passes the chain check, and
    // the signer's own key usage is tested below.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    return store;
}

// Opens without blocking, so that a pipe put where a file should be is refused, not waited on.
int open_for_reading(const std::string& file) {
    return open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

cms_ptr read_signature(const std::string& file) {
    const int fd = open_for_reading(file);
    if (fd < 0) return nullptr;
    struct stat st;
    // The size is checked before parsing: 1 to 1048576 bytes are accepted, so an empty or huge
    // file never reaches the decoder.
    const bool plausible =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxSignatureBytes;
    bio_ptr in(plausible ? BIO_new_fd(fd, BIO_CLOSE) : nullptr);
    // From here on a BIO owns the descriptor and closes it; only when there is none must it be
    // closed by hand.
    if (!in) {
        close(fd);
        return nullptr;
    }
    return cms_ptr(d2i_CMS_bio(in.get(), nullptr));
}

// OpenSSL answers UINT32_MAX when the certificate has no extended key usage extension, which means
// unrestricted. Otherwise the code-signing bit must be among those set.
bool allows_code_signing(X509* cert) {
    const uint32_t xku = X509_get_extended_key_usage(cert);
    return xku == UINT32_MAX || (xku & XKU_CODE_SIGN) != 0;
}

std::string simple_display_name(X509* cert) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    for (const int nid :
         {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        // Starting from -1 finds the first entry of this kind. An attribute that is absent or
        // cannot be converted passes the turn to the next in the list.
        const int at = X509_NAME_get_index_by_NID(subject, nid, -1);
        if (at < 0) continue;
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, value);
        if (n < 0) continue;
        std::string name(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
        OPENSSL_free(utf8);
        return name;
    }
    return {};
}

}  // namespace

std::string signature_path(const std::string& path) {
    return path + ".p7s";
}

bool verify_descriptor(int fd, const std::string& signature_file,
                       const std::vector<std::string>& anchor_files, std::string* signer_name) {
    struct stat st;
    // Hashing must begin at byte 0 wherever the caller left the offset, so a descriptor that
    // cannot seek is refused.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || lseek(fd, 0, SEEK_SET) != 0) return false;
    store_ptr store = load_anchors(anchor_files);
    cms_ptr cms = store ? read_signature(signature_file) : nullptr;
    // BIO_NOCLOSE leaves the descriptor with the caller; verify_file closes it itself afterwards.
    bio_ptr content(cms ? BIO_new_fd(fd, BIO_NOCLOSE) : nullptr);
    // CMS_BINARY hashes the bytes as they are; without it line ends would be translated as for
    // text and the digest would differ.
    bool ok = content && CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) == 1;
    std::string name;
    if (ok) {
        signers_ptr signers(CMS_get0_signers(cms.get()));
        X509* first = signers && sk_X509_num(signers.get()) > 0 ? sk_X509_value(signers.get(), 0) : nullptr;
        // Every signer must pass, not only the one whose name is reported: with two signers, one
        // restricted to another usage makes the whole answer false.
        for (int i = 0; ok && signers && i < sk_X509_num(signers.get()); ++i)
            ok = allows_code_signing(sk_X509_value(signers.get(), i));
        ok = ok && first != nullptr;
        if (ok) name = simple_display_name(first);
    }
    ERR_clear_error();
    // The caller's string is written only on success and keeps its old value otherwise; a null
    // pointer means the name is not wanted.
    if (ok && signer_name != nullptr) *signer_name = std::move(name);
    return ok;
}

bool verify_file(const std::string& path, const std::vector<std::string>& anchor_files,
                 std::string* signer_name) {
    const int fd = open_for_reading(path);
    if (fd < 0) return false;
    const bool ok = verify_descriptor(fd, signature_path(path), anchor_files, signer_name);
    close(fd);
    return ok;
}

// Uses lstat, so a symbolic link counts even when its target is missing, and so does a directory
// of that name.
bool redirection_files_present(const std::string& path) {
    struct stat st;
    for (const char* suffix : {".local", ".manifest", ".config"})
        if (lstat((path + suffix).c_str(), &st) == 0) return true;
    return false;
}

bool environment_redirects_loader(const std::vector<std::string>& environment) {
    for (const auto& entry : environment) {
        for (const std::string_view name : {"LD_PRELOAD=", "LD_LIBRARY_PATH="}) {
            // The entry must be longer than the prefix: "LD_PRELOAD=" has 11 characters and does
            // not count, while "LD_PRELOAD=x" has 12 and does.
            if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0) return true;
        }
    }
    return false;
}

bool process_redirects_loader(pid_t pid) {
    if (pid <= 0) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return true;
    const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Empty also while a process is still being started, before its environment is set up.
    if (in.bad() || block.empty()) return true;
    std::vector<std::string> environment;
    // Entries are separated by NUL bytes. For "A=1\0B=2\0" the entries start at 0 and 4, then `at`
    // becomes 8, the block's size, and the loop ends without an empty extra entry. A last entry
    // lacking its NUL runs to the end of the block.
    for (size_t at = 0; at < block.size();) {
        size_t end = block.find('\0', at);
        if (end == std::string::npos) end = block.size();
        environment.emplace_back(block, at, end - at);
        at = end + 1;
    }
    return environment_redirects_loader(environment);
}

bool own_loader_redirected() {
    std::vector<std::string> environment;
    // The environ pointer itself can be null, for instance after clearenv, so it is tested along
    // with the entry.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        environment.emplace_back(*e);
    return environment_redirects_loader(environment);
}

}  // namespace os::trust
