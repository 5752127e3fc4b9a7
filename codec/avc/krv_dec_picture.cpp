/*
 * Makes the decoder's picture records, moves pixel buffers into and out of them, and shifts
 * pointers to them between reference lists. krvCDpbMgr owns the records; the list operations only
 * rearrange raw pointers and rewrite record fields, so a list is valid only until the manager's
 * next Init or Uninit. The short and long lists divide the pictures between them: the first
 * picture_count − long_count slots of the short list are its share, and a picture leaving the long
 * list comes back at the end of that share.
 */
#include "codec/avc/krv_dec_picture.h"

#include <algorithm>
#include <new>

namespace ns_avc {

namespace {
constexpr int kFormatI420 = 1280;
}

krvCYuvPicture::krvCYuvPicture(int width, int height, krv_result* error)
    : krvCYuvPicBase(nullptr, width, height, 8, kFormatI420, 32, error) {}

krvCYuvPicture::krvCYuvPicture(const ns_util::krvPicture& picture, krv_result* error)
    : krvCYuvPicBase(picture, error) {}

std::unique_ptr<krvCYuvPicture> krvCYuvPicture::Create(int width, int height) {
    krv_result rc = 0;
    // The constructor is not public; `p` owns the object, then the caller.
    std::unique_ptr<krvCYuvPicture> p(new (std::nothrow) krvCYuvPicture(width, height, &rc));
    // The constructor reports failure through rc, while a failed allocation leaves rc at 0 and p
    // null; the caller sees null in both cases.
    if (p && ns_util::krv_failed(rc)) p.reset();
    return p;
}

std::unique_ptr<krvCYuvPicture> krvCYuvPicture::Create(const ns_util::krvPicture& picture) {
    krv_result rc = 0;
    // The constructor is not public; `p` owns the object, then the caller.
    std::unique_ptr<krvCYuvPicture> p(new (std::nothrow) krvCYuvPicture(picture, &rc));
    if (p && ns_util::krv_failed(rc)) p.reset();
    return p;
}

void krvCYuvPicture::ResetFields() {
    tag = 0;
    reserved = 0;
    level = 0xff;
    sps_id = 0;
    FrameNum = 0;
    words[0] = words[1] = 0;
    PicNum = LongTermFrameIdx = LongTermPicNum = 0;
    kind = 0;
    long_term = 0;
    word = 0;
    state = kPicFree;
}

krv_result krvAttachPictureBuffer(krvCYuvPicture* picture) {
    return picture->AllocBuffer();
}

krv_result krvAcquirePictureBuffer(krvCYuvPicture* picture) {
    picture->state = kPicDecoding;
    if (picture->IsExternal()) return ns_util::krv_rc::pic_addref_external;
    if (picture->allocator() == nullptr) return ns_util::krv_rc::pic_addref_no_buffer;
    if (krv_result rc = krvAttachPictureBuffer(picture); ns_util::krv_failed(rc))
        return ns_util::krv_rc::pic_addref_no_buffer;
    // The second reference is the output's; an allocator with its own pool counts none.
    return picture->AddRefBuffer();
}

krv_result krvReleasePictureBuffer(krvCYuvPicture* picture) {
    // The reset comes first, so the record counts as free even if FreeBuffer then fails.
    picture->ResetFields();
    return picture->FreeBuffer();
}

krv_result krvReleasePictureTwice(krvCYuvPicture* picture) {
    picture->ResetFields();
    return picture->ReleaseAll();
}

void krvFillPictureInfo(ns_util::krvPicture* out, const krvCYuvPicture& p) {
    out->plane[0] = p.y();
    out->plane[1] = p.u();
    out->plane[2] = p.v();
    out->plane_size[0] = p.buffer_size() * 2 / 3;
    out->plane_size[1] = out->plane_size[2] = p.buffer_size() / 6;
    out->width = p.width();
    out->height = p.height();
    out->region_x = p.region_x();
    out->region_y = p.region_y();
    out->region_width = p.region_width();
    out->region_height = p.region_height();
    out->stride[0] = p.luma_stride();
    out->stride[1] = out->stride[2] = p.chroma_stride();
    out->bit_depth = 8;
    out->format = p.format();
    out->side_info = nullptr;
    out->side_info_size = 0;
}

// ---- picture buffer

krv_result krvCDpbMgr::Init(int width, int height, const krvRegion& region, int count) {
    // Starting from empty lets Init be called again for a new size; record pointers handed out
    // earlier die here.
    Uninit();
    width_ = width;
    height_ = height;
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<krvCYuvPicture> shell = krvCYuvPicture::Create(width, height);
        if (!shell) {
            Uninit();
            return kDpbNoShell;
        }
        shell->SetRegion(region.x, region.y, region.width, region.height);
        shell->SetAllocator(allocator_);
        pictures_.push_back(std::move(shell));
    }
    count_ = count;
    initialised_ = 1;
    return 0;
}

