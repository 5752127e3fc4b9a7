/*
 * Pairs the command and data connections of share clients and leads each session from accept to
 * close. A command connection waits in unbound_commands_ until admit welcomes it with a random
 * token; bind joins it to the data connection that brings this token back. Ended sessions rest in
 * the closing tables until run_sweep closes them, while handle_stop closes at once. The tables
 * change on the server thread under one process-wide recursive lock, and calls from other threads
 * are posted there. Events collect in events_ under that lock and flush_events delivers them after
 * leaving its own guard.
 */
#include "asproxy/asproxy_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "asproxy/asproxy_cmd_adaptor.h"
#include "asproxy/asproxy_data_adaptor.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/check.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg.h"
#include "liveplay/liveplay.h"

namespace {

using guard = tvn::lock_guard_t<tvn::thread_mutex_recursive>;

constexpr size_t kTokenRandomBytes = 16;
constexpr size_t kMinPassword = 6;
constexpr int32_t kEndedByPeer = 0;

// The listener's socket sink: every accepted connection gets its own adaptor as its sink.
class asproxy_server_adaptor final : public tvn::async_socket_sink_it, public tvn::ref_count_t<tvn::null_lock> {
public:
    asproxy_server_adaptor(asproxy_server* server, bool command) : server_(server), command_(command) {}

    void* query(uint32_t id, uint32_t version) override { return ref_count_t<tvn::null_lock>::query(id, version); }
    // The sink is switched before the adaptor's on_accept runs, so what follows on this socket
    // goes to the adaptor and not to this listener sink. The local reference ends with the block;
    // whatever needs the adaptor later must hold its own.
    void on_accept(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t* thread) override {
        if (result != 0 || !socket) return;
        if (command_) {
            const auto cmd = tvn::make_ref<asproxy_cmd_adaptor>(server_.get());
            socket->set_sink(cmd.get());
            cmd->on_accept(result, socket, thread);
        } else {
            const auto data = tvn::make_ref<asproxy_data_adaptor>(server_.get());
            socket->set_sink(data.get());
            data->on_accept(result, socket, thread);
        }
    }
    int on_data_indicate(tvn::msg_db_t*, tvn::async_socket_it*, tvn::socket_ctx_t*) override { return 0; }
    void on_send(int32_t, tvn::async_socket_it*) override {}
    void on_close(int32_t, tvn::async_socket_it*) override {}

private:
    tvn::ref_auto_ptr<asproxy_server> server_;
    bool command_;
};

// A call on the server thread that keeps the server alive until it ran.
class server_call final : public tvn::msg_it {
public:
    server_call(asproxy_server* server, std::function<void()> fn)
        : msg_it(0), server_(server), fn_(std::move(fn)) {}
    void process() override { fn_(); }

private:
    tvn::ref_auto_ptr<asproxy_server> server_;
    std::function<void()> fn_;
};

// Erasing a key that is absent does nothing, so callers may clear a connection from tables it is
// not in. The erase can drop the last reference, which is why they hold one of their own.
template <class Map, class Key>
void erase_in(Map& map, Key* key) {
    map.erase(key);
}

// Gives "token." and two hex digits for each of the 16 bytes, 38 characters in all; byte 0xa7
// becomes "a7". An empty string means that no random bytes were to be had, and welcome then ends
// the session.
std::string random_token() {
    uint8_t random[kTokenRandomBytes];
    if (RAND_bytes(random, sizeof random) != 1) return {};
    static const char digits[] = "0123456789abcdef";
    std::string token = "token.";
    for (uint8_t b : random) {
        token.push_back(digits[b >> 4]);
        token.push_back(digits[b & 15]);
    }
    return token;
}

}  // namespace

// Recursive because guarded methods call each other: admit holds the lock when end_session takes
// it again, which would block for ever on a plain mutex. All servers of the process share it.
tvn::thread_mutex_recursive& asproxy_server::lock() {
    static tvn::thread_mutex_recursive process_lock;
    return process_lock;
}

// A null worker is accepted, but such a server does nothing: start and stop return false and
// run_on_server drops its call.
asproxy_server::asproxy_server(tvn::thread_wrapper_t* worker, asproxy_server_options options)
    : options_(std::move(options)), thread_(worker), server_thread_(worker ? worker->get_thread_id() : 0) {
    if (options_.version_text.empty()) options_.version_text = MIRAVON_FOUR_PART_VERSION;
}

asproxy_server::~asproxy_server() = default;

