// The encoder's reference manager for one spatial layer: which picture of the picture
// buffer is being reconstructed, which are short-term and long-term references, list 0 of
// the P picture being coded with its one preferred reference moved to the front, and the
// marking commands that keep a decoder's marking equal to ours.
//
// Short-term references slide out of a window; in long-term-reference mode a temporal-id-0
// picture becomes long-term every marking period (and at once while slots are free). A
// receiver steers the choice two ways: a loss-recovery request in the layer configuration
// (long-term pictures newer than the lost picture stop being used, and the next P picture
// references long-term pictures only), and acknowledgement feedback through the
// direct-bitstream input (acknowledged pictures become long-term, unacknowledged
// long-term pictures go).
//
// Per picture, in this order: AcquireCurrent (the caller then stamps time, temporal id,
// frame_num, PicNum and picture type), BeginFrame, the marking decision by picture type
// (DecideMarkingIntra for an IDR, DecideMarking for P, ClearMarking for a skipped
// picture), ConfirmPictureType, for P pictures BuildList0 + ChooseRefs +
// WriteListModification + GetNewestRefTime, WriteMarking, the slices (list0()), then
// MarkCurrent for a reference picture and NextPicture.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_ref_records.h"

namespace ns_avc {

inline constexpr krv_result kEncRefOpenNoMemory = 0xff3effef;
inline constexpr krv_result kEncRefNotCreated = 0xffd2ffee;
inline constexpr krv_result kEncRefBeginNotOpen = 0xfe74fff6;
inline constexpr krv_result kEncRefDecideNotOpen = 0xfdf5fff6;
inline constexpr krv_result kEncRefDecideIntraNotOpen = 0xfe1ffff6;
inline constexpr krv_result kEncRefClearNotOpen = 0xfdcdfff6;
inline constexpr krv_result kEncRefConfirmNotOpen = 0xfdb4fff6;
inline constexpr krv_result kEncRefList0NotOpen = 0xfd5cfff6;
inline constexpr krv_result kEncRefChooseNotOpen = 0xfd1ffff6;
inline constexpr krv_result kEncRefModifyNotOpen = 0xfc9afff6;
inline constexpr krv_result kEncRefMarkingNotOpen = 0xfbebfff6;
inline constexpr krv_result kEncRefMarkNotOpen = 0xfa75fff6;
inline constexpr krv_result kEncRefAcquireNotOpen = 0xfeb9fff6;
inline constexpr krv_result kEncRefReleaseNotOpen = 0xfe93fff6;
inline constexpr krv_result kEncRefTooManySlots = 0xfe4bffab;
inline constexpr krv_result kEncRefNoSlot = 0xfe46ffab;
inline constexpr krv_result kEncRefCurrentBusy = 0xfeb4fff3;
inline constexpr krv_result kEncRefBadList0 = 0xfd39fff3;
inline constexpr krv_result kEncRefNoUsableRef = 0xfcfbfff3;
inline constexpr krv_result kEncRefEmptyList0 = 0xfce7fff3;
inline constexpr krv_result kEncRefTargetMissing = 0xfc5efff3;
inline constexpr krv_result kEncRefBadDecision = 0xfc50fff3;
inline constexpr krv_result kEncRefNoFeedback = 0xfb88fff3;
inline constexpr krv_result kEncRefNothingToRemove = 0xfb57fff3;
inline constexpr krv_result kEncRefAckedLongTerm = 0xfb0dff9e;
inline constexpr krv_result kEncRefReservedAcked = 0xfad8fff3;
inline constexpr krv_result kEncRefFeedbackMissing = 0xf9b1fff3;

// Marking decisions of a picture.
inline constexpr uint8_t kMarkShortTerm = 0;
inline constexpr uint8_t kMarkLongTerm = 1;
inline constexpr uint8_t kMarkRecovery = 2;  // long-term, coded from long-term pictures only

// Picture types of the encoder core.
inline constexpr uint8_t kEncPicP = 0;
inline constexpr uint8_t kEncPicIdr = 2;
inline constexpr uint8_t kEncPicRefresh = 3;
inline constexpr uint8_t kEncPicSkipped = 4;

// What the macroblock coding keeps of every reconstructed picture, one entry per
// macroblock of picture 0's size, read back when the picture is a reference: the
// macroblock type and QP, its motion vector (horizontal in the low half) and its SAD-phase
// cost. Every picture of the buffer carries one in its picture_record while the list is
// open.
struct krvEncPicMbInfo {
    uint8_t* type;
    uint8_t* qp;
    uint32_t* mv;
    uint32_t* sad;
    uint32_t* screen;  // screen content only: a third word per macroblock
};

// The frame options the list reads.
struct krvEncFrameOptions {
    uint8_t temporal_layer_mode;  // 1: a layer whose only reference leaves the window is taken over
    uint8_t temporal_layer_count;
};

// The receiver's acknowledgements. The counts are the sender's and are trusted up to 16
// entries; larger counts read 16.
struct krvRefFeedback {
    static constexpr int kMaxEntries = 16;
    uint8_t present = 0;
    uint16_t reference_time = 0;  // the picture the receiver wants referenced
    int32_t count_a = 0;
    uint16_t times_a[kMaxEntries] = {};  // pictures to keep as they are
    int32_t count_b = 0;
    uint16_t times_b[kMaxEntries] = {};  // pictures to keep as long-term, at these indices
    int32_t long_term_idx[kMaxEntries] = {};
    int32_t proposed_idx = 0;  // index for the next long-term picture
};

// What the acknowledgements did to the references of a picture, for the source list to do
// the same to the source pictures; a list of them ends with op 0.
struct krvRefFeedbackCommand {
    int32_t op;  // 1 release short-term, 2 release long-term, 3 short-term to long-term, 0 end
    int32_t pic_num;
    int32_t idx;
};

// The direct-bitstream input as the list reads it (none of it owned).
struct krvDirectInputRefs {
    static constexpr uint32_t kForceMark = 1u << 3;  // in the frame entry's picture_flags
    const krvDirectInputFrame* frame_entry = nullptr;
    const int32_t* suspend = nullptr;  // present and non-zero: the feedback is not used
    const krvRefFeedback* feedback = nullptr;
    uint16_t reference_not_found = 0;  // written by ChooseRefs
};

// Of the layer configuration, the list reads usage_gt1 (list 0 holds only the chosen
// reference), ltr_slots_minus1, ltr_interval (the marking period), ltr (1: long-term mode),
// recovery.state (a non-zero recovery request), recovery.lost_frame_num (the 16-bit time of
// the lost picture), and writes long_terms/long_term_count (the long-term pictures in use).
class krvCEncReflist : public krvCPiclistoperator, public ns_util::krv_aligned_object {
public:
    static constexpr int kMaxPictures = 17;
    static constexpr int kMaxSlots = 16;

