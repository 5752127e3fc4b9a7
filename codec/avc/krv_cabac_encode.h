// The encoding decision of CABAC: one regular bin through one context, 16 output bits at a
// time.
//
// `low` keeps the renormalisation shifts that have not gone out yet; `bits` is 9 plus those
// shifts. Once 26 or more, the 16 bits above the last `bits` bits leave `low` as one word
// (17 bits with the carry). A word of 0xffff is only counted: a later carry turns it and
// every held word into zeros. Any other word releases the pending word (plus its carry),
// then the held words, and becomes the pending word. Words go out most significant byte
// first. At slice start the owner points the output at the last two bytes already in the
// buffer and loads those two bytes as the pending word.
#pragma once

#include <cstdint>

namespace ns_avc {

struct krvCabacEncState {
    uint32_t range;  // 256..510 between decisions; 510 at slice start
    uint32_t low;
    int32_t bits;         // 9 at slice start; below 26 between decisions
    int32_t outstanding;  // held words of 0xffff
    uint16_t pending;     // the last complete word, which a carry may still reach
};

// (bin, coder state, output position, context state byte 2 · pStateIdx + valMPS).
using krv_encode_decision_fn = void (*)(uint32_t bin, krvCabacEncState* state, uint8_t** out,
                                        uint8_t* context);

void EncodeDecision(uint32_t bin, krvCabacEncState* state, uint8_t** out, uint8_t* context);
// Branch-light: the LPS choice by masks, one load for the LPS range and its shift, and the
// held words written as a loop that always stores once more, so the output needs 2 bytes
// of room past its data (the extra word lands where the next output goes and is overwritten
// by it).
void krv_encode_decision_cmov(uint32_t bin, krvCabacEncState* state, uint8_t** out, uint8_t* context);

// The portable form, or the conditional-move form when bit 0 (SSE2) is set.
krv_encode_decision_fn krvChooseEncodeDecision(uint32_t flags);

// A bin of probability one half.
void EncodeBypass(uint32_t bin, krvCabacEncState* state, uint8_t** out);
// The bin before termination: 1 ends the code (EncodeFlush) with the stop bit 1 and zero
// bits to the byte boundary; the output then ends at *out.
void EncodeTerminate(uint32_t bin, krvCabacEncState* state, uint8_t** out);
// A fresh code after bytes already in the buffer (the slice header, I_PCM samples): the
// last two of them become the pending word, which the first output rewrites unchanged.
void krvCabacStart(krvCabacEncState* state, uint8_t** out);

}  // namespace ns_avc