void* asproxy_server::query(uint32_t id, uint32_t version) {
    return ref_count_t<tvn::null_lock>::query(id, version);
}

// The steady clock does not jump when the system time is set, so lockouts and sweep delays keep
// their length. A clock given in the options replaces it.
int64_t asproxy_server::now_ms() const {
    if (options_.clock) return options_.clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- entry points

void asproxy_server::post(void (asproxy_server::*handler)()) {
    run_on_server([this, handler] { (this->*handler)(); });
}

// On the server thread fn has finished when this returns; from another thread it runs later, so fn
// must own what it uses. Both ways flush the events that fn raised.
void asproxy_server::run_on_server(std::function<void()> fn) {
    const tvn::thread_wrapper_t* current = tvn::current_thread();
    if (thread_ && current && current->get_thread_id() == thread_->get_thread_id()) {
        fn();
        flush_events();
        return;
    }
    if (!thread_) return;
    tvn::msg_ptr<server_call> msg = tvn::make_msg<server_call>(this, [this, fn = std::move(fn)] {
        fn();
        flush_events();
    });
    // Once posted, the message belongs to the queue and is let go here. If the post fails, the
    // msg_ptr frees it and the call is lost without a report.
    if (thread_->post(msg.get()) == 0) msg.release();
}

// True means that the start is queued, not that the server listens; started() tells when it ran.
// The record is copied first, so the caller's may go after the return. Unlike run_on_server this
// posts even from the server thread.
bool asproxy_server::start(const char*, const mv_server_config* record) {
    if (!record || !thread_) return false;
    {
        guard g(lock());
        record_ = *record;
    }
    tvn::msg_ptr<server_call> msg = tvn::make_msg<server_call>(this, [this] {
        handle_start();
        flush_events();
    });
    if (thread_->post(msg.get()) != 0) return false;
    msg.release();
    return true;
}

bool asproxy_server::stop() {
    if (!thread_) return false;
    tvn::msg_ptr<server_call> msg = tvn::make_msg<server_call>(this, [this] {
        handle_stop();
        flush_events();
    });
    if (thread_->post(msg.get()) != 0) return false;
    msg.release();
    return true;
}

bool asproxy_server::started() const {
    guard g(lock());
    return running_;
}

void asproxy_server::set_screen_size(int32_t width, int32_t height) {
    guard g(lock());
    // A size of 0 or less keeps the old value: 1920 by 0 changes the width alone. The next welcome
    // carries the result.
    if (width > 0) width_ = width;
    if (height > 0) height_ = height;
}

bool asproxy_server::set_share_key(const uint8_t* key, size_t key_length, const uint8_t* iv, size_t iv_length) {
    if (key_length > kMaxKeyBytes || iv_length > kMaxKeyBytes) return false;
    guard g(lock());
    // Taken out before the assignment for two uses: the comparison that decides about the replay
    // guards, and the wipe at the end.
    std::vector<uint8_t> old_key = std::move(key_.key);
    // Null or zero length gives an empty key. The test also keeps a length from being added to a
    // null pointer.
    key_.key.assign(key && key_length ? key : nullptr, key && key_length ? key + key_length : nullptr);
    key_.iv.assign(iv && iv_length ? iv : nullptr, iv && iv_length ? iv + iv_length : nullptr);
    // What the key carried is remembered as long as the key stays: the same key set again
    // keeps it, another key starts afresh.
    if (key_.key.empty()) {
        command_guard_.reset();
        data_guard_.reset();
    } else if (key_.key != old_key || !command_guard_) {
        command_guard_ = std::make_shared<share_replay_guard_t>();
        data_guard_ = std::make_shared<share_replay_guard_t>();
    }
    // The vector's memory goes back to the heap with its bytes intact, so the old key is
    // overwritten first. OPENSSL_cleanse is not optimised away as a plain memset could be.
    if (!old_key.empty()) OPENSSL_cleanse(old_key.data(), old_key.size());
    return true;
}

void asproxy_server::set_access_code(std::string_view code) {
    guard g(lock());
    access_code_ = code;
}

void asproxy_server::set_refuse_when_busy(uint8_t value) {
    guard g(lock());
    refuse_when_busy_ = value;
}

void asproxy_server::set_permit_text(std::string_view text) {
    guard g(lock());
    permit_text_ = text;
}

bool asproxy_server::set_data_block(const uint8_t* data, size_t length) {
    if (length > kMaxDataBytes) {
        TVN_LOG(WARNING, "asproxy_server::set_data_block refused, length = " << static_cast<uint64_t>(length)
                                                                             << ", limit = " << kMaxDataBytes);
        return false;
    }
    guard g(lock());
    // Null or zero-length data clears the block that later welcomes carry.
    data_block_.assign(data && length ? data : nullptr, data && length ? data + length : nullptr);
    return true;
}

void asproxy_server::set_playout_device(int32_t device) {
    {
        // Stored first and applied second: bind gives the stored device to pipelines made later,
        // and the call below reaches the one that runs now. If a bind comes in between, the device
        // is just set twice.
        guard g(lock());
        playout_set_ = true;
        playout_device_ = device;
    }
    run_on_server([this, device] {
        guard g(lock());
        if (asproxy_data_adaptor* data = first_paired_data()) data->set_playout_device(device);
    });
}

void asproxy_server::add_video_sink(Corvane::IVideoInput* sink) {
    if (!sink) return;
    {
        guard g(lock());
        video_sinks_.push_back(sink);
    }
    run_on_server([this, sink] {
        guard g(lock());
        if (asproxy_data_adaptor* data = first_paired_data()) data->attach_video_sink(sink);
    });
}

// From another thread this returns before the sink is detached. The server holds a bare pointer,
// so the sink has to live until the posted call has run.
void asproxy_server::remove_video_sink(Corvane::IVideoInput* sink) {
    {
        guard g(lock());
        std::erase(video_sinks_, sink);
    }
    run_on_server([this, sink] {
        guard g(lock());
        if (asproxy_data_adaptor* data = first_paired_data()) data->detach_video_sink(sink);
    });
}

void asproxy_server::end_sessions(int32_t code) {
    run_on_server([this, code] { end_all(code); });
}

bool asproxy_server::broadcast_data(const uint8_t* data, size_t length) {
    if (length > kMaxDataBytes) {
        TVN_LOG(WARNING, "asproxy_server::broadcast_data refused, length = " << static_cast<uint64_t>(length)
                                                                             << ", limit = " << kMaxDataBytes);
        return false;
    }
    // Copied because the send may happen after the caller's buffer is gone. Only paired clients
    // get the data, and true says that it was accepted, even with no client there.
    std::vector<uint8_t> bytes(data && length ? data : nullptr, data && length ? data + length : nullptr);
    run_on_server([this, bytes = std::move(bytes)] {
        guard g(lock());
        for (const auto& [cmd, data_adaptor] : command_to_data_)
            cmd->send_message(bytes.data(), bytes.size());
    });
    return true;
}

// ---- events

void asproxy_server::emit(mv_server_event code, int32_t kind, std::vector<uint8_t> bytes) {
    // The caller holds the lock. Without a sink the event is dropped; otherwise the sink's pointer
    // travels with it, so a change of the record does not redirect events already queued.
    if (record_.sink) events_.push_back({record_.sink, {code, kind, std::move(bytes)}});
}

// The swap takes the whole batch under the lock, and the sinks are called after this guard ends. A
// sink that calls an entry point from here runs it directly, and the nested flush delivers the new
// events before the rest of this batch.
void asproxy_server::flush_events() {
    std::vector<std::pair<mv_server_sink*, queued_event>> events;
    {
        guard g(lock());
        events.swap(events_);
    }
    for (auto& [sink, event] : events) {
        auto& [code, kind, bytes] = event;
        sink->on_server_event(code, kind, bytes.empty() ? nullptr : bytes.data(), static_cast<int32_t>(bytes.size()));
    }
}

// ---- services of the adaptors

void asproxy_server::register_command(asproxy_cmd_adaptor* cmd) {
    TVN_DCHECK(server_thread_.on_owner_thread());
    guard g(lock());
    unbound_commands_[cmd] = cmd;
    // The data listener has to wait for a command connection, whose local address it takes. A
    // failed open leaves no acceptor, so the next command connection tries again.
    if (!data_listener_.acceptor) open_data_listener(cmd);
}

void asproxy_server::register_data(asproxy_data_adaptor* data) {
    TVN_DCHECK(server_thread_.on_owner_thread());
    guard g(lock());
    unbound_data_[data] = data;
}

// The data listener takes the address the first client reached us on, so that the data
// connection comes in where the command connection did. On a machine with several addresses
// a later client that reached another one is still told to use its command connection's host,
// where no data listener waits: such machines should give the share server one address.
void asproxy_server::open_data_listener(asproxy_cmd_adaptor* cmd) {
    // Sockets belong to managed threads; elsewhere there is nothing to listen with.
    if (!tvn::current_thread()) return;
    const std::string host = cmd->local().empty() ? options_.command_host : cmd->local();
    const auto sink = tvn::make_ref<asproxy_server_adaptor>(this, false);
    const tvn::admission_limits_t limits = admission();
    if (!data_listener_.open(host.c_str(), options_.data_port, sink.get(), tvn::kind::pkg, &limits)) {
        TVN_LOG(WARNING, "asproxy_server data listener failed, port = " << options_.data_port);
        data_listener_.reset();
    }
}

tvn::admission_limits_t asproxy_server::admission() const {
    tvn::admission_limits_t limits;
    limits.per_address = options_.pending_per_address;
    limits.total = options_.pending_total;
    limits.timeout_ms = options_.pending_timeout_ms;
    limits.clock = options_.clock;
    return limits;
}

// When one half of a pair closes, the other is closed with it, without a bye. A command connection
// outside a pair is unbound or closing, and both tables are cleared of it. The keep reference
// holds it through the erasing until close has returned.
void asproxy_server::connection_closed(asproxy_cmd_adaptor* cmd) {
    TVN_DCHECK(server_thread_.on_owner_thread());
    guard g(lock());
    const tvn::ref_auto_ptr<asproxy_cmd_adaptor> keep(cmd);
    if (auto it = command_to_data_.find(cmd); it != command_to_data_.end()) {
        // Copied out of the map, since drop_pair erases the entry that it refers to.
        const tvn::ref_auto_ptr<asproxy_data_adaptor> data = it->second;
        drop_pair(cmd, data.get(), kEndedByPeer);
        erase_in(closing_commands_, cmd);
        erase_in(closing_data_, data.get());
        data->close();
        cmd->close();
        return;
    }
    erase_in(unbound_commands_, cmd);
    erase_in(closing_commands_, cmd);
    cmd->close();
}

// The mirror image for the data side, found through data_to_command_. A change to the closing
// order belongs in both overloads.
void asproxy_server::connection_closed(asproxy_data_adaptor* data) {
    TVN_DCHECK(server_thread_.on_owner_thread());
    guard g(lock());
    const tvn::ref_auto_ptr<asproxy_data_adaptor> keep(data);
    if (auto it = data_to_command_.find(data); it != data_to_command_.end()) {
        const tvn::ref_auto_ptr<asproxy_cmd_adaptor> cmd = it->second;
        drop_pair(cmd.get(), data, kEndedByPeer);
        erase_in(closing_commands_, cmd.get());
        erase_in(closing_data_, data);
        data->close();
        cmd->close();
        return;
    }
    erase_in(unbound_data_, data);
    erase_in(closing_data_, data);
    data->close();
}

// Command and data connections use separate replay guards, and all ciphers of one kind made under
// the same key get the same one. Without a share key the guard is null.
std::unique_ptr<share_connection_cipher_t> asproxy_server::make_cipher(
    share_connection_cipher_t::connection kind) const {
    guard g(lock());
    return std::make_unique<share_connection_cipher_t>(
        kind, key_, options_.allow_legacy_ciphers,
        kind == share_connection_cipher_t::connection::command ? command_guard_ : data_guard_);
}

std::string asproxy_server::access_code() const {
    guard g(lock());
    return access_code_;
}

tvn_media_machine_info_t asproxy_server::machine_info() {
    guard g(lock());
    // The monitor exists only between handle_start and handle_stop; outside that time the info is
    // empty.
    if (monitor_) return monitor_->machine_info();
    return tvn_media_machine_info_t{};
}

bool asproxy_server::password_matches(const std::string& expected, const std::string* answer) {
    // Digests of both make the compare as long for every answer, whatever its length.
    uint8_t want[SHA256_DIGEST_LENGTH];
    uint8_t got[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(expected.data()), expected.size(), want);
    const std::string empty;
    const std::string& given = answer ? *answer : empty;
    SHA256(reinterpret_cast<const uint8_t*>(given.data()), given.size(), got);
    const bool equal = CRYPTO_memcmp(want, got, sizeof want) == 0;
    // Combined only after both digests were made and compared. A missing answer is hashed as an
    // empty string and still fails, and an expected password under 6 characters matches nothing:
    // "abc12" fails even against "abc12".
    return answer && expected.size() >= kMinPassword && equal;
}

bool asproxy_server::locked_out(const std::string& peer) const {
    guard g(lock());
    const auto it = guesses_.find(peer);
    // The bound is exclusive: locked until 5000, a peer is free again at 5000. An expired record
    // stays, as wrong_code and right_code do the tidying.
    return it != guesses_.end() && now_ms() < it->second.locked_until_ms;
}

// Counts a wrong code and returns true when this one starts a lockout. With code_tries 3 and
// lockout_ms 60000, wrong codes at 0, 10000 and 20000 return false, false and true, and the peer
// is locked until 80000.
bool asproxy_server::wrong_code(const std::string& peer) {
    TVN_DCHECK(server_thread_.on_owner_thread());
    guard g(lock());
    const int64_t now = now_ms();
    const int64_t lockout = options_.lockout_ms;
    // A record matters until its lockout ends or until the last wrong code is lockout_ms old,
    // whichever is later. After that, dropping it loses nothing.
    const auto expiry = [lockout](const guesses& r) { return std::max(r.locked_until_ms, r.last_wrong_ms + lockout); };
    auto it = guesses_.find(peer);
    if (it == guesses_.end()) {
        // The table stays bounded however many addresses guess: lapsed records go first, then
        // the one that would lapse soonest.
        if (guesses_.size() >= kGuessRecords)
            std::erase_if(guesses_, [&](const auto& entry) { return expiry(entry.second) <= now; });
        if (guesses_.size() >= kGuessRecords)
            guesses_.erase(std::min_element(guesses_.begin(), guesses_.end(), [&](const auto& a, const auto& b) {
                return expiry(a.second) < expiry(b.second);
            }));
        // Inserted only after room was made, so the new record cannot be the one thrown out.
        it = guesses_.emplace(peer, guesses{}).first;
    }
    guesses& r = it->second;
    // A peer that was quiet for the whole lockout time starts from zero, so rare typing errors do
    // not add up.
    if (r.wrong > 0 && now - r.last_wrong_ms >= lockout) r.wrong = 0;
    r.last_wrong_ms = now;
    if (++r.wrong < options_.code_tries) return false;
    // The count starts afresh, so after the lockout the peer has its full number of tries again.
    r.wrong = 0;
    r.locked_until_ms = now + lockout;
    return true;
}

void asproxy_server::right_code(const std::string& peer) {
    TVN_DCHECK(server_thread_.on_owner_thread());
    guard g(lock());
    const auto it = guesses_.find(peer);
    if (it == guesses_.end()) return;
    // A right code clears the count but does not end a lockout that still runs: the record then
    // stays with its end time.
    it->second.wrong = 0;
    if (it->second.locked_until_ms <= now_ms()) guesses_.erase(it);
}

// Closes right after the bye, where end_session would leave the connection in the closing table
// for the sweep. The tables may hold the last reference, hence keep.
void asproxy_server::refuse_locked_out(asproxy_cmd_adaptor* cmd) {
    TVN_DCHECK(server_thread_.on_owner_thread());
    guard g(lock());
    const tvn::ref_auto_ptr<asproxy_cmd_adaptor> keep(cmd);
    cmd->send_bye(0, options_.lockout_reason, permit_text_);
    cmd->mark_closing(now_ms());
    erase_in(unbound_commands_, cmd);
    erase_in(closing_commands_, cmd);
    cmd->close();
}

// A client that was welcomed but has not bound yet already takes the place. One still waiting for
// admission does not count, so the connection that admit is asking about does not block itself.
// The caller holds the lock.
bool asproxy_server::busy() const {
    if (!command_to_data_.empty()) return true;
    return std::any_of(unbound_commands_.begin(), unbound_commands_.end(),
                       [](const auto& entry) { return entry.first->welcomed(); });
}

void asproxy_server::admit(asproxy_cmd_adaptor* cmd) {
    TVN_DCHECK(server_thread_.on_owner_thread());
    guard g(lock());
    if (cmd->ext_ver() == 0 || refuse_when_busy_ == 0) {
        // The newcomer takes over and the welcomed sessions end. end_all passes over connections
        // not welcomed yet, so cmd stays in unbound_commands_ for the welcome below.
        end_all(2);
    } else if (busy()) {
        end_session(cmd, 1, "server full up");
        return;
    }
    welcome(cmd);
}

void asproxy_server::welcome(asproxy_cmd_adaptor* cmd) {
    const std::string token = random_token();
    if (token.empty()) {
        TVN_LOG(ERROR, "asproxy_server no random bytes for a bind token");
        end_session(cmd, 0, "");
        return;
    }
    // Stored before the client hears of it, because bind accepts only a welcomed connection with
    // the same token.
    cmd->set_welcomed(token);
    cmd->release_admission();
    cmd->send_welcome(token, options_.data_port, width_, height_, data_block_);
}

void asproxy_server::client_message(const std::vector<uint8_t>& bytes) {
    TVN_DCHECK(server_thread_.on_owner_thread());
    guard g(lock());
    // Waits in events_ for the next flush_events, at the latest the one that ends on_timer.
    emit(mv_server_event::client_message, 0, bytes);
}

// Returns 1 when the data connection was joined to its command connection, 0 when it was refused.
// Searching unbound_commands_ alone means that a token of a bound or ended session finds nothing.
uint8_t asproxy_server::bind(asproxy_data_adaptor* data, std::string_view token) {
    TVN_DCHECK(server_thread_.on_owner_thread());
    guard g(lock());
    asproxy_cmd_adaptor* found = nullptr;
    if (!token.empty()) {
        for (const auto& [cmd, ref] : unbound_commands_) {
            // All three tests count: the connection must be welcomed, not on its way out, and hold
            // exactly this token.
            if (cmd->welcomed() && !cmd->closing() && cmd->token() == token) {
                found = cmd;
                break;
            }
        }
    }
    // A token only binds a data connection from the host that was welcomed with it.
    if (found && found->peer() != data->peer()) {
        TVN_LOG(WARNING, "asproxy_server bind token presented from another address: refused");
        found = nullptr;
    }
    const tvn::ref_auto_ptr<asproxy_data_adaptor> keep(data);
    if (!found) {
        erase_in(unbound_data_, data);
        // The refused connection is not closed here but left to run_sweep, so the caller can still
        // answer on it.
        data->mark_closing(now_ms());
        closing_data_[data] = data;
        return 0;
    }
    const tvn::ref_auto_ptr<asproxy_cmd_adaptor> cmd(found);
    cmd->spend_token();
    if (options_.make_pipeline) {
        // The audio flag: the start flags' bit 1 clear keeps the played audio from the listeners.
        const bool audio_flag = (record_.flags & 2) == 0;
        data->create_receive_pipeline(options_.make_pipeline(data, cmd->share_audio(), audio_flag));
        // Each bind makes a new pipeline that knows nothing of earlier calls, so the record's
        // sink, the added sinks and the chosen playout device are applied again.
        if (record_.app_value) data->attach_video_sink(record_.app_value);
        for (Corvane::IVideoInput* sink : video_sinks_)
            data->attach_video_sink(sink);
        if (playout_set_) data->set_playout_device(playout_device_);
    }
    erase_in(unbound_commands_, cmd.get());
    erase_in(unbound_data_, data);
    // The two maps mirror each other: a pair is in both or in neither. connection_closed relies on
    // this to find the partner from either side, and drop_pair removes both entries together.
    command_to_data_[cmd.get()] = data;
    data_to_command_[data] = cmd;
    data->mark_bound();
    emit(mv_server_event::share_bound, 3);
    return 1;
}

// Uses a lock of its own because it serves the audio engine's thread. drop_pair ends the pipeline,
// and with it that thread, while holding the process lock; waiting for the same lock here could
// block both. As listeners are called under audio_lock_, none is still being called once
// handle_stop has removed it.
void asproxy_server::deliver_audio(int32_t rate, int32_t channels, int32_t bits, const uint8_t* data,
                                   int32_t bytes) {
    std::lock_guard audio(audio_lock_);
    for (mv_audio_sink* listener : audio_listeners_)
        listener->audio(rate, channels, bits, data, bytes);
}

void asproxy_server::first_video_frame() {
    // The first picture is reported on a video thread. Posting the event lets that thread go on
    // without waiting for the process lock, which may be held while its pipeline is torn down.
    run_on_server([this] {
        guard g(lock());
        emit(mv_server_event::share_started, 0);
    });
}

// Ends the pairing but closes neither connection: the caller decides between closing now and the
// closing tables. The maps may hold the last references, so both are kept until the end. The
// caller holds the lock.
void asproxy_server::drop_pair(asproxy_cmd_adaptor* cmd, asproxy_data_adaptor* data, int32_t event_value) {
    const tvn::ref_auto_ptr<asproxy_cmd_adaptor> keep_cmd(cmd);
    const tvn::ref_auto_ptr<asproxy_data_adaptor> keep_data(data);
    command_to_data_.erase(cmd);
    data_to_command_.erase(data);
    data->destroy_receive_pipeline();
    emit(mv_server_event::share_ended, event_value);
}

// Says goodbye and leaves the socket open for now. The connection, with its data partner if
// paired, moves to the closing tables, and run_sweep closes it after kClosingDelayMs, which gives
// the bye time to go out.
void asproxy_server::end_session(asproxy_cmd_adaptor* cmd, int32_t code, std::string_view reason) {
    TVN_DCHECK(server_thread_.on_owner_thread());
    guard g(lock());
    const tvn::ref_auto_ptr<asproxy_cmd_adaptor> keep(cmd);
    cmd->send_bye(code, reason, permit_text_);
    const int64_t now = now_ms();
    if (auto it = command_to_data_.find(cmd); it != command_to_data_.end()) {
        const tvn::ref_auto_ptr<asproxy_data_adaptor> data = it->second;
        drop_pair(cmd, data.get(), 0);
        cmd->mark_closing(now);
        closing_commands_[cmd] = cmd;
        data->mark_closing(now);
        closing_data_[data.get()] = data;
        return;
    }
    erase_in(unbound_commands_, cmd);
    cmd->mark_closing(now);
    closing_commands_[cmd] = cmd;
}

void asproxy_server::end_all(int32_t code) {
    TVN_DCHECK(server_thread_.on_owner_thread());
    guard g(lock());
    const int64_t now = now_ms();
    for (auto it = unbound_commands_.begin(); it != unbound_commands_.end();) {
        asproxy_cmd_adaptor* cmd = it->first;
        // A client still waiting for admission has no session to end and stays where it is.
        if (!cmd->welcomed()) {
            ++it;
            continue;
        }
        cmd->send_bye(code, "", permit_text_);
        cmd->mark_closing(now);
        // The closing table takes its reference before the erase gives up this one, so the adaptor
        // lives through the move.
        closing_commands_[cmd] = it->second;
        it = unbound_commands_.erase(it);
    }
    // Works on a copy, as drop_pair erases from the map that the loop would be walking. The copy's
    // references also keep both adaptors alive.
    const auto pairs = command_to_data_;
    for (const auto& [cmd, data] : pairs) {
        cmd->send_bye(code, "", permit_text_);
        drop_pair(cmd, data.get(), code);
        cmd->mark_closing(now);
        closing_commands_[cmd] = cmd;
        data->mark_closing(now);
        closing_data_[data.get()] = data;
    }
}

asproxy_data_adaptor* asproxy_server::first_paired_data() const {
    // The first in the map's own order, not the oldest pair. Device and sink changes reach this
    // pair only.
    return command_to_data_.empty() ? nullptr : command_to_data_.begin()->second.get();
}

// ---- timers and messages

void asproxy_server::on_timer(tvn::timer_it* timer) {
    TVN_DCHECK(server_thread_.on_owner_thread());
    if (timer == &monitor_timer_) run_monitor();
    if (timer == &sweep_timer_) run_sweep();
    // Called after the guards of run_monitor and run_sweep have ended, so the sinks do not run
    // under them.
    flush_events();
}

void asproxy_server::run_monitor() {
    TVN_DCHECK(server_thread_.on_owner_thread());
    guard g(lock());
    // With no pair the load is not measured at all; otherwise one reading serves all clients.
    if (!monitor_ || command_to_data_.empty()) return;
    const int32_t load = monitor_->cpu_load();
    for (const auto& [cmd, data] : command_to_data_)
        cmd->send_monitor(load);
}

void asproxy_server::run_sweep() {
    TVN_DCHECK(server_thread_.on_owner_thread());
    guard g(lock());
    const int64_t now = now_ms();
    // Closes what has waited longer than kClosingDelayMs; an entry of exactly that age stays for
    // the next round. The entry is erased and the iterator moved on before close, with keep
    // holding the adaptor, so a close that led back into connection_closed would find it gone from
    // this table.
    auto sweep = [now](auto& table, auto since) {
        for (auto it = table.begin(); it != table.end();) {
            if (now - since(it->first) > kClosingDelayMs) {
                const auto keep = it->second;
                it = table.erase(it);
                keep->close();
            } else {
                ++it;
            }
        }
    };
    sweep(closing_commands_, [](const asproxy_cmd_adaptor* c) { return c->closing_ms(); });
    sweep(closing_data_, [](const asproxy_data_adaptor* d) { return d->closing_ms(); });
    // Unbound connections are timed from their accept, so one that has not bound within the delay
    // is closed without a bye, even if it was welcomed. Bound pairs are in none of the four tables
    // and have no time limit.
    sweep(unbound_commands_, [](const asproxy_cmd_adaptor* c) { return c->accept_ms(); });
    sweep(unbound_data_, [](const asproxy_data_adaptor* d) { return d->accept_ms(); });
}

void asproxy_server::handle_start() {
    TVN_DCHECK(server_thread_.on_owner_thread());
    guard g(lock());
    if (running_) return;
    if (record_.data_handler) {
        std::lock_guard audio(audio_lock_);
        // A listener already in the list is not added again, so it does not hear each block twice.
        if (std::find(audio_listeners_.begin(), audio_listeners_.end(), record_.data_handler) ==
            audio_listeners_.end())
            audio_listeners_.push_back(record_.data_handler);
    }
    const auto sink = tvn::make_ref<asproxy_server_adaptor>(this, true);
    const tvn::admission_limits_t limits = admission();
    if (!command_listener_.open(options_.command_host.c_str(), options_.command_port, sink.get(),
                                tvn::kind::tcp | tvn::kind::pkg, &limits)) {
        // The start goes on without the listener: started() tells that this method ran, not that
        // the port is open.
        TVN_LOG(WARNING, "asproxy_server command listener failed, port = " << options_.command_port);
        command_listener_.reset();
    }
    monitor_ = options_.make_monitor ? options_.make_monitor()
                                     : std::make_unique<tvn_media_machine_monitor_director>();
    monitor_timer_.start(this, kMonitorMs, true);
    sweep_timer_.start(this, kSweepMs, true);
    running_ = true;
}

// Takes the server down in order: the timers, so that no sweep or monitor round follows; the
// listeners, so that no client comes in; then the connections of every table. They are closed
// directly, because no sweep is left to do it later.
void asproxy_server::handle_stop() {
    TVN_DCHECK(server_thread_.on_owner_thread());
    guard g(lock());
    if (!running_) return;
    monitor_timer_.stop();
    sweep_timer_.stop();
    monitor_.reset();
    for (mv_listen_slot_t* slot : {&command_listener_, &data_listener_}) {
        mv_close_acceptor(slot->acceptor.get());
        slot->reset();
    }
    // Copied because drop_pair erases from the map during the loop.
    const auto pairs = command_to_data_;
    for (const auto& [cmd, data] : pairs) {
        cmd->send_bye(0, "server shut down", permit_text_);
        drop_pair(cmd, data.get(), 0);
        data->close();
        cmd->close();
    }
    for (const auto& [cmd, ref] : unbound_commands_) {
        cmd->send_bye(0, "server shut down", permit_text_);
        cmd->close();
    }
    for (const auto& [data, ref] : unbound_data_)
        data->close();
    for (const auto& [cmd, ref] : closing_commands_)
        cmd->close();
    for (const auto& [data, ref] : closing_data_)
        data->close();
    // Until here the tables kept their adaptors alive through the close calls; clearing them gives
    // up those references.
    unbound_commands_.clear();
    unbound_data_.clear();
    command_to_data_.clear();
    data_to_command_.clear();
    closing_commands_.clear();
    closing_data_.clear();
    emit(mv_server_event::share_stopped, 0);
    // The queued events still reach the sink that was there.
    record_.sink = nullptr;
    record_.app_value = nullptr;
    {
        // Waits for a block that deliver_audio is just handing out, so after this the listener
        // hears nothing more from this server.
        std::lock_guard audio(audio_lock_);
        std::erase(audio_listeners_, record_.data_handler);
    }
    record_.data_handler = nullptr;
    running_ = false;
}

size_t asproxy_server::pair_count() const {
    guard g(lock());
    return command_to_data_.size();
}

size_t asproxy_server::unbound_command_count() const {
    guard g(lock());
    return unbound_commands_.size();
}

size_t asproxy_server::closing_count() const {
    guard g(lock());
    // Counts connections, not sessions: a pair that has just ended adds 2.
    return closing_commands_.size() + closing_data_.size();
}

bool asproxy_server::data_listening() const {
    guard g(lock());
    // False until the first command connection has registered, even when the server runs.
    return data_listener_.acceptor != nullptr;
}
