// Registries of the reliable server sessions by channel id: one per thread without a lock,
// and one for the whole process behind a mutex. A package server finds the session of a
// reconnecting client here, and a package socket the session of a pdu for another channel.
//
// Both hold 256 ordered maps, chosen by the id's low byte ORed with the XOR of its other
// three bytes, and one reference to each session.
#pragma once

#include <cstdint>
#include <map>

#include "common/platform/tp/rlb.h"
#include "common/platform/util/lazy_instance.h"
#include "common/platform/util/lock.h"

namespace tvn {

class svr_socket_container_t {
public:
    virtual ~svr_socket_container_t() = default;
    // 0, or 10 when the id is already there (nothing changes).
    virtual int add(uint32_t channel_id, rlb_svr_t* session) = 0;
    // 0, or 5 when the id is not there.
    virtual int remove(uint32_t channel_id) = 0;
    virtual ref_auto_ptr<rlb_svr_t> find(uint32_t channel_id) = 0;
    virtual bool is_empty() = 0;
    virtual void clear() = 0;
    virtual void count_up() = 0;
    virtual void count_down() = 0;

    static uint32_t map_index(uint32_t id) { return (id | ((id >> 8) ^ (id >> 16) ^ (id >> 24))) & 0xFF; }
};

// The maps themselves, without any lock.
class svr_socket_maps_t {
public:
    int add(uint32_t channel_id, rlb_svr_t* session);
    int remove(uint32_t channel_id);
    ref_auto_ptr<rlb_svr_t> find(uint32_t channel_id) const;
    void clear();
    // Entries of one map, for tests of the spread.
    size_t map_size(uint32_t index) const { return maps_[index & 0xFF].size(); }

private:
    std::map<uint32_t, ref_auto_ptr<rlb_svr_t>> maps_[256];
};

// The calling thread's registry. It goes when its last session leaves and comes back with
// the next registration.
class svr_socket_container_st final : public svr_socket_container_t {
public:
    static svr_socket_container_st* instance();  // created on first use
    static svr_socket_container_st* current();   // null when the thread has none
    static void release_instance();

    int add(uint32_t channel_id, rlb_svr_t* session) override;
    int remove(uint32_t channel_id) override;
    ref_auto_ptr<rlb_svr_t> find(uint32_t channel_id) override { return maps_.find(channel_id); }
    bool is_empty() override { return count_ == 0; }
    void clear() override;
    void count_up() override { ++count_; }
    void count_down() override { --count_; }
    const svr_socket_maps_t& maps() const { return maps_; }

private:
    svr_socket_maps_t maps_;
    uint32_t count_ = 0;
};

// The process-wide registry: every operation under its mutex.
class svr_socket_container_mt final : public svr_socket_container_t,
                                      public lazy_instance<svr_socket_container_mt> {
public:
    int add(uint32_t channel_id, rlb_svr_t* session) override;
    int remove(uint32_t channel_id) override;
    ref_auto_ptr<rlb_svr_t> find(uint32_t channel_id) override;
    bool is_empty() override { return false; }
    void clear() override;
    void count_up() override {}
    void count_down() override {}
    size_t map_size(uint32_t index);

private:
    thread_mutex lock_;
    svr_socket_maps_t maps_;
};

// What a session does when it connects and when it closes, in the registry its socket
// selects; leaving the calling thread's registry empty destroys it.
int register_rlb_session(uint32_t channel_id, rlb_svr_t* session, bool process_wide);
int unregister_rlb_session(uint32_t channel_id, bool process_wide);

}  // namespace tvn
