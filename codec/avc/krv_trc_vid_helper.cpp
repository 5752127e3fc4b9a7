/*
 * Turns what a decoder learned about each macroblock into QPs and motion hints for encoding the
 * same picture again, possibly scaled or rotated. One object serves either a decoder or an
 * encoder; the encoder's record reaches the decoder's through its source pointer. ResetMbInfo
 * drives the encoder side for each picture: it sizes the arrays, fits the picture, decides what
 * may be reused, then fills one record and one hint per output macroblock. When the two pictures
 * match one to one, the encoder uses the decoder's record array in place, so ownership of that
 * array changes from picture to picture. krvTrcGuidanceFromHint then unpacks a hint for the
 * encoder's decision.
 */
#include "codec/avc/krv_trc_vid_helper.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// The average reported when no macroblock counted is 27, one below the 28 at which ResetMbInfo
// starts lowering QPs, so this fallback never triggers the lowering.
constexpr int kDefaultQp = 24;
constexpr int kNoMacroblocksQp = 27;
constexpr int kIntraHint = 0x0300;
constexpr int kDefaultHint = 0x20;
constexpr int kRefreshHint = 0x0301;

// No constructor runs on these elements: the records are plain data. Callers ask only when count
// exceeds a capacity, so count is positive here.
template <class T>
T* alloc_records(int count, uintptr_t owner) {
    return static_cast<T*>(ns_util::krv_aligned_calloc(sizeof(T) * static_cast<size_t>(count), owner, 0));
}

using rotate_fn = int (*)(int col, int row, int w, int h);

// The four rotations of a decoder picture of w × h macroblocks, built once for the process.
constexpr rotate_fn kRotations[4] = {
    [](int col, int row, int w, int h) { return std::clamp(col, 0, w - 1) + w * std::clamp(row, 0, h - 1); },
    [](int col, int row, int w, int h) {
        // Rotation 1 is a clockwise quarter turn: in a 4 x 3 picture output (0, 0) reads column 0,
        // row 2, which is index 8, the bottom left macroblock. The output is h columns wide and w
        // rows high, hence row is clamped against w and col against h.
        return std::clamp(row, 0, w - 1) + w * std::clamp(h - 1 - col, 0, h - 1);
    },
    [](int col, int row, int w, int h) {
        // A half turn: in a 4 x 3 picture output (0, 0) reads index 11, the last macroblock.
        return std::clamp(w - 1 - col, 0, w - 1) + w * std::clamp(h - 1 - row, 0, h - 1);
    },
    [](int col, int row, int w, int h) {
        // The opposite quarter turn: in a 4 x 3 picture output (0, 0) reads column 3, row 0, the
        // top right macroblock.
        return std::clamp(w - 1 - row, 0, w - 1) + w * std::clamp(col, 0, h - 1);
    },
};

// Type 5 pairs with the default hint: ResetMbInfo forms a one-to-one hint as 1 << type, and 1 << 5
// is the 0x20 of kDefaultHint.
krvTrcMbRecord default_record() {
    krvTrcMbRecord r{};
    r.type = 5;
    r.qp = kDefaultQp;
    return r;
}

krvTrcHintRecord default_hint() {
    krvTrcHintRecord h{};
    h.hint[1] = kDefaultHint;
    return h;
}

// Adding n / 2 rounds to nearest: a sum of 103 over 4 macroblocks gives 105 / 4 = 26.
int rounded_mean(long sum, int n) {
    return n ? static_cast<int>((sum + n / 2) / n) : kNoMacroblocksQp;
}

}  // namespace

// w and h are the decoder picture's own size, before rotation, and must be at least 1 for the
// clamps to have a valid range. Positions outside the picture land on its nearest edge.
int krvTrcRotateMb(int rotation, int col, int row, int w, int h) {
    return kRotations[rotation & 3](col, row, w, h);
}

