// The source pictures (input frames) of one spatial layer, kept in step with the reference
// list: a source picture becomes short-term, long-term or free exactly when its
// reconstruction does, so list 1 holds, in list 0's order, the source pictures of the
// current P picture's references and analysis can compare against the originals. The list
// also hands out the picture the next input frame is copied into and keeps the previous
// source picture even when it was not a reference.
//
// List A holds the short-term source pictures first (newest first, count A), then at
// position A the previous non-reference picture (state kSrcPrevious) or a spare, then at
// A + 1 the current picture, then free ones. List B holds the long-term source pictures by
// LongTermFrameIdx.
//
// Per frame, after the reference list's matching call: AcquireCurrent (the caller fills
// the picture and stamps it as the reconstruction), BeginFrame, for P pictures BuildList1
// after BuildList0 and ApplyModification with the reference list's targets after
// ChooseRefs; after the slices MarkCurrent with the reference list's next long-term index
// and slot flags (before the reference list's own MarkCurrent moves them on), then
// NextPicture.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_enc_reflist.h"
#include "codec/avc/krv_sc_scene_analysis.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_avc {

inline constexpr krv_result kSrcNotCreated = 0xffd0ffee;
inline constexpr krv_result kSrcOpenNoMemory = 0xff28ffef;
inline constexpr krv_result kSrcBeginNotOpen = 0xfe14fff6;
inline constexpr krv_result kSrcList1NotOpen = 0xfdf1fff6;
inline constexpr krv_result kSrcModifyNotOpen = 0xfdc3fff6;
inline constexpr krv_result kSrcMarkNotOpen = 0xfd69fff6;
inline constexpr krv_result kSrcAcquireNotOpen = 0xfea9fff6;
inline constexpr krv_result kSrcReleaseNotOpen = 0xfe81fff6;
inline constexpr krv_result kSrcCodedNotOpen = 0xfe63fff6;
inline constexpr krv_result kSrcFindNotOpen = 0xfe40fff6;
inline constexpr krv_result kSrcCurrentBusy = 0xfea4fff3;
inline constexpr krv_result kSrcNoCodedPicture = 0xfe5efff3;
inline constexpr krv_result kSrcNegativeTime = 0xfe3bfff3;
inline constexpr krv_result kSrcNoSuchTime = 0xfe2cfff3;
inline constexpr krv_result kSrcBadList1 = 0xfde0fff3;
inline constexpr krv_result kSrcTargetMissing = 0xfd8afff3;
inline constexpr krv_result kSrcFeedbackMissing = 0xfcc4ff9e;
inline constexpr krv_result kScSrcBeginNotOpen = 0xfb88fff6;
inline constexpr krv_result kScSrcOpenNoMemory = 0xfbe6ffef;
inline constexpr krv_result kScSrcNoAnalyser = 0xfbb2ffee;
inline constexpr krv_result kScSrcMissingInput = 0xff5effbf;
inline constexpr krv_result kScSrcOrderMissing = 0xfa0ffff3;
inline constexpr krv_result kScSrcNearestMissing = 0xfa80fff3;

// The state of the previous source picture when it was not a reference.
inline constexpr int32_t kSrcPrevious = 8;

class krvCEncSrclist : public krvCPiclistoperator, public ns_util::krv_aligned_object {
public:
    static constexpr int kMaxPictures = 18;
    static constexpr int kMaxList1 = 16;

    // Kind 1 gives the screen-content list, which analyses on `threads` with the kernels of
    // `cpu_flags`; other kinds the plain list. Null with kSrcNotCreated or Init's code.
    static std::unique_ptr<krvCEncSrclist> Create(krv_result* result, uintptr_t owner, int kind, uint32_t cpu_flags,
                                                  krvCDpbMgr* dpb, int32_t max_frame_num,
                                                  ns_util::krvCThreadMgrWrapper* threads);
    krvCEncSrclist(uintptr_t owner, krvCDpbMgr* dpb, int32_t max_frame_num);
    ~krvCEncSrclist() override;
    krvCEncSrclist(const krvCEncSrclist&) = delete;
    krvCEncSrclist& operator=(const krvCEncSrclist&) = delete;

