/*
 * Starts the receiver as a child process, talks to it over RPC in both directions and stops it
 * again. meeting_client_main first opens the output pipes and reads the secret files, then serves
 * the callback interface, launches the receiver, connects, sends the settings and starts it. While
 * it waits for the receiver's end, a signal or input, the receiver's calls reach the procedures
 * built by meeting_client_callbacks, which print through say and use the descriptors opened at the
 * beginning. The callback endpoint must listen before the connect call, and the handle that
 * connect returns is needed for the later calls.
 */
#include "tools/meeting-client/meeting_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gmv_rpc_object.h"
#include "app/miravon_client.h"
#include "app/mv_rpc_server.h"
#include "os/byte_order.h"
#include "os/process.h"
#include "os/rpc_client.h"
#include "os/rpc_ndr.h"
#include "os/rpc_server.h"
#include "os/rpc_socket.h"

namespace {

constexpr const char* kHelp =
    "Usage: meeting-client [--no-connect] [--cookie N] [--flags N] [--timeout SECONDS]\n"
    "                      [--code-mode N] [--forward-code] [--video-shm] [--code-to PATH]\n"
    "                      [--frame-ack PIPE] [--access-code-file PATH]\n"
    "                      [--share-key-file PATH] [--refuse-when-busy N]\n"
    "                      [--permit-text TEXT] [--data-block HEX]\n"
    "\n"
    "A stand-in for the video-meeting client. It starts the receiver (the program\n"
    "\"miravon\" in this program's folder) in client mode with a start event, an exit\n"
    "event and its own process id, waits until the receiver is ready, connects to it\n"
    "and starts it, and prints what the receiver reports. Press Enter or Ctrl-C to stop\n"
    "the receiver through its exit event; the receiver also ends by itself when this\n"
    "program ends.\n"
    "\n"
    "Options:\n"
    "  --no-connect       only start the receiver and wait; no connection\n"
    "  --cookie N         the cookie to connect with (default 1)\n"
    "  --flags N          the flags to start the receiver with (default 0; bit 0: no\n"
    "                     announcement, bit 1: decoded audio to shared memory)\n"
    "  --timeout SECONDS  how long the receiver may take to start (default 30)\n"
    "  --code-mode N      before the start, set the pairing-code mode: 0 none, 1 shown\n"
    "                     by the receiver, 2 a new code for every session\n"
    "  --forward-code     before the start, have codes that senders ask for forwarded\n"
    "                     to this program instead of shown (notification 777)\n"
    "  --video-shm        before the start, have frames written to the video mapping\n"
    "  --code-to PATH     write each forwarded or renewed code to PATH (a file, made\n"
    "                     readable by you alone, or a named pipe) as \"pairing-code N\";\n"
    "                     codes are never printed\n"
    "  --frame-ack PIPE   after each frame, answer the receiver only once a byte has\n"
    "                     come on the named pipe PIPE (at most 2 s), so that a reader\n"
    "                     can take every frame from the mapping\n"
    "\n"
    "Native screen share (the receiver's share server starts with the receiver):\n"
    "  --access-code-file PATH   the access code share clients must give: the first\n"
    "                     line of PATH (setting 55); never printed\n"
    "  --share-key-file PATH     the share key: PATH holds the key in hex and, after\n"
    "                     a space, optionally its second part (setting 63); never printed\n"
    "  --refuse-when-busy N      0 lets a new client take over a share, 1 refuses it\n"
    "                     (setting 59)\n"
    "  --permit-text TEXT        the reason sent with a \"bye\" that ends sessions\n"
    "                     (setting 61)\n"
    "  --data-block HEX          the data block welcomed clients get (data type 1)\n"
    "While running, a line \"broadcast HEX\" on the input sends a \"message\" with those\n"
    "bytes to every share client (data type 2); any other line stops the receiver.\n"
    "\n"
    "Signatures. This program starts the receiver only when its image carries a valid\n"
    "signature of the build's publisher, and the receiver lets this program in only\n"
    "when its image does too. A signature is a detached CMS signature \"<file>.p7s\"\n"
    "beside the file, by a code-signing certificate whose common name is the\n"
    "publisher, under a root certificate the build trusts:\n"
    "  1. configure the build with your root and publisher, for example\n"
    "       make CMAKE_FLAGS='-DMIRAVON_TRUST_ANCHORS=/path/root.pem\n"
    "                         -DMIRAVON_TRUST_PUBLISHER=\"Example Publisher\"'\n"
    "     (in a fresh build folder, or with `make clean` first);\n"
    "  2. sign both programs with the publisher's certificate and key:\n"
    "       for f in build/bin/miravon build/bin/meeting-client; do\n"
    "         openssl cms -sign -binary -in $f -signer publisher.pem \\\n"
    "           -inkey publisher.key -outform DER -out $f.p7s; done\n"
    "     (sign again after every build).\n"
    "See README.md, \"Client mode\", for making the root and the certificate.\n";

std::mutex g_out;

// The line and its end go out in one call under the lock, so lines of different threads do not
// mix. The flush makes each line visible at once to a program reading stdout through a pipe, where
// stdio would hold it back.
void say(const std::string& line) {
    std::lock_guard hold(g_out);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Takes a decimal number that fills the whole text: "12x", "+5", "" and numbers beyond 32 bits
// fail. A null text stands for an option given last, without its value. "12x" fails only after 12
// has been stored, so *value counts only when the answer is true.
bool parse_int(const char* text, int32_t* value) {
    if (text == nullptr) return false;
    const char* end = text + std::strlen(text);
    const auto [p, ec] = std::from_chars(text, end, *value);
    return ec == std::errc() && p == end && p != text;
}

// The name is built from the session and id of the process that serves the endpoint: this
// program's own for the callbacks, the child's for the receiver. session stays 0 unless the lookup
// fills it in.
std::string own_endpoint(const char* prefix, pid_t pid) {
    uint32_t session = 0;
    os::process_session_id(pid, &session);
    return make_endpoint_name(prefix, session, pid);
}

// --- the callback interface the receiver calls ----------------------------------------------

constexpr int32_t kNotifyCodeRenewed = 774;
constexpr int32_t kNotifyCodeForwarded = 777;
constexpr int32_t kNotifyServerData = 779;  // a share client's "message"
constexpr int32_t kNotifyVideoMapping = 1000;
constexpr int32_t kNotifyAudioMapping = 1002;
constexpr uint32_t kFrameTotalBytes = 4;  // what the receiver sends for each frame it wrote
constexpr uint32_t kShownBytes = 64;      // longer records are printed by their length alone
constexpr size_t kLongestCode = 15;

std::string hex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A mapping name as the receiver sends it: UTF-16 text ending in a NUL. Only the ASCII that
// names take is kept; anything else shows as '?'.
std::string mapping_name(std::span<const uint8_t> data) {
    std::string name;
    // Units are read low byte first, so 4D 00 is 'M'. An odd last byte is ignored, and the end of
    // the data ends the name when no NUL came.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        const uint16_t unit = static_cast<uint16_t>(data[i] | data[i + 1] << 8);
        if (unit == 0) break;
        name += unit >= 0x21 && unit < 0x7F ? static_cast<char>(unit) : '?';
    }
    return name;
}

// The digits of a code notification (text and its NUL); empty when it is not a code.
std::string code_text(std::span<const uint8_t> data) {
    std::string code;
    for (const uint8_t c : data) {
        if (c == 0) break;
        // Anything but a digit, or a sixteenth digit, rejects the whole text, so a code that is
        // too long is not passed on in part.
        if (c < '0' || c > '9' || code.size() == kLongestCode) return {};
        code += static_cast<char>(c);
    }
    return code;
}

// write may take only part of the text, so the loop goes on from done; a call broken off by a
// signal is repeated. A result of 0 counts as a failure, which keeps the loop from running for
// ever.
bool write_all(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Waits at most `timeout_ms` for one byte on `fd`.
bool take_ack(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    uint8_t byte = 0;
    // Reading only after poll found the descriptor ready keeps a timeout from turning into an
    // endless wait. One byte is used per call, so bytes that came early stay in the pipe and
    // answer later frames.
    return ready == 1 && ::read(fd, &byte, 1) == 1;
}

}  // namespace

// Both procedures keep copies of outputs and say and share one lock, so they stay usable after
// this function returns. The descriptors in outputs are only borrowed and must stay open while the
// interface is served. Overlapping calls may use say at the same time, so it must do its own
// locking.
os::rpc_interface meeting_client_callbacks(const meeting_client_outputs& outputs,
                                           std::function<void(const std::string&)> say) {
    // Calls of several connections may overlap: the pipes are used by one at a time.
    auto lock = std::make_shared<std::mutex>();
    os::rpc_interface iface;
    iface.id = miravon_callback_interface_id();
    iface.procedures.resize(2);
    iface.procedures[kCallbackOpData] = [outputs, say, lock](os::rpc_call& call) -> uint32_t {
        os::ndr_reader in(call.request());
        int32_t cookie = 0;
        std::span<const uint8_t> data;
        uint32_t length = 0;
        in.get_i32(&cookie);
        in.get_conformant_bytes(&data);
        in.get_u32(&length);
        // The reader's state is checked once, after the last field and before any value is used.
        // The array carries its own size, and the separate length must agree with it.
        if (!in.ok() || data.size() != length) return os::rpc_status::bad_stub_data;
        std::string line = "data cookie=" + std::to_string(cookie) + " len=" + std::to_string(length);
        if (length > 0 && length <= kShownBytes) line += " hex=" + hex(data);
        say(line);
        // A 4-byte record announces a frame. The reply is held back until the byte comes or the
        // time is up, so the receiver's call stays open while a reader copies the frame. A missed
        // acknowledgement only adds a line; the answer is still 0.
        if (length == kFrameTotalBytes && outputs.frame_ack_fd >= 0) {
            std::lock_guard hold(*lock);
            if (!take_ack(outputs.frame_ack_fd, outputs.frame_ack_timeout_ms)) say("frame not acknowledged");
        }
        os::ndr_writer(&call.response()).put_i32(0);
        return os::rpc_status::ok;
    };
    iface.procedures[kCallbackOpNotify] = [outputs, say, lock](os::rpc_call& call) -> uint32_t {
        os::ndr_reader in(call.request());
        int32_t cookie = 0, code = 0, value = 0;
        std::span<const uint8_t> data;
        bool present = false;
        uint32_t length = 0;
        in.get_i32(&cookie);
        in.get_i32(&code);
        in.get_i32(&value);
        // The array may be absent here. data is then empty, and the length is compared only when
        // an array came.
        in.get_unique_conformant_bytes(&data, &present);
        in.get_u32(&length);
        if (!in.ok() || (present && data.size() != length)) return os::rpc_status::bad_stub_data;
        std::string line = "notify cookie=" + std::to_string(cookie) + " code=" + std::to_string(code) +
                           " value=" + std::to_string(value) + " len=" + std::to_string(length);
        if (code == kNotifyVideoMapping || code == kNotifyAudioMapping) line += " name=" + mapping_name(data);
        if (code == kNotifyServerData && length > 0 && length <= kShownBytes) line += " hex=" + hex(data);
        // The code itself stays out of the printed line, which tells only what became of it:
        // unreadable, no output given, written or not written.
        if (code == kNotifyCodeForwarded || code == kNotifyCodeRenewed) {
            const std::string pairing_code = code_text(data);
            if (pairing_code.empty()) {
                line += " code unreadable";
            } else if (outputs.code_fd < 0) {
                line += " code not shown (no --code-to)";
            } else {
                std::lock_guard hold(*lock);
                line += write_all(outputs.code_fd, "pairing-code " + pairing_code + "\n")
                            ? " code written"
                            : " code not written";
            }
        }
        say(line);
        os::ndr_writer(&call.response()).put_i32(0);
        return os::rpc_status::ok;
    };
    return iface;
}

namespace {

// --- calls on the receiver's server interface -------------------------------------------------

// A reply that must hold exactly what `read` takes.
template <typename Read>
int round_trip(os::rpc_client& client, uint16_t opnum, const std::vector<uint8_t>& request, Read read) {
    std::vector<uint8_t> reply;
    if (const int rc = client.call(opnum, request, &reply); rc != os::rpc_status::ok) return rc;
    os::ndr_reader in(reply);
    return read(in) && in.ok() && in.remaining() == 0 ? os::rpc_status::ok : os::rpc_status::bad_stub_data;
}

// An ok status does not yet mean a connection: a refusal comes as a null handle, so the caller
// must test context as well.
int call_connect(os::rpc_client& client, int32_t cookie, os::rpc_context_handle* context) {
    std::vector<uint8_t> request;
    os::ndr_writer(&request).put_i32(cookie);
    return round_trip(client, kOpConnect, request,
                      [&](os::ndr_reader& in) { return in.get_context(context); });
}

// The status tells whether the call went through, *result what the receiver answered, and the two
// must be checked separately. call_set_params and call_send_data work the same way.
int call_start(os::rpc_client& client, const os::rpc_context_handle& context, int32_t flags, bool* result) {
    std::vector<uint8_t> request;
    os::ndr_writer w(&request);
    w.put_context(context);
    w.put_i32(flags);
    return round_trip(client, kOpStart, request, [&](os::ndr_reader& in) { return in.get_bool(result); });
}

int call_set_params(os::rpc_client& client, const os::rpc_context_handle& context, int32_t key,
                    std::span<const uint8_t> value, bool* result) {
    std::vector<uint8_t> request;
    os::ndr_writer w(&request);
    w.put_context(context);
    w.put_i32(key);
    w.put_unique_conformant_bytes(value.data(), static_cast<uint32_t>(value.size()));
    // The size goes out twice: within the array and again as a field of its own, the same form
    // that the callback procedures check on the way in.
    w.put_i32(static_cast<int32_t>(value.size()));
    return round_trip(client, kOpSetParams, request, [&](os::ndr_reader& in) { return in.get_bool(result); });
}

int call_send_data(os::rpc_client& client, const os::rpc_context_handle& context, int32_t type,
                   std::span<const uint8_t> value, bool* result) {
    std::vector<uint8_t> request;
    os::ndr_writer w(&request);
    w.put_context(context);
    w.put_i32(type);
    w.put_unique_conformant_bytes(value.data(), static_cast<uint32_t>(value.size()));
    w.put_i32(static_cast<int32_t>(value.size()));
    return round_trip(client, kOpSendData, request, [&](os::ndr_reader& in) { return in.get_bool(result); });
}

// The handle goes out and comes back: the one in the reply replaces *context and must be read
// before the receiver's answer, which follows it.
int call_disconnect(os::rpc_client& client, os::rpc_context_handle* context, bool* result) {
    std::vector<uint8_t> request;
    os::ndr_writer(&request).put_context(*context);
    return round_trip(client, kOpDisconnect, request,
                      [&](os::ndr_reader& in) { return in.get_context(context) && in.get_bool(result); });
}

// A descriptor to wait on beside the receiver.
struct fd_waitable final : os::waitable {
    explicit fd_waitable(int fd) : fd_(fd) {}
    int fd() const override { return fd_; }
    bool acquire() override { return true; }
    int fd_;
};

// Keys of the receiver's settings that this program sets before the start.
constexpr int32_t kParamCodeMode = 50;
constexpr int32_t kParamForwardCode = 51;
constexpr int32_t kParamAccessCode = 55;
constexpr int32_t kParamVideoToMapping = 57;
constexpr int32_t kParamRefuseWhenBusy = 59;
constexpr int32_t kParamPermitText = 61;
constexpr int32_t kParamShareKey = 63;
constexpr int32_t kDataBlock = 1;
constexpr int32_t kDataBroadcast = 2;
// The share key record: two parts of at most 128 bytes, each followed by its length.
constexpr size_t kKeyPartBytes = 128;
// 2 * (128 + 4) = 264 bytes: the key at 0, its length at 128, the second part at 132 and its
// length at 260.
constexpr size_t kKeyRecordBytes = 2 * (kKeyPartBytes + 4);

// An unset option must differ from the values that can be given: 0 is a real code mode, hence -1,
// and an empty permit text or data block is still sent, hence optional.
struct options {
    bool connect = true;
    int32_t cookie = 1;
    int32_t flags = 0;
    int32_t timeout_s = 30;
    int32_t code_mode = -1;  // -1: not set
    bool forward_code = false;
    bool video_shm = false;
    std::string code_to;
    std::string frame_ack;
    std::string access_code_file;
    std::string share_key_file;
    int32_t refuse_when_busy = -1;  // -1: not set
    std::optional<std::string> permit_text;
    std::optional<std::vector<uint8_t>> data_block;
};

// Hex digits, two per byte; nullopt for anything else.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t byte = 0;
        const auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        // Both characters must be used: "0x" stops after the 0 and "-1" is no unsigned number, so
        // both are refused. An empty text passes and gives no bytes.
        if (ec != std::errc() || p != text.data() + i + 2) return std::nullopt;
        out.push_back(byte);
    }
    return out;
}

