/*
 * Maps each connection's transport to the negotiation object that handles it, and owns the one
 * media session those objects borrow. An entry joins up to two transports to one object; control
 * and airplay entries live in separate vectors, and a lone probe entry stands outside both.
 * Connections are added as they arrive, data is routed by looking up the transport, and the object
 * goes when its last transport is removed. One recursive lock guards the lists and the session, so
 * public methods may call one another while holding it.
 */
#include "server/mv_server_protocol.h"

#include <cstdint>
#include <string>

#include "common/platform/util/wide_mb.h"
#include "server/utf8_prefix.h"

namespace {

using guard = tvn::lock_guard_t<tvn::thread_mutex_recursive>;

constexpr size_t kCacheFolderBytes = 260;  // with the terminator
// Up to this many entries, adding one to a list does not reallocate; growth beyond it moves the
// entries and invalidates pointers to them.
constexpr size_t kReservedEntries = 8;

// A port-5000 transport that has gone away; never a real transport.
tvn::async_socket_it* gone() {
    // Unlike null, which marks a half still free for a second transport, this marks a half already
    // used up. It may only be compared, not dereferenced.
    return reinterpret_cast<tvn::async_socket_it*>(UINTPTR_MAX);
}

// The null test matters: an entry with a free half would otherwise match a null transport.
bool serves(const mv_protocol_entry& e, tvn::async_socket_it* transport) {
    return transport && (e.first == transport || e.second == transport);
}

}  // namespace

// Does nothing on an entry that already has its object. When creation fails the object stays null
// and the caller still records its transport, so lookups must allow for an entry without one. The
// session pointer is taken as it stands now: an entry opened before start_liveplay has made the
// session gets null.
void mv_protocol_entry::open(liveplay_it* liveplay, liveplay_data_it* media_value, const mv_txt_info* txt) {
    if (protocol) return;
    protocol = air_negotiation_create();
    if (!protocol) return;
    if (txt) {
        protocol->open_media_session(&txt->txt, txt->airplay.data(),
                                     static_cast<uint32_t>(txt->airplay.size()), txt->raop.data(),
                                     static_cast<uint32_t>(txt->raop.size()), liveplay, media_value);
    } else {
        protocol->open_media_session(nullptr, nullptr, 0, nullptr, 0, liveplay, media_value);
    }
}

// The media session is closed before the object is destroyed, and the pointer is nulled so that a
// second close does nothing more.
int32_t mv_protocol_entry::close() {
    if (protocol) {
        protocol->close_media_session();
        air_negotiation_destroy(protocol);
        protocol = nullptr;
    }
    first = nullptr;
    second = nullptr;
    return 0;
}

mv_server_protocol& mv_server_protocol::get_instance() {
    static mv_server_protocol registry;
    return registry;
}

mv_server_protocol::mv_server_protocol() {
    control_entries_.reserve(kReservedEntries);
    airplay_entries_.reserve(kReservedEntries);
}

// At process exit: the session goes first, then the protocol objects, whose records only
// borrow it.
mv_server_protocol::~mv_server_protocol() {
    liveplay_destroy(liveplay_);
    for (auto* list : {&airplay_entries_, &control_entries_}) {
        for (auto& e : *list)
            air_negotiation_destroy(e.protocol);
    }
    if (probe_entry_) air_negotiation_destroy(probe_entry_->protocol);
}

// ---- connections

bool mv_server_protocol::add_control_connection(tvn::async_socket_it* transport, const mv_txt_info* txt,
                                                liveplay_data_it* media_value, bool create) {
    // With create, A starts the entry {A, null}. Without it, B may only complete the newest entry,
    // giving {A, B}; a further C is refused, as is a newcomer whose would-be partner has already
    // left.
    guard hold(lock_);
    if (create) {
        mv_protocol_entry& e = control_entries_.emplace_back();
        e.open(liveplay_, media_value, txt);
        e.first = transport;
        return true;
    }
    if (control_entries_.empty()) return false;
    mv_protocol_entry& last = control_entries_.back();
    if (!last.first || last.second) return false;
    last.second = transport;
    return true;
}

