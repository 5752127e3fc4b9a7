// Decoded pictures, the decoded-picture buffer and the list primitives every reference
// list is built on. Picture records are shells with a computed layout; a record takes a
// pixel buffer from the core's buffer callback when it becomes the picture being decoded
// and gives it back when it is no longer needed as a reference or output, so the buffers
// in use follow the live references, not the records.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/util/krv_memory.h"
#include "codec/util/krv_yuv_pic.h"

namespace ns_avc {

using ns_util::krv_result;

// Picture states.
inline constexpr int32_t kPicFree = 0;
inline constexpr int32_t kPicDecoding = 1;
inline constexpr int32_t kPicReference = 2;
inline constexpr int32_t kPicNonExisting = 4;  // inserted for a frame_num gap; counts as a reference

inline constexpr krv_result kDpbNoShell = 0xffb4ffef;
inline constexpr krv_result kDpbNoPicture = 0xff9bfff6;

class krvCYuvPicture : public ns_util::krvCYuvPicBase, public ns_util::krv_aligned_object {
public:
    krvCYuvPicture() = default;
    // A shell of width × height (8-bit I420, alignment 32) with its layout and no buffer.
    static std::unique_ptr<krvCYuvPicture> Create(int width, int height);
    // Wraps a caller's planes, which it never owns.
    static std::unique_ptr<krvCYuvPicture> Create(const ns_util::krvPicture& picture);

    // The fields below back to their values of a free picture (kept_word and, on release,
    // screen_record stay).
    void ResetFields();

    uint16_t tag = 0;  // frame tag (control 0x800001) or decode-order number
    uint8_t reserved = 0;
    uint8_t level = 0xff;  // 0..4 from control 0x800001
    int32_t sps_id = 0;
    int32_t FrameNum = 0;
    int32_t kept_word = 0;  // untouched by Init and release
    int32_t words[2] = {};
    int32_t PicNum = 0;
    int32_t LongTermFrameIdx = 0;
    int32_t LongTermPicNum = 0;
    uint8_t kind = 0;  // 2 IDR, 3 I picture, 0 other
    uint8_t long_term = 0;
    void* screen_record = nullptr;  // the screen-content list's per-picture record
    int32_t word = 0;
    int32_t state = kPicFree;

    // Further fields of the hardware core and the encoder.
    uint32_t hw_tag = 0;
    int64_t poc = 0;
    uint16_t time16 = 0;
    uint8_t layer = 0;
    uint8_t temporal_id = 0;
    uint8_t picture_type = 0;  // 4: a skipped picture
    uint8_t marking = 0;
    void* picture_record = nullptr;
    void* info = nullptr;  // the picture-information record (noise level)

private:
    explicit krvCYuvPicture(int width, int height, krv_result* error);
    explicit krvCYuvPicture(const ns_util::krvPicture& picture, krv_result* error);
};

// A buffer from the picture's allocator; a token buffer (unsplit) gives all three planes
// its address. 0xfd55ffbf without allocator, 0xfd50ffef without buffer.
krv_result krvAttachPictureBuffer(krvCYuvPicture* picture);
// State 1, a buffer, and a second reference for the output when the callback is external.
krv_result krvAcquirePictureBuffer(krvCYuvPicture* picture);
// Fields reset (state 0), the buffer given back. External planes keep their planes and fail.
krv_result krvReleasePictureBuffer(krvCYuvPicture* picture);
// Both references of a picture that was being decoded.
krv_result krvReleasePictureTwice(krvCYuvPicture* picture);
// The decoded picture as a plain picture record: Y two thirds, U and V one sixth each.
void krvFillPictureInfo(ns_util::krvPicture* out, const krvCYuvPicture& picture);

struct krvRegion {
    int32_t x, y, width, height;
};

class krvCDpbMgr {
public:
    explicit krvCDpbMgr(ns_util::krvCAllocator* allocator) : allocator_(allocator) {}
    virtual ~krvCDpbMgr() { Uninit(); }
    krvCDpbMgr(const krvCDpbMgr&) = delete;
    krvCDpbMgr& operator=(const krvCDpbMgr&) = delete;

    // count shells of width × height with the region and the manager's allocator; a shell
    // that cannot be made leaves none (kDpbNoShell).
    krv_result Init(int width, int height, const krvRegion& region, int count);
    krv_result SetRegion(const krvRegion& region);  // kDpbNoPicture without pictures
    void Uninit();

    krvCYuvPicture* picture(int i) const { return pictures_[i].get(); }
    int count() const { return count_; }

    ns_util::krvCAllocator* allocator_;
    std::vector<std::unique_ptr<krvCYuvPicture>> pictures_;
    int width_ = 0;
    int height_ = 0;
    int bit_depth_ = 8;
    int format_ = 1280;
    int alignment_ = 32;
    int count_ = 0;
    int initialised_ = 0;
};

// Base of every picture list. Lists are arrays of picture pointers of the buffer's size:
// the short list keeps the short-term references most recently marked first, then the next
// decode target, then free pictures up to n − long count − 1.
class krvCPiclistoperator {
public:
    virtual ~krvCPiclistoperator() = default;
    virtual void SwapEntries(krvCYuvPicture** list, int i, int j);
    virtual void MoveEntry(krvCYuvPicture** list, int from, int to);
    virtual void InsertEntry(krvCYuvPicture** list, krvCYuvPicture* picture, int count, int at);
    virtual void RemoveEntry(krvCYuvPicture** list, int count, int at);

    krv_result FlushExcept(krvCYuvPicture** short_list, int* short_count, krvCYuvPicture** long_list,
                           int* long_count, krvCYuvPicture* keep, int position);
    void ReleaseByFrameNum(krvCYuvPicture** short_list, int* short_count, int pic_num, int long_count);
    void ReleaseByLongTermIdx(krvCYuvPicture** long_list, int* long_count, int long_term_pic_num,
                              krvCYuvPicture** short_list);
    void MarkShortTerm(krvCYuvPicture** short_list, int* short_count, int index, int long_count);
    void MarkNonExisting(krvCYuvPicture** short_list, int* short_count, int index, int long_count);
    void InsertSorted(krvCYuvPicture** long_list, int* long_count, int long_term_frame_idx,
                      krvCYuvPicture** short_list, int* short_count, int index);
    void ReleaseLongTermAbove(krvCYuvPicture** long_list, int* long_count, int maximum_index,
                              krvCYuvPicture** short_list);

    krvCDpbMgr* dpb = nullptr;
    int32_t MaxFrameNum = 0;
    int32_t max_refs = -1;
    int32_t picture_count = -1;

private:
    void Mark(krvCYuvPicture** short_list, int* short_count, int index, int long_count, int32_t state);
};

// PicNum := FrameNum, minus MaxFrameNum above the current frame_num.
void krvComputeFrameNumWrap(int current_frame_num, int max_frame_num, krvCYuvPicture* const* short_list,
                            int count, krvCYuvPicture** out, int* out_count);
void krvComputeLongTermPicNum(krvCYuvPicture* const* long_list, int count, krvCYuvPicture** out,
                              int* out_count);

}  // namespace ns_avc