    virtual krv_result Open(int max_refs);
    virtual krv_result Close();
    virtual krv_result BeginFrame(const krvLayerEncodeConfig* layer, int32_t marking_mode, int layer_count);
    // Next long-term index and slot flags are the reference list's; the recovery reference
    // and the layer-kept flags only matter to screen content.
    virtual krv_result MarkCurrent(int is_reference, int next_idx, const int32_t* slot_flags, int recovery_ref,
                                   const int32_t* layer_flags);
    virtual krv_result SetAnalyserThreads() { return 0; }
    virtual krv_result Init() { return 0; }
    virtual krv_result Uninit() { return 0; }
    virtual krv_result ResetLists();
    virtual void ClearList1();
    virtual krv_result ReorderList1(int list);
    virtual krv_result MarkNonIdr();
    // The unmatched macroblock count of the coded picture (screen content).
    virtual krv_result UpdateLayerCounters(int) { return 0; }

    krv_result AcquireCurrent(krvCYuvPicture** out);
    krv_result ReleaseCurrent();
    krv_result GetCodedPicture(krvCYuvPicture** out) const;
    krv_result FindByTime(int32_t time, krvCYuvPicture** out) const;
    krv_result BuildList1();
    // `targets` is the reference list's own array: the screen-content analysis writes the
    // order it chooses back into it.
    krv_result ApplyModification(int count, int32_t* targets);
    void NextPicture();
    void SetDirectInput(const krvDirectInputRefs* input) { direct_ = input; }
    // After the slices: whether the picture's marking was adaptive, and the reference list's
    // feedback commands (not owned).
    void SetFeedback(int adaptive, const krvRefFeedbackCommand* commands) {
        adaptive_ = adaptive;
        feedback_ = commands;
    }

    krvCYuvPicture* current() const { return current_; }
    krvCYuvPicture* const* list1() const { return list1_; }
    int list1_size() const { return list1_size_; }
    krvCYuvPicture* const* short_list() const { return list_a_; }
    int short_count() const { return count_a_; }
    krvCYuvPicture* const* long_list() const { return list_b_; }
    int long_count() const { return count_b_; }
    bool opened() const { return opened_ != 0; }

protected:
    void FreeRecords();
    void ReleaseShortTermAt(int i);
    bool IsLongTermIdxFree(int idx) const;
    // The picture at A + 1 goes to the front of list A.
    void AddShortTermRef();
    void MarkCurrentLongTerm(int idx);
    void ReleaseBeyondMaxIdx();
    krv_result ApplyFeedbackCommands();
    bool slot_in_use(int idx) const { return slot_flags_ && idx >= 0 && idx < 16 && slot_flags_[idx] != 0; }

    void ReleaseUnkeptShortTerm(const int32_t* layer_flags);

    uintptr_t owner_;
    krvCYuvPicture* current_ = nullptr;
    krvCYuvPicture* coded_ = nullptr;
    int32_t last_release_limit_ = -1;
    const krvLayerEncodeConfig* layer_ = nullptr;
    int32_t marking_mode_ = 0;
    uint8_t layer_count_ = 0;
    int32_t mod_count_ = 0;
    int32_t* mod_targets_ = nullptr;
    int32_t next_idx_ = 0;
    const int32_t* slot_flags_ = nullptr;
    int32_t opened_ = 0;
    int32_t recovery_request_ = 0;
    int32_t changed_ = 0;
    krvCYuvPicture* list_a_[kMaxPictures] = {};
    int count_a_ = 0;
    krvCYuvPicture* list_b_[kMaxPictures] = {};
    int count_b_ = 0;
    krvSrcInfo* records_[kMaxPictures] = {};
    int record_count_ = 0;
    krvCYuvPicture* list1_[kMaxList1] = {};
    int list1_size_ = 0;
    int list1_short_start_ = 0, list1_short_size_ = 0, list1_long_start_ = 0, list1_long_size_ = 0;
    const krvDirectInputRefs* direct_ = nullptr;
    int32_t adaptive_ = 0;
    const krvRefFeedbackCommand* feedback_ = nullptr;
};

