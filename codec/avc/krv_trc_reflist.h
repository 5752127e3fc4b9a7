// The transcoder's output reference list: the screen-content decoder's list working on the
// transcoder's own picture buffer. The output numbers its pictures itself, so what the
// input stream says about its references is translated: list 0 is reordered by
// modification commands until a decoded macroblock's reference index 0 names the same
// picture in the output, and the input's marking operations become operations on the
// output's own pictures. Pictures of both streams are matched by their picture number
// (the tag both lists give every picture they decode or encode).
#pragma once

#include <cstdint>

#include "codec/avc/krv_dec_reflist.h"
#include "codec/avc/krv_enc_reflist.h"

namespace ns_avc {

inline constexpr krv_result kTrcReflistNoBlocks = 0xff7dffef;
inline constexpr krv_result kTrcReflistNotReady = 0xff5ffff6;
inline constexpr krv_result kTrcRepeatNoReference = 0xfc8efff5;
inline constexpr krv_result kTrcRepeatNoCount = 0xfc81fff3;
inline constexpr krv_result kTrcIdrNoReference = 0xfc6efff5;
inline constexpr krv_result kTrcMmco3NoCount = 0xfe3dfff3;
inline constexpr krv_result kTrcMmco3NoInput = 0xfd7efff3;
inline constexpr krv_result kTrcMmco6NoCount = 0xfe1dfff3;
inline constexpr krv_result kTrcMmco6NoShortTerm = 0xfe11fff3;
inline constexpr krv_result kTrcMmco6OnlyEntry0 = 0xfe04fff3;
inline constexpr krv_result kTrcGenerateNoCount = 0xfea5fff3;
inline constexpr krv_result kTrcGenerateNoRoom = 0xfdb7fff3;
inline constexpr krv_result kTrcNoMarkingTarget = 0xfc9cfff3;

// Per output picture, one element per macroblock: what the re-encoding of later pictures
// reads from a reference. It begins with the encoder's own per-picture record, so the
// macroblock encoder reads a transcoder's reference as it reads its own; the map says what
// each macroblock shows.
struct krvTrcPictureBlock {
    krvEncPicMbInfo mb;
    uint32_t* map;
    int32_t mb_count;
};

// The output's reference count and its largest long-term index (count − 1).
struct krvTrcRefCount {
    int32_t count;
    int32_t max_long_term_idx;
};

class krvCTrcScReflist : public krvCScDecReflist {
public:
    static constexpr int kLongTermSlots = 16;

    // input: the decoder's list, whose pictures the input stream's records name.
    krvCTrcScReflist(krvCDpbMgr* manager, const krvCDecReflist* input)
        : krvCScDecReflist(manager), input_(input) {}
    ~krvCTrcScReflist() override { FreeBlocks(); }

    // Takes the buffer's pictures (n references at most), each with a block sized for the
    // first picture's macroblocks; 0xff7dffef when a block cannot be had.
    krv_result Init(int n) override;
    void Uninit() override;
    const krvDecRefPicMarking* GetMarkingRecord() const override { return &applied; }

    // Stores the output picture with its marking (an IDR as the decoder's list does, others
    // with the level-aware overflow choice) and keeps the long-term index table of the
    // lists that result for the next picture.
    krv_result MarkReference(const krvDecRefPicMarking* record, int is_reference) override;

    krv_result SetRefCount(const krvTrcRefCount& counts);
    krv_result SetMarkingTargets(int flag, int32_t value, krvDecRefPicMarking* out);

    // Commands that give list 0 its order (position 0: the input's reference 0 when
    // follow_input finds it, else the most recent picture), ended by command 3.
    void BuildListModification(krvRefListModification* out, bool follow_input);
    krv_result PrepareInputOrderLists(krvRefListModification* out);
    krv_result PrepareRepeatLists(krvRefListModification* out, krvDecRefPicMarking* marking);
    krv_result PrepareIdrLists(krvRefListModification* out, krvDecRefPicMarking* marking);

    // The output marking of this picture from the input's.
    krv_result TranslateMarking(krvDecRefPicMarking* out, const krvDecRefPicMarking* input_marking, bool idr,
                                int input_frame_num, bool input_was_non_reference);

    // Whether the picture the input names as reference 0 is in the output's list 0.
    bool FindInputRef0() const;
    // The output short-term picture of the input picture with that FrameNum: its FrameNum,
    // −1 when the output never stored it; *missing_input when the input has no such picture.
    int FindShortTermMatch(int input_frame_num, bool* missing_input) const;
    // The output long-term picture of the input's LongTermPicNum, null when none.
    const krvCYuvPicture* FindLongTermMatch(int input_long_term_pic_num) const;
    // A long-term index for a wish: kept within the maximum, else the first free, else that
    // of the oldest long-term picture; *fresh when it was free.
    int AllocLongTermIdx(int wish, bool* fresh);

    krvTrcPictureBlock* blocks[kMaxPictures] = {};
    int32_t ref_count = 0;
    int32_t max_long_term_idx = -1;
    int32_t input_ref0_present = 0;
    uint8_t long_term_used[kLongTermSlots] = {};
    uint8_t long_term_saved[kLongTermSlots] = {};
    int32_t marking_value = 0;

    // Set per picture by the core.
    krvRefListModification* out_modification = nullptr;
    krvDecRefPicMarking* out_marking = nullptr;
    const krvRefListModification* input_modification = nullptr;
    const krvDecRefPicMarking* input_marking = nullptr;

private:
    void FreeBlocks();
    // Pictures are numbered by a wrapping 16-bit tag: numbers above the current picture's
    // are older than every number below it.
    int Age(const krvCYuvPicture* p) const;
    const krvCYuvPicture* OutputOf(const krvCYuvPicture* input_picture, bool long_term) const;
    krv_result TranslateMmcos(krvDecRefPicMarking* out, const krvDecRefPicMarking& input, int input_frame_num);
    krv_result GenerateLongTermMarking(krvDecRefPicMarking* out);
    // The oldest short-term picture of list 0 not yet turned long-term by this marking.
    int OldestShortTermInList0(const krvDecRefPicMarking& so_far, int written) const;
    void SyncLongTermTable();

    const krvCDecReflist* input_;
};

}  // namespace ns_avc
