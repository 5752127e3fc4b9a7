// One endpoint of a connection: host text, resolved address, port, and the kind bits that
// choose the transport stack (plain TCP or UDP, TLS, HTTP tunnels, the package protocol,
// multi-sockets …). Every socket, acceptor and connector holds its local and remote ends
// as counted contexts; several alternative addresses of one peer hang off the first one as
// a chain (m_next).
//
// The text form is "SCHEME://host:port". The scheme is read as a set of words — every test
// is a substring test, so "SSL_TCP" is both SSL and TCP — giving the kind bits below; the
// host is trimmed and lower-cased.
//
// A context has no lock: its creator and the owner thread write it before a socket posts its
// work, and the network thread's connection objects afterwards, never two at once.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "common/platform/net/socket_sys.h"
#include "common/platform/tp/ssl_ctx.h"
#include "common/platform/util/ref_count.h"

namespace tvn {

class msg_db_t;

// Kind bits (m_kind).
namespace kind {
inline constexpr int32_t tcp = 0x1;  // stream transport; without it a datagram one
inline constexpr int32_t ssl = 0x2;  // TLS with tcp, DTLS without
inline constexpr int32_t http = 0x4;
inline constexpr int32_t pkg = 0x8;
inline constexpr int32_t udt = 0x10;
inline constexpr int32_t rlb_bit = 0x20;  // always together with pkg
inline constexpr int32_t fhttp = 0x40;
inline constexpr int32_t peer_addr = 0x80;  // datagrams are delivered with their sender
inline constexpr int32_t curl_bit = 0x100;  // always with tcp
inline constexpr int32_t sctp = 0x200;
inline constexpr int32_t dtls_sctp = 0x400;
inline constexpr int32_t multi_bit = 0x800;  // always with pkg
inline constexpr int32_t tunnel = 0x1000;
inline constexpr int32_t http_adaptor_bit = 0x2000;
inline constexpr int32_t httpt_bit = 0x4000;
inline constexpr int32_t httpdt_bit = 0x8000;
inline constexpr int32_t fixed_peer = 0x20000;
inline constexpr int32_t udpv = 0x40000;
inline constexpr int32_t force_v3 = 0x80000;

// Composite kinds, each tested as "all bits set".
inline constexpr int32_t tls = 0x3;
inline constexpr int32_t curl = 0x101;
inline constexpr int32_t rlb = 0x28;
inline constexpr int32_t multi = 0x808;
inline constexpr int32_t udpv_pkg = 0x40008;
inline constexpr int32_t http_adaptor = 0x2001;
inline constexpr int32_t httpt = 0x5001;
inline constexpr int32_t httpdt = 0xd001;

constexpr bool has(int32_t value, int32_t bits) {
    return (value & bits) == bits;
}
}  // namespace kind

// Context flag bits (m_flags).
namespace ctx_flag {
inline constexpr int32_t bind = 0x1;        // bind or listen on this local address
inline constexpr int32_t admit_udpv = 0x2;  // the scheme word "UDPV" counts
}  // namespace ctx_flag

class socket_ctx_t : public ref_count_t<null_lock> {
public:
    // New contexts, no reference taken; null when out of memory. data (may be null) is
    // duplicated into m_data.
    static socket_ctx_t* create(const char* url, int32_t flags, int32_t retries, const msg_db_t* data);
    // A null host means "0.0.0.0"; the text form is built from the kind, host and port.
    static socket_ctx_t* create(const char* host, uint16_t port, int32_t kind, int32_t flags, int32_t retries,
                                const msg_db_t* data);
    // From a socket address in the library's numbering (family 2 with 16 bytes or 23 with
    // 28): resolved at once. A null address gives a context with every default and version 0.
    static socket_ctx_t* create(const sockaddr* addr, int32_t kind, int32_t flags);

    // Reads the scheme words into *kind, splits host and port at the last ':' → true when a
    // port was there (else *port is left as it is). The host comes back upper-cased.
    static bool parse_url(const char* text, int32_t* kind, std::string* host, uint16_t* port, int32_t flags);

    // " SOCKET_CTX:[…]" describing every context of the chain from this one.
    std::string to_stream() const;
    // The address as text when resolved, else the host.
    std::string get_display_addr() const;

    // Whether other's address is already in this chain; a different host text behind the
    // same address is logged.
    bool is_avaialbe(const socket_ctx_t* other) const;
    // Inserts other right after this (head) context → 0; 2 for null; 4 when its address is
    // already in the chain (nothing inserted). Later appends therefore come first.
    int append(socket_ctx_t* other);
    socket_ctx_t* get_next() const { return m_next.get(); }
    int32_t chain_length() const;

