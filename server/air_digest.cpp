// HTTP Digest authentication of the requests the pairing code guards, with the code as the password
// (RFC 2617 without quality of protection): the challenge, and the check of the sender's
// "Authorization" answer. Only the code proves the sender; the user name enters the digest
// but is not compared with anything.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <initializer_list>
#include <string>

#include "server/air_negotiation.h"
#include "server/digest.h"

namespace {

constexpr size_t kNonceSourceBytes = 4;

// The value of `name` (e.g. "nonce=") in a digest header: the text between the double quotes
// that must enclose all of it up to the next comma or the end. False when the parameter is
// absent or its value is not such a quoted text.
bool digest_parameter(std::string_view header, std::string_view name, std::string_view* value) {
    const size_t at = header.find(name);
    if (at == std::string_view::npos) return false;
    const size_t start = at + name.size();
    const size_t comma = header.find(',', start);
    const std::string_view raw =
        header.substr(start, (comma == std::string_view::npos ? header.size() : comma) - start);
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
    *value = raw.substr(1, raw.size() - 2);
    return true;
}

// Lower-case hex MD5 of the parts joined by ':'; the joined text is wiped afterwards, since
// one of the parts may be the code.
std::string md5_of_joined(std::initializer_list<std::string_view> parts) {
    std::string joined;
    bool first = true;
    for (const std::string_view part : parts) {
        if (!first) joined.push_back(':');
        joined.append(part);
        first = false;
    }
    std::string hex;
    md5_hex_append(&hex, joined.data(), joined.size(), false);
    OPENSSL_cleanse(joined.data(), joined.size());
    return hex;
}

}  // namespace

int32_t air_negotiation::new_nonce() {
    nonce_.clear();
    uint8_t random[kNonceSourceBytes];
    if (RAND_bytes(random, sizeof random) == 1) md5_hex_append(&nonce_, random, sizeof random, true);
    return 0;
}

int32_t air_negotiation::check_digest(std::string_view header, std::string_view method,
                                      std::string_view target) {
    if (header.empty() || header.find("Digest ") == std::string_view::npos || nonce_.empty()) return -1;
    std::string_view username, realm, nonce, uri, response;
    if (!digest_parameter(header, "username=", &username) || !digest_parameter(header, "realm=", &realm) ||
        !digest_parameter(header, "nonce=", &nonce) || !digest_parameter(header, "uri=", &uri) ||
        !digest_parameter(header, "response=", &response))
        return -1;
    // The request line's target counts, not the header's "uri=".
    const std::string ha1 = md5_of_joined({username, realm, pairing_code_});
    const std::string ha2 = md5_of_joined({method, target});
    const std::string expected = md5_of_joined({ha1, nonce, ha2});
    if (expected.empty() || nonce != nonce_ || response.size() != expected.size() ||
        CRYPTO_memcmp(response.data(), expected.data(), expected.size()) != 0)
        return -1;
    authorized_ = 1;
    code_proved_ = true;
    right_proof_ = true;
    return 0;
}

bool air_negotiation::authorize(air_exchange& x) {
    if (!x.authentication_required) return true;
    const std::string_view header = x.request.header("Authorization");
    if (code_failures_ >= kMaxPendingCodeFailures) {
        challenge(x);
        return false;
    }
    if (check_digest(header, x.request.method, x.request.target) == 0) {
        x.authentication_required = false;
        return true;
    }
    // An answer that does not prove the code is a guess; a request without one is not.
    if (!header.empty()) ++code_failures_;
    challenge(x);
    return false;
}

// OPTIONS is challenged in the HTTP form, realm "itunes"; every other request in the RTSP form,
// realm "airplay", with the request's version for the HTTP requests the code guards.
void air_negotiation::challenge(air_exchange& x) {
    new_nonce();
    air_reply& reply = x.reply;
    reply.reset();
    const std::string& method = x.request.method;
    if (air_iequals(method, "OPTIONS")) {
        reply << "HTTP/1.1 401 Unauthorized\r\n";
        x.date_line();
        reply << "Content-Length: 0\r\n"
              << "WWW-Authenticate: Digest realm=\"itunes\", nonce=\"" << nonce_ << "\"\r\n";
    } else {
        const bool http =
            air_iequals(method, "POST") || air_iequals(method, "GET") || air_iequals(method, "PUT");
        reply << (http ? std::string_view(x.request.version) : std::string_view("RTSP/1.0"))
              << " 401 Unauthorized\r\n"
              << "Content-Length: 0\r\n"
              << kServerLine << "WWW-Authenticate: Digest realm=\"airplay\", nonce=\"" << nonce_ << "\"\r\n";
        x.cseq_line();
    }
    reply << kCrLf;
}
