/*
 * Turns network error numbers into printable names and errno values into network error numbers.
 * Names come from a constant table sorted from -1 downwards, which the compiler checks and a
 * binary search reads. The short name puts "ERR_" before the table's text, and the long name puts
 * "net::" before the short one. The errno mapping is a separate switch that does not consult the
 * table, so the numbers written there have to agree with the rows by hand. Nothing here changes
 * shared state, so calls need no order and no lock.
 */
#include "common/include/vxvtls/cert/net_errors.h"

#include <cerrno>
#include <iterator>

namespace vx_x509_verify {

namespace {

// One row of the table. The name is stored without its "ERR_" prefix, which net_error_short_name
// adds, and points to a string literal, so it stays valid for the whole run of the program.
struct named_error_t {
    int number;
    const char* name;
};

// In descending order (-1 first), so that a name is found by binary search.
constexpr named_error_t kNames[] = {
    {-1, "IO_PENDING"},
    {-2, "FAILED"},
    {-3, "ABORTED"},
    {-4, "INVALID_ARGUMENT"},
    {-5, "INVALID_HANDLE"},
    {-6, "FILE_NOT_FOUND"},
    {-7, "TIMED_OUT"},
    {-8, "FILE_TOO_BIG"},
    {-9, "UNEXPECTED"},
    {-10, "ACCESS_DENIED"},
    {-11, "NOT_IMPLEMENTED"},
    {-12, "INSUFFICIENT_RESOURCES"},
    {-13, "OUT_OF_MEMORY"},
    {-14, "UPLOAD_FILE_CHANGED"},
    {-15, "SOCKET_NOT_CONNECTED"},
    {-16, "FILE_EXISTS"},
    {-17, "FILE_PATH_TOO_LONG"},
    {-18, "FILE_NO_SPACE"},
    {-19, "FILE_VIRUS_INFECTED"},
    {-20, "BLOCKED_BY_CLIENT"},
    {-21, "NETWORK_CHANGED"},
    {-22, "BLOCKED_BY_ADMINISTRATOR"},
    {-23, "SOCKET_IS_CONNECTED"},
    {-24, "BLOCKED_ENROLLMENT_CHECK_PENDING"},
    {-25, "UPLOAD_STREAM_REWIND_NOT_SUPPORTED"},
    {-26, "CONTEXT_SHUT_DOWN"},
    {-27, "BLOCKED_BY_RESPONSE"},
    {-100, "CONNECTION_CLOSED"},
    {-101, "CONNECTION_RESET"},
    {-102, "CONNECTION_REFUSED"},
    {-103, "CONNECTION_ABORTED"},
    {-104, "CONNECTION_FAILED"},
    {-105, "NAME_NOT_RESOLVED"},
    {-106, "INTERNET_DISCONNECTED"},
    {-107, "SSL_PROTOCOL_ERROR"},
    {-108, "ADDRESS_INVALID"},
    {-109, "ADDRESS_UNREACHABLE"},
    {-110, "SSL_CLIENT_AUTH_CERT_NEEDED"},
    {-111, "TUNNEL_CONNECTION_FAILED"},
    {-112, "NO_SSL_VERSIONS_ENABLED"},
    {-113, "SSL_VERSION_OR_CIPHER_MISMATCH"},
    {-114, "SSL_RENEGOTIATION_REQUESTED"},
    {-115, "PROXY_AUTH_UNSUPPORTED"},
    {-116, "CERT_ERROR_IN_SSL_RENEGOTIATION"},
    {-117, "BAD_SSL_CLIENT_AUTH_CERT"},
    {-118, "CONNECTION_TIMED_OUT"},
    {-119, "HOST_RESOLVER_QUEUE_TOO_LARGE"},
    {-120, "SOCKS_CONNECTION_FAILED"},
    {-121, "SOCKS_CONNECTION_HOST_UNREACHABLE"},
    {-122, "NPN_NEGOTIATION_FAILED"},
    {-123, "SSL_NO_RENEGOTIATION"},
    {-124, "WINSOCK_UNEXPECTED_WRITTEN_BYTES"},
    {-125, "SSL_DECOMPRESSION_FAILURE_ALERT"},
    {-126, "SSL_BAD_RECORD_MAC_ALERT"},
    {-127, "PROXY_AUTH_REQUESTED"},
    {-129, "SSL_WEAK_SERVER_EPHEMERAL_DH_KEY"},
    {-130, "PROXY_CONNECTION_FAILED"},
    {-131, "MANDATORY_PROXY_CONFIGURATION_FAILED"},
    {-133, "PRECONNECT_MAX_SOCKET_LIMIT"},
    {-134, "SSL_CLIENT_AUTH_PRIVATE_KEY_ACCESS_DENIED"},
    {-135, "SSL_CLIENT_AUTH_CERT_NO_PRIVATE_KEY"},
    {-136, "PROXY_CERTIFICATE_INVALID"},
    {-137, "NAME_RESOLUTION_FAILED"},
    {-138, "NETWORK_ACCESS_DENIED"},
    {-139, "TEMPORARILY_THROTTLED"},
    {-140, "HTTPS_PROXY_TUNNEL_RESPONSE"},
    {-141, "SSL_CLIENT_AUTH_SIGNATURE_FAILED"},
    {-142, "MSG_TOO_BIG"},
    {-143, "SPDY_SESSION_ALREADY_EXISTS"},
    {-145, "WS_PROTOCOL_ERROR"},
    {-147, "ADDRESS_IN_USE"},
    {-148, "SSL_HANDSHAKE_NOT_COMPLETED"},
    {-149, "SSL_BAD_PEER_PUBLIC_KEY"},
    {-150, "SSL_PINNED_KEY_NOT_IN_CERT_CHAIN"},
    {-151, "CLIENT_AUTH_CERT_TYPE_UNSUPPORTED"},
    {-152, "ORIGIN_BOUND_CERT_GENERATION_TYPE_MISMATCH"},
    {-153, "SSL_DECRYPT_ERROR_ALERT"},
    {-154, "WS_THROTTLE_QUEUE_TOO_LARGE"},
    {-156, "SSL_SERVER_CERT_CHANGED"},
    {-157, "SSL_INAPPROPRIATE_FALLBACK"},
    {-158, "CT_NO_SCTS_VERIFIED_OK"},
    {-159, "SSL_UNRECOGNIZED_NAME_ALERT"},
    {-160, "SOCKET_SET_RECEIVE_BUFFER_SIZE_ERROR"},
    {-161, "SOCKET_SET_SEND_BUFFER_SIZE_ERROR"},
    {-162, "SOCKET_RECEIVE_BUFFER_SIZE_UNCHANGEABLE"},
    {-163, "SOCKET_SEND_BUFFER_SIZE_UNCHANGEABLE"},
    {-164, "SSL_CLIENT_AUTH_CERT_BAD_FORMAT"},
    {-165, "SSL_FALLBACK_BEYOND_MINIMUM_VERSION"},
    {-166, "ICANN_NAME_COLLISION"},
    {-167, "SSL_SERVER_CERT_BAD_FORMAT"},
    {-168, "CT_STH_PARSING_FAILED"},
    {-169, "CT_STH_INCOMPLETE"},
    {-170, "UNABLE_TO_REUSE_CONNECTION_FOR_PROXY_AUTH"},
    {-171, "CT_CONSISTENCY_PROOF_PARSING_FAILED"},
    {-200, "CERT_COMMON_NAME_INVALID"},
    {-201, "CERT_DATE_INVALID"},
    {-202, "CERT_AUTHORITY_INVALID"},
    {-203, "CERT_CONTAINS_ERRORS"},
    {-204, "CERT_NO_REVOCATION_MECHANISM"},
    {-205, "CERT_UNABLE_TO_CHECK_REVOCATION"},
    {-206, "CERT_REVOKED"},
    {-207, "CERT_INVALID"},
    {-208, "CERT_WEAK_SIGNATURE_ALGORITHM"},
    {-210, "CERT_NON_UNIQUE_NAME"},
    {-211, "CERT_WEAK_KEY"},
    {-212, "CERT_NAME_CONSTRAINT_VIOLATION"},
    {-213, "CERT_VALIDITY_TOO_LONG"},
    {-214, "CERT_END"},
    {-300, "INVALID_URL"},
    {-301, "DISALLOWED_URL_SCHEME"},
    {-302, "UNKNOWN_URL_SCHEME"},
    {-310, "TOO_MANY_REDIRECTS"},
    {-311, "UNSAFE_REDIRECT"},
    {-312, "UNSAFE_PORT"},
    {-320, "INVALID_RESPONSE"},
    {-321, "INVALID_CHUNKED_ENCODING"},
    {-322, "METHOD_NOT_SUPPORTED"},
    {-323, "UNEXPECTED_PROXY_AUTH"},
    {-324, "EMPTY_RESPONSE"},
    {-325, "RESPONSE_HEADERS_TOO_BIG"},
    {-326, "PAC_STATUS_NOT_OK"},
    {-327, "PAC_SCRIPT_FAILED"},
    {-328, "REQUEST_RANGE_NOT_SATISFIABLE"},
    {-329, "MALFORMED_IDENTITY"},
    {-330, "CONTENT_DECODING_FAILED"},
    {-331, "NETWORK_IO_SUSPENDED"},
    {-332, "SYN_REPLY_NOT_RECEIVED"},
    {-333, "ENCODING_CONVERSION_FAILED"},
    {-334, "UNRECOGNIZED_FTP_DIRECTORY_LISTING_FORMAT"},
    {-335, "INVALID_SPDY_STREAM"},
    {-336, "NO_SUPPORTED_PROXIES"},
    {-337, "SPDY_PROTOCOL_ERROR"},
    {-338, "INVALID_AUTH_CREDENTIALS"},
    {-339, "UNSUPPORTED_AUTH_SCHEME"},
    {-340, "ENCODING_DETECTION_FAILED"},
    {-341, "MISSING_AUTH_CREDENTIALS"},
    {-342, "UNEXPECTED_SECURITY_LIBRARY_STATUS"},
    {-343, "MISCONFIGURED_AUTH_ENVIRONMENT"},
    {-344, "UNDOCUMENTED_SECURITY_LIBRARY_STATUS"},
    {-345, "RESPONSE_BODY_TOO_BIG_TO_DRAIN"},
    {-346, "RESPONSE_HEADERS_MULTIPLE_CONTENT_LENGTH"},
    {-347, "INCOMPLETE_SPDY_HEADERS"},
    {-348, "PAC_NOT_IN_DHCP"},
    {-349, "RESPONSE_HEADERS_MULTIPLE_CONTENT_DISPOSITION"},
    {-350, "RESPONSE_HEADERS_MULTIPLE_LOCATION"},
    {-351, "SPDY_SERVER_REFUSED_STREAM"},
    {-352, "SPDY_PING_FAILED"},
    {-354, "CONTENT_LENGTH_MISMATCH"},
    {-355, "INCOMPLETE_CHUNKED_ENCODING"},
    {-356, "QUIC_PROTOCOL_ERROR"},
    {-357, "RESPONSE_HEADERS_TRUNCATED"},
    {-358, "QUIC_HANDSHAKE_FAILED"},
    {-360, "SPDY_INADEQUATE_TRANSPORT_SECURITY"},
    {-361, "SPDY_FLOW_CONTROL_ERROR"},
    {-362, "SPDY_FRAME_SIZE_ERROR"},
    {-363, "SPDY_COMPRESSION_ERROR"},
    {-364, "PROXY_AUTH_REQUESTED_WITH_NO_CONNECTION"},
    {-365, "HTTP_1_1_REQUIRED"},
    {-366, "PROXY_HTTP_1_1_REQUIRED"},
    {-367, "PAC_SCRIPT_TERMINATED"},
    {-368, "ALTERNATIVE_CERT_NOT_VALID_FOR_ORIGIN"},
    {-369, "TEMPORARY_BACKOFF"},
    {-400, "CACHE_MISS"},
    {-401, "CACHE_READ_FAILURE"},
    {-402, "CACHE_WRITE_FAILURE"},
    {-403, "CACHE_OPERATION_NOT_SUPPORTED"},
    {-404, "CACHE_OPEN_FAILURE"},
    {-405, "CACHE_CREATE_FAILURE"},
    {-406, "CACHE_RACE"},
    {-407, "CACHE_CHECKSUM_READ_FAILURE"},
    {-408, "CACHE_CHECKSUM_MISMATCH"},
    {-409, "CACHE_LOCK_TIMEOUT"},
    {-410, "CACHE_AUTH_FAILURE_AFTER_READ"},
    {-501, "INSECURE_RESPONSE"},
    {-502, "NO_PRIVATE_KEY_FOR_CERT"},
    {-503, "ADD_USER_CERT_FAILED"},
    {-601, "FTP_FAILED"},
    {-602, "FTP_SERVICE_UNAVAILABLE"},
    {-603, "FTP_TRANSFER_ABORTED"},
    {-604, "FTP_FILE_BUSY"},
    {-605, "FTP_SYNTAX_ERROR"},
    {-606, "FTP_COMMAND_NOT_SUPPORTED"},
    {-607, "FTP_BAD_COMMAND_SEQUENCE"},
    {-701, "PKCS12_IMPORT_BAD_PASSWORD"},
    {-702, "PKCS12_IMPORT_FAILED"},
    {-703, "IMPORT_CA_CERT_NOT_CA"},
    {-704, "IMPORT_CERT_ALREADY_EXISTS"},
    {-705, "IMPORT_CA_CERT_FAILED"},
    {-706, "IMPORT_SERVER_CERT_FAILED"},
    {-707, "PKCS12_IMPORT_INVALID_MAC"},
    {-708, "PKCS12_IMPORT_INVALID_FILE"},
    {-709, "PKCS12_IMPORT_UNSUPPORTED"},
    {-710, "KEY_GENERATION_FAILED"},
    {-712, "PRIVATE_KEY_EXPORT_FAILED"},
    {-713, "SELF_SIGNED_CERT_GENERATION_FAILED"},
    {-714, "CERT_DATABASE_CHANGED"},
    {-800, "DNS_MALFORMED_RESPONSE"},
    {-801, "DNS_SERVER_REQUIRES_TCP"},
    {-802, "DNS_SERVER_FAILED"},
    {-803, "DNS_TIMED_OUT"},
    {-804, "DNS_CACHE_MISS"},
    {-805, "DNS_SEARCH_EMPTY"},
    {-806, "DNS_SORT_ERROR"},
};

// Evaluated while compiling. Each number is compared with the one before it, and an equal
// neighbour fails as well, so a number entered twice is refused just like one out of order.
constexpr bool descending() {
    for (size_t i = 1; i < std::size(kNames); ++i)
        if (kNames[i].number >= kNames[i - 1].number) return false;
    return true;
}
// A new row has to go in at its sorted place: -128, for example, belongs between -127 and -129,
// and anywhere else the build stops here. Without this check a misplaced row would compile and
// some lookups would silently miss.
static_assert(descending(), "the names are looked up by binary search");

// Binary search for the exact number. The numbers have gaps (-27 is followed by -100), so a row's
// index cannot be computed from its number. The result belongs to the table and must not be freed.
const char* name_of(int error) {
    // The candidates are the rows from low up to but not including high. With 203 rows the first
    // probe is row 101, which holds -207; a search for -202 goes on with rows 0 to 100, probes row
    // 50 (-123), and then continues with rows 51 to 100.
    size_t low = 0, high = std::size(kNames);
    while (low < high) {
        const size_t mid = (low + high) / 2;
        if (kNames[mid].number == error) return kNames[mid].name;
        // The order is descending, so a row with a greater number lies before the wanted one and
        // the search moves to higher indexes. The comparison is the reverse of the usual ascending
        // search and has to change together with the table's order.
        if (kNames[mid].number > error) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    // The range has become empty: the number falls in a gap, such as -128, lies below -806, or is
    // not negative.
    return nullptr;
}

}  // namespace

// Zero is answered before the lookup because it has no row and its text carries no "ERR_". For
// example, -202 gives "ERR_CERT_AUTHORITY_INVALID", while -128 and any positive number give
// "ERR_<unknown>".
std::string net_error_short_name(int error) {
    if (error == net_error::ok) return "OK";
    const char* name = name_of(error);
    // The missing name must be replaced before the addition, since appending a null pointer to a
    // std::string is undefined behaviour.
    return std::string("ERR_") + (name ? name : "<unknown>");
}

// For example, -7 gives "net::ERR_TIMED_OUT" and 0 gives "net::OK".
std::string net_error_to_string(int error) {
    return "net::" + net_error_short_name(error);
}

// Expects errno as the system sets it, a positive number; a network error number passed in by
// mistake ends in the default branch. Several errno values share one result, so the mapping cannot
// be reversed, and a caller that needs the exact cause must keep the errno value itself. Two
// labels of equal value do not compile, which matters when adding aliases: on Linux EWOULDBLOCK is
// the same number as EAGAIN and is already covered.
int map_system_error(int os_error) {
    switch (os_error) {
        case 0:
            return net_error::ok;
        case ENOENT:
        case ENOTDIR:
            // The results without a constant in net_error are written as plain numbers; the text
            // beside each is its name in kNames.
            return -6;  // FILE_NOT_FOUND
        // Running out of descriptors, in the process (EMFILE) or in the whole system (ENFILE),
        // counts as a lack of resources and not as a fault of the file.
        case EMFILE:
        case ENFILE:
            return -12;  // INSUFFICIENT_RESOURCES
        // A read-only file system, a busy file and an I/O error are reported like a refused
        // permission, so -10 alone does not show that access rights were the cause.
        case EACCES:
        case EPERM:
        case EROFS:
        case EBUSY:
        case EIO:
            return -10;  // ACCESS_DENIED
        case EBADF:
            return -5;  // INVALID_HANDLE
        case ENOMEM:
            return -13;  // OUT_OF_MEMORY
        // EFBIG joins the full disk here, so this function never returns -8 (FILE_TOO_BIG).
        case ENOSPC:
        case EFBIG:
            return -18;  // FILE_NO_SPACE
        case EEXIST:
            return -16;  // FILE_EXISTS
        case EINVAL:
        case ENODEV:
            return -4;  // INVALID_ARGUMENT
        // EPIPE comes from writing to a connection whose other end is gone, so it reads like a
        // reset by the peer.
        case EPIPE:
        case ENETRESET:
        case ECONNRESET:
            return -101;  // CONNECTION_RESET
        // EOVERFLOW shares this number, so -17 does not prove that a path was involved.
        case ENAMETOOLONG:
        case EOVERFLOW:
            return -17;  // FILE_PATH_TOO_LONG
        case ENOSYS:
            return -11;  // NOT_IMPLEMENTED
        case ESHUTDOWN:
            return -100;  // CONNECTION_CLOSED
        // Not a failure: a non-blocking connect, read or write has yet to finish. A caller has to
        // test for io_pending before it treats a negative number as final.
        case EINPROGRESS:
        case EAGAIN:
            return net_error::io_pending;
        case EMSGSIZE:
            return -142;  // MSG_TOO_BIG
        // An address family the system does not support leaves the address just as much out of
        // reach as a missing route does.
        case EAFNOSUPPORT:
        case ENETUNREACH:
        case EHOSTUNREACH:
            return -109;  // ADDRESS_UNREACHABLE
        case EADDRINUSE:
            return -147;  // ADDRESS_IN_USE
        case EADDRNOTAVAIL:
            return -108;  // ADDRESS_INVALID
        case ENETDOWN:
            return -106;  // INTERNET_DISCONNECTED
        case ECONNABORTED:
            return -103;  // CONNECTION_ABORTED
        case EISCONN:
            return -23;  // SOCKET_IS_CONNECTED
        case ENOTCONN:
            return -15;  // SOCKET_NOT_CONNECTED
        // The general timeout, not -118 (CONNECTION_TIMED_OUT); a caller that wants the
        // connection's own number has to choose it itself.
        case ETIMEDOUT:
            return -7;  // TIMED_OUT
        case ECONNREFUSED:
            return -102;  // CONNECTION_REFUSED
        // Any other value, negative ones included, becomes -2, so an unlisted errno is never taken
        // for success.
        default:
            return net_error::failed;
    }
}

}  // namespace vx_x509_verify
