// Monitors of a transport session: round trip, packet loss with its bursts, bandwidth in two
// directions, the message queues to a peer thread and the CPU use of a thread. Each keeps a
// rolling window of samples and, when a sample first passes the worst value seen so far, a
// snapshot of the window; each answers its window and snapshot as text for the metric lines.
// monitor_mgr rations how often those lines may be written.
//
// Every monitor runs on its owner's thread; its timer work is tick(now), which tests drive
// with a clock of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/util/lazy_instance.h"
#include "common/platform/util/lock.h"
#include "common/platform/util/timer.h"

namespace tvn {

class async_socket_it;

// The text of the burst lengths of a loss window: "|1:n-d:n-c:n-e:n-a:n|", empty for none.
std::string burst_histogram(std::vector<uint32_t> bursts);

// The common part: a timer that calls tick with the current millisecond tick.
class tp_monitor_base_t : public timer_sink_it {
public:
    void on_timer(timer_it*) override;
    virtual void tick(uint32_t now) = 0;

protected:
    explicit tp_monitor_base_t(uint32_t start) : start_(start) {}
    uint32_t seconds(uint32_t now) const { return (now - start_) / 1000; }
    void arm(uint32_t ms) {
        timer_.cancel();
        timer_.schedule(this, ms, 0, true);
    }

    timer_elem_t timer_;
    uint32_t start_;
};

class rtt_t final : public tp_monitor_base_t {
public:
    explicit rtt_t(uint32_t start);
    void start() { arm(10); }
    void stop() { timer_.cancel(); }
    void tick(uint32_t now) override;
    std::string text() const;
    std::string snapshot_text() const;

    uint32_t m_rtt = 0;  // the current round trip, written by the owner

private:
    std::vector<uint32_t> window_, snapshot_;
    uint32_t threshold_ = 500;
    uint32_t last_ = 0;
    uint32_t snapshot_at_ = 0;
};

class pkt_loss_t final : public tp_monitor_base_t {
public:
    struct sample_t {
        uint32_t loss;
        std::vector<uint32_t> bursts;
    };

    explicit pkt_loss_t(uint32_t start);
    void start() { arm(500); }
    void stop() { timer_.cancel(); }
    void record(uint16_t sequence);
    void tick(uint32_t now) override;
    std::string text() const;
    std::string snapshot_text() const;

    // The last period's figures.
    uint32_t loss() const { return loss_; }
    uint32_t expected() const { return expected_; }
    uint32_t kept() const { return kept_count_; }
    const std::vector<uint32_t>& bursts() const { return bursts_; }
    uint32_t late() const { return late_; }

private:
    void compute();

    bool first_ = true;
    uint16_t last_seq_ = 0;
    std::vector<uint16_t> kept_;
    uint32_t late_ = 0;
    uint32_t loss_ = 0, expected_ = 0, kept_count_ = 0;
    std::vector<uint32_t> bursts_;
    std::vector<sample_t> window_, snapshot_;
    uint32_t threshold_ = 30;
    uint32_t last_compute_, last_sample_;
    uint32_t snapshot_at_ = 0;
};

class bandwidth_t final : public tp_monitor_base_t {
public:
    explicit bandwidth_t(uint32_t start);
    void start() { arm(500); }
    void stop() { timer_.cancel(); }
    void add_in(uint32_t bytes) {
        in_bytes_ += bytes;
        ++in_packets_;
    }
    void add_out(uint32_t bytes) {
        out_bytes_ += bytes;
        ++out_packets_;
    }
    void tick(uint32_t now) override;
    std::string text_in() const;
    std::string text_out() const;

private:
    struct sample_t {
        uint32_t kilobytes, packets;
    };
    static std::string text_of(const std::vector<sample_t>& w);

    uint64_t in_bytes_ = 0, out_bytes_ = 0;
    uint32_t in_packets_ = 0, out_packets_ = 0;
    std::vector<sample_t> in_, out_;
    uint32_t last_;
};

// Samples of a 2-second period, kept for 30 seconds.
class thread_msgq_t final : public tp_monitor_base_t {
public:
    explicit thread_msgq_t(uint32_t start) : tp_monitor_base_t(start), last_(start) {}
    void start(async_socket_it* owner);
    void stop();
    void tick(uint32_t now) override;
    std::string text() const;
    std::string snapshot_text() const;

private:
    struct sample_t {
        int32_t write, read;
    };
    async_socket_it* owner_ = nullptr;
    std::vector<sample_t> window_, snapshot_;
    int32_t threshold_ = 64;
    uint32_t last_;
    uint32_t snapshot_at_ = 0;
};

// The CPU use of the managed thread that created it, shared by every session.
class thread_cpu_t final : public tp_monitor_base_t, public lazy_instance<thread_cpu_t> {
public:
    thread_cpu_t();
    void start();
    void stop();
    bool running() const { return starts_ > 0; }
    void tick(uint32_t now) override;
    // One sample as tick takes it, for tests (a negative one is not kept).
    void sample(uint32_t now, int32_t percent);
    std::string text() const;
    std::string snapshot_text() const;

private:
    uint32_t tid_;
    int32_t starts_ = 0;
    int32_t consecutive_ = 0;
    int32_t threshold_ = 80;
    std::vector<int32_t> window_, snapshot_;
    uint32_t last_;
    uint32_t snapshot_at_ = 0;
};

// How often metric lines may be written: two tokens at a time, refilled every 30 minutes
// from a budget of 25 that returns every 12 hours.
class monitor_mgr : public timer_sink_it,
                    public safe_obj<monitor_mgr, thread_mutex_recursive>,
                    public lazy_instance<monitor_mgr> {
public:
    monitor_mgr();
    explicit monitor_mgr(uint32_t now);
    bool take_token();
    uint32_t take_refused();
    void tick(uint32_t now);
    void on_timer(timer_it*) override;

private:
    timer_elem_t timer_;
    uint32_t tokens_ = 2;
    uint32_t budget_ = 25;
    uint32_t refused_ = 0;
    uint32_t refilled_, budget_reset_;
};

}  // namespace tvn
