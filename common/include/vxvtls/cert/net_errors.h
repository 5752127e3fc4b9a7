// Network error numbers: 0 is success, every error a negative number grouped by hundreds
// (1-99 general and file, 100-199 connection and TLS, 200-299 certificate, 300-399 HTTP,
// 400-499 cache, 500-599 miscellaneous, 600-699 FTP, 700-799 certificate manager, 800-899
// DNS). The certificate verifier answers in them; their names are what logs and error
// reports show.
#pragma once

#include <string>

namespace vx_x509_verify {

namespace net_error {
inline constexpr int ok = 0;
inline constexpr int io_pending = -1;
inline constexpr int failed = -2;
inline constexpr int unexpected = -9;
inline constexpr int ssl_protocol_error = -107;
inline constexpr int ssl_version_or_cipher_mismatch = -113;
inline constexpr int ssl_pinned_key_not_in_cert_chain = -150;
inline constexpr int cert_common_name_invalid = -200;
inline constexpr int cert_date_invalid = -201;
inline constexpr int cert_authority_invalid = -202;
inline constexpr int cert_contains_errors = -203;
inline constexpr int cert_no_revocation_mechanism = -204;
inline constexpr int cert_unable_to_check_revocation = -205;
inline constexpr int cert_revoked = -206;
inline constexpr int cert_invalid = -207;
inline constexpr int cert_weak_signature_algorithm = -208;
inline constexpr int cert_non_unique_name = -210;
inline constexpr int cert_weak_key = -211;
inline constexpr int cert_name_constraint_violation = -212;
inline constexpr int cert_validity_too_long = -213;
}  // namespace net_error

// "OK" for 0; otherwise "ERR_" and the number's name, or "ERR_<unknown>" for a number that
// has none.
std::string net_error_short_name(int error);
// "net::" and the short name.
std::string net_error_to_string(int error);
// A system error (an errno value) as a network error number; -2 for any error without one.
int map_system_error(int os_error);

}  // namespace vx_x509_verify