krvCTrcVidHelper* krvCTrcVidHelper::Create(uintptr_t owner, int side, uint32_t* result) {
    uint32_t rc = 0;
    auto helper = ns_util::krv_make_unique<krvCTrcVidHelper>(owner, side, &rc);
    // The low 16 bits of a code tell failure from success. A helper that got only part of its
    // records is destroyed here, and its destructor copes with the parts that are null.
    if (helper && (rc & 0xffff))
        helper.reset();
    else if (!helper)
        rc = kTrcHelperNoObject;
    if (result) *result = rc;
    return helper.release();  // the caller owns it
}

// Side 0 builds the decoder's records, any other value the encoder's. The failure is reported only
// through result, because the object itself exists either way.
krvCTrcVidHelper::krvCTrcVidHelper(uintptr_t owner, int side, uint32_t* result) : owner_(owner), side_(side) {
    uint32_t rc = 0;
    // The records are placed in aligned codec memory; the destructor ends and frees them.
    if (side == 0) {
        void* block = ns_util::krv_aligned_calloc(sizeof(krvTrcDecoderSide), owner, 0);
        dec_ = block ? new (block) krvTrcDecoderSide() : nullptr;
        void* picture = dec_ ? ns_util::krv_aligned_calloc(sizeof(krvTrcPictureRecord), owner, 0) : nullptr;
        // If the picture record cannot be had, dec_ stays set so that the destructor still frees
        // it.
        if (dec_) dec_->picture = picture ? new (picture) krvTrcPictureRecord() : nullptr;
        if (!dec_ || !dec_->picture) rc = kTrcDecNoRecord;
    } else {
        void* block = ns_util::krv_aligned_calloc(sizeof(krvTrcEncoderSide), owner, 0);
        enc_ = block ? new (block) krvTrcEncoderSide() : nullptr;
        if (!enc_) rc = kTrcEncNoRecord;
    }
    if (result) *result = rc;
}

krvCTrcVidHelper::~krvCTrcVidHelper() {
    if (dec_) {
        // Inner blocks go first, since their addresses are read from the outer ones.
        if (dec_->picture) ns_util::krv_aligned_free(dec_->picture->ref);
        ns_util::krv_aligned_free(dec_->picture);
        ns_util::krv_aligned_free(dec_->records);
        ns_util::krv_aligned_free(dec_);
    }
    if (enc_) {
        // A borrowed array is the decoder's, whose side may be gone by now: it is not read.
        if (!enc_->records_borrowed) ns_util::krv_aligned_free(enc_->records);
        ns_util::krv_aligned_free(enc_->hints);
        ns_util::krv_aligned_free(enc_);
    }
}

uint32_t krvCTrcVidHelper::SetMode(int mode) {
    if (mode != 0 && mode != 1) return kTrcBadMode;
    mode_ = mode;
    return 0;
}

// Arrays only grow: a count within the capacity keeps them and just notes the request, while a
// larger one replaces them and drops their old contents.
uint32_t krvCTrcVidHelper::Reserve(int count) {
    if (side_ == 0) {
        if (!dec_ || !dec_->picture) return kTrcDecReserveNoRecord;
        if (!dec_->picture->ref) {
            void* block = ns_util::krv_aligned_calloc(sizeof(krvTrcRefRecord), owner_, 0);
            if (!block) return kTrcDecReserveNoRef;
            dec_->picture->ref = new (block) krvTrcRefRecord();  // the destructor ends and frees it
        }
        if (count > dec_->capacity) {
            ns_util::krv_aligned_free(dec_->records);
            dec_->records = alloc_records<krvTrcMbRecord>(count, owner_);
            // A failed allocation leaves capacity 0, so the next call tries again instead of
            // trusting a null array.
            dec_->capacity = dec_->records ? count : 0;
            if (!dec_->records) return kTrcDecReserveNoArray;
        }
        dec_->requested = count;
        return 0;
    }
    if (!enc_) return kTrcEncReserveNoRecord;
    if (count > enc_->capacity) {
        // Records and hints are replaced as a pair. A borrowed array belongs to the decoder side,
        // so it is let go without being freed.
        if (!enc_->records_borrowed) ns_util::krv_aligned_free(enc_->records);
        enc_->records_borrowed = 0;
        ns_util::krv_aligned_free(enc_->hints);
        enc_->hints = nullptr;
        // Capacity stays 0 until both arrays exist, so a failure halfway leaves a state from which
        // Reserve can be called again.
        enc_->capacity = 0;
        enc_->records = alloc_records<krvTrcMbRecord>(count, owner_);
        if (!enc_->records) return kTrcEncReserveNoRecords;
        enc_->hints = alloc_records<krvTrcHintRecord>(count, owner_);
        if (!enc_->hints) {
            ns_util::krv_aligned_free(enc_->records);
            enc_->records = nullptr;
            return kTrcEncReserveNoHints;
        }
        enc_->capacity = count;
    }
    enc_->requested = count;
    return 0;
}