// The first line of a file, without its line end; nullopt when it cannot be read.
std::optional<std::string> first_line(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return std::nullopt;
    std::string line;
    // c is an int so that EOF differs from the byte 0xFF. An empty file gives an empty line, not
    // nullopt, so callers must allow for that too.
    for (int c; (c = std::fgetc(f)) != EOF && c != '\n';)
        line += static_cast<char>(c);
    std::fclose(f);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The share key record from "KEYHEX [SECONDHEX]"; nullopt when malformed or too long.
std::optional<std::vector<uint8_t>> share_key_record(const std::string& text) {
    const size_t space = text.find(' ');
    const auto key = from_hex(std::string_view(text).substr(0, space));
    const auto second =
        space == std::string::npos ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{})
                                   : from_hex(std::string_view(text).substr(space + 1));
    if (!key || !second || key->empty() || key->size() > kKeyPartBytes || second->size() > kKeyPartBytes)
        return std::nullopt;
    std::vector<uint8_t> record(kKeyRecordBytes, 0);
    std::copy(key->begin(), key->end(), record.begin());
    os::store_le32(record.data() + kKeyPartBytes, static_cast<uint32_t>(key->size()));
    std::copy(second->begin(), second->end(), record.begin() + kKeyPartBytes + 4);
    os::store_le32(record.data() + 2 * kKeyPartBytes + 4, static_cast<uint32_t>(second->size()));
    return record;
}

