// The wrong proofs of the pairing code, counted for the whole receiver: every server whose
// connections may prove the code (the control servers, the mirroring server) charges the
// proofs that failed to the address they came from, and all of them together to the code.
//
// By address. An address whose connections gave kMaxFailures wrong proofs is in back-off for
// kBackoffMs: its new connections are refused, and its connections that gave wrong proofs
// and have not proved the code go (mv_server::in_backoff); connections of the address that
// proved the code, and the sessions they belong to, stay. A failure during the back-off
// counts towards the next one; counts without a failure for kForgetMs are forgotten.
//
// Over all addresses. After kFreeProofs wrong proofs in a row, from whatever addresses, each
// further proof is checked no sooner than a delay after the last wrong one: kFirstDelayMs,
// doubling with every further wrong proof up to kMaxDelayMs. A right proof ends the row. At
// one guess a minute, the 10,000 four-digit codes take about a week; without this, a code
// could be found from a few hundred addresses in minutes. The servers hold a proof that comes
// early until it is due (mv_server::hold_request).
//
// Process-wide, its clock replaceable for the program's checks; every call takes its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class mv_code_guard {
public:
    static constexpr uint32_t kMaxFailures = 5;
    static constexpr int64_t kBackoffMs = 30000;
    static constexpr int64_t kForgetMs = 600000;
    static constexpr uint32_t kFreeProofs = 5;
    static constexpr int64_t kFirstDelayMs = 1000;
    static constexpr int64_t kMaxDelayMs = 60000;
    using clock_fn = std::function<int64_t()>;  // milliseconds of a monotonic clock

    enum class verdict {
        allowed,        // the address may go on
        refused,        // the address is in back-off
        limit_reached,  // these failures put it in back-off
    };

    static mv_code_guard& instance();
    mv_code_guard();

    // Wrong proofs (count of them, more than 0) from the address; an empty address counts for
    // the row alone.
    verdict add_failures(const std::string& address, uint32_t count);
    bool refused(const std::string& address);
    // A proof held the code: the row of wrong ones ends.
    void note_right_proof();
    // When the next proof may be checked: at once when this is not later than now().
    int64_t proof_due_ms();
    // The delay that follows `failures` wrong proofs in a row (0 for the first kFreeProofs).
    static int64_t delay_after(uint32_t failures);
    uint32_t failures_in_row();

    int64_t now();
    void set_clock(clock_fn clock);
    // Forgets every count and back-off, and returns to the system's clock.
    void reset();

private:
    struct sender {
        uint32_t failures = 0;
        int64_t last_failure = 0;
        int64_t refused_until = 0;
    };
    int64_t now_locked() const;
    void forget_stale(int64_t now);

    std::mutex lock_;
    clock_fn clock_;
    std::map<std::string, sender> senders_;
    uint32_t failures_in_row_ = 0;
    int64_t last_failure_ = 0;
};