bool mv_server_protocol::attach_connection(
    tvn::async_socket_it* transport, const std::function<bool(const mv_protocol_entry& entry)>& accepts) {
    // Searches newest first, so the latest matching entry wins. The callback runs under lock_, so
    // it must not take the servers' lock unless the caller already holds it.
    guard hold(lock_);
    for (auto e = control_entries_.rbegin(); e != control_entries_.rend(); ++e) {
        if (!e->first || e->second || !e->protocol || !accepts(*e)) continue;
        e->second = transport;
        return true;
    }
    return false;
}

bool mv_server_protocol::has_control_entry(
    const std::function<bool(const mv_protocol_entry& entry)>& matches) {
    // Unlike attach_connection, this also considers entries whose second half is taken.
    guard hold(lock_);
    for (const auto& e : control_entries_) {
        if (e.first && e.protocol && matches(e)) return true;
    }
    return false;
}

void mv_server_protocol::add_airplay_connection(tvn::async_socket_it* transport, const mv_txt_info* txt,
                                                liveplay_data_it* media_value) {
    // Pairing goes by arrival order alone: A opens {A, null}, B completes it to {A, B}, and C
    // opens a new entry.
    guard hold(lock_);
    if (!airplay_entries_.empty()) {
        mv_protocol_entry& last = airplay_entries_.back();
        if (!last.second) {
            last.second = transport;
            return;
        }
        if (!last.first) return;
    }
    mv_protocol_entry& e = airplay_entries_.emplace_back();
    e.open(liveplay_, media_value, txt);
    e.first = transport;
}

// The pointer leads into a vector, so it holds only until entries are added or removed.
mv_protocol_entry* mv_server_protocol::find_entry(tvn::async_socket_it* transport) {
    guard hold(lock_);
    return find_entry_locked(transport);
}

// The caller holds lock_.
mv_protocol_entry* mv_server_protocol::find_entry_locked(tvn::async_socket_it* transport) {
    for (auto* list : {&airplay_entries_, &control_entries_}) {
        for (auto& e : *list) {
            if (serves(e, transport)) return &e;
        }
    }
    return nullptr;
}

air_negotiation* mv_server_protocol::find_protocol(tvn::async_socket_it* transport) {
    mv_protocol_entry* e = find_entry(transport);
    return e ? e->protocol : nullptr;
}

void mv_server_protocol::remove(tvn::async_socket_it* transport) {
    guard hold(lock_);
    for (auto it = control_entries_.begin(); it != control_entries_.end(); ++it) {
        if (!serves(*it, transport)) continue;
        // While both halves are live only the leaving one is cleared and the object stays for the
        // other. From {A, B}, removing B gives {A, null}, which can take a new partner; removing A
        // then closes and erases the entry.
        if (it->first && it->second) {
            if (it->first == transport) it->first = nullptr;
            if (it->second == transport) it->second = nullptr;
        } else {
            it->close();
            control_entries_.erase(it);
        }
        return;
    }
    remove_airplay(transport);
}

void mv_server_protocol::remove_airplay(tvn::async_socket_it* transport) {
    guard hold(lock_);
    for (auto it = airplay_entries_.begin(); it != airplay_entries_.end(); ++it) {
        if (!serves(*it, transport)) continue;
        // A half marked gone does not count as live. From {A, B}, removing A gives {gone, B}, and
        // removing B then closes the entry. Because the mark is not null, add_airplay_connection
        // does not hand the vacated half to a newcomer.
        const bool both = it->first && it->second && it->first != gone() && it->second != gone();
        if (both) {
            if (it->first == transport) it->first = gone();
            if (it->second == transport) it->second = gone();
        } else {
            it->close();
            airplay_entries_.erase(it);
        }
        return;
    }
}

// ---- discovery probes

bool mv_server_protocol::open_probe_entry(const mv_txt_info* txt) {
    // Made once and then shared: a later call leaves the existing entry alone and ignores its txt
    // until close_probe_entry. It gets no media session, and transport lookups do not find it.
    guard hold(lock_);
    if (!probe_entry_) {
        probe_entry_ = std::make_unique<mv_protocol_entry>();
        probe_entry_->open(nullptr, nullptr, txt);
        if (probe_entry_->protocol) probe_entry_->protocol->set_probe_entry(true);
    }
    // True means that the entry exists; probe_protocol may still return null if its object could
    // not be created.
    return probe_entry_ != nullptr;
}