// Low byte first whatever the machine's own order: 258 gives 02 01 00 00. Going through unsigned
// turns a negative number into its two's complement, so -1 gives ff ff ff ff.
std::vector<uint8_t> le32(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}

// The settings to send before the start, in order: (key, value bytes).
std::vector<std::pair<int32_t, std::vector<uint8_t>>> settings_of(const options& o) {
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> out;
    if (o.code_mode >= 0) out.emplace_back(kParamCodeMode, le32(o.code_mode));
    if (o.forward_code) out.emplace_back(kParamForwardCode, le32(1));
    if (o.video_shm) out.emplace_back(kParamVideoToMapping, std::vector<uint8_t>{1});
    if (o.refuse_when_busy >= 0)
        out.emplace_back(kParamRefuseWhenBusy, std::vector<uint8_t>{static_cast<uint8_t>(o.refuse_when_busy)});
    if (o.permit_text) out.emplace_back(kParamPermitText, std::vector<uint8_t>(o.permit_text->begin(), o.permit_text->end()));
    return out;
}

// The secret settings, read from their files; false (with a message) when one is unreadable.
// Their values are never printed.
bool secret_settings_of(const options& o, std::vector<std::pair<int32_t, std::vector<uint8_t>>>* out) {
    if (!o.access_code_file.empty()) {
        const auto code = first_line(o.access_code_file);
        if (!code || code->empty()) {
            std::fprintf(stderr, "meeting-client: no access code in '%s'\n", o.access_code_file.c_str());
            return false;
        }
        out->emplace_back(kParamAccessCode, std::vector<uint8_t>(code->begin(), code->end()));
    }
    if (!o.share_key_file.empty()) {
        const auto text = first_line(o.share_key_file);
        const auto record = text ? share_key_record(*text) : std::nullopt;
        if (!record) {
            std::fprintf(stderr,
                         "meeting-client: '%s' does not hold a share key (hex, at most 128 bytes, optionally a "
                         "space and a second part)\n",
                         o.share_key_file.c_str());
            return false;
        }
        out->emplace_back(kParamShareKey, *record);
    }
    return true;
}

