// The reference manager of screen content with temporal layers (ids 0..4). It keeps the
// plain list's pictures, list 0 and modification commands, and marks per layer instead:
// every layer has its own budget of long-term slots and its own next long-term index, a
// short-term picture survives only while its layer is kept, and list 0 can carry every
// usable reference of the layer behind the preferred one.
//
// The marking-mode value of BeginFrame: 0 normal, 1 mark long-term without clearing
// anything, 2 mark long-term and drop every other reference. Loss recovery (the layer's
// recovery.state) comes in three kinds, read from the layer configuration:
//   1  long-term pictures of temporal id >= recovery.counter - 1 newer than
//      recovery.lost_frame_num stop being used;
//   2  every long-term picture above layer 0 and those of layer 0 newer than
//      recovery.lost_frame_num;
//   3  every long-term picture above layer 0 and those of layer 0 whose time is not
//      recovery.reported_frame_num.
// The picture held for recovery (in-use index of layer 0) always stays.
#pragma once

#include "codec/avc/krv_enc_reflist.h"

namespace ns_avc {

inline constexpr krv_result kScRefOpenNoMemory = 0xf81cffef;
inline constexpr krv_result kScRefBeginNotOpen = 0xf7effff6;
inline constexpr krv_result kScRefBudgetNotOpen = 0xf7a1fff6;
inline constexpr krv_result kScRefDecideNotOpen = 0xf746fff6;
inline constexpr krv_result kScRefChooseNotOpen = 0xf730fff6;
inline constexpr krv_result kScRefMarkNotOpen = 0xf56bfff6;
inline constexpr krv_result kScRefTooManySlots = 0xf7caffab;
inline constexpr krv_result kScRefTooFewSlots = 0xf7c5ffab;
inline constexpr krv_result kScRefSlotsLeftOver = 0xf788ffab;
inline constexpr krv_result kScRefBaseLayerShort = 0xf782ffab;
inline constexpr krv_result kScRefLayerWithoutSlot = 0xf779ffab;
inline constexpr krv_result kScRefNoShortTermRoom = 0xf752ffab;
inline constexpr krv_result kScRefNoUsableLongTerm = 0xf6f4fff3;
inline constexpr krv_result kScRefRecoveryRefMissing = 0xf657fff3;
inline constexpr krv_result kScRefNoSlotToShare = 0xf386fff3;
inline constexpr krv_result kScRefNoSlotToReuse = 0xf3adfff3;
inline constexpr krv_result kScRefKeptLayerEmpty = 0xf352fff3;

class krvCScEncReflist final : public krvCEncReflist {
public:
    static constexpr int kLayers = 5;

    krvCScEncReflist(uintptr_t owner, krvCDpbMgr* dpb, int32_t max_frame_num);

    // The macroblock records carry a third word array and 47 bytes of slack per array.
    krv_result Open(int max_refs) override;
    krv_result BeginFrame(const krvEncFrameOptions& options, krvLayerEncodeConfig* layer,
                          int32_t marking_mode) override;
    krv_result DecideMarking() override;
    krv_result ChooseRefs() override;
    krv_result GetLayerRefTime(uint16_t* time) const override;
    krv_result MarkCurrent(int is_reference) override;
    krv_result ResetLists() override;
    krv_result BuildMarkingCommands() override;
    krv_result MarkIdr() override;
    krv_result MarkNonIdr() override;
    void InvalidateNewerLongTerm() override;
    void DropExcessLongTerm() override;
    int NeedNewLongTermIdx() const override;
    krv_result ChooseLongTermIdx() override;
    void PublishLongTermInfo() override;

    void SetLayerRefMode(int mode) override { layer_ref_mode_ = mode; }
    void SetNextLongTermIdx(int flag, int idx) override {
        if (flag) next_lt_idx_ = idx;
    }
    int GetRecoveryRef() const override { return recovery_ref_; }
    const int32_t* GetLayerFlags() const override { return kept_; }
    int GetInUseLongTermIdx() const override { return in_use_[0]; }
    uint8_t GetLayerRefMode() const override { return uint8_t(layer_ref_mode_); }

    // Deals the long-term slots out to the temporal layers and sizes the short-term share.
    krv_result ComputeLayerBudgets();

    int long_term_budget(int layer) const { return lt_budget_[layer]; }
    int short_term_budget(int layer) const { return st_budget_[layer]; }
    int layer_next_long_term_idx(int layer) const { return layer_next_idx_[layer]; }
    int in_use_idx(int layer) const { return in_use_[layer]; }

private:
    void ClearLayerFlags(int from);
    krv_result ComputeOldestPerLayer();
    // Releases the short-term pictures of every layer not kept.
    void ReleaseUnkeptShortTerm();
    void ReleaseShortTermAt(int i);

    int32_t layer_ref_mode_ = 1;
    int32_t recovery_ref_ = -1;
    int32_t kept_[kLayers] = {};
    int32_t layer_count_changed_ = 0;
    int32_t changed_ = 0;
    int32_t free_refs_ = 0;
    int32_t st_budget_[kLayers] = {};
    int32_t lt_budget_[kLayers] = {};
    int32_t lt_count_[kLayers] = {};
    int32_t oldest_[kLayers] = {-1, -1, -1, -1, -1};
    int32_t layer_next_idx_[kLayers] = {};
    int32_t last_marked_[kLayers] = {-1, -1, -1, -1, -1};
    int32_t in_use_[kLayers] = {-1, -1, -1, -1, -1};
};

}  // namespace ns_avc