    bool is_ipv4() const { return m_addr_ver == 1; }
    bool is_ipv6() const { return m_addr_ver == 2; }
    bool is_name() const;  // neither an IPv4 nor an IPv6 literal
    int32_t addr_len() const { return is_ipv4() ? 16 : 28; }
    uint16_t update_port();  // m_port from the port inside m_addr
    bool same_host(const socket_ctx_t* other) const;

    // Copies, no reference taken. clone() copies the whole chain (in append order, so a
    // chain of three or more comes back with its tail reversed); clone_one() this context.
    socket_ctx_t* clone() const;
    socket_ctx_t* clone_one() const;
    void copy_from(const socket_ctx_t* src);
    // Takes the addresses of a name lookup for this host: the contexts of this chain are
    // filled in turn, and results beyond the chain are appended, all on this head's port.
    void merge_resolved(const socket_ctx_t* resolved);

    int set_rlb_size(uint16_t rcv, uint16_t snd);  // 0; 12 not RLB/PKG or a size not 32…512
    int set_alive_time(int32_t ms);                // 0; 12 not RLB/PKG; 8 outside 10 s … 1 h
    int set_version(int32_t v);                    // 0; 12 above 3
    int set_multi_count(int32_t n);                // 0; 2 for 0 or a context that is not MULTI
    void set_data(const msg_db_t* db);             // a duplicate replaces m_data (null clears)
    void set_tos(int32_t value, bool replace) {
        m_tos = value;
        m_tos_replace = replace;
    }
    void set_ext(ref_count_it* obj) { m_ext = obj; }

    // Address filling: an IPv4 literal into m_addr → 0, 15 when not one; an IPv6 literal or
    // name by getaddrinfo → 0 or its error; resolve() picks by the host text (2 for none).
    int set_ipv4(const char* text);
    int resolve_ipv6(const char* text);
    int resolve();
    // The text form from kind, host and port, when there is none yet.
    void build_url();

    // Dotted decimal, or eight colon-joined groups of four lower-case hexadecimal digits.
    static std::string addr_text(int32_t version, const uint8_t* address);

    uint8_t m_addr[addr_storage_size] = {};  // family in the library's numbering, port big-endian
    int32_t m_family = 0;
    int32_t m_addr_ver = 1;
    int32_t m_kind = 0;
    std::string m_url;
    std::string m_host;
    std::string m_canon_name;
    uint16_t m_port = 0;
    int32_t m_flags = 0;
    bool m_resolved = false;
    int32_t m_addr_len = 16;
    int32_t m_retries = 0;
    msg_db_t* m_data = nullptr;  // owned chain
    uint16_t m_rlb_rcv_size = 64;
    uint16_t m_rlb_snd_size = 64;
    int32_t m_alive_time = 30000;
    int32_t m_version = 2;
    int32_t m_multi_count = 4;
    msg_db_t* m_peer_data = nullptr;  // owned chain
    int32_t m_tos = 0;
    bool m_tos_replace = false;
    ref_auto_ptr<ref_count_it> m_ext;
    ref_auto_ptr<socket_ctx_t> m_next;

    // TLS. The context's own TLS context is optional; without one, the verify mode and check
    // level below go into each connection's settings record (the server is verified unless
    // the mode is set to 0). The handshake leaves the peer certificate's description, and a
    // failed one the last TLS error and its text.
    ref_auto_ptr<ssl_context_t> m_ssl_ctx;
    int32_t m_ssl_verify_mode = ssl_verify::peer;
    int32_t m_ssl_check_level = 3;
    int32_t m_ssl_option = 0;
    std::string m_peer_cert;
    uint64_t m_ssl_error = 0;
    std::string m_ssl_error_text;
    // A non-zero code becomes the last TLS error and is logged with OpenSSL's text for it.
    void export_ssl_error(uint64_t code);
    void set_ssl_error_text(const std::string& text) { m_ssl_error_text = text; }

    // Carried for the package layer, meaningless here: kept with their defaults and copy
    // rules (the second and third integers and the byte go along in copy_from).
    std::string carried_text_a_;
    int32_t carried_value_ = 64;
    int32_t carried_ints_[3] = {0, 0, 3};
    std::string carried_text_b_;
    int8_t carried_byte_ = 0;

private:
    socket_ctx_t() = default;
    ~socket_ctx_t() override;

    void init_from_url(const char* url, int32_t flags);
    void apply_version_rule();
    void set_port_in_addr(uint16_t port);
};

class dns_provider_t;

// The machine's own host name as a context resolved through the DNS provider (the process's
// provider when `provider` is null); null when the name cannot be read or resolved.
ref_auto_ptr<socket_ctx_t> get_local_host_ctx(dns_provider_t* provider = nullptr);

// Change at most n characters in place, stopping at a NUL; only letters change.
void str_tolower(char* text, size_t n);
void str_toupper(char* text, size_t n);

}  // namespace tvn