krv_result krvCDpbMgr::SetRegion(const krvRegion& region) {
    if (pictures_.empty()) return kDpbNoPicture;
    for (auto& p : pictures_) {
        if (!p) return kDpbNoPicture;
        p->SetRegion(region.x, region.y, region.width, region.height);
    }
    return 0;
}

void krvCDpbMgr::Uninit() {
    // Buffers go back before the records are destroyed; external planes belong to the caller and
    // are left alone.
    for (auto& p : pictures_)
        if (p && !p->IsExternal()) p->FreeBuffer();
    pictures_.clear();
    count_ = 0;
    initialised_ = 0;
}

// ---- list primitives

void krvCPiclistoperator::SwapEntries(krvCYuvPicture** list, int i, int j) {
    if (i != j) std::swap(list[i], list[j]);
}

// Rotates by one, so the other entries keep their order. With A B C D, moving 0 to 2 gives B C A D
// and moving 2 to 0 gives C A B D; equal positions change nothing.
void krvCPiclistoperator::MoveEntry(krvCYuvPicture** list, int from, int to) {
    if (from < to)
        std::rotate(list + from, list + from + 1, list + to + 1);
    else if (from > to)
        std::rotate(list + to, list + from, list + from + 1);
}

// Needs a spare slot at list[count] for the last entry to move into, and leaves raising the count
// to the caller.
void krvCPiclistoperator::InsertEntry(krvCYuvPicture** list, krvCYuvPicture* picture, int count, int at) {
    if (list[at] == picture) return;
    for (int i = count; i > at; --i)
        list[i] = list[i - 1];
    list[at] = picture;
}

void krvCPiclistoperator::RemoveEntry(krvCYuvPicture** list, int count, int at) {
    // The null travels to the last counted slot: A B C without B becomes A C null. The caller
    // lowers the count.
    list[at] = nullptr;
    MoveEntry(list, at, count - 1);
}

krv_result krvCPiclistoperator::FlushExcept(krvCYuvPicture** short_list, int* short_count,
                                            krvCYuvPicture** long_list, int* long_count, krvCYuvPicture* keep,
                                            int position) {
    // All picture_count slots are walked, not just the counted ones. The caller has put every
    // picture back into the short list, so former long-term references are released here although
    // their own list is only cleared.
    const int n = picture_count;
    for (int i = 0; i < *long_count; ++i)
        long_list[i] = nullptr;
    *long_count = 0;
    for (int i = 0; i < n; ++i)
        if (short_list[i] == keep) {
            SwapEntries(short_list, i, position);
            break;
        }
    for (int i = 0; i < n; ++i) {
        if (short_list[i] == keep || short_list[i] == nullptr) continue;
        if (krv_result rc = krvReleasePictureBuffer(short_list[i]); ns_util::krv_failed(rc)) return rc;
    }
    *short_count = 0;
    return 0;
}

void krvCPiclistoperator::ReleaseByFrameNum(krvCYuvPicture** short_list, int* short_count, int pic_num,
                                            int long_count) {
    for (int i = 0; i < *short_count; ++i) {
        // PicNum is compared, not FrameNum, so krvComputeFrameNumWrap must have run for the
        // current picture. No match leaves the list as it is.
        if (short_list[i]->PicNum != pic_num) continue;
        krvReleasePictureBuffer(short_list[i]);
        // The freed picture goes to the end of the short share, not just behind the references, so
        // the decode target T slides down to the lowered count. With five pictures, one of them
        // long-term, A B C T becomes A C T B when B goes.
        MoveEntry(short_list, i, picture_count - long_count - 1);
        --*short_count;
        return;
    }
}

void krvCPiclistoperator::ReleaseByLongTermIdx(krvCYuvPicture** long_list, int* long_count,
                                               int long_term_pic_num, krvCYuvPicture** short_list) {
    for (int i = 0; i < *long_count; ++i) {
        if (long_list[i]->LongTermPicNum != long_term_pic_num) continue;
        krvCYuvPicture* p = long_list[i];
        krvReleasePictureBuffer(p);
        // This slot lies right behind the short share and joins it once the long count drops: with
        // five pictures, two of them long-term, it is slot 3.
        short_list[picture_count - *long_count] = p;
        RemoveEntry(long_list, *long_count, i);
        --*long_count;
        return;
    }
}

