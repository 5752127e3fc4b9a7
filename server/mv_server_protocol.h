// The process-wide registry that binds the receiver's connections to their protocol objects
// and holds the one media session that every protocol object delivers into.
//
// The servers add a connection when its first request arrives, find its protocol object for
// every request and media packet, and remove it when the connection closes. A protocol
// object may serve two connections of one sender: the control connection that created it and
// a second one attached later (the mirroring connection); both find the same object. The
// application core creates, opens, steers and clears the media session through it, and the
// render windows attach and detach their render nodes as the session's video observers.
//
// One recursive lock guards the lists, the probe entry and the media-session pointer, and is
// held around the registry's own calls into the media session, so that session control from
// the application's threads is serialised with the servers' list operations. The servers'
// locks are taken before it, never after. List operations and the media feeds run on the
// application worker thread; the feeds call the protocol object after the lock is released,
// which is safe because entries are only removed on that same thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/platform/util/lock.h"
#include "liveplay/liveplay.h"
#include "server/air_negotiation.h"

namespace tvn {
class async_socket_it;
}

// What a new protocol object is given: the AirPlay record's TXT pairs (plus "srvname", the
// device name) and copies of the raw bytes of both TXT records, taken under the announcer's
// lock.
struct mv_txt_info {
    mv_txt_map txt;
    std::vector<uint8_t> airplay;
    std::vector<uint8_t> raop;
};

// One protocol object and the connections it serves. Transports are not counted here: the
// servers' connection maps hold them.
struct mv_protocol_entry {
    tvn::async_socket_it* first = nullptr;   // the connection that created the entry
    tvn::async_socket_it* second = nullptr;  // an attached connection
    air_negotiation* protocol = nullptr;     // owned

    // Creates the protocol object when there is none and opens its media-session record on
    // `liveplay` with the decoded-audio receiver and the TXT information.
    void open(liveplay_it* liveplay, liveplay_data_it* media_value, const mv_txt_info* txt);
    // Closes and destroys the protocol object and forgets both transports: 0.
    int32_t close();
};

class mv_server_protocol {
public:
    static mv_server_protocol& get_instance();

    // With `create`: a new entry for `transport` with a protocol object → true. Without: the
    // transport becomes the second connection of the last control entry, when that one has
    // a first and no second (true); otherwise nothing (false).
    bool add_control_connection(tvn::async_socket_it* transport, const mv_txt_info* txt,
                                liveplay_data_it* media_value, bool create);
    // The transport becomes the second connection of the latest control entry that has a
    // first, no second and a protocol object, and that `accepts`: true; false (nothing
    // attached) when there is none.
    bool attach_connection(tvn::async_socket_it* transport,
                           const std::function<bool(const mv_protocol_entry& entry)>& accepts);
    // Whether a control entry with a first connection and a protocol object `matches`.
    bool has_control_entry(const std::function<bool(const mv_protocol_entry& entry)>& matches);
    // The port-5000 connections: the second of the last entry when that one has none, else
    // a new entry (unless the last entry's first has never been set).
    void add_airplay_connection(tvn::async_socket_it* transport, const mv_txt_info* txt,
                                liveplay_data_it* media_value);
    // The entry whose first or second is `transport`, the port-5000 entries first; null for
    // a null transport or none.
    mv_protocol_entry* find_entry(tvn::async_socket_it* transport);
    air_negotiation* find_protocol(tvn::async_socket_it* transport);
    // A transport of an entry with two connections leaves it; the last one closes and erases
    // the entry. A transport in no control entry is looked for among the port-5000 ones.
    void remove(tvn::async_socket_it* transport);
    void remove_airplay(tvn::async_socket_it* transport);

    // The entry that answers discovery probes: made once, without media session.
    bool open_probe_entry(const mv_txt_info* txt);
    void close_probe_entry();
    air_negotiation* probe_protocol();

    // Hand one audio datagram or stream bytes to the protocol object of `transport`.
    void feed_audio(tvn::async_socket_it* transport, const uint8_t* data, uint32_t length);
    void feed_mirror(tvn::async_socket_it* transport, const uint8_t* data, uint32_t length);

    // How start_liveplay makes the media session: liveplay_create unless replaced (null
    // restores it). A made session is destroyed with liveplay_destroy.
    using liveplay_factory = int32_t (*)(liveplay_it** out);
    void set_liveplay_factory(liveplay_factory factory);

    // The media session. start_liveplay creates one when there is none, then opens it;
    // open_liveplay hands it the cache folder (control 8, UTF-8) and opens it for video with
    // `value` (the render node) as its one observer: true when open answers 0.
    bool start_liveplay(Corvane::IVideoInput* value, const char16_t* cache_folder);
    bool open_liveplay(Corvane::IVideoInput* value, const char16_t* cache_folder);
    // The session's control: true when it answers 0; false without a session.
    bool control_liveplay(int32_t type, void* data);
    void close_liveplay();
    // Closes and erases every entry and closes the media session; with `destroy_session`
    // the session is also destroyed, so that the next start makes a new one. The probe
    // entry stays.
    void clear(bool destroy_session);

    // What the registry holds now, for the program's own checks.
    liveplay_it* liveplay();
    int32_t sessions_made();  // media sessions created so far
    size_t control_entry_count();
    size_t airplay_entry_count();

private:
    mv_server_protocol();
    ~mv_server_protocol();

    mv_protocol_entry* find_entry_locked(tvn::async_socket_it* transport);
    static void close_all(std::vector<mv_protocol_entry>* entries);

    tvn::thread_mutex_recursive lock_;
    std::vector<mv_protocol_entry> control_entries_;
    std::vector<mv_protocol_entry> airplay_entries_;
    liveplay_it* liveplay_ = nullptr;
    liveplay_factory make_liveplay_ = liveplay_create;
    std::unique_ptr<mv_protocol_entry> probe_entry_;
    int32_t sessions_made_ = 0;
};