// A code file is made readable by its owner alone; a named pipe is opened for reading too,
// so that opening never waits for the reader and writes never fail while the pipe has room.
int open_code_output(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Appending keeps the codes of earlier runs, and O_NOFOLLOW makes the open fail when the path
    // itself is a symbolic link. A failure leaves errno for the caller's message.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// The frame pipe must be a named pipe; held open for writing too, it never reads as ended
// while the reader comes and goes.
int open_frame_ack(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        // stat succeeds on a file that is not a pipe and then leaves no reason in errno, so one is
        // set for the caller's message.
        errno = EINVAL;
        return -1;
    }
    return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
}

// 0 parsed, 1 help shown, 2 bad arguments.
int parse(int argc, char** argv, options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 1;
        }
        if (a == "--no-connect") {
            o->connect = false;
        } else if (a == "--cookie" && parse_int(value, &o->cookie) && o->cookie != 0) {
            ++i;
        } else if (a == "--flags" && parse_int(value, &o->flags)) {
            ++i;
        } else if (a == "--timeout" && parse_int(value, &o->timeout_s) && o->timeout_s > 0 &&
                   o->timeout_s <= 3600) {
            ++i;
        } else if (a == "--code-mode" && parse_int(value, &o->code_mode) && o->code_mode >= 0 &&
                   o->code_mode <= 2) {
            ++i;
        } else if (a == "--forward-code") {
            o->forward_code = true;
        } else if (a == "--video-shm") {
            o->video_shm = true;
        } else if (a == "--code-to" && value != nullptr && *value != 0) {
            o->code_to = value;
            ++i;
        } else if (a == "--frame-ack" && value != nullptr && *value != 0) {
            o->frame_ack = value;
            ++i;
        } else if (a == "--access-code-file" && value != nullptr && *value != 0) {
            o->access_code_file = value;
            ++i;
        } else if (a == "--share-key-file" && value != nullptr && *value != 0) {
            o->share_key_file = value;
            ++i;
        } else if (a == "--refuse-when-busy" && parse_int(value, &o->refuse_when_busy) && o->refuse_when_busy >= 0 &&
                   o->refuse_when_busy <= 1) {
            ++i;
        } else if (a == "--permit-text" && value != nullptr) {
            o->permit_text = value;
            ++i;
        } else if (a == "--data-block" && value != nullptr && (o->data_block = from_hex(value))) {
            ++i;
        } else {
            std::fprintf(stderr, "meeting-client: bad argument '%s' (see meeting-client --help)\n",
                         a.c_str());
            return 2;
        }
    }
    return 0;
}