void krvCPiclistoperator::Mark(krvCYuvPicture** short_list, int* short_count, int index, int long_count,
                               int32_t state) {
    krvCYuvPicture* p = short_list[index];
    p->state = state;
    p->LongTermFrameIdx = p->LongTermPicNum = 0;
    p->long_term = 0;
    // The decode target T comes from index *short_count, a gap picture from one behind it. With
    // max_refs 2, B A T turns into T B A and the count stays 2, which leaves A as the next target.
    MoveEntry(short_list, index, 0);
    // A full buffer keeps the count: the oldest reference now stands right behind the
    // list, where the list class takes it as the next target (the sliding window).
    if (long_count + *short_count < max_refs) ++*short_count;
}

void krvCPiclistoperator::MarkShortTerm(krvCYuvPicture** short_list, int* short_count, int index,
                                        int long_count) {
    Mark(short_list, short_count, index, long_count, kPicReference);
}

void krvCPiclistoperator::MarkNonExisting(krvCYuvPicture** short_list, int* short_count, int index,
                                          int long_count) {
    Mark(short_list, short_count, index, long_count, kPicNonExisting);
}

void krvCPiclistoperator::InsertSorted(krvCYuvPicture** long_list, int* long_count, int idx,
                                       krvCYuvPicture** short_list, int* short_count, int index) {
    const int n = picture_count;
    krvCYuvPicture* p = short_list[index];
    p->state = kPicReference;
    // For frames the two numbers are the same, so later operations can look the picture up without
    // recomputing.
    p->LongTermFrameIdx = p->LongTermPicNum = idx;
    p->long_term = 1;
    // Out of the short list: its slot moves to the end of the short share.
    RemoveEntry(short_list, n - *long_count, index);
    // The picture being decoded sits at *short_count and was not counted, so only an existing
    // reference lowers the count.
    if (index < *short_count) --*short_count;
    int at = 0;
    while (at < *long_count && long_list[at]->LongTermFrameIdx < idx)
        ++at;
    // A frame index names one picture: the earlier holder is released and its pointer fills the
    // hole RemoveEntry left, while the long count stays the same.
    if (at < *long_count && long_list[at]->LongTermFrameIdx == idx) {
        krvCYuvPicture* old = long_list[at];
        krvReleasePictureBuffer(old);
        long_list[at] = p;
        short_list[n - *long_count - 1] = old;  // back into the free part
        return;
    }
    InsertEntry(long_list, p, *long_count, at);
    ++*long_count;
}

void krvCPiclistoperator::ReleaseLongTermAbove(krvCYuvPicture** long_list, int* long_count, int maximum_index,
                                               krvCYuvPicture** short_list) {
    // Going backwards keeps a removal from skipping an entry. A maximum of -1 releases every
    // long-term reference.
    for (int i = *long_count - 1; i >= 0; --i) {
        if (long_list[i]->LongTermFrameIdx <= maximum_index) continue;
        krvCYuvPicture* p = long_list[i];
        krvReleasePictureBuffer(p);
        short_list[picture_count - *long_count] = p;
        RemoveEntry(long_list, *long_count, i);
        --*long_count;
    }
}

void krvComputeFrameNumWrap(int current, int max_frame_num, krvCYuvPicture* const* short_list, int count,
                            krvCYuvPicture** out, int* out_count) {
    for (int i = 0; i < count; ++i) {
        krvCYuvPicture* p = short_list[i];
        // A frame number above the current one dates from before the wrap: with a maximum of 16
        // and current 2, 14 becomes -2 and 1 stays 1. The result is stored in the picture, where
        // later lookups read it.
        p->PicNum = p->FrameNum > current ? p->FrameNum - max_frame_num : p->FrameNum;
        out[i] = p;
    }
    *out_count = count;
}

void krvComputeLongTermPicNum(krvCYuvPicture* const* long_list, int count, krvCYuvPicture** out,
                              int* out_count) {
    for (int i = 0; i < count; ++i) {
        long_list[i]->LongTermPicNum = long_list[i]->LongTermFrameIdx;
        out[i] = long_list[i];
    }
    *out_count = count;
}

}  // namespace ns_avc