void mv_server_protocol::close_probe_entry() {
    guard hold(lock_);
    if (!probe_entry_) return;
    probe_entry_->close();
    probe_entry_.reset();
}

air_negotiation* mv_server_protocol::probe_protocol() {
    guard hold(lock_);
    return probe_entry_ ? probe_entry_->protocol : nullptr;
}

// ---- media feeds

void mv_server_protocol::feed_audio(tvn::async_socket_it* transport, const uint8_t* data, uint32_t length) {
    // Bytes from a transport without an entry or object are dropped silently.
    if (air_negotiation* protocol = find_protocol(transport)) protocol->feed_audio_rtp(data, length);
}

void mv_server_protocol::feed_mirror(tvn::async_socket_it* transport, const uint8_t* data, uint32_t length) {
    if (air_negotiation* protocol = find_protocol(transport)) protocol->feed_mirror_data(data, length);
}

// ---- the media session

void mv_server_protocol::set_liveplay_factory(liveplay_factory factory) {
    guard hold(lock_);
    // Null restores the default factory. A session already made is kept; the new factory serves
    // the next creation.
    make_liveplay_ = factory ? factory : liveplay_create;
}

bool mv_server_protocol::start_liveplay(Corvane::IVideoInput* value, const char16_t* cache_folder) {
    guard hold(lock_);
    if (!liveplay_) {
        // A failed factory call must leave the pointer null, since the other methods take null to
        // mean that there is no session.
        if (make_liveplay_(&liveplay_) != 0) liveplay_ = nullptr;
        // Counts sessions created, not opened: starting again on a kept session leaves it
        // unchanged.
        if (liveplay_) ++sessions_made_;
    }
    return open_liveplay(value, cache_folder);
}

bool mv_server_protocol::open_liveplay(Corvane::IVideoInput* value, const char16_t* cache_folder) {
    guard hold(lock_);
    if (!liveplay_) return false;
    std::string folder;
    tvn::utf16_to_utf8(cache_folder ? std::u16string_view(cache_folder) : std::u16string_view(), folder);
    // The bound is 259 bytes, which leaves room for the terminator within 260.
    folder.resize(utf8_prefix_length(folder, kCacheFolderBytes - 1));
    // The folder is handed over before the session opens; a null folder arrives as an empty
    // string.
    liveplay_->control(liveplay_control::cache_folder, folder.data());
    liveplay_config config;
    config.media_type = 2;
    config.observers.count = 1;
    config.observers.observers[0] = value;
    return liveplay_->open(&config) == 0;
}

bool mv_server_protocol::control_liveplay(int32_t type, void* data) {
    guard hold(lock_);
    return liveplay_ && liveplay_->control(type, data) == 0;
}

void mv_server_protocol::close_liveplay() {
    guard hold(lock_);
    if (liveplay_) liveplay_->close();
}

void mv_server_protocol::clear(bool destroy_session) {
    guard hold(lock_);
    // Entries close while the session still exists, because their objects borrow it. The probe
    // entry is left alone.
    close_all(&airplay_entries_);
    close_all(&control_entries_);
    if (liveplay_) liveplay_->close();
    // Without destroy_session the closed session is kept, and start_liveplay reopens it instead of
    // making another.
    if (destroy_session) {
        liveplay_destroy(liveplay_);
        liveplay_ = nullptr;
    }
}

void mv_server_protocol::close_all(std::vector<mv_protocol_entry>* entries) {
    for (auto& e : *entries)
        e.close();
    entries->clear();
}

// The registry keeps ownership; the pointer is invalid once clear(true) has destroyed the session.
liveplay_it* mv_server_protocol::liveplay() {
    guard hold(lock_);
    return liveplay_;
}

int32_t mv_server_protocol::sessions_made() {
    guard hold(lock_);
    return sessions_made_;
}

// Counts entries, not transports: a joined pair is one.
size_t mv_server_protocol::control_entry_count() {
    guard hold(lock_);
    return control_entries_.size();
}

size_t mv_server_protocol::airplay_entry_count() {
    guard hold(lock_);
    return airplay_entries_.size();
}