// Fits the decoder's display region (rotated) into the encoder picture, keeping its shape.
void krvCTrcVidHelper::SetupScale() {
    krvTrcEncoderSide& e = *enc_;
    const krvTrcPictureRecord& pic = *e.source->picture;
    const int rotation = e.source->rotation & 3;
    int sw = pic.region[2], sh = pic.region[3];
    // A quarter turn swaps the sides, so that the shapes are compared as displayed.
    if (rotation == 1 || rotation == 3) std::swap(sw, sh);
    const int dw = e.width, dh = e.height;
    if (sw == dw && sh == dh && rotation == 0) {
        e.scale = 256;
        e.scaled_width = dw;
        e.scaled_height = dh;
    } else if (int64_t{sw} * dh < int64_t{dw} * sh) {
        // The scale is source samples per output sample in 1/256 units, set by the side that fills
        // the output. 640 x 480 into 1280 x 720 is bound by height: scale 480 * 256 / 720 = 170,
        // scaled width 163840 / 170 = 963, rounded up to the even 964.
        e.scale = sh * 256 / dh;
        e.scaled_height = dh;
        e.scaled_width = (sw * 256 / e.scale + 1) & ~1;
    } else {
        e.scale = sw * 256 / dw;
        e.scaled_width = dw;
        e.scaled_height = (sh * 256 / e.scale + 1) & ~1;
    }
    // Centres the picture at an even offset: the 964 wide picture in 1280 starts at 158.
    e.offset_x = ((dw - e.scaled_width) / 2 + 1) & ~1;
    e.offset_y = ((dh - e.scaled_height) / 2 + 1) & ~1;
}

// Key 2 marks an intra picture, a tag equal to the last key picture's, or a changed rotation; a
// key 2 without intra makes ResetMbInfo use flat QPs. SetupScale does not depend on it, but the
// mapping mode does.
void krvCTrcVidHelper::DecideKey() {
    krvTrcEncoderSide& e = *enc_;
    krvTrcPictureRecord& pic = *e.source->picture;
    const int rotation = e.source->rotation;
    // Refresh rectangles, or a source that brings its own auxiliary record, re-use nothing.
    if (e.refresh_count > 0 || e.aux) {
        // This exit leaves last_tag and last_rotation alone, so a rotation that changes during
        // refresh pictures is still noticed at the next picture without them.
        e.key = 0;
        e.i_flag = 0;
        if (pic.ref) {
            pic.ref->is_reference = 0;
            pic.ref->list0_tag = pic.tag;
        }
        return;
    }
    const bool intra = (pic.slice_type & 3) == 2;
    e.i_flag = intra;
    e.key = intra || pic.tag == e.last_tag || rotation != e.last_rotation ? 2 : 0;
    e.last_rotation = rotation;
    // last_tag moves only on a key picture, so the comparison above is with the last key picture
    // and not with the last picture seen.
    if (e.key == 2) e.last_tag = pic.tag;
}