    // Kind 0: the plain list, kind 1 the screen-content list. Null with kEncRefNotCreated
    // otherwise.
    static std::unique_ptr<krvCEncReflist> Create(uintptr_t owner, int kind, krvCDpbMgr* dpb,
                                                  int32_t max_frame_num, krv_result* result);
    krvCEncReflist(uintptr_t owner, krvCDpbMgr* dpb, int32_t max_frame_num);
    ~krvCEncReflist() override;
    krvCEncReflist(const krvCEncReflist&) = delete;
    krvCEncReflist& operator=(const krvCEncReflist&) = delete;

    // Attaches a macroblock record to every picture of the buffer and starts empty with
    // picture 0 as the current picture.
    virtual krv_result Open(int max_refs);
    virtual krv_result Close();
    virtual krv_result BeginFrame(const krvEncFrameOptions& options, krvLayerEncodeConfig* layer,
                                  int32_t marking_mode);
    virtual krv_result DecideMarking();
    virtual krv_result ChooseRefs();
    virtual krv_result GetNewestRefTime(uint16_t* time) const;
    // The reference time of the current temporal layer (screen content; 0 and nothing here).
    virtual krv_result GetLayerRefTime(uint16_t* time) const;
    virtual krv_result MarkCurrent(int is_reference);
    virtual krv_result ResetLists();
    virtual krv_result BuildMarkingCommands();
    virtual krv_result MarkIdr();
    virtual krv_result MarkNonIdr();
    virtual void InvalidateNewerLongTerm();
    virtual void DropExcessLongTerm();
    virtual int NeedNewLongTermIdx() const;
    virtual krv_result ChooseLongTermIdx();
    virtual void PublishLongTermInfo();
    // Screen-content controls; the plain list ignores them and answers 0 (or -1, none).
    void SetModificationCount(int n) { mod_count_ = n; }
    virtual void SetLayerRefMode(int) {}
    virtual void SetNextLongTermIdx(int, int) {}
    virtual int GetRecoveryRef() const { return -1; }
    virtual const int32_t* GetLayerFlags() const { return nullptr; }
    virtual int GetInUseLongTermIdx() const { return -1; }
    virtual uint8_t GetLayerRefMode() const { return 0; }

    krv_result AcquireCurrent(krvCYuvPicture** out);
    krv_result ReleaseCurrent();
    krv_result DecideMarkingIntra();
    krv_result ClearMarking();
    // Codes a P picture that would have no usable long-term reference as an IDR, and hands
    // a temporal layer over when its last reference is about to leave the window.
    krv_result ConfirmPictureType(int is_reference);
    krv_result BuildList0();
    krv_result WriteListModification(krvRefListModification* record);
    krv_result WriteMarking(krvDecRefPicMarking* record);
    void NextPicture();
    void SetDirectInput(krvDirectInputRefs* input) { direct_ = input; }