void send_data(os::rpc_client& link, const os::rpc_context_handle& context, int32_t type,
               const std::vector<uint8_t>& bytes) {
    bool accepted = false;
    if (const int rc = call_send_data(link, context, type, bytes, &accepted); rc != os::rpc_status::ok) {
        say("send_data type=" + std::to_string(type) + " failed status=" + std::to_string(rc));
    } else {
        say("send_data type=" + std::to_string(type) + " result=" + (accepted ? "1" : "0"));
    }
}

// Waits at most ms for the child and decodes its wait status: the exit code or, when a signal
// ended it, the signal's number.
void report_exit(meeting_client& client, int ms) {
    int status = 0;
    if (!client.wait_child_exit(ms, &status)) {
        say("receiver did not end");
    } else if (WIFEXITED(status)) {
        say("exited status=" + std::to_string(WEXITSTATUS(status)));
    } else {
        say("exited signal=" + std::to_string(WTERMSIG(status)));
    }
}

}  // namespace

bool meeting_client::on_server_process_ended() {
    ended_.set();
    return true;
}

// Returns 0 after the help text or a run, even one where connect or start failed, 1 when the setup
// or the launch fails, and 2 on bad arguments.
int meeting_client_main(int argc, char** argv) {
    options o;
    if (const int r = parse(argc, argv, &o); r != 0) return r == 1 ? 0 : 2;

    // Ctrl-C and termination arrive as a descriptor to wait on, in every thread.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Threads inherit the mask, so this must come before sink.listen and launch can start any. A
    // thread without it could take Ctrl-C with the default action, which would end the program
    // before the receiver is stopped in order.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    const int signals = signalfd(-1, &stops, SFD_CLOEXEC);

    os::unique_fd code_out, frame_ack;
    if (!o.code_to.empty()) {
        code_out.reset(open_code_output(o.code_to));
        if (!code_out) {
            std::fprintf(stderr, "meeting-client: cannot open '%s' for the codes: %s\n", o.code_to.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    if (!o.frame_ack.empty()) {
        frame_ack.reset(open_frame_ack(o.frame_ack));
        if (!frame_ack) {
            std::fprintf(stderr, "meeting-client: '%s' is not a named pipe that can be opened: %s\n",
                         o.frame_ack.c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> secrets;
    // Read before anything is started, so a bad file ends the program with no receiver to stop.
    if (!secret_settings_of(o, &secrets)) return 1;
    meeting_client_outputs outputs;
    outputs.code_fd = code_out.get();
    outputs.frame_ack_fd = frame_ack.get();

    // The receiver's first call, on connect, comes to this endpoint. Declared after the
    // outputs: its procedures use them until it stops.
    os::rpc_server sink;
    sink.register_interface(meeting_client_callbacks(outputs, say));
    if (o.connect) {
        if (const int rc = sink.listen(own_endpoint("gmvhostsink", getpid())); rc != os::rpc_status::ok) {
            std::fprintf(stderr, "meeting-client: cannot serve the callback endpoint (status %d)\n", rc);
            return 1;
        }
    }

    meeting_client client;
    client.set_start_timeout(std::chrono::seconds(o.timeout_s));
    if (!client.launch()) {
        std::fprintf(
            stderr,
            "meeting-client: the receiver did not start: it must be in this program's folder, carry a "
            "valid signature and set its start event within %d s (see meeting-client --help)\n",
            o.timeout_s);
        return 1;
    }
    const pid_t receiver = client.child_pid();
    const std::string endpoint = own_endpoint("miravon", receiver);
    say("started pid=" + std::to_string(receiver) + " endpoint=" + endpoint);

    os::rpc_client link(endpoint, miravon_server_interface_id());
    os::rpc_context_handle context;
    if (o.connect) {
        // None of the failures below ends the program: each is printed, and the wait loop is
        // entered all the same. After a refusal context is null, as it is from the start with
        // --no-connect, and the later steps test for that.
        if (const int rc = call_connect(link, o.cookie, &context); rc != os::rpc_status::ok) {
            say("connect failed status=" + std::to_string(rc));
        } else if (context.is_null()) {
            say("connect refused (null context)");
        } else {
            say("connected");
            // Settings and the data block go out before call_start. A setting that fails is
            // printed, and the rest are still sent.
            auto settings = settings_of(o);
            settings.insert(settings.end(), secrets.begin(), secrets.end());
            for (const auto& [key, value] : settings) {
                bool accepted = false;
                if (const int rc = call_set_params(link, context, key, value, &accepted);
                    rc != os::rpc_status::ok) {
                    say("set_params key=" + std::to_string(key) + " failed status=" + std::to_string(rc));
                } else {
                    say("set_params key=" + std::to_string(key) + " result=" + (accepted ? "1" : "0"));
                }
            }
            if (o.data_block) send_data(link, context, kDataBlock, *o.data_block);
            bool result = false;
            if (const int rc = call_start(link, context, o.flags, &result); rc != os::rpc_status::ok) {
                say("start failed status=" + std::to_string(rc));
            } else {
                say(std::string("start result=") + (result ? "1" : "0"));
            }
        }
    }

    fd_waitable input(STDIN_FILENO), stop(signals);
    // The order gives the index that wait_any returns: 0 for the receiver's end, 1 for a signal, 2
    // for input. The tests below depend on it.
    os::waitable* const waits[] = {&client.receiver_ended(), &stop, &input};
    std::string pending;  // input read so far, up to its line end
    for (;;) {
        const int woke = os::wait_any(waits, -1);
        if (woke == 0) {
            say("receiver ended");
            // The child has ended by itself, so there is nothing to disconnect or stop; its exit
            // status is waited for at most 10 seconds.
            report_exit(client, 10000);
            return 0;
        }
        if (woke != 2) break;
        char chunk[512];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // End of input counts as a request to stop, so a run whose stdin is already at its end
        // stops the receiver as soon as the loop is reached.
        if (n <= 0) break;
        pending.append(chunk, static_cast<size_t>(n));
        bool stopping = false;
        // One read may bring several lines or part of one. Whole lines are cut off the front of
        // pending and the rest waits for more input: after "broadcast 0a", a line end and "bro",
        // one message goes out and "bro" stays. The first line that stops ends the loop, and lines
        // after it are dropped.
        for (size_t end; !stopping && (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // "broadcast " is ten characters, so the hex begins at 10. Malformed hex, or a
            // broadcast without a connection, stops the receiver just as an empty line does.
            const auto bytes = line.starts_with("broadcast ") ? from_hex(line.substr(10)) : std::nullopt;
            if (bytes && !context.is_null()) {
                send_data(link, context, kDataBroadcast, *bytes);
            } else {
                stopping = true;
            }
        }
        if (stopping) break;
    }
    if (!context.is_null()) {
        bool result = false;
        // Ends the session while the receiver still runs and can answer. The status and result are
        // not used, as stop_child follows in either case.
        call_disconnect(link, &context, &result);
    }
    link.disconnect();
    client.stop_child();
    report_exit(client, 15000);
    return 0;
}

