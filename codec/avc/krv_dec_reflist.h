// The reference state of one decode core: short-term and long-term references among the
// picture buffer's pictures, the next decode target, list 0 of the slice being prepared,
// and the marking of each decoded picture (sliding window, adaptive marking, frame_num
// gaps) for P slices of frame pictures.
#pragma once

#include <cstdint>

#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_ref_records.h"

namespace ns_avc {

inline constexpr krv_result kReflistNewNotInit = 0xfec8fff6;
inline constexpr krv_result kReflistCurrentBusy = 0xfec3fff5;
inline constexpr krv_result kReflistReleaseNotInit = 0xfe9cfff6;
inline constexpr krv_result kReflistInitListNotInit = 0xfe25fff6;
inline constexpr krv_result kReflistNegativeLength = 0xfe02ff4e;
inline constexpr krv_result kReflistTooLong = 0xfdfeff4d;
inline constexpr krv_result kReflistModifyNotInit = 0xfdabfff6;
inline constexpr krv_result kReflistShortWithoutModification = 0xfd9fff62;
inline constexpr krv_result kReflistLastUnused = 0xfd94ff62;
inline constexpr krv_result kReflistNoShortTerm = 0xfd1cff4e;
inline constexpr krv_result kReflistNoLongTerm = 0xfd16ff4e;
inline constexpr krv_result kReflistModifiedLastUnused = 0xfd07ff62;
inline constexpr krv_result kReflistMarkNotInit = 0xfc5dfff6;
inline constexpr krv_result kReflistTooManyReferences = 0xfbddff4d;
inline constexpr krv_result kReflistMmco2Current = 0xfae6ff60;
inline constexpr krv_result kReflistMmco3Index = 0xfac1ff49;
inline constexpr krv_result kReflistMmco3Current = 0xfabcff60;
inline constexpr krv_result kReflistMmco3NoPicture = 0xfab1ff4a;
inline constexpr krv_result kReflistMmco4Index = 0xfa87ff60;
inline constexpr krv_result kReflistMmco6Index = 0xfa65ff49;
inline constexpr krv_result kReflistMmco6Overflow = 0xfa37fb01;
inline constexpr krv_result kReflistGapNoRoom = 0xfbb3ff4e;
inline constexpr krv_result kReflistGapBusy = 0xfb90fff5;

class krvCDecReflist : public krvCPiclistoperator {
public:
    static constexpr int kMaxPictures = 17;

    explicit krvCDecReflist(krvCDpbMgr* manager) { dpb = manager; }

    virtual krv_result Init(int max_refs);
    virtual void Uninit() { initialised = 0; }
    virtual krv_result ReleaseCurrent();
    virtual krv_result FillFrameNumGap(int no_border_extension, int frame_num);
    virtual krv_result MarkReference(const krvDecRefPicMarking* marking, int is_reference);
    virtual krv_result MarkIdr();
    virtual krv_result ApplyMmco();
    virtual const krvDecRefPicMarking* GetMarkingRecord() const { return nullptr; }

    krv_result GetNewPicture(krvCYuvPicture** out);
    krv_result InitRefPicList0(int frame_num);
    krv_result ModifyRefPicList0(int active, const krvRefListModification* modification);
    void SelectNextTarget();

    krvCYuvPicture* current = nullptr;
    krvCYuvPicture* last_reference = nullptr;
    int32_t PrevRefFrameNum = 0;
    int32_t modification_count = 0;
    int32_t reserved = 0;
    int32_t max_num_ref_frames = 0;
    int32_t MaxLongTermFrameIdx = -1;
    int32_t gaps_allowed = 0;
    const krvRefListModification* modification = nullptr;
    const krvDecRefPicMarking* marking = nullptr;
    int32_t conformance_mode = 1;
    int32_t initialised = 0;
    krvCYuvPicture* short_list[kMaxPictures] = {};
    int32_t short_count = 0;
    krvCYuvPicture* long_list[kMaxPictures] = {};
    int32_t long_count = 0;
    krvCYuvPicture* list0[kMaxPictures] = {};
    int32_t list0_length = 0;
    int32_t list0_short_start = 0, list0_short_length = 0, list0_long_start = 0, list0_long_length = 0;
    uint16_t reference_tag = 0;
    int32_t numbering = 0;
    uint16_t counter = 0;

protected:
    // Hooks of the screen-content list: each executed marking operation; a reference to
    // drop when operation 6 overflows (0 when handled); room for the current picture before
    // it becomes short-term; whether a frame_num gap may push references out.
    virtual void RecordOperation(const krvDecRefPicMarking::entry&) {}
    virtual krv_result DropForLongTermOverflow();
    virtual krv_result MakeRoomForCurrent() { return 0; }
    virtual bool GapSlidesWindow() const { return true; }
    virtual krv_result GapNoRoomCode() const { return kReflistGapNoRoom; }
    virtual krv_result GapBusyCode() const { return kReflistGapBusy; }

    void ResetLists();  // keeps the current picture at position 0
    krv_result MarkNonIdr();
    // The short-term reference with that PicNum, −1 when none.
    int FindShortTerm(int pic_num) const;
};

inline constexpr krv_result kScReflistNoRecords = 0xf9deffef;
inline constexpr krv_result kScReflistMarkNotInit = 0xf932fff6;
inline constexpr krv_result kScReflistNoVictim = 0xf8a9fb01;
inline constexpr krv_result kScReflistGapNoRoom = 0xf970ff4e;
inline constexpr krv_result kScReflistGapBusy = 0xf958fff5;

// Per picture of the screen-content list: its screen flag and its static map (one word
// per macroblock of the buffer's picture size).
struct krvScreenRecord {
    int32_t screen_flag;
    uint32_t* static_map;
};

// The screen-content core's list: screen records per picture, the marking it actually
// applied, and a level-aware choice of the reference to drop when adaptive marking
// overflows the buffer.
class krvCScDecReflist : public krvCDecReflist {
public:
    explicit krvCScDecReflist(krvCDpbMgr* manager) : krvCDecReflist(manager) {}
    ~krvCScDecReflist() override { FreeRecords(); }

    krv_result Init(int max_refs) override;
    void Uninit() override;
    krv_result ReleaseCurrent() override;
    krv_result MarkReference(const krvDecRefPicMarking* marking, int is_reference) override;
    krv_result ApplyMmco() override;
    const krvDecRefPicMarking* GetMarkingRecord() const override { return &applied; }

    // The reference to drop: a gap frame first, else the last of the current picture's
    // level, else the last of the most common level (the higher on equal counts). −1 with
    // kScReflistNoVictim outside conformance mode 1.
    int ChooseVictim(krv_result* rc) const;

    krvScreenRecord* records[kMaxPictures] = {};
    krvDecRefPicMarking applied{};

private:
    void RecordOperation(const krvDecRefPicMarking::entry& e) override;
    krv_result DropForLongTermOverflow() override { return DropVictim(); }
    krv_result MakeRoomForCurrent() override;
    bool GapSlidesWindow() const override { return false; }
    krv_result GapNoRoomCode() const override { return kScReflistGapNoRoom; }
    krv_result GapBusyCode() const override { return kScReflistGapBusy; }
    krv_result DropVictim();
    void FreeRecords();

    int applied_count_ = 0;
};

}  // namespace ns_avc