    krvCYuvPicture* current() const { return current_; }
    int modification_count() const { return mod_count_; }
    int32_t* modification_targets() { return mod_targets_; }
    const int32_t* slot_flags() const { return slot_in_use_; }
    int marking_mode() const { return marking_mode_; }
    krvCYuvPicture* const* list0() const { return list0_; }
    int list0_size() const { return list0_size_; }
    krvCYuvPicture* const* short_list() const { return short_list_; }
    int short_count() const { return short_count_; }
    krvCYuvPicture* const* long_list() const { return long_list_; }
    int long_count() const { return long_count_; }
    int next_long_term_idx() const { return next_lt_idx_; }
    int long_term_idx_in_use() const { return lt_idx_in_use_; }
    int frames_since_mark() const { return frames_since_mark_; }
    bool slot_in_use(int idx) const { return idx >= 0 && idx < kMaxSlots && slot_in_use_[idx] != 0; }
    bool opened() const { return opened_ != 0; }
    const krvLongTermEntry* long_term_info() const { return lt_info_; }
    const krvRefFeedbackCommand* feedback_commands() const { return feedback_commands_; }

protected:
    // Gives every picture of the buffer a macroblock record: two byte arrays and
    // `word_arrays` arrays of 32-bit words, each `padding` bytes longer than a macroblock
    // count's worth.
    krv_result OpenRecords(int max_refs, int word_arrays, size_t padding, krv_result no_memory);
    void ClearList0();
    // A change of long-term mode restarts the marking period and empties the info table.
    void NoteModeChange(krvLayerEncodeConfig* layer);
    // The info table marks the picture holding `held_idx` (-1: none) as acknowledged.
    void PublishLongTermTable(int held_idx);
    krv_result BuildModificationCommands(krvRefListModification* record);
    // Appends the feedback's marking commands at *position; the recorded list ends with 0.
    krv_result BuildFeedbackCommands(int* position);
    krv_result ApplyFeedbackCommands();
    void ReleaseBeyondMaxIdx();
    void MarkCurrentLongTerm(int idx);
    void FreeMbInfo();

    bool has_feedback() const { return direct_ && direct_->feedback && direct_->feedback->present; }
    bool feedback_suspended() const { return direct_ && direct_->suspend && *direct_->suspend != 0; }
    // Wrap-aware age order of 16-bit times: a time above the current picture's is old.
    int32_t unwrapped(uint16_t time) const;
    bool usable_long_term(const krvCYuvPicture* p) const;
    bool long_term_holds(int idx) const;
    void write_mmco(int* position, int op, int diff_minus1, int long_term_pic_num, int idx, int max_plus1);

    uintptr_t owner_;
    krvCYuvPicture* current_ = nullptr;
    int32_t mod_count_ = 0;
    int32_t mod_targets_[kMaxSlots] = {};
    int32_t next_lt_idx_ = 0;
    int32_t slot_in_use_[kMaxSlots] = {};
    int32_t last_release_limit_ = -1;
    int32_t slot_count_ = 0;
    krvDecRefPicMarking* marking_record_ = nullptr;
    krvLayerEncodeConfig* layer_ = nullptr;
    int32_t marking_mode_ = 0;
    uint8_t temporal_mode_ = 0;
    uint8_t temporal_count_ = 0;
    int32_t opened_ = 0;
    int32_t recovery_request_ = 0;
    int32_t slots_shrank_ = 0;
    int32_t previous_mode_ = 0;
    krvCYuvPicture* short_list_[kMaxPictures] = {};
    int short_count_ = 0;
    krvCYuvPicture* long_list_[kMaxPictures] = {};
    int long_count_ = 0;
    krvEncPicMbInfo* mb_info_[kMaxPictures] = {};
    int mb_info_count_ = 0;
    uint8_t frames_since_mark_ = 0;
    krvLongTermEntry lt_info_[kMaxSlots] = {};
    krvCYuvPicture* list0_[kMaxSlots] = {};
    int list0_size_ = 0;
    int list0_short_start_ = 0, list0_short_size_ = 0, list0_long_start_ = 0, list0_long_size_ = 0;
    krvRefFeedbackCommand feedback_commands_[3 * kMaxSlots + 1] = {};
    krvDirectInputRefs* direct_ = nullptr;
    int32_t lt_idx_in_use_ = -1;
    int32_t reserved_slot_ = 0;
    int32_t work_short_ = 0, work_long_ = 0;
    int32_t still_present_[kMaxPictures] = {};
    int32_t mmco4_written_ = 0;
};

}  // namespace ns_avc