// Maps the centre of output macroblock (c, r) to a decoder macroblock index; a centre in the bars
// around the scaled picture goes to its nearest edge and sets outside. With scale 170 and offset
// 158, column 12 has x = 192 - 158 + 8 = 42, and column 3 has x = -102, which is clamped to 0.
int krvCTrcVidHelper::MapMb(int c, int r, bool* outside) const {
    const krvTrcEncoderSide& e = *enc_;
    const krvTrcPictureRecord& pic = *e.source->picture;
    const int x = 16 * c - e.offset_x + 8, y = 16 * r - e.offset_y + 8;
    const int cx = std::clamp(x, 0, std::max(0, e.scaled_width - 1));
    const int cy = std::clamp(y, 0, std::max(0, e.scaled_height - 1));
    if (outside) *outside = cx != x || cy != y;
    // 4096 is 256 for the scale times 16 samples per macroblock: x = 42 gives 42 * 170 / 4096 = 1,
    // decoder column 1.
    return krvTrcRotateMb(e.source->rotation, cx * e.scale / 4096, cy * e.scale / 4096, pic.mb_width,
                          pic.mb_height);
}

void krvCTrcVidHelper::FillDefaults() {
    const int n = enc_->mb_width * enc_->mb_height;
    std::fill(enc_->records, enc_->records + n, default_record());
    std::fill(enc_->hints, enc_->hints + n, default_hint());
}

// Widened by five macroblocks' worth of samples on each side, and only where the encoder
// would otherwise follow its default.
void krvCTrcVidHelper::ApplyRefresh() {
    krvTrcEncoderSide& e = *enc_;
    for (int k = 0; k < e.refresh_count; ++k) {
        const krvTrcRect& rc = e.refresh[k];
        // The test against 96 keeps a small or negative x from giving a negative column. The end
        // is exclusive: x = 200 with width 64 gives 120 / 16 = 7 up to 344 / 16 = 21, so columns 7
        // to 20.
        const int c0 = rc.x < 96 ? 0 : (rc.x - 80) / 16,
                  c1 = std::min<int>(e.mb_width, (rc.x + rc.width + 80) / 16);
        const int r0 = rc.y < 96 ? 0 : (rc.y - 80) / 16,
                  r1 = std::min<int>(e.mb_height, (rc.y + rc.height + 80) / 16);
        for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c) {
                krvTrcHintRecord& h = e.hints[r * e.mb_width + c];
                // Where rectangles overlap, the second finds kRefreshHint already set and skips
                // the macroblock.
                if (h.hint[1] != kDefaultHint) continue;
                h.hint[0] = h.hint[1] = kRefreshHint;
                h.word = 0x00010001;
                h.valid = 1;
            }
    }
}

void krvTrcGuidanceFromHint(const krvTrcHintRecord& hint, krvTrcGuidanceRecord* out) {
    *out = krvTrcGuidanceRecord{};
    out->flags = hint.hint[0];
    out->partition_trials = hint.hint[1];
    // The word holds two masks, the search mask in its low half: the refresh word 0x00010001 sets
    // both to 1, while the word 1 of an upscaled macroblock leaves the half mask 0.
    out->search_mask = static_cast<uint16_t>(hint.word & 0xffff);
    out->half_mask = static_cast<uint16_t>(hint.word >> 16);
    out->quarter_mask = hint.word16;
    out->mv[0] = hint.mv[0];
    out->mv[1] = hint.mv[1];
    // A zero mv2 means no candidate, so a zero vector is not passed on as one.
    if (hint.mv2[0] != 0 || hint.mv2[1] != 0) {
        out->candidate_count[0] = 1;
        out->candidates[0][0][0] = hint.mv2[0];
        out->candidates[0][0][1] = hint.mv2[1];
    }
}

