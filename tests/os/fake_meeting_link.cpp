/*
 * Provides both ends of an RPC link for tests: two server interfaces that log the calls they
 * decode and answer by fixed rules, and client functions that marshal the matching requests. On
 * the core interface, connect hands out a context handle whose stored value is the cookie itself;
 * later calls bring the handle back and it is resolved to that cookie. The sink interface uses no
 * handles and takes the plain cookie in each call. The call_log is shared by the procedures and
 * the waiting test, under its own mutex. The wire carries no field names, so each read_args must
 * take its fields in the order in which the client function puts them.
 */
#include "fake_meeting_link.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "os/rpc_ndr.h"

namespace miravon::test {

using os::ndr_reader;
using os::ndr_writer;
using os::rpc_call;
using os::rpc_context_handle;

const os::rpc_syntax_id& server_interface_id() {
    // Parsed once, on first use. The result of parse is dereferenced directly, so the text has to
    // stay a valid UUID.
    static const os::rpc_syntax_id id{*os::rpc_uuid::parse("738f55c6-0607-41ad-a00e-1ffd721e8588"), 1, 0};
    return id;
}

const os::rpc_syntax_id& callback_interface_id() {
    static const os::rpc_syntax_id id{*os::rpc_uuid::parse("b8a6bc21-bbb7-4070-8965-c96324d25e80"), 1, 0};
    return id;
}

void call_log::add(std::string line) {
    // Called outside the lock, so a slow echo does not hold up readers and one that looks at the
    // log does not deadlock. The line is not yet in lines() at this point.
    if (echo) echo(line);
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Wakes every waiter, since each may be waiting for a different line; the mutex is already
    // free for them to take.
    changed_.notify_all();
}

std::vector<std::string> call_log::lines() const {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so the caller can walk it while calls go on logging.
    return lines_;
}

bool call_log::contains(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

bool call_log::wait_for(const std::string& line, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so a line logged earlier counts at once. The whole
    // line must match; false means that the bound passed without it.
    return changed_.wait_for(lock, bound,
                             [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
}

std::string hex(const uint8_t* data, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        // High half first: 0x5a gives "5a".
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

// The results of the single reads are not looked at; in.ok() at the end answers for them all. The
// length sent after the array must equal the array's own count, but with a null array it is not
// compared: null with len=5 is accepted and can be logged.
bool read_args(ndr_reader& in, notify_args* a) {
    in.get_i32(&a->cookie);
    in.get_i32(&a->code);
    in.get_i32(&a->value);
    in.get_unique_conformant_bytes(&a->data, &a->present);
    in.get_u32(&a->len);
    return in.ok() && (!a->present || a->data.size() == a->len);
}

bool read_args(ndr_reader& in, data_args* a) {
    in.get_i32(&a->cookie);
    in.get_conformant_bytes(&a->data);
    in.get_u32(&a->len);
    // This array cannot be null, so the length is compared in every case.
    return in.ok() && a->data.size() == a->len;
}

bool read_args(ndr_reader& in, keyed_data_args* a) {
    in.get_context(&a->context);
    in.get_i32(&a->key);
    in.get_unique_conformant_bytes(&a->data, &a->present);
    in.get_i32(&a->len);
    // The length is signed here. The cast turns -1 into 4294967295, which no small array matches,
    // so a negative length with data is refused.
    return in.ok() && (!a->present || a->data.size() == static_cast<uint32_t>(a->len));
}

bool read_args(ndr_reader& in, command_args* a) {
    in.get_context(&a->context);
    in.get_conformant_bytes(&a->record);
    in.get_i32(&a->len);
    return in.ok() && a->record.size() == static_cast<uint32_t>(a->len);
}

namespace {

// The fake core's context value is its cookie (never 0).
void* as_value(int32_t cookie) {
    // Widened through intptr_t, a cookie comes back unchanged from cookie_of, negative ones too.
    // Nothing is allocated, so closing a context has nothing to free.
    return reinterpret_cast<void*>(static_cast<intptr_t>(cookie));
}
int32_t cookie_of(void* value) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
}

std::string data_text(bool present, std::span<const uint8_t> data) {
    // Keeps a null array, "null", apart from an empty one, which gives no text at all.
    return present ? hex(data.data(), data.size()) : std::string("null");
}

// The cookie behind a context handle, 0 for the null handle; a handle this connection does not
// hold gives the fault to answer.
uint32_t resolve(rpc_call& call, const rpc_context_handle& handle, int32_t* cookie) {
    // Starts as null, which cookie_of turns into 0, the cookie that the procedures answer with
    // false.
    void* value = nullptr;
    if (const uint32_t fault = call.find_context(handle, &value); fault != 0) return fault;
    *cookie = cookie_of(value);
    return 0;
}

// Reads the context handle that starts every call after connect.
uint32_t read_context(rpc_call& call, ndr_reader& in, int32_t* cookie) {
    rpc_context_handle handle;
    if (!in.get_context(&handle)) return os::rpc_status::bad_stub_data;
    return resolve(call, handle, cookie);
}

// start, set_flag, set_display_mode: (context, int) → boolean.
os::rpc_procedure int_procedure(call_log* log, const char* name, bool (*accept)(int32_t)) {
    // Captures by copy because the procedure outlives this call. Only the pointers are copied, so
    // the log and the name must live as long as the interface.
    return [=](rpc_call& call) -> uint32_t {
        ndr_reader in(call.request());
        int32_t cookie = 0;
        int32_t value = 0;
        if (const uint32_t fault = read_context(call, in, &cookie); fault != 0) return fault;
        if (!in.get_i32(&value)) return os::rpc_status::bad_stub_data;
        // Logged before the value is judged, so a refused value or a null context (cookie=0) still
        // leaves a line.
        log->add(std::string(name) + " cookie=" + std::to_string(cookie) + " value=" + std::to_string(value));
        // A refusal is a false in a reply that succeeds; a non-zero return is kept for requests
        // that cannot be read and handles that are not held.
        ndr_writer(&call.response()).put_bool(cookie != 0 && accept(value));
        return 0;
    };
}

// set_params, send_data: (context, int, unique byte array sized by len, len) → boolean.
os::rpc_procedure data_procedure(call_log* log, const char* name, bool (*accept)(int32_t)) {
    return [=](rpc_call& call) -> uint32_t {
        ndr_reader in(call.request());
        keyed_data_args a;
        // The whole request is read before the handle is resolved, so a request with both a bad
        // length and a foreign handle gives bad_stub_data. In int_procedure the handle is judged
        // first.
        if (!read_args(in, &a)) return os::rpc_status::bad_stub_data;
        int32_t cookie = 0;
        if (const uint32_t fault = resolve(call, a.context, &cookie); fault != 0) return fault;
        log->add(std::string(name) + " cookie=" + std::to_string(cookie) + " key=" + std::to_string(a.key) +
                 " data=" + data_text(a.present, a.data) + " len=" + std::to_string(a.len));
        ndr_writer(&call.response()).put_bool(cookie != 0 && accept(a.key));
        return 0;
    };
}

// The least a command record must hold to be answered as whole; longer ones pass too.
constexpr size_t kCommandRecordBytes = 28;

}  // namespace

os::rpc_interface make_fake_core_interface(call_log* log) {
    os::rpc_interface iface;
    iface.id = server_interface_id();
    // The op_ numbers index this vector, so each must stay below 9, and a new call needs a larger
    // size.
    iface.procedures.resize(9);
    iface.procedures[op_connect] = [log](rpc_call& call) -> uint32_t {
        ndr_reader in(call.request());
        int32_t cookie = 0;
        if (!in.get_i32(&cookie)) return os::rpc_status::bad_stub_data;
        log->add("connect cookie=" + std::to_string(cookie) + " pid=" + std::to_string(call.caller().pid));
        const rpc_context_handle handle =
            cookie != 0 ? call.open_context(as_value(cookie)) : rpc_context_handle{};
        ndr_writer(&call.response()).put_context(handle);
        return 0;
    };
    iface.procedures[op_start] = int_procedure(log, "start", [](int32_t) { return true; });
    iface.procedures[op_stop] = [log](rpc_call& call) -> uint32_t {
        ndr_reader in(call.request());
        int32_t cookie = 0;
        if (const uint32_t fault = read_context(call, in, &cookie); fault != 0) return fault;
        log->add("stop cookie=" + std::to_string(cookie));
        ndr_writer(&call.response()).put_bool(cookie != 0);
        return 0;
    };
    iface.procedures[op_set_flag] = int_procedure(log, "set_flag", [](int32_t) { return true; });
    // Modes 1 to 3 are accepted; 0 and 4 are logged and answered with false.
    iface.procedures[op_set_display_mode] =
        int_procedure(log, "set_display_mode", [](int32_t mode) { return mode >= 1 && mode <= 3; });
    iface.procedures[op_set_params] = data_procedure(log, "set_params", [](int32_t) { return true; });
    iface.procedures[op_command] = [log](rpc_call& call) -> uint32_t {
        ndr_reader in(call.request());
        command_args a;
        if (!read_args(in, &a)) return os::rpc_status::bad_stub_data;
        int32_t cookie = 0;
        if (const uint32_t fault = resolve(call, a.context, &cookie); fault != 0) return fault;
        const auto record = a.record;
        log->add("command cookie=" + std::to_string(cookie) + " record=" + hex(record.data(), record.size()));
        // The fake core answers a whole record with every byte flipped by 0x5a; a short record
        // goes back as it came.
        std::vector<uint8_t> out(record.begin(), record.end());
        // With a live context, 27 bytes come back unchanged with false, while 28 come back flipped
        // with true: 0x00 as 0x5a, 0xff as 0xa5. A null context also gets its record back
        // unchanged.
        const bool ok = cookie != 0 && out.size() >= kCommandRecordBytes;
        if (ok)
            for (uint8_t& b : out)
                b ^= 0x5a;
        ndr_writer w(&call.response());
        // The array goes before the boolean, the order in which call_command reads them.
        w.put_conformant_bytes(out);
        w.put_bool(ok);
        return 0;
    };
    iface.procedures[op_send_data] =
        data_procedure(log, "send_data", [](int32_t type) { return type == 1 || type == 2; });
    iface.procedures[op_disconnect] = [log](rpc_call& call) -> uint32_t {
        ndr_reader in(call.request());
        rpc_context_handle handle;
        if (!in.get_context(&handle)) return os::rpc_status::bad_stub_data;
        void* value = nullptr;
        // Unlike in the other calls, a handle that is null or not held is no fault here: the
        // answer is false, the handle goes back as it came, and nothing is logged.
        const bool known = !handle.is_null() && call.find_context(handle, &value) == 0;
        if (known) {
            // The value was fetched above, before the close, and is still needed for the log line.
            call.close_context(handle);
            log->add("disconnect cookie=" + std::to_string(cookie_of(value)));
        }
        ndr_writer w(&call.response());
        // The null handle tells the client that its context is gone.
        w.put_context(known ? rpc_context_handle{} : handle);
        w.put_bool(known);
        return 0;
    };
    // In RPC, rundown is for contexts still open when their client goes away. Its own wording in
    // the log lets a test tell a lost client from one that disconnected.
    iface.rundown = [log](void* value) { log->add("rundown cookie=" + std::to_string(cookie_of(value))); };
    return iface;
}

os::rpc_interface make_fake_sink_interface(call_log* log) {
    os::rpc_interface iface;
    iface.id = callback_interface_id();
    iface.procedures.resize(2);
    iface.procedures[op_data] = [log](rpc_call& call) -> uint32_t {
        ndr_reader in(call.request());
        data_args a;
        if (!read_args(in, &a)) return os::rpc_status::bad_stub_data;
        log->add("data cookie=" + std::to_string(a.cookie) + " data=" + hex(a.data.data(), a.data.size()) +
                 " len=" + std::to_string(a.len));
        // The sum shows the caller that both numbers arrived: cookie 7 with 3 bytes answers 10.
        ndr_writer(&call.response()).put_i32(a.cookie + static_cast<int32_t>(a.len));
        return 0;
    };
    iface.procedures[op_notify] = [log](rpc_call& call) -> uint32_t {
        ndr_reader in(call.request());
        notify_args a;
        if (!read_args(in, &a)) return os::rpc_status::bad_stub_data;
        log->add("notify cookie=" + std::to_string(a.cookie) + " code=" + std::to_string(a.code) +
                 " value=" + std::to_string(a.value) + " data=" + data_text(a.present, a.data) +
                 " len=" + std::to_string(a.len));
        // Built from two other fields, so code 5 with value 2 answers 7; the cookie and the data
        // show only in the log.
        ndr_writer(&call.response()).put_i32(a.code + a.value);
        return 0;
    };
    return iface;
}

namespace {

// Calls and reads a reply that must hold exactly what `read` takes.
template <typename Read>
int round_trip(os::rpc_client& client, uint16_t opnum, const std::vector<uint8_t>& request, Read read) {
    std::vector<uint8_t> reply;
    // A failed call returns its own code and never runs read, so the caller's outputs stay as they
    // were.
    if (const int rc = client.call(opnum, request, &reply); rc != 0) return rc;
    ndr_reader in(reply);
    // The bytes left over are counted only after read has filled the outputs, so these may have
    // changed even when bad_stub_data is returned. Callers should look at them only after a 0.
    return read(in) && in.ok() && in.remaining() == 0 ? 0 : os::rpc_status::bad_stub_data;
}

}  // namespace

int call_connect(os::rpc_client& client, int32_t cookie, rpc_context_handle* context) {
    std::vector<uint8_t> req;
    ndr_writer(&req).put_i32(cookie);
    // A 0 here does not mean a usable context: cookie 0 also gives 0, with a null handle.
    return round_trip(client, op_connect, req, [&](ndr_reader& in) { return in.get_context(context); });
}

int call_with_int(os::rpc_client& client, uint16_t opnum, const rpc_context_handle& context, int32_t value,
                  bool* result) {
    std::vector<uint8_t> req;
    ndr_writer w(&req);
    w.put_context(context);
    w.put_i32(value);
    // The return value tells whether the exchange worked, and result holds the server's answer. A
    // display mode of 4 gives 0 with result false.
    return round_trip(client, opnum, req, [&](ndr_reader& in) { return in.get_bool(result); });
}

int call_stop(os::rpc_client& client, const rpc_context_handle& context, bool* result) {
    std::vector<uint8_t> req;
    ndr_writer(&req).put_context(context);
    return round_trip(client, op_stop, req, [&](ndr_reader& in) { return in.get_bool(result); });
}

int call_with_data(os::rpc_client& client, uint16_t opnum, const rpc_context_handle& context, int32_t key,
                   const uint8_t* data, int32_t len, bool* result) {
    std::vector<uint8_t> req;
    ndr_writer w(&req);
    w.put_context(context);
    w.put_i32(key);
    // The length travels twice, as the array's count and as a field of its own, and the server
    // compares the two. With data given, len must therefore not be negative; with null data any
    // len gets through.
    w.put_unique_conformant_bytes(data, static_cast<uint32_t>(len));
    w.put_i32(len);
    return round_trip(client, opnum, req, [&](ndr_reader& in) { return in.get_bool(result); });
}

int call_command(os::rpc_client& client, const rpc_context_handle& context, std::vector<uint8_t>* record,
                 bool* result) {
    std::vector<uint8_t> req;
    ndr_writer w(&req);
    w.put_context(context);
    w.put_conformant_bytes(*record);
    w.put_i32(static_cast<int32_t>(record->size()));
    return round_trip(client, op_command, req, [&](ndr_reader& in) {
        std::span<const uint8_t> out;
        // A reply of another size is refused before the record is overwritten, so the caller's
        // bytes survive it.
        if (!in.get_conformant_bytes(&out) || out.size() != record->size()) return false;
        record->assign(out.begin(), out.end());
        return in.get_bool(result);
    });
}

int call_disconnect(os::rpc_client& client, rpc_context_handle* context, bool* result) {
    std::vector<uint8_t> req;
    ndr_writer(&req).put_context(*context);
    // The handle is replaced by the one in the reply: null after a disconnect that worked, the
    // same handle when the server did not know it.
    return round_trip(client, op_disconnect, req,
                      [&](ndr_reader& in) { return in.get_context(context) && in.get_bool(result); });
}

int call_sink_data(os::rpc_client& client, int32_t cookie, const std::vector<uint8_t>& data,
                   int32_t* result) {
    std::vector<uint8_t> req;
    ndr_writer w(&req);
    w.put_i32(cookie);
    w.put_conformant_bytes(data);
    // Must equal the array's count, or the fake sink answers with bad_stub_data instead of a sum.
    w.put_u32(static_cast<uint32_t>(data.size()));
    return round_trip(client, op_data, req, [&](ndr_reader& in) { return in.get_i32(result); });
}

int call_sink_notify(os::rpc_client& client, int32_t cookie, int32_t code, int32_t value, const uint8_t* data,
                     uint32_t len, int32_t* result) {
    std::vector<uint8_t> req;
    ndr_writer w(&req);
    w.put_i32(cookie);
    w.put_i32(code);
    w.put_i32(value);
    // Null data still sends len below, and the sink then logs data=null beside that length.
    w.put_unique_conformant_bytes(data, len);
    w.put_u32(len);
    return round_trip(client, op_notify, req, [&](ndr_reader& in) { return in.get_i32(result); });
}

}  // namespace miravon::test