// The arguments of the screen-content analysis of a frame.
struct krvScAnalyseArgs {
    const krvScreenMoveList* moves;  // the frame's changed and moved regions
    int32_t config_value;            // 1: the layer counters follow every frame
    int32_t refresh_switch;          // 1: a picture at the refresh time becomes an intra refresh
    const int32_t* slot_flags;       // the reference list's
    int32_t in_use_idx;              // the reference list's long-term index held for recovery
    int32_t layer_ref_mode;          // the reference list's
    int32_t frames_since_mark;       // the reference list's
    int32_t core_value;
};

// Screen content: before a P picture is coded its source is compared with the list-1
// pictures, which may turn it into an intra refresh or IDR picture, reorder list 1 by how
// much of the picture each reference matches, and give three per-macroblock maps to the
// slices (match, match pointer, reference index). Its marking keeps per temporal layer
// what the screen-content reference list keeps.
class krvCScEncSrclist final : public krvCEncSrclist {
public:
    krvCScEncSrclist(uintptr_t owner, krvCDpbMgr* dpb, int32_t max_frame_num, uint32_t cpu_flags,
                     ns_util::krvCThreadMgrWrapper* threads);
    ~krvCScEncSrclist() override;

    krv_result Open(int max_refs) override;
    krv_result Close() override;
    krv_result SetAnalyserThreads() override;
    krv_result BeginFrame(const krvLayerEncodeConfig* layer, int32_t marking_mode, int layer_count) override;
    krv_result MarkCurrent(int is_reference, int next_idx, const int32_t* slot_flags, int recovery_ref,
                           const int32_t* layer_flags) override;
    krv_result Init() override;
    krv_result Uninit() override;
    krv_result ResetLists() override;
    void ClearList1() override;
    krv_result ReorderList1(int list) override;
    krv_result MarkNonIdr() override;
    krv_result UpdateLayerCounters(int unmatched) override;

    krv_result Analyse(const krvScAnalyseArgs& args);
    const uint8_t* GetMatchMap() const { return match_map_; }
    // The move vector of every macroblock in state 2, else 0.
    const int32_t* GetMatchPointers() const { return vector_map_; }
    const uint8_t* GetMatchRefIndex() const { return ref_index_map_; }
    int GetModificationCount() const { return mod_count_; }
    int HasLongTermBase() const { return long_term_base_found_; }
    int GetLongTermBaseIdx() const { return long_term_base_idx_; }
    int GetRefMode() const { return layer_ref_mode_; }
    krvCEncSceneAnalyze* analyser() const { return analyser_.get(); }

private:
    krv_result OrderRefsByMatch(uint8_t entry_decision);
    krv_result ChooseNearestRef();
    void BuildMaps();
    void FindLongTermBase(const int32_t* slot_flags);
    void ClearMaps();
    void FreeMaps();
    // Frame-number distance back from the current picture.
    int32_t distance(const krvCYuvPicture* p) const;

    int32_t long_term_base_found_ = 0;
    int32_t long_term_base_idx_ = 0;
    uint8_t* match_map_ = nullptr;
    int32_t* vector_map_ = nullptr;
    uint8_t* ref_index_map_ = nullptr;
    ns_util::krvCThreadMgrWrapper* threads_;
    int32_t layer_ref_mode_ = 1;
    uint32_t cpu_flags_;
    int32_t config_value_ = 1;
    int32_t recovery_ref_ = -1;
    const int32_t* layer_flags_ = nullptr;
    std::unique_ptr<krvCEncSceneAnalyze> analyser_;
    int mb_count_ = 0;
};

}  // namespace ns_avc