// The decoder side must already hold a record for each macroblock of its picture, as the mapping
// below indexes them directly. The order matters: Reserve provides the arrays, SetupScale the
// scale and offsets, DecideKey the key, and the choice of path reads them all.
uint32_t krvCTrcVidHelper::ResetMbInfo(int width, int height, const krvTrcRect* refresh, int refresh_count) {
    if (!enc_ || !enc_->source || !enc_->source->picture) return kTrcEncReserveNoRecord;
    krvTrcEncoderSide& e = *enc_;
    const krvTrcDecoderSide& d = *e.source;
    const krvTrcPictureRecord& pic = *d.picture;
    e.width = width;
    e.height = height;
    // Partial macroblocks count: a height of 1080 gives 1095 / 16 = 68 rows.
    e.mb_width = static_cast<uint16_t>((width + 15) / 16);
    e.mb_height = static_cast<uint16_t>((height + 15) / 16);
    // The rectangles are not copied, so the caller's array must stay valid during this call.
    e.refresh = refresh;
    e.refresh_count = refresh ? refresh_count : 0;
    const int n = e.mb_width * e.mb_height;
    if (n == 0) {
        e.average_qp = kNoMacroblocksQp;
        return 0;
    }
    // The decoder's records may have been used in place last time.
    if (e.records_borrowed) {
        e.records = nullptr;
        e.records_borrowed = 0;
        // Zero capacity forces Reserve to allocate an own array. The hints are freed as well
        // because Reserve allocates both anew.
        e.capacity = 0;
        ns_util::krv_aligned_free(e.hints);
        e.hints = nullptr;
    }
    if (uint32_t rc = Reserve(n); rc & 0xffff) return rc;
    SetupScale();
    DecideKey();
    const bool intra = e.i_flag != 0;
    // The shapes are compared by cross multiplication in 64 bits, which needs no division and so
    // accepts only an exactly equal aspect ratio.
    const bool direct_shape = d.rotation == 0 && pic.region[0] == 0 && pic.region[1] == 0 &&
                              e.offset_x == 0 && e.offset_y == 0 &&
                              int64_t{pic.region[2]} * e.height == int64_t{e.width} * pic.region[3];
    const bool direct_scale = e.scale == 64 || e.scale == 128 || e.scale == 256;
    // Mode 1 lets decoder records carry over by plain division of the macroblock position. A
    // repeated or newly rotated picture that is not intra is kept out and takes the general path,
    // where its QPs become 24.
    e.mapping_mode = direct_shape && direct_scale && !(e.key == 2 && !intra) ? 1 : 0;
    const bool flat_qp = e.key == 2 && !intra;

    if (e.refresh_count > 0 && e.key != 2) {
        FillDefaults();
        ApplyRefresh();
        e.average_qp = kDefaultQp;
        return 0;
    }

    long sum = 0;
    int counted = 0;
    // Equal macroblock counts make index i the same macroblock on both sides, which is what allows
    // the array to be shared.
    if (n == pic.mb_width * pic.mb_height && d.rotation == 0 && e.mapping_mode == 1) {
        // The decoder's records serve as they are.
        ns_util::krv_aligned_free(e.records);
        e.records = d.records;
        e.records_borrowed = 1;
        for (int i = 0; i < n; ++i) {
            krvTrcMbRecord& rec = e.records[i];
            krvTrcHintRecord& h = e.hints[i];
            h = krvTrcHintRecord{};
            h.hint[1] = static_cast<uint16_t>(1u << rec.type);
            h.mv[0] = rec.mv[0][0];
            h.mv[1] = rec.mv[0][1];
            h.valid = 1;
            if (flat_qp) rec.qp = kDefaultQp;
            sum += rec.qp;
        }
        counted = n;
        ApplyRefresh();
    } else if (e.mapping_mode == 1 && (e.scale == 128 || e.scale == 64)) {
        // The output is two or four times the decoder's size, so one decoder macroblock covers f x
        // f output macroblocks.
        const int f = e.scale == 128 ? 2 : 4;
        FillDefaults();
        for (int r = 0; r < e.mb_height; ++r)
            for (int c = 0; c < e.mb_width; ++c) {
                const int i = r * e.mb_width + c;
                const krvTrcMbRecord& src =
                    d.records[krvTrcRotateMb(0, c / f, r / f, pic.mb_width, pic.mb_height)];
                krvTrcMbRecord& rec = e.records[i];
                krvTrcHintRecord& h = e.hints[i];
                if (intra) {
                    // In an intra picture only the QP carries over; type and vectors keep their
                    // defaults.
                    rec.qp = src.qp;
                    h.hint[0] = h.hint[1] = kIntraHint;
                } else {
                    rec = src;
                    // Types up to 5 carry vectors. Each output macroblock takes the vector of the
                    // 4x4 block it grew from, multiplied by f: at double size, output (5, 3) reads
                    // macroblock (2, 1), block 8 + 2 = 10, and a vector (6, -3) becomes (12, -6).
                    if (src.type <= 5) {
                        // Half size: block (2·(c mod 2), 2·(r mod 2)); a quarter: (c mod 4, r mod 4).
                        const int b = f == 2 ? 8 * (r % 2) + 2 * (c % 2) : 4 * (r % 4) + c % 4;
                        rec.mv[0][0] = static_cast<int16_t>(src.mv[b][0] * f);
                        rec.mv[0][1] = static_cast<int16_t>(src.mv[b][1] * f);
                        h.hint[0] = src.type == 5 ? 0 : 0x20;
                        h.hint[1] = static_cast<uint16_t>(0x20 | (src.type != 5));
                        h.word = 1;
                        h.mv[0] = h.mv2[0] = rec.mv[0][0];
                        h.mv[1] = h.mv2[1] = rec.mv[0][1];
                        h.valid = 0;
                    } else {
                        h.hint[0] = h.hint[1] = kIntraHint;
                    }
                }
                if (flat_qp) rec.qp = kDefaultQp;
                sum += rec.qp;
            }
        counted = n;
        ApplyRefresh();
    } else {
        // The general path takes only QPs from the decoder: hints and vectors stay at their
        // defaults, since no simple block mapping holds here.
        FillDefaults();
        for (int r = 0; r < e.mb_height; ++r)
            for (int c = 0; c < e.mb_width; ++c) {
                bool outside = false;
                const int m = MapMb(c, r, &outside);
                int qp = d.records[m].qp;
                if (e.scale == 512) {
                    // The mapped macroblock with its right, lower and lower-right neighbours;
                    // one outside the decoder picture counts as the mapped one.
                    const int mc = m % pic.mb_width, mr = m / pic.mb_width;
                    const auto at = [&](int dc, int dr) {
                        const int cc = mc + dc, rr = mr + dr;
                        return cc < pic.mb_width && rr < pic.mb_height ? d.records[rr * pic.mb_width + cc].qp
                                                                       : qp;
                    };
                    // The added 2 rounds to nearest: 30, 30, 31 and 31 give 124 / 4 = 31.
                    qp = std::min(51, (at(0, 0) + at(1, 0) + at(0, 1) + at(1, 1) + 2) / 4);
                }
                if (flat_qp) qp = kDefaultQp;
                e.records[r * e.mb_width + c].qp = static_cast<uint8_t>(qp);
                // Macroblocks whose centre lies in the bars still get an edge QP, but outside the
                // listed scales they are left out of the average so that the bars do not weigh on
                // it.
                const bool counts =
                    e.scale == 512 || (e.mapping_mode == 0 && (e.scale == 64 || e.scale == 128)) || !outside;
                if (counts) {
                    sum += qp;
                    ++counted;
                }
            }
    }
    e.average_qp = flat_qp && n ? kDefaultQp : rounded_mean(sum, counted);
    // A high average is pulled towards 27 by lowering every macroblock alike, with a floor of 21.
    // At average 33 the step is 6: 40 becomes 34, while 25 and 18 both become 21. average_qp
    // itself keeps the value from before, and with borrowed records the new QPs are written into
    // the decoder's array.
    if (e.average_qp >= 28) {
        const int lower = e.average_qp - 27;
        for (int i = 0; i < n; ++i)
            e.records[i].qp = static_cast<uint8_t>(std::max(21, e.records[i].qp - lower));
    }
    return 0;
}

}  // namespace ns_avc
