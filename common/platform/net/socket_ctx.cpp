/*
 * Builds and maintains descriptions of socket endpoints: protocol bits, host, port, binary address
 * and connection settings. A context starts from a url, from a host and port, or from a binary
 * address. Address literals are converted at once, while a host name stays unresolved until a
 * lookup supplies its address, for example through merge_resolved. The port is held both in m_port
 * and inside m_addr, and code that changes one has to bring the other along. Several addresses
 * form a chain through m_next, which cloning, comparing and logging walk from the head.
 */
#include "common/platform/net/socket_ctx.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/platform/net/dns_provider.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/text_stream.h"

namespace tvn {

namespace {

constexpr size_t kTextBufferSize = 1024;

// Text made only of blanks gives an empty string; the early return keeps npos out of the substr
// arithmetic.
std::string trim_blanks(const std::string& s) {
    const char* blanks = "\r\n \t";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

bool contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

// inet_addr also takes shortened forms, so "127.1" counts as a literal for 127.0.0.1.
bool is_ipv4_literal(const char* text) {
    return text && inet_addr(text) != INADDR_NONE;
}

bool is_ipv6_literal(const char* text) {
    if (!text || !*text) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    // AI_NUMERICHOST limits the call to parsing. Without it, a host name would start a DNS lookup
    // here and block the caller.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &list) != 0) return false;
    freeaddrinfo(list);
    return true;
}

// Each context owns its own duplicate of the data, which is why the destructor can release it
// without regard to the caller's block.
msg_db_t* duplicate_or_null(const msg_db_t* db) {
    return db ? db->duplicate() : nullptr;
}

void release_chain(msg_db_t** chain) {
    msg_db_t::release_ptr(chain);
}

}  // namespace

socket_ctx_t::~socket_ctx_t() {
    release_chain(&m_data);
    release_chain(&m_peer_data);
}

// The url is kept as the caller wrote it. A host name in it leaves the context unresolved, which
// is not reported as an error; null comes back only when memory runs out.
socket_ctx_t* socket_ctx_t::create(const char* url, int32_t flags, int32_t retries, const msg_db_t* data) {
    auto* ctx = new (std::nothrow) socket_ctx_t();  // the caller holds it by its count
    if (!ctx) return nullptr;
    ctx->m_url = url ? url : "";
    ctx->m_flags = flags;
    ctx->m_retries = retries;
    ctx->m_data = duplicate_or_null(data);
    ctx->init_from_url(ctx->m_url.c_str(), flags);
    return ctx;
}

socket_ctx_t* socket_ctx_t::create(const char* host, uint16_t port, int32_t kind, int32_t flags,
                                   int32_t retries, const msg_db_t* data) {
    auto* ctx = new (std::nothrow) socket_ctx_t();  // the caller holds it by its count
    if (!ctx) return nullptr;
    ctx->m_host = host ? host : "0.0.0.0";
    ctx->m_port = port;
    ctx->m_kind = kind;
    ctx->m_flags = flags;
    ctx->m_retries = retries;
    ctx->m_data = duplicate_or_null(data);
    // The status is ignored on purpose of the flow: a host name gives 15 here, yet family, address
    // length and port are already set for a later lookup.
    ctx->resolve();
    ctx->m_host = trim_blanks(ctx->m_host);
    str_tolower(ctx->m_host.data(), ctx->m_host.size());
    ctx->apply_version_rule();
    ctx->build_url();
    return ctx;
}

// The bytes are taken over without from_system_addr, so the family number must already be the
// library's own; a family other than family_inet6 is treated as IPv4. A null address gives an
// unresolved context with version 0 and no url.
socket_ctx_t* socket_ctx_t::create(const sockaddr* addr, int32_t kind, int32_t flags) {
    auto* ctx = new (std::nothrow) socket_ctx_t();  // the caller holds it by its count
    if (!ctx) return nullptr;
    ctx->m_kind = kind;
    ctx->m_flags = flags;
    ctx->m_retries = -1;
    if (!addr) {
        ctx->m_addr_ver = 0;
        return ctx;
    }
    ctx->m_family = addr->sa_family;
    ctx->m_addr_ver = ctx->m_family == family_inet6 ? 2 : 1;
    // These lengths also set how much is read from addr: 28 bytes for version 2, otherwise 16. The
    // caller's storage must be at least that large.
    ctx->m_addr_len = ctx->m_addr_ver == 2 ? 28 : 16;
    std::memcpy(ctx->m_addr, addr, static_cast<size_t>(ctx->m_addr_len));
    // m_port has to be taken from the copied address before build_url writes it into the text.
    ctx->update_port();
    ctx->m_resolved = true;
    ctx->m_host = addr_text(ctx->m_addr_ver, ctx->m_addr);
    ctx->apply_version_rule();
    ctx->build_url();
    return ctx;
}

bool socket_ctx_t::parse_url(const char* text, int32_t* kind, std::string* host, uint16_t* port,
                             int32_t flags) {
    std::string t = trim_blanks(text ? text : "");
    str_toupper(t.data(), t.size());
    int32_t k = 0;
    std::string rest = t;
    const size_t sep = t.find("://");
    if (sep != std::string::npos) {
        const std::string scheme = t.substr(0, sep);
        rest = t.substr(sep + 3);
        if (contains(scheme, "TUNNEL")) k |= kind::tunnel;
        bool dtls = false;
        // The scheme is searched for words, not compared as a whole, so longer words must be
        // tested before the shorter ones they contain: DTLS_SCTP also contains DTLS, and would
        // otherwise take the plain DTLS branch.
        if (contains(scheme, "DTLS_SCTP")) {
            k = 0x601;
        } else if (contains(scheme, "SSL_SCTP")) {
            k = 0x203;
        } else if (contains(scheme, "DTLS")) {
            k = kind::ssl;
            dtls = true;
        }
        // Plain DTLS runs over datagrams and is therefore kept out of the stream branch. The SCTP
        // schemes do enter it and get the TCP bit there.
        const bool stream = !dtls && (contains(scheme, "TCP") || contains(scheme, "SSL") ||
                                      contains(scheme, "HTTP") || contains(scheme, "SCTP"));
        if (!stream) {
            // Without the admit_udpv flag the word is passed over, and the url is read as if it
            // were not there.
            if (contains(scheme, "UDPV") && (flags & ctx_flag::admit_udpv)) k |= kind::udpv_pkg;
            if (contains(scheme, "RLB")) {
                k |= kind::rlb;
            } else if (contains(scheme, "PKG")) {
                k |= kind::pkg;
            }
            if (contains(scheme, "UDT")) k |= kind::udt;
        } else {
            k |= kind::tcp;
            if (contains(scheme, "SCTP")) k |= 0x201;
            // The same ordering rule holds here: FHTTP, HTTPS, HTTP_ADAPTOR, HTTPT and HTTPDT all
            // contain HTTP, so the bare word has to come last.
            if (contains(scheme, "FHTTP")) {
                k |= 0x49;
            } else if (contains(scheme, "HTTPS")) {
                k |= 7;
            } else if (contains(scheme, "HTTP_ADAPTOR")) {
                k |= kind::http_adaptor;
            } else if (contains(scheme, "HTTPT")) {
                k |= kind::httpt;
            } else if (contains(scheme, "HTTPDT")) {
                k |= kind::httpdt;
            } else if (contains(scheme, "HTTP")) {
                k |= 5;
            }
            // RLB takes precedence: when both words are present, PKG is not looked at.
            if (contains(scheme, "RLB")) {
                k |= kind::rlb;
            } else if (!(k & kind::pkg) && contains(scheme, "PKG")) {
                k |= kind::pkg;
            }
            if (!kind::has(k, kind::tls) && contains(scheme, "SSL")) k |= kind::tls;
        }
        if (contains(scheme, "PEER_ADDR")) k |= kind::peer_addr;
        if (contains(scheme, "CURL")) k |= kind::curl;
        if (contains(scheme, "MULTI")) k |= kind::multi;
    }
    if (kind) *kind = k;
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
        if (host) *host = rest;
        return false;
    }
    if (host) *host = rest.substr(0, colon);
    // atoi stops at the first character that is not a digit, so "80/PATH" still gives 80, and text
    // without leading digits gives 0.
    if (port) *port = static_cast<uint16_t>(std::atoi(rest.c_str() + colon + 1));
    return true;
}

// An empty host leaves the address fields as they are. A host name is entered as version 1 with
// family and port set; set_ipv4 then fails on it and m_resolved is not set.
void socket_ctx_t::init_from_url(const char* url, int32_t flags) {
    parse_url(url, &m_kind, &m_host, &m_port, flags);
    if (!m_host.empty()) {
        m_addr_ver = 1;
        if (!is_ipv4_literal(m_host.c_str()) && is_ipv6_literal(m_host.c_str())) m_addr_ver = 2;
        if (m_addr_ver == 2) {
            m_family = family_inet6;
            m_addr_len = 28;
            resolve_ipv6(m_host.c_str());
        } else {
            m_family = family_inet;
            m_addr_len = 16;
            set_ipv4(m_host.c_str());
        }
    }
    m_host = trim_blanks(m_host);
    str_tolower(m_host.data(), m_host.size());
    apply_version_rule();
}

// Needs the final m_kind, so it runs after the kind has been parsed or assigned. The first rule
// only raises the version, while force_v3 sets it to 3 whatever it was.
void socket_ctx_t::apply_version_rule() {
    if ((kind::has(m_kind, kind::multi) || kind::has(m_kind, kind::udpv_pkg)) && m_version < 3) m_version = 3;
    if (m_kind & kind::force_v3) {
        m_version = 3;
        carried_byte_ = 5;
    }
}

// Converts literals only. An empty host gives 2, and a name ends in set_ipv4 with 15, because the
// IPv6 path is entered only for text that already parsed as an IPv6 literal.
int socket_ctx_t::resolve() {
    if (m_host.empty()) return 2;
    m_addr_ver = 1;
    if (!is_ipv4_literal(m_host.c_str()) && is_ipv6_literal(m_host.c_str())) m_addr_ver = 2;
    if (m_addr_ver == 2) {
        m_family = family_inet6;
        m_addr_len = 28;
        return resolve_ipv6(m_host.c_str());
    }
    m_family = family_inet;
    m_addr_len = 16;
    return set_ipv4(m_host.c_str());
}

// Both address layouts keep the port at offset 2 in network order, so one function serves both.
// Port 443 is 0x01BB and is stored as the bytes 01 BB.
void socket_ctx_t::set_port_in_addr(uint16_t port) {
    const uint16_t net = htons(port);
    std::memcpy(m_addr + 2, &net, sizeof(net));
}

// The layout is family at offset 0, port at 2 and address at 4. Family and port are written before
// the text is parsed, so they are in place even when a name makes the call return 15. Null text
// stands for 0.0.0.0.
int socket_ctx_t::set_ipv4(const char* text) {
    std::memset(m_addr, 0, sizeof(m_addr));
    const uint16_t family = family_inet;
    std::memcpy(m_addr, &family, sizeof(family));
    m_family = family_inet;
    set_port_in_addr(m_port);
    const in_addr_t address = text ? inet_addr(text) : 0;
    if (address == INADDR_NONE) return 15;
    // inet_addr already returns network byte order, so the value is copied without conversion.
    std::memcpy(m_addr + 4, &address, sizeof(address));
    m_resolved = true;
    return 0;
}

// Uses the first result of getaddrinfo. On failure its error number is returned, and the address
// is left zeroed.
int socket_ctx_t::resolve_ipv6(const char* text) {
    std::memset(m_addr, 0, sizeof(m_addr));
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    addrinfo* list = nullptr;
    const int rv = getaddrinfo(text, nullptr, &hints, &list);
    if (rv != 0) return rv;
    if (list && list->ai_addr) from_system_addr(list->ai_addr, list->ai_addrlen, m_addr);
    freeaddrinfo(list);
    const uint16_t family = family_inet6;
    std::memcpy(m_addr, &family, sizeof(family));
    m_family = family_inet6;
    m_resolved = true;
    // The port goes in last: no service was given to the lookup, so the converted address carries
    // port 0 and would overwrite an earlier value.
    set_port_in_addr(m_port);
    return 0;
}

void socket_ctx_t::build_url() {
    if (!m_url.empty()) return;
    char buffer[kTextBufferSize];
    text_stream_t s(buffer, sizeof(buffer));
    bool first = true;
    auto word = [&](const char* w) {
        if (!first) s << "|";
        s << w;
        first = false;
    };
    if (m_kind & kind::tcp) {
        word("TCP");
        if (kind::has(m_kind, kind::tls)) word("SSL");
        if (kind::has(m_kind, kind::http_adaptor)) {
            word("HTTP_ADAPTOR");
        } else if (kind::has(m_kind, kind::httpdt)) {
            word("HTTPDT");
        } else if (kind::has(m_kind, kind::httpt)) {
            word("HTTPT");
        } else if (kind::has(m_kind, 5)) {
            word("HTTPS");
        }
        if (kind::has(m_kind, kind::curl)) word("CURL");
    } else {
        word("UDP");
    }
    if (kind::has(m_kind, kind::rlb)) {
        word("RLB");
    } else if (m_kind & kind::pkg) {
        word("PKG");
    }
    if (kind::has(m_kind, kind::multi)) word("MULTI");
    if (m_kind & kind::tunnel) word("TUNNEL");
    s << "://" << m_host << ":" << m_port;
    m_url.assign(s.buffer(), s.length());
}

// IPv6 is written in full, without "::" shortening, so equal addresses give equal text and can be
// compared as strings. That takes 32 digits and 7 colons, 39 characters, which fits the buffer.
std::string socket_ctx_t::addr_text(int32_t version, const uint8_t* address) {
    char buffer[48];
    text_stream_t s(buffer, sizeof(buffer));
    if (version == 1) {
        const uint8_t* a = address + 4;
        s << a[0] << "." << a[1] << "." << a[2] << "." << a[3];
    } else {
        const uint8_t* a = address + 8;
        static const char digits[] = "0123456789abcdef";
        for (int i = 0; i < 16; ++i) {
            if (i > 0 && i % 2 == 0) s << ':';
            s << digits[a[i] >> 4] << digits[a[i] & 15];
        }
    }
    return std::string(s.buffer(), s.length());
}

// An unresolved context answers with its host name, so comparisons made through this text still
// work before a lookup.
std::string socket_ctx_t::get_display_addr() const {
    return m_resolved ? addr_text(m_addr_ver, m_addr) : m_host;
}

std::string socket_ctx_t::to_stream() const {
    char buffer[kTextBufferSize];
    text_stream_t s(buffer, sizeof(buffer));
    s << " SOCKET_CTX:[";
    int32_t n = 0;
    for (const socket_ctx_t* c = this; c; c = c->m_next.get(), ++n) {
        if (n > 0) s << "|";
        s << "*" << n << "*," << static_cast<const void*>(c) << ";" << c->m_addr_ver << ";" << c->m_url
          << ";";
        // The host is printed only when the url does not already contain it; "-" marks the
        // omission.
        if (c->m_url.find(c->m_host) == std::string::npos) {
            s << c->m_host;
        } else {
            s << "-";
        }
        s << ";";
        if (c->m_resolved) s << c->get_display_addr();
        s << "(" << c->m_port << ")" << c->m_retries << ";";
        s.set_radix(text_stream_t::radix_bin);
        s << c->m_kind;
        // The radix stays in force for later numbers, so it must go back to decimal before the
        // family and flags.
        s.set_radix(text_stream_t::radix_dec);
        s << ";" << c->m_family << ";" << c->m_flags;
    }
    s << "]";
    return std::string(s.buffer(), s.length());
}

// Compares address version and address text, not the port, so one address on two ports counts as
// already present. A different host name with the same address is logged but still counts as a
// match.
bool socket_ctx_t::is_avaialbe(const socket_ctx_t* other) const {
    if (!other) return false;
    const std::string wanted = other->get_display_addr();
    for (const socket_ctx_t* c = this; c; c = c->m_next.get()) {
        if (other->m_addr_ver != c->m_addr_ver || wanted != c->get_display_addr()) continue;
        if (other->m_host != c->m_host) {
            TVN_LOG(WARNING, "socket_ctx_t::is_avaialbe different host with same address"
                                 << ", ctx = " << other->to_stream() << ", _cursor_ctx = " << c->to_stream()
                                 << ", this = " << static_cast<const void*>(this));
        }
        return true;
    }
    return false;
}

int socket_ctx_t::append(socket_ctx_t* other) {
    if (!other) return 2;
    if (is_avaialbe(other)) return 4;
    // The new context goes directly behind the head: appending B and then C to A gives A, C, B.
    // Its link must be set before the head's, or the rest of the chain would be lost. An earlier
    // link of the new context is replaced, so single contexts should be passed.
    other->m_next = m_next;
    m_next = other;
    return 0;
}

// Counts this context too, so the result is at least 1.
int32_t socket_ctx_t::chain_length() const {
    int32_t n = 0;
    for (const socket_ctx_t* c = this; c; c = c->m_next.get())
        ++n;
    return n;
}

bool socket_ctx_t::is_name() const {
    return !is_ipv4_literal(m_host.c_str()) && !is_ipv6_literal(m_host.c_str());
}

// The counterpart of set_port_in_addr, for use after the binary address has been filled from
// outside, as bind does with the port chosen by the system.
uint16_t socket_ctx_t::update_port() {
    uint16_t net = 0;
    std::memcpy(&net, m_addr + 2, sizeof(net));
    m_port = ntohs(net);
    return m_port;
}

// The comparison is case-sensitive and relies on hosts having been lowered when their contexts
// were created.
bool socket_ctx_t::same_host(const socket_ctx_t* other) const {
    return other && m_host == other->m_host && m_addr_ver == other->m_addr_ver;
}

// Kind and port pass through create, because copy_from does not carry them. copy_from then
// replaces what create derived, including the url and the address. The link to the next context is
// not copied.
socket_ctx_t* socket_ctx_t::clone_one() const {
    socket_ctx_t* copy = create(m_host.c_str(), m_port, m_kind, m_flags, m_retries, m_data);
    if (copy) copy->copy_from(this);
    return copy;
}

socket_ctx_t* socket_ctx_t::clone() const {
    socket_ctx_t* head = clone_one();
    if (!head) return nullptr;
    for (const socket_ctx_t* c = m_next.get(); c; c = c->m_next.get()) {
        // A refused copy is not an error: it is dropped, and the clone goes on without it.
        ref_auto_ptr<socket_ctx_t> copy(c->clone_one());  // freed here when append refuses it
        head->append(copy);
    }
    return head;
}

void socket_ctx_t::copy_from(const socket_ctx_t* src) {
    // The self test is necessary: the data is released below before it is duplicated, so copying a
    // context onto itself would read freed data.
    if (!src || src == this) return;
    m_host = src->m_host;
    m_url = src->m_url;
    m_canon_name = src->m_canon_name;
    m_addr_ver = src->m_addr_ver;
    m_addr_len = src->m_addr_len;
    m_family = src->m_family;
    m_resolved = src->m_resolved;
    m_flags = src->m_flags;
    std::memcpy(m_addr, src->m_addr, sizeof(m_addr));
    m_retries = src->m_retries;
    m_rlb_rcv_size = src->m_rlb_rcv_size;
    m_rlb_snd_size = src->m_rlb_snd_size;
    m_alive_time = src->m_alive_time;
    m_version = src->m_version;
    m_tos = src->m_tos;
    m_tos_replace = src->m_tos_replace;
    release_chain(&m_data);
    m_data = duplicate_or_null(src->m_data);
    release_chain(&m_peer_data);
    m_peer_data = duplicate_or_null(src->m_peer_data);
    carried_ints_[1] = src->carried_ints_[1];
    carried_ints_[2] = src->carried_ints_[2];
    carried_byte_ = src->carried_byte_;
    m_ssl_ctx = src->m_ssl_ctx;
    m_ssl_verify_mode = src->m_ssl_verify_mode;
    m_ssl_check_level = src->m_ssl_check_level;
    m_ssl_option = src->m_ssl_option;
}

// Code 0 means no error, and it leaves an earlier stored code in place.
void socket_ctx_t::export_ssl_error(uint64_t code) {
    if (code == 0) return;
    m_ssl_error = code;
    log_ssl_error(code, this);
}

void socket_ctx_t::merge_resolved(const socket_ctx_t* resolved) {
    const socket_ctx_t* r = resolved;
    socket_ctx_t* c = this;
    while (c && r) {
        if (m_host != r->m_host) {
            c = c->m_next.get();
            continue;
        }
        c->m_canon_name = r->m_canon_name;
        c->m_addr_ver = r->m_addr_ver;
        c->m_addr_len = r->m_addr_len;
        c->m_resolved = r->m_resolved;
        std::memcpy(c->m_addr, r->m_addr, r->m_addr_ver == 1 ? 16 : 28);
        // The copied address brings the port of the lookup with it, so this context's port has to
        // be written after the copy.
        c->set_port_in_addr(m_port);
        c->m_flags = r->m_flags;
        c->m_family = r->m_family;
        c = c->m_next.get();
        r = r->m_next.get();
    }
    // Results beyond this chain join it, each on this head's port (a cached lookup may have
    // been made for another port of the same host).
    for (; r; r = r->m_next.get()) {
        ref_auto_ptr<socket_ctx_t> extra(r->clone_one());  // freed here when append refuses it
        if (!extra) break;
        // The clone has the lookup's port in both places, so m_port and the address are changed
        // together.
        extra->m_port = m_port;
        extra->set_port_in_addr(m_port);
        append(extra);
    }
}

// Both sizes must be among the allowed ones, or neither is stored: 256 and 512 are accepted, while
// 256 and 100 give 12 and change no size. The version is raised ahead of these tests, so it also
// rises on a refused call.
int socket_ctx_t::set_rlb_size(uint16_t rcv, uint16_t snd) {
    if (m_version < 3) m_version = 3;
    if (!(m_kind & (kind::rlb_bit | kind::pkg))) return 12;
    auto allowed = [](uint16_t v) { return v == 32 || v == 64 || v == 128 || v == 256 || v == 512; };
    if (!allowed(rcv) || !allowed(snd)) return 12;
    m_rlb_rcv_size = rcv;
    m_rlb_snd_size = snd;
    return 0;
}

// Accepts 10 seconds to one hour, both ends included. A context without the RLB or PKG bits gives
// 12, and a time outside the range gives 8.
int socket_ctx_t::set_alive_time(int32_t ms) {
    if (m_version < 3) m_version = 3;
    if (!(m_kind & (kind::rlb_bit | kind::pkg))) return 12;
    if (ms < 10000 || ms > 3600000) return 8;
    m_alive_time = ms;
    return 0;
}

int socket_ctx_t::set_version(int32_t v) {
    // The unsigned cast lets one comparison also catch -1, which becomes 65535 and is refused.
    if (static_cast<uint16_t>(v) > 3) return 12;
    m_version = v;
    return 0;
}

// A count is accepted only on a context whose kind has the multi bits; otherwise, or for 0, the
// result is 2 and the old count stays.
int socket_ctx_t::set_multi_count(int32_t n) {
    if (n == 0 || !kind::has(m_kind, kind::multi)) return 2;
    m_multi_count = n;
    return 0;
}

void socket_ctx_t::set_data(const msg_db_t* db) {
    // The duplicate is made before the old data is released, so passing the context's own m_data
    // works. Null clears the data.
    msg_db_t* copy = duplicate_or_null(db);
    release_chain(&m_data);
    m_data = copy;
}

ref_auto_ptr<socket_ctx_t> get_local_host_ctx(dns_provider_t* provider) {
    char name[1024];
    if (gethostname(name, sizeof name) != 0) return nullptr;
    name[sizeof name - 1] = '\0';  // a truncated name comes without its terminator
    if (!provider) provider = dns_provider_t::instance();
    if (!provider) return nullptr;
    // The bare machine name is read as a url without a scheme, so the kind is 0. The smart pointer
    // frees the context when the lookup does not end with kDone.
    ref_auto_ptr<socket_ctx_t> ctx(socket_ctx_t::create(name, 0, 0, nullptr));
    if (!ctx || provider->sync_resolve(ctx.get()) != dns_provider_t::kDone) return nullptr;
    return ctx;
}

// Changes ASCII letters only and does not depend on the locale, so host names compare the same
// everywhere. It stops at n or at the first zero byte, whichever comes first.
void str_tolower(char* text, size_t n) {
    if (!text) return;
    for (size_t i = 0; i < n && text[i]; ++i) {
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
    }
}

void str_toupper(char* text, size_t n) {
    if (!text) return;
    for (size_t i = 0; i < n && text[i]; ++i) {
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    }
}

}  // namespace tvn
