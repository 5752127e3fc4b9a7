/*
 * Turns an H.264 decoder into a transcoder: each picture the base class decodes can be encoded
 * again into a second stream with its own size, placement, overlaid regions and reference
 * pictures. Control takes the geometry first, since the output stays off while applied_buffers_ is
 * 0. The decoding hooks call the base and then ready an output picture for the same input: its
 * type, reference lists and marking. Transcode then chooses between re-encoding, repeating and an
 * IDR picture, builds a macroblock map, runs slice jobs, filters the result and keeps it as a
 * reference before its NAL units are packed. A failed encode goes through DropOutputPicture, which
 * clears half-written slices.
 */
#include "codec/avc/krv_trc_core.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_picture_helpers.h"

namespace ns_avc {

namespace err = krv_trc_error;
namespace ctl = krv_trc_control;
using ns_util::krv_failed;

namespace {

// The pool's limit from Init until Reallocate replaces it with the buffer count plus one.
constexpr int kOwnPoolBuffers = 17;
constexpr int kMaxMbs = 36864;
// 8 x 36864, the bound Table A-1 puts on a squared side: 543 macroblocks pass (294849), 544 do not
// (295936).
constexpr int kMaxSideSquared = 294912;
// Macroblocks the reference buffers may hold together: the largest size, 36864 macroblocks, leaves
// room for 5 buffers.
constexpr int kMaxDpbMbs = 184320;
constexpr float kFrameRate = 30.0f;
constexpr int kMaxFrameNum = 65536;  // log2_max_frame_num_minus4 12
constexpr int kMaxPocLsb = 65536;    // log2_max_pic_order_cnt_lsb_minus4 12
constexpr int kBlackSliceQpDelta = 8;  // slice QP 34

// H.264 Table A-1: levels 1, 1b, 1.1 to 5.2.
constexpr krvTrcLevel kLevels[17] = {
    {10, 1485, 99, 396, 64},           {9, 1485, 99, 396, 64},           {11, 3000, 396, 900, 128},
    {12, 6000, 396, 2376, 128},        {13, 11880, 396, 2376, 128},      {20, 11880, 396, 2376, 128},
    {21, 19800, 792, 4752, 256},       {22, 20250, 1620, 8100, 256},     {30, 40500, 1620, 8100, 256},
    {31, 108000, 3600, 18000, 512},    {32, 216000, 5120, 20480, 512},   {40, 245760, 8192, 32768, 512},
    {41, 245760, 8192, 32768, 512},    {42, 522240, 8704, 34816, 512},   {50, 589824, 22080, 110400, 512},
    {51, 983040, 36864, 184320, 512},  {52, 2073600, 36864, 184320, 512},
};

// Sizes of the per-macroblock arrays of the output (krvMbInfoArrays order, then ref_pic).
constexpr size_t kOutElementSize[16] = {4, 1, 16, 8, 1, 1, 64, 4, 24, 4, 4, 4, 64, 1, 1, 4};

}  // namespace

// Takes the first row whose limits all hold at 30 pictures a second. For 120 x 68 macroblocks,
// 8160 in all, the rate is 244800, so level 3.2 (216000) fails and level 4 (245760) passes with 4
// buffers, 32640 of its 32768. With 5 buffers, 40800, the search goes on to level 5. Row 1 has the
// same limits as row 0 and so is not chosen.
int krvTrcChooseLevel(int width_mbs, int height_mbs, int buffers) {
    const int mbs = width_mbs * height_mbs;
    for (int row = 0; row < 17; ++row) {
        const krvTrcLevel& l = kLevels[row];
        if (kFrameRate * float(mbs) <= float(l.max_mbps) && mbs <= l.max_fs && width_mbs * width_mbs <= 8 * l.max_fs &&
            height_mbs * height_mbs <= 8 * l.max_fs && mbs * buffers <= l.max_dpb_mbs)
            return row;
    }
    return -1;
}

// Clamped, so even the -1 of a failed search gives a row, the first one.
const krvTrcLevel& krvTrcLevelRow(int row) {
    return kLevels[std::clamp(row, 0, 16)];
}

// Works in two passes: the first places the regions, the second paints them into the map. The map
// words carry indices into placed, not into regions, so whoever reads the map needs the placed
// list of the same call. On a bad kind the map holds only decoded and filler macroblocks.
krv_result krvTrcBuildMbMap(const krvTrcLayout& g, const krvTrcRegion* regions, int count, bool relative,
                            uint32_t* map, krvTrcRegion* placed, int* placed_count) {
    const int w = g.width_mbs, h = g.height_mbs;
    // The decoded picture where it is placed, black filler elsewhere.
    std::fill_n(map, w * h, uint32_t(kTrcMapBlack));
    for (int y = g.top; y < h - g.bottom; ++y)
        for (int x = g.left; x < w - g.right; ++x)
            map[y * w + x] = kTrcMapDecoded;
    // The regions as this picture places them; the caller's list stays as it was given.
    *placed_count = 0;
    for (int i = 0; i < count; ++i) {
        krvTrcRegion r = regions[i];
        switch (r.kind) {
            case kTrcRegionOpaque:
                // Opaque positions count from the decoded picture's corner only when the caller
                // asked for that; otherwise they are output positions already.
                if (relative) {
                    r.x += g.left;
                    r.y += g.top;
                }
                break;
            case kTrcRegionAlpha:
                // An alpha region blends over the decoded picture: one reaching outside it
                // has nothing to blend over and is left out.
                if (r.x + r.w > g.decoded_width_mbs || r.y + r.h > g.decoded_height_mbs) continue;
                // Alpha positions are counted from the decoded picture whatever the relative flag
                // says.
                r.x += g.left;
                r.y += g.top;
                break;
            // Pair positions are output positions and are used as given.
            case kTrcRegionPair:
                break;
            default:
                return err::kBadRegionKind;
        }
        // Moves a region back inside the output instead of cutting it: in an output 120 wide, a
        // region 30 wide at 100 goes to 90. One wider than the output lands at 0 and is trimmed by
        // the painting loop. Alpha regions were checked against the decoded picture above and keep
        // their place.
        if (r.kind != kTrcRegionAlpha) {
            r.x = std::max(0, std::min(r.x, w - r.w));
            r.y = std::max(0, std::min(r.y, h - r.h));
        }
        // Indices close up when an alpha region is left out, so from here on an index may differ
        // from the caller's.
        placed[(*placed_count)++] = r;
    }
    // List order decides overlaps: a macroblock already given to a region is not taken by a later
    // opaque or alpha one. A pair may also lie over opaque and alpha macroblocks, and its word
    // then records what is under it.
    for (int i = 0; i < *placed_count; ++i) {
        const krvTrcRegion& r = placed[i];
        // Trimmed to the output on all sides, because a region larger than the output still
        // reaches past it after placing.
        for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, h); ++y)
            for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, w); ++x) {
                uint32_t& word = map[y * w + x];
                const int kind = krvTrcMapKind(word);
                if (r.kind == kTrcRegionOpaque && kind <= kTrcMapDecoded)
                    word = krvTrcMapWord(kTrcMapOpaque, i, kind);
                else if (r.kind == kTrcRegionAlpha && kind == kTrcMapDecoded)
                    word = krvTrcMapWord(kTrcMapAlpha, i, kTrcMapDecoded);
                else if (r.kind == kTrcRegionPair && kind <= kTrcMapOpaque)
                    word = kind == kTrcMapOpaque
                               ? krvTrcMapWord(kTrcMapPair, i, kind, word >> 4 & 15, word >> 8 & 15)
                               : krvTrcMapWord(kTrcMapPair, i, kind);
                else if (r.kind == kTrcRegionPair && kind == kTrcMapAlpha)
                    word = krvTrcMapWord(kTrcMapPair, i, kTrcMapDecoded);
            }
        // A pair's second record is shown with its first.
        if (r.kind == kTrcRegionPair) ++i;
    }
    return 0;
}

// Run for each picture and not once in SetRegions, because the margins can change between the
// regions being set and the picture being encoded. It also fills placed_, which PrepareSlice hands
// to the slices.
krv_result krvCScTranscodeCore::BuildMbMap(uint32_t* map) {
    const krvTrcLayout layout{out_wmb_, out_hmb_, top_, bottom_, left_, right_, width_mbs_, height_mbs_};
    return krvTrcBuildMbMap(layout, regions_, region_count_, relative_, map, placed_, &placed_count_);
}

// Only sets parameters, so the result is 0; what can fail is in Init, which must run before the
// core is used.
krvCScTranscodeCore::krvCScTranscodeCore(int kind, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags,
                                         krv_result* result)
    : krvCScDecodeCore(kind, threads, cpu_flags) {
    params_.md = 1;  // the input's decisions guide the output's
    params_.me = 1;
    params_.cavlc = 0;  // CABAC
    params_.search_range = 64;  // the vertical vector limit until a size sets the level's
    if (result) *result = 0;
}

krvCScTranscodeCore::~krvCScTranscodeCore() {
    Uninit();
}

// The base goes first because the output list is built on its reflist_. The steps sit in a lambda
// so that a failure at any of them is undone in one place by Uninit.
krv_result krvCScTranscodeCore::Init() {
    krv_result rc = krvCScDecodeCore::Init();
    if (krv_failed(rc)) return rc;
    rc = [&]() -> krv_result {
        out_allocator_ = ns_util::krvCAllocator::Create(nullptr);
        if (!out_allocator_) return err::kInitFailed;
        out_allocator_->SetMaxBufferNum(kOwnPoolBuffers);
        out_allocator_->SetBufferNumPerAlloc(1);
        // Allocator, picture buffer and list are made in this order since each is handed a plain
        // pointer to the one before; Uninit takes them down in reverse.
        out_dpb_ = ns_util::krv_make_unique<krvCDpbMgr>(out_allocator_.get());
        if (!out_dpb_) return err::kInitFailed;
        out_list_ = ns_util::krv_make_unique<krvCTrcScReflist>(out_dpb_.get(), reflist_.get());
        if (!out_list_) return err::kInitFailed;
        krv_result code = 0;
        nal_writer_ = krvCNalHdrWriter::Create(&code);
        if (!nal_writer_) return krv_failed(code) ? code : err::kInitFailed;
        // nal_ref_idc 3 with unit type 7, a sequence parameter set; type 8 below is a picture
        // parameter set. WriteSps and WritePps set both again before they write.
        nal_writer_->Set(3, 7);
        sps_writer_ = krvCSpsWriter::Create(*nal_writer_, &code);
        if (!sps_writer_) return krv_failed(code) ? code : err::kInitFailed;
        nal_writer_->Set(3, 8);
        pps_writer_ = krvCPpsWriter::Create(*nal_writer_, &code);
        if (!pps_writer_) return krv_failed(code) ? code : err::kInitFailed;
        slice_writer_ = krvCSliceHdrWriter::Create(&code);
        if (!slice_writer_) return krv_failed(code) ? code : err::kInitFailed;
        out_deblock_.reset(krvCDeblock::Create(reinterpret_cast<uintptr_t>(this), cpu_flags_, threads_));
        if (!out_deblock_) return err::kInitFailed;
        // At least one output slice worker.
        return PrepareOutputWorkers(1);
    }();
    if (krv_failed(rc)) {
        Uninit();
        return rc;
    }
    return 0;
}

// Also runs from the destructor and after a failed Init, so it has to cope with members that were
// not made yet. Pictures go back first, while the list and the buffer that own them still exist.
krv_result krvCScTranscodeCore::Uninit() {
    last_decoded_ = nullptr;
    ReleaseOutputPictures();
    // The slice workers hold plain pointers to the parameter set writers and the deblocking
    // filter, so they go before those.
    slices_.clear();
    out_list_.reset();
    out_dpb_.reset();
    out_allocator_.reset();
    slice_writer_.reset();
    out_deblock_.reset();
    pps_writer_.reset();
    sps_writer_.reset();
    nal_writer_.reset();
    slice_bits_.clear();
    output_.clear();
    output_.shrink_to_fit();
    // Turns the output off: the decoding hooks test this value.
    applied_buffers_ = 0;
    return krvCScDecodeCore::Uninit();
}

// ---- controls

krv_result krvCScTranscodeCore::Control(uint32_t id, void* in, void* out) {
    switch (id) {
        case ctl::kGeometry:
            if (in == nullptr) break;
            return SetOutputGeometry(static_cast<const krvTrcGeometry*>(in));
        case ctl::kBlackIdr:
            if (in == nullptr) break;
            return EncodeBlackIdr(static_cast<krvTrcBlackIdrArgs*>(in)->output);
        case ctl::kRegions: {
            if (in == nullptr) break;
            const auto* args = static_cast<const krvTrcRegionArgs*>(in);
            return SetRegions(args->records, args->count, args->flags);
        }
        case ctl::kTranscode: {
            if (in == nullptr) break;
            const auto* args = static_cast<const krvTrcTranscodeArgs*>(in);
            return Transcode(args->output, args->force_idr != 0);
        }
        case ctl::kCopyOut:
            // The argument is a pointer to the record's pointer. The record is kept by address, so
            // it must stay alive until the next stored picture uses and forgets it. A null record
            // or one without a luma plane is ignored with result 0, and an earlier target stays.
            if (out == nullptr) break;
            if (const auto* record = *static_cast<ns_util::krvPicture* const*>(out); record && record->plane[0])
                copy_out_ = record;
            return 0;
        default:
            break;
    }
    // Everything else is the plain core's, not the screen-content core's.
    return krvCDecodeCore::Control(id, in, out);
}

// ---- geometry

krv_result krvCScTranscodeCore::SetOutputGeometry(const krvTrcGeometry* g) {
    // All checks come before the first assignment, so a refused geometry leaves the present output
    // working.
    if (g == nullptr) return err::kNoSize;
    const int w = g->width, h = g->height, buffers = g->buffers;
    if (w <= 0 || h <= 0) return err::kSizeNotPositive;
    // Odd sizes are refused because 4:2:0 cropping in the sequence parameter set counts in steps
    // of two luma samples.
    if (w % 2 || h % 2) return err::kSizeOdd;
    // Rounded up to whole macroblocks: 1920 x 1080 gives 120 x 68, and the 8 extra rows are
    // cropped in WriteSps.
    const int wmb = (w + 15) / 16, hmb = (h + 15) / 16, mbs = wmb * hmb;
    if (mbs < 1) return err::kTooFewMbs;
    if (mbs > kMaxMbs) return err::kTooManyMbs;
    if (wmb * wmb > kMaxSideSquared) return err::kTooWide;
    if (hmb * hmb > kMaxSideSquared) return err::kTooHigh;
    if (buffers < 3 || buffers > 11) return err::kBadBufferCount;
    // Integer division gives the buffers that fit: 184320 / 8160 is 22, so there the limit of 11
    // applies first.
    if (kMaxDpbMbs / mbs < buffers) return err::kBuffersTooLarge;
    // The placement is checked before anything changes, too.
    if (g->x >= w || g->y >= h || g->right > w || g->bottom > h || (g->right > 0 && g->x >= g->right) ||
        (g->bottom > 0 && g->y >= g->bottom))
        return err::kBadPlacement;
    // The size limits checked above are those of the last row, and 36864 macroblocks at 30 a
    // second make 1105920, within its 2073600.
    const int row = krvTrcChooseLevel(wmb, hmb, buffers);
    if (row < 0) return err::kNoLevel;
    // The same size and count again only move the placement and keep all references. The zero test
    // makes a repeated call try again after a failed allocation, when the size fields already hold
    // the new values.
    if (w != out_w_ || h != out_h_ || buffers != buffers_ || applied_buffers_ == 0) {
        out_w_ = w;
        out_h_ = h;
        out_wmb_ = wmb;
        out_hmb_ = hmb;
        buffers_ = buffers;
        params_.aligned_width = 16 * wmb;
        params_.aligned_height = 16 * hmb;
        params_.width = w;
        params_.height = h;
        level_row_ = row;
        level_idc_ = kLevels[row].level_idc;
        params_.search_range = std::min(kLevels[row].max_vmv_r, 1024);
        if (krv_result rc = Reallocate(); krv_failed(rc)) return rc;
    }
    return SetPlacement(*g);
}

// A negative position asks for centring, which needs the decoded size: the old margin stays until
// ActivateSequence works out the new one. Other positions round down to a macroblock, 40 to 32,
// while the area's far edge rounds up, 1000 to 63 macroblocks. A far edge of 0 means the whole
// output.
krv_result krvCScTranscodeCore::SetPlacement(const krvTrcGeometry& g) {
    centre_h_ = g.x < 0;
    centre_v_ = g.y < 0;
    left_ = centre_h_ ? left_ : g.x / 16;
    top_ = centre_v_ ? top_ : g.y / 16;
    area_wmb_ = g.right > 0 ? (g.right + 15) / 16 : out_wmb_;
    area_hmb_ = g.bottom > 0 ? (g.bottom + 15) / 16 : out_hmb_;
    return 0;
}

// Tolerates missing members, as it also cleans up after a partial Init or Reallocate. The list
// lets go of its pictures before the buffer that holds them is closed.
void krvCScTranscodeCore::ReleaseOutputPictures() {
    if (out_deblock_) out_deblock_->Free();
    if (out_list_ && out_list_->initialised) out_list_->Uninit();
    if (out_dpb_) out_dpb_->Uninit();
    FreeOutputArrays();
}

// Discards every output picture and array and builds them for the size in the members, so the
// caller sets those first. With the references gone, the next output has to be an IDR picture, and
// one not yet fetched is lost.
krv_result krvCScTranscodeCore::Reallocate() {
    ReleaseOutputPictures();
    idr_due_ = true;
    decoded_since_output_ = 0;
    output_pending_ = false;
    ++reallocations_;
    const krv_result rc = [&]() -> krv_result {
        if (!out_dpb_ || !out_list_) return err::kReallocFailed;
        // One more than the references, for the picture being encoded.
        if (applied_buffers_ != buffers_) out_allocator_->SetMaxBufferNum(buffers_ + 1);
        applied_buffers_ = buffers_;
        const int aw = 16 * out_wmb_, ah = 16 * out_hmb_;
        if (krv_result r = out_dpb_->Init(aw, ah, {0, 0, out_w_, out_h_}, buffers_ + 1); krv_failed(r)) return r;
        // Has to agree with the sequence parameter set: log2_max_frame_num_minus4 12 means 2^16
        // numbers, and gaps are allowed there too.
        out_list_->MaxFrameNum = kMaxFrameNum;
        out_list_->gaps_allowed = 1;
        out_list_->numbering = 0;  // output pictures carry the tags of the input pictures they show
        if (krv_result r = out_list_->Init(buffers_); krv_failed(r)) return r;
        // The smallest count, 3, gives 1 and 0 here, which is why fewer buffers are refused.
        if (krv_result r = out_list_->SetRefCount({buffers_ - 2, buffers_ - 3}); krv_failed(r)) return r;
        if (krv_result r = AllocOutputArrays(out_wmb_ * out_hmb_); krv_failed(r)) return r;
        if (krv_result r = out_deblock_->Alloc(out_wmb_ * out_hmb_); krv_failed(r)) return r;
        out_deblock_->Deferred = 1;
        out_deblock_->SetMode(1);
        // Workers made for the old size are given the new one; later ones get it in
        // PrepareOutputWorkers.
        return SetUpWorkers();
    }();
    if (krv_failed(rc)) {
        ReleaseOutputPictures();
        // Leaves the core decoding without an output until a geometry succeeds.
        applied_buffers_ = 0;
        return rc;
    }
    return 0;
}

// One set of arrays serves all output pictures in turn; only the map and the motion vectors belong
// to a picture. Fills either all sixteen blocks or none.
krv_result krvCScTranscodeCore::AllocOutputArrays(int mbs) {
    FreeOutputArrays();
    for (int i = 0; i < 16; ++i) {
        out_blocks_[i] = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(kOutElementSize[i] * size_t(mbs), 0, 0));
        if (out_blocks_[i] == nullptr) {
            FreeOutputArrays();
            return err::kArraysNoMemory;
        }
    }
    // The indices follow kOutElementSize and must change together with it: block 8, for one, has
    // 24 bytes for each macroblock, one for each total_coeff entry.
    krvMbInfoArrays& a = out_arrays_;
    a.slice_num = reinterpret_cast<int32_t*>(out_blocks_[0]);
    a.mb_type = out_blocks_[1];
    a.intra_modes = reinterpret_cast<uint8_t(*)[16]>(out_blocks_[2]);
    a.intra_edge = reinterpret_cast<uint8_t(*)[8]>(out_blocks_[3]);
    a.qp = out_blocks_[4];
    a.qp_chroma = out_blocks_[5];
    a.mv = reinterpret_cast<uint32_t(*)[16]>(out_blocks_[6]);
    a.ref = reinterpret_cast<int8_t(*)[4]>(out_blocks_[7]);
    a.total_coeff = reinterpret_cast<uint8_t(*)[24]>(out_blocks_[8]);
    a.neighbour_value = reinterpret_cast<uint32_t*>(out_blocks_[9]);
    a.cbp = reinterpret_cast<uint32_t*>(out_blocks_[10]);
    a.cbf = reinterpret_cast<uint32_t*>(out_blocks_[11]);
    a.mvd = reinterpret_cast<uint32_t(*)[16]>(out_blocks_[12]);
    a.chroma_pred_mode = out_blocks_[13];
    a.i16_mode = out_blocks_[14];
    a.ref_pic = reinterpret_cast<int8_t(*)[4]>(out_blocks_[15]);
    out_capacity_ = mbs;
    return 0;
}

void krvCScTranscodeCore::FreeOutputArrays() {
    // Taken by reference so that the pointer itself is cleared and a second call frees nothing
    // twice.
    for (uint8_t*& b : out_blocks_) {
        ns_util::krv_aligned_free(b);
        b = nullptr;
    }
    out_arrays_ = {};
    out_capacity_ = 0;
}

krv_result krvCScTranscodeCore::SetUpWorkers() {
    for (auto& s : slices_)
        if (krv_result rc = SetUpWorker(*s); krv_failed(rc)) return rc;
    return 0;
}

// Hands a worker what it keeps from picture to picture. It runs for a new worker once a size is
// set, and for all of them after a reallocation or a new sequence.
krv_result krvCScTranscodeCore::SetUpWorker(krvCTrcScSliceData& slice) {
    krv_result rc = slice.SetOutputSize(16 * out_wmb_, 16 * out_hmb_, &params_);
    if (!krv_failed(rc)) rc = slice.SetParameterSets(sps_writer_.get(), pps_writer_.get());
    if (krv_failed(rc)) return rc;
    slice.SetDeblock(out_deblock_.get());
    slice.SetPlacement(top_, bottom_, left_, right_);
    return 0;
}

// ---- regions

krv_result krvCScTranscodeCore::SetRegions(const ns_util::krvPicture* records, int count, uint32_t flags) {
    // Copies plane pointers, not samples, so the caller's planes must stay valid until the output
    // has been encoded. Positions and region sizes are in macroblocks.
    const auto take = [](const ns_util::krvPicture& r, int kind) {
        krvTrcRegion region{};
        for (int p = 0; p < 3; ++p)
            region.plane[p] = r.plane[p];
        region.alpha = static_cast<const uint8_t*>(r.side_info);
        region.width = r.width;
        region.height = r.height;
        region.luma_stride = r.stride[0];
        region.chroma_stride = r.stride[1];
        region.x = r.region_x;
        region.y = r.region_y;
        region.w = r.region_width;
        region.h = r.region_height;
        region.kind = kind;
        return region;
    };
    if (flags & 1) {
        // The refused call still empties the list, so the same call made again can succeed.
        if (region_count_ > 0) {
            region_count_ = 0;
            return err::kRegionsAlreadySet;
        }
        // Seven opaque regions leave three of the ten entries: one pair and one alpha region.
        if (count > 7) return err::kTooManyOpaque;
        if (count > 0 && records == nullptr) return err::kBadOpaqueRegion;
        // All records are checked before any is stored, so a bad one leaves no partial list.
        for (int i = 0; i < count; ++i) {
            const ns_util::krvPicture& r = records[i];
            if (r.region_x < 0 || r.region_y < 0 || r.region_width <= 0 || r.region_width > out_wmb_ ||
                r.region_height <= 0 || r.region_height > out_hmb_)
                return err::kBadOpaqueRegion;
        }
        for (int i = 0; i < count; ++i)
            regions_[i] = take(records[i], kTrcRegionOpaque);
        region_count_ = count;
        // Applies to the opaque regions alone, and only this branch changes it.
        relative_ = (flags & 0x100) != 0;
        return 0;
    }
    if (flags & 4) {
        if (count != 2) return err::kPairNotTwo;
        // No upper bounds here: krvTrcBuildMbMap moves or trims a pair that reaches outside the
        // output.
        for (int i = 0; i < 2; ++i) {
            const ns_util::krvPicture& r = records[i];
            if (r.region_x < 0 || r.region_y < 0 || r.region_width < 1 || r.region_height < 1)
                return err::kBadPairRegion;
        }
        // The list holds ten records; an append beyond them is refused, the list unchanged.
        if (region_count_ + 2 > kTrcMaxRegions) return err::kRegionListFull;
        // The two records must be neighbours in the list, because the painting loop skips the
        // entry after a pair's first.
        for (int i = 0; i < 2; ++i)
            regions_[region_count_++] = take(records[i], kTrcRegionPair);
        return 0;
    }
    if (flags & 2) {
        if (count != 1) return err::kAlphaNotOne;
        const ns_util::krvPicture& r = records[0];
        if (r.region_x < 0 || r.region_y < 0 || r.region_width <= 0 || r.region_height <= 0)
            return err::kBadAlphaRegion;
        // The side plane carries the blending weights, which an alpha region cannot do without.
        // One too large for the decoded picture is accepted here and left out when the map is
        // built.
        if (r.side_info == nullptr) return err::kAlphaWithoutPlane;
        if (region_count_ + 1 > kTrcMaxRegions) return err::kRegionListFull;
        regions_[region_count_++] = take(r, kTrcRegionAlpha);
        return 0;
    }
    return err::kBadRegionFlags;
}

// ---- output pictures

krvTrcOutputPicture krvCScTranscodeCore::OutputView(krvCYuvPicture* p) const {
    krvTrcOutputPicture view;
    view.picture = p;
    view.arrays = &out_arrays_;
    if (p && p->picture_record) {
        auto* block = static_cast<krvTrcPictureBlock*>(p->picture_record);
        view.map = block->map;
        view.motion = block->mb.mv;
    }
    return view;
}

// Makes sure writer i exists and has two bytes for each output pixel, 4147200 for 1920 x 1080,
// enough for one slice to carry the whole picture.
krv_result krvCScTranscodeCore::PrepareBitWriter(int i) {
    const size_t bytes = size_t(out_w_) * size_t(out_h_) * 2;
    while (int(slice_bits_.size()) <= i) {
        // Held by pointer so that a writer already given to a slice stays where it is when the
        // list grows.
        auto b = std::make_unique<slice_bits>();
        slice_bits_.push_back(std::move(b));
    }
    slice_bits& s = *slice_bits_[size_t(i)];
    // The writer is started afresh only when its buffer is replaced. An adequate buffer keeps its
    // content, which matters for writer 0: PreparePicture has put the parameter sets there before
    // PrepareSlice calls this again.
    if (s.buffer.size() < bytes) {
        try {
            s.buffer.assign(bytes, 0);
        } catch (const std::bad_alloc&) {
            return err::kNalBufferNoMemory;
        }
        s.bits.Init(s.buffer.data(), int32_t(bytes));
    }
    return 0;
}

// Every field is set on each call, so nothing depends on an earlier one. The values must match
// what Reallocate gave the output list and what StoreOutputPicture counts by.
krv_result krvCScTranscodeCore::WriteSps(krvCEncBitstream* bits) {
    if (!sps_writer_ || !nal_writer_) return err::kNoSpsWriter;
    krvCSpsWriter& s = *sps_writer_;
    s.Set(3, 7);
    s.profile_idc = 100;
    s.constraint_set0_flag = s.constraint_set1_flag = s.constraint_set2_flag = 0;
    s.constraint_set3_flag = s.constraint_set4_flag = s.constraint_tail = 0;
    s.level_idc = level_idc_;
    s.seq_parameter_set_id = 0;
    s.chroma_format_idc = 1;
    s.bit_depth_luma_minus8 = s.bit_depth_chroma_minus8 = 0;
    s.qpprime_y_zero_transform_bypass_flag = 0;
    s.seq_scaling_matrix_present_flag = 0;
    s.log2_max_frame_num_minus4 = 12;
    s.pic_order_cnt_type = 0;
    s.log2_max_pic_order_cnt_lsb_minus4 = 12;
    s.max_num_ref_frames = applied_buffers_;
    s.gaps_in_frame_num_value_allowed_flag = 1;
    s.pic_width_in_mbs_minus1 = std::max(0, out_wmb_ - 1);
    s.pic_height_in_map_units_minus1 = std::max(0, out_hmb_ - 1);
    s.frame_mbs_only_flag = 1;
    s.direct_8x8_inference_flag = 0;
    // Crop offsets count two luma samples each: 1088 coded rows for 1080 visible ones give (1088 -
    // 1080) / 2 = 4.
    const int aw = 16 * out_wmb_, ah = 16 * out_hmb_;
    s.cropping = {};
    if (aw != out_w_ || ah != out_h_) {
        s.cropping.frame_cropping_flag = 1;
        s.cropping.frame_crop_right_offset = (aw - out_w_) / 2;
        s.cropping.frame_crop_bottom_offset = (ah - out_h_) / 2;
    }
    s.vui_parameters_present_flag = 0;
    // The NAL header goes out first, then the payload, then the stop bit. The flush must come
    // before the end mark, which AssembleOutput uses to cut the buffer into units.
    nal_writer_->Set(3, 7);
    nal_writer_->Process(bits);
    if (krv_result rc = s.Process(bits); krv_failed(rc)) return rc;
    bits->AlignWithStopBit();
    bits->FlushBits();
    bits->MarkNalEnd();
    return 0;
}

// Called after WriteSps, since the writer is handed the sequence parameter set's writer and must
// find it filled in.
krv_result krvCScTranscodeCore::WritePps(krvCEncBitstream* bits) {
    if (!pps_writer_ || !nal_writer_) return err::kNoPpsWriter;
    krvCPpsWriter& p = *pps_writer_;
    p.Set(3, 8);
    p.pic_parameter_set_id = 0;
    p.seq_parameter_set_id = 0;
    p.entropy_coding_mode_flag = 1;
    p.bottom_field_pic_order_in_frame_present_flag = 0;
    p.num_slice_groups_minus1 = 0;
    p.num_ref_idx_l0_default_active_minus1 = applied_buffers_ - 1;
    p.num_ref_idx_l1_default_active_minus1 = 0;
    // With weighting on, every P slice header has to carry a weight table; PrepareSlice supplies
    // an empty one.
    p.weighted_pred_flag = 1;
    p.weighted_bipred_idc = 0;
    // Slices start from QP 26, which is what makes the black picture's delta of 8 come to QP 34.
    p.pic_init_qp_minus26 = p.pic_init_qs_minus26 = 0;
    p.chroma_qp_index_offset = 0;
    p.deblocking_filter_control_present_flag = 1;
    p.constrained_intra_pred_flag = 0;
    p.redundant_pic_cnt_present_flag = 0;
    p.extension_present = 1;
    p.transform_8x8_mode_flag = 0;
    p.pic_scaling_matrix_present_flag = 0;
    p.second_chroma_qp_index_offset = 0;
    if (krv_result rc = p.SetSpsWriter(sps_writer_.get()); krv_failed(rc)) return rc;
    nal_writer_->Set(3, 8);
    nal_writer_->Process(bits);
    if (krv_result rc = p.Process(bits); krv_failed(rc)) return rc;
    bits->AlignWithStopBit();
    bits->FlushBits();
    bits->MarkNalEnd();
    return 0;
}

// Undoes an output that was begun and not finished. The bit writers are emptied as well, otherwise
// units of the failed picture would go out with the next one.
void krvCScTranscodeCore::DropOutputPicture() {
    if (out_list_ && out_list_->initialised && out_list_->current && out_list_->current->state != kPicFree)
        out_list_->ReleaseCurrent();
    decoded_since_output_ = 0;
    for (auto& s : slice_bits_) {
        s->bits.Init(s->buffer.data(), int32_t(s->buffer.size()));
    }
    output_pending_ = false;
}

krv_result krvCScTranscodeCore::StoreOutputPicture(bool idr) {
    krvCYuvPicture* p = out_list_->current;
    // Motion vectors of later pictures may point past the edge, so the borders are filled before
    // this becomes a reference.
    p->ExtendBorders();
    // An IDR picture numbers from 0: its counters take effect only now that it is kept, so
    // that an IDR picture given up on leaves the numbering of the references there are.
    frame_num_ = idr ? 1 : (frame_num_ + 1) % kMaxFrameNum;
    poc_ = idr ? 1 : (poc_ + 1) % kMaxPocLsb;
    // Two IDR pictures in a row must differ in this id; the 16-bit wrap keeps it in the range the
    // syntax allows.
    if (idr) idr_pic_id_ = uint16_t(idr_pic_id_ + 1);
    last_idr_ = idr;
    if (krv_result rc = out_list_->MarkReference(&marking_, 1); krv_failed(rc)) return rc;
    if (copy_out_) {
        // The visible picture: the record is the output's size, the picture macroblock-aligned.
        const ns_util::krvPicture& to = *copy_out_;
        // A record smaller than the output gets no copy and no error, and it is forgotten all the
        // same.
        if (to.width >= out_w_ && to.height >= out_h_)
            ns_util::krv_copy_i420_planes(to.plane[0], to.plane[1], to.plane[2], to.stride[0], to.stride[1], p->y(),
                                          p->u(), p->v(), p->luma_stride(), p->chroma_stride(), out_w_, out_h_);
        copy_out_ = nullptr;
    }
    // The list holds the picture as a reference now: the decode hold goes.
    p->allocator()->ReleaseBuffer(p->buffer(), 1);
    out_list_->SelectNextTarget();
    idr_due_ = false;
    // The regions have been used up; the next output starts with an empty list.
    region_count_ = 0;
    output_pending_ = true;
    return 0;
}

krv_result krvCScTranscodeCore::EncodeBlackIdr(krvTrcOutput* output) {
    if (output == nullptr) return err::kNoOutputRecord;
    if (out_w_ <= 0 || applied_buffers_ == 0) return err::kBlackNoSize;
    if (buffers_ < 3 || buffers_ > 11 || kMaxDpbMbs / (out_wmb_ * out_hmb_) < buffers_) return err::kBlackBadCount;
    // Catches an output whose pictures were made for another buffer count.
    if (applied_buffers_ != buffers_)
        if (krv_result rc = Reallocate(); krv_failed(rc)) return rc;
    const krv_result rc = [&]() -> krv_result {
        if (krv_result r = PrepareBitWriter(0); krv_failed(r)) return r;
        // Uses the worker made in Init and does not make one itself.
        if (slices_.empty()) return err::kNoSliceWriter;
        krvCEncBitstream& bits = slice_bits_[0]->bits;
        idr_written_ = true;
        if (krv_result r = WriteSps(&bits); krv_failed(r)) return r;
        if (krv_result r = WritePps(&bits); krv_failed(r)) return r;
        krvCYuvPicture* p = nullptr;
        if (krv_result r = out_list_->GetNewPicture(&p); krv_failed(r)) return r;
        slice_type_ = krvCSliceNalHeader::kSliceI;
        nal_ref_idc_ = 3;
        p->FrameNum = p->PicNum = 0;
        p->kind = 2;
        p->long_term = 0;
        const krvTrcOutputPicture view = OutputView(p);
        if (view.map == nullptr || p->y() == nullptr) return kTrcSliceNoPicture;
        const int mbs = out_wmb_ * out_hmb_;
        std::fill_n(view.map, mbs, 0u);
        // These arrays still describe the picture encoded before; old slice tags and coefficient
        // counts must not be taken for neighbours of the new macroblocks.
        std::fill_n(out_arrays_.slice_num, mbs, 0);
        std::fill_n(reinterpret_cast<uint8_t*>(out_arrays_.total_coeff), 24 * size_t(mbs), uint8_t(0));
        marking_ = {};
        krvCTrcScSliceData& slice = *slices_[0];
        if (krv_result r = slice.SetOutputPicture(view); krv_failed(r)) return r;
        if (krv_result r = slice.SetBitWriter(&bits); krv_failed(r)) return r;
        krvCSliceHdrWriter& h = slice.Header();
        h.slice_qp_delta = kBlackSliceQpDelta;
        h.cabac_init_idc = 0;
        h.num_ref_idx_l0_active_minus1 = 0;
        h.dec_ref_pic_marking = marking_;
        slice.FillSliceHeader(nullptr, true, 3, idr_pic_id_, 0, 0);
        if (krv_result r = slice.StartPicture(); krv_failed(r)) return r;
        if (krv_result r = slice.FillerSlice(0, mbs); krv_failed(r)) return r;
        // Storing comes before assembling, because it sets output_pending_ and last_idr_, which
        // AssembleOutput reads.
        if (krv_result r = StoreOutputPicture(true); krv_failed(r)) return r;
        return AssembleOutput(output);
    }();
    if (krv_failed(rc)) DropOutputPicture();
    return rc;
}

// Picks one of four ways. After a reset, the previous output is shown again as a repeat or an IDR
// picture; with a picture decoded since the last output, that one is encoded; with none and no IDR
// request, a repeat with the present regions; otherwise the last decoded picture once more as an
// IDR picture.
krv_result krvCScTranscodeCore::Transcode(krvTrcOutput* output, bool force_idr) {
    if (output == nullptr) return err::kNoOutputRecord;
    // While an IDR picture is due there is no earlier output to repeat, so a freshly decoded
    // picture is the only possible source.
    if (idr_due_ && (fresh_ || decoded_since_output_ == 0)) return err::kNothingToTranscode;
    // A withheld output left the receiver without that picture: it gets an IDR picture.
    force_idr = force_idr || withheld_;
    // Cleared before encoding, since the slice jobs and AssembleOutput may set it again for this
    // output.
    withheld_ = false;
    const krv_result rc = [&]() -> krv_result {
        // After a reset the decoded pictures are gone: the previous output is shown again.
        if (fresh_) return force_idr ? EncodeIdrFromDecoded(output) : EncodeRepeat(output, true);
        if (decoded_since_output_ > 0) return ReencodeDecoded(output, force_idr);
        if (!force_idr) return EncodeRepeat(output, false);
        // Nothing decoded since, but an IDR picture asked for: the last decoded picture again.
        if (krv_result r = NewOutputPicture(last_decoded_ ? last_decoded_->tag : 0); krv_failed(r)) return r;
        MakeOutputIdr();
        return ReencodeDecoded(output, true);
    }();
    decoded_since_output_ = 0;
    if (krv_failed(rc)) {
        DropOutputPicture();
        return rc;
    }
    // The call succeeds with no bytes when a slice reported that it was not re-encoded; the next
    // call then forces an IDR picture.
    if (withheld_) output->bytes = 0;
    return 0;
}

krv_result krvCScTranscodeCore::ReencodeDecoded(krvTrcOutput* output, bool force_idr) {
    if (last_decoded_ == nullptr) return err::kNoDecodedPicture;
    if (last_decoded_->y() == nullptr) return err::kDecodedWithoutPlanes;
    // Must come before PreparePicture, which writes the parameter sets only for an IDR picture.
    if (force_idr && !out_idr_) MakeOutputIdr();
    if (krv_result r = PreparePicture(); krv_failed(r)) return r;
    if (krv_result r = RunSliceJobs(1, nullptr); krv_failed(r)) return r;
    if (krv_result r = CompleteOutputPicture(out_idr_); krv_failed(r)) return r;
    return AssembleOutput(output);
}

// Turns the current output picture into an IDR picture, even one begun as P. It needs a current
// picture and drops any marking prepared before.
void krvCScTranscodeCore::MakeOutputIdr() {
    out_idr_ = true;
    slice_type_ = krvCSliceNalHeader::kSliceI;
    nal_ref_idc_ = 3;
    out_list_->current->FrameNum = out_list_->current->PicNum = 0;
    out_list_->current->kind = 2;
    marking_ = {};
}

krv_result krvCScTranscodeCore::NewOutputPicture(uint16_t tag) {
    // A picture left over from decoding that no output used is given back first.
    if (out_list_->current && out_list_->current->state != kPicFree) out_list_->ReleaseCurrent();
    krvCYuvPicture* p = nullptr;
    if (krv_failed(out_list_->GetNewPicture(&p))) return err::kNoFreeOutput;
    p->FrameNum = p->PicNum = frame_num_;
    p->kind = 0;
    p->long_term = 0;
    p->tag = tag;
    return 0;
}

// Relies on the lists having been prepared, since list0[0] is the previous output. It replaces the
// map PreparePicture has just built, so the new picture is described exactly as the old one was.
void krvCScTranscodeCore::CopyPreviousMap() {
    const krvCYuvPicture* previous = out_list_->list0[0];
    const krvTrcOutputPicture from = OutputView(const_cast<krvCYuvPicture*>(previous));
    const krvTrcOutputPicture to = OutputView(out_list_->current);
    if (from.map && to.map) std::copy_n(from.map, out_wmb_ * out_hmb_, to.map);
}

// Borrows the first input slice's header as a template and overrides the fields that depend on the
// output. Fails when no slice has been received.
bool krvCScTranscodeCore::FirstSliceHeaderAs(krvCSliceNalHeader* header, int nal_ref_idc, int nal_unit_type,
                                             int slice_type) const {
    const krvCSliceHdrParser* first = nal_manager_ ? nal_manager_->GetRecordPayload(0) : nullptr;
    if (first == nullptr) return false;
    *header = *first;
    header->nal_ref_idc = nal_ref_idc;
    header->nal_unit_type = nal_unit_type;
    header->slice_type = slice_type;
    return true;
}

// Encodes a P picture over the previous output. With copy_map the map is taken over too, as after
// a reset; without it the map is new, so regions may appear or go.
krv_result krvCScTranscodeCore::EncodeRepeat(krvTrcOutput* output, bool copy_map) {
    krvCSliceNalHeader header;
    if (!FirstSliceHeaderAs(&header, 1, 1, krvCSliceNalHeader::kSliceP)) return err::kRepeatNoHeader;
    if (!reflist_ || !reflist_->initialised) return err::kDecoderListNotReady;
    // After a reset there is no decoded picture to ask for: everything comes from the previous
    // output.
    if (!fresh_) {
        if (last_decoded_ == nullptr) return err::kNoDecodedPicture;
        if (last_decoded_->y() == nullptr) return err::kDecodedWithoutPlanes;
    }
    // A number after every picture decoded so far, so that the repeat is the most recent
    // picture of the output's lists and no input picture shares it.
    if (krv_result r = NewOutputPicture(reflist_->counter++); krv_failed(r)) return r;
    out_idr_ = false;
    slice_type_ = krvCSliceNalHeader::kSliceP;
    nal_ref_idc_ = 1;
    if (krv_result r = out_list_->PrepareRepeatLists(&modification_, &marking_); krv_failed(r)) return r;
    if (krv_result r = PreparePicture(); krv_failed(r)) return r;
    if (copy_map) CopyPreviousMap();
    if (krv_result r = RunSliceJobs(copy_map ? 3 : 2, &header); krv_failed(r)) return r;
    if (krv_result r = CompleteOutputPicture(false); krv_failed(r)) return r;
    return AssembleOutput(output);
}

// Used after a reset, when the previous output is all there is to show. The picture itself refers
// to nothing.
krv_result krvCScTranscodeCore::EncodeIdrFromDecoded(krvTrcOutput* output) {
    krvCSliceNalHeader header;
    if (!FirstSliceHeaderAs(&header, 3, 5, krvCSliceNalHeader::kSliceI)) return err::kIdrNoHeader;
    idr_written_ = true;
    if (krv_result r = NewOutputPicture(reflist_ ? reflist_->counter++ : 0); krv_failed(r)) return r;
    // The lists only find the previous output picture, which the IDR picture shows.
    if (krv_result r = out_list_->PrepareIdrLists(&modification_, &marking_); krv_failed(r)) return r;
    // Comes after PrepareIdrLists, which writes to marking_: an IDR picture needs it empty.
    MakeOutputIdr();
    if (krv_result r = PreparePicture(); krv_failed(r)) return r;
    CopyPreviousMap();
    if (krv_result r = RunSliceJobs(4, &header); krv_failed(r)) return r;
    if (krv_result r = CompleteOutputPicture(true); krv_failed(r)) return r;
    return AssembleOutput(output);
}

// Everything that is done once for a picture, before its slices are set up: empty writers,
// parameter sets, cleared arrays and the map. The output picture and out_idr_ must be settled by
// now.
krv_result krvCScTranscodeCore::PreparePicture() {
    krvCYuvPicture* p = out_list_->current;
    const krvTrcOutputPicture view = OutputView(p);
    if (view.map == nullptr || p->y() == nullptr) return kTrcSliceNoPicture;
    for (auto& b : slice_bits_)
        b->bits.Init(b->buffer.data(), int32_t(b->buffer.size()));
    // Put in writer 0 so that the parameter sets leave ahead of the first slice.
    if (out_idr_) {
        if (krv_result r = PrepareBitWriter(0); krv_failed(r)) return r;
        if (krv_result r = WriteSps(&slice_bits_[0]->bits); krv_failed(r)) return r;
        if (krv_result r = WritePps(&slice_bits_[0]->bits); krv_failed(r)) return r;
    }
    const int mbs = out_wmb_ * out_hmb_;
    std::fill_n(out_arrays_.slice_num, mbs, 0);
    std::fill_n(reinterpret_cast<uint8_t*>(out_arrays_.total_coeff), 24 * size_t(mbs), uint8_t(0));
    if (krv_result r = BuildMbMap(view.map); krv_failed(r)) return r;
    out_deblock_->SetGeometry(p->luma_stride(), p->chroma_stride(), out_wmb_);
    out_deblock_->SetMode(1);
    out_deblock_->FillMbFlags(0, 12, 12, 0, mbs);
    return 0;
}

// Sets up one slice for the current output picture, with a bit writer of its own so that jobs can
// run side by side. PreparePicture must have run, since placed_ comes from its map.
krv_result krvCScTranscodeCore::PrepareSlice(krvCTrcScSliceData& slice, int bits_index,
                                              const krvCSliceNalHeader* input) {
    if (krv_result r = PrepareBitWriter(bits_index); krv_failed(r)) return r;
    if (krv_result r = slice.SetOutputPicture(OutputView(out_list_->current)); krv_failed(r)) return r;
    if (krv_result r = slice.SetBitWriter(&slice_bits_[size_t(bits_index)]->bits); krv_failed(r)) return r;
    // With 5 buffers and a list of 4 pictures this is min(4, max(3, 1)) = 3 references; an IDR
    // picture has none.
    const int refs = out_idr_ ? 0 : std::min(out_list_->list0_length, std::max(applied_buffers_ - 2, 1));
    if (krv_result r = slice.SetReferences(out_list_->list0, refs); krv_failed(r)) return r;
    krvCSliceHdrWriter& h = slice.Header();
    h.num_ref_idx_l0_active_minus1 = std::max(refs - 1, 0);
    h.ref_list_modification = out_idr_ ? krvRefListModification{} : modification_;
    // The list may hold more pictures than the slice uses: only the active entries are
    // reordered.
    if (h.ref_list_modification.ref_pic_list_modification_flag_l0)
        for (int i = std::max(refs, 1); i < 64; ++i)
            h.ref_list_modification.entries[i].modification_of_pic_nums_idc = 3;
    h.dec_ref_pic_marking = marking_;
    // With no weight flags set, prediction uses the default weights, although the picture
    // parameter set turns weighting on.
    h.pred_weight_table = {};
    // Zero leaves the deblocking filter on, across slice edges too, with no offsets.
    // CompleteOutputPicture has to filter the same way, or the receiver's picture would drift from
    // the reference kept here.
    h.disable_deblocking_filter_idc = h.slice_alpha_c0_offset_div2 = h.slice_beta_offset_div2 = 0;
    slice.FillSliceHeader(input, out_idr_, nal_ref_idc_, idr_pic_id_, out_idr_ ? 0 : frame_num_, out_idr_ ? 0 : poc_);
    slice.SetPlacement(top_, bottom_, left_, right_);
    if (krv_result r = slice.SetRegions(placed_, placed_count_); krv_failed(r)) return r;
    return slice.StartPicture();
}

// Falls back on the default number when no thread is active yet, and never returns less than 1.
int krvCScTranscodeCore::ActiveThreads() const {
    if (threads_ == nullptr) return 1;
    const int active = threads_->ActiveThreadNum();
    return std::max(active > 0 ? active : threads_->DefaultThreadNum(), 1);
}

// More slices than macroblock rows gives a single slice. The remainder of the division is left for
// the caller to spread.
int krvCScTranscodeCore::SplitRows(int n, int* rows_per_slice) const {
    const int slices = n >= 1 && n <= out_hmb_ ? n : 1;
    *rows_per_slice = out_hmb_ / slices;
    return slices;
}

// Fills jobs_ with macroblock ranges in picture order. Kind 1 counts macroblocks of the decoded
// picture, the other kinds those of the output.
void krvCScTranscodeCore::SliceRanges(int kind, int active) {
    jobs_.clear();
    const int mbs = out_wmb_ * out_hmb_;
    if (kind == 1) {
        // Output slices follow the input's where every one gets a thread; otherwise one slice
        // carries the whole picture.
        const int n = int(input_slices_.size());
        for (int i = 0; i < n; ++i) {
            const int first = input_slices_[size_t(i)].first;
            // A slice runs up to the next one's first macroblock and the last to the end: starts
            // at 0 and 4080 of 8160 give two ranges of 4080. This needs the sorted order
            // FinishPicture leaves.
            const int end = i + 1 < n ? input_slices_[size_t(i) + 1].first : mb_count_;
            jobs_.push_back({first, end - first, input_slices_[size_t(i)].second});
        }
        if (active < n && n > 0) jobs_ = {{0, mb_count_, input_slices_[0].second}};
        return;
    }
    if (kind == 2) {
        // Two slices split where the opaque regions' rows are halved, so both carry some.
        int top = out_hmb_, bottom = -1;
        for (int i = 0; i < placed_count_; ++i)
            if (placed_[i].alpha == nullptr) {
                top = std::min(top, placed_[i].y);
                bottom = std::max(bottom, placed_[i].y + placed_[i].h - 1);
            }
        // Opaque rows 10 to 29 split at (10 + 29) / 2 = 19. Without such a region the middle is 0
        // and one slice carries the picture.
        const int middle = bottom >= 0 ? (top + bottom) / 2 : 0;
        if (active >= 2 && out_hmb_ >= 2 && middle > 0 && middle < out_hmb_) {
            jobs_.push_back({0, middle * out_wmb_, 0});
            jobs_.push_back({middle * out_wmb_, mbs - middle * out_wmb_, 0});
        } else {
            jobs_.push_back({0, mbs, 0});
        }
        return;
    }
    int rows = 0;
    const int slices = SplitRows(active, &rows);
    for (int i = 0, row = 0; i < slices; ++i) {
        // The first slices take the rows left over: 68 rows over 8 threads are 8 each and 4 more,
        // so four slices have 9 rows and four have 8.
        const int n = rows + (i < out_hmb_ % slices ? 1 : 0);
        jobs_.push_back({row * out_wmb_, n * out_wmb_, 0});
        row += n;
    }
}

// Only adds workers. If one cannot be made, all are dropped, so the next call starts again from
// none.
krv_result krvCScTranscodeCore::PrepareOutputWorkers(int n) {
    while (int(slices_.size()) < n) {
        auto slice =
            ns_util::krv_make_unique<krvCTrcScSliceData>(reinterpret_cast<uintptr_t>(this), cpu_flags_);
        if (!slice) return err::kWorkerNotMade;
        krv_result rc = slice->Init();
        // Without a geometry there is nothing to configure yet; Reallocate does it later.
        if (!krv_failed(rc) && applied_buffers_ > 0) rc = SetUpWorker(*slice);
        if (krv_failed(rc)) {
            slices_.clear();
            return rc;
        }
        slices_.push_back(std::move(slice));
    }
    return 0;
}

// Splits the picture, sets up one worker for each range, runs them and gathers the outcome. The
// kind selects the encoder in slice_job::Run.
krv_result krvCScTranscodeCore::RunSliceJobs(int kind, const krvCSliceNalHeader* input) {
    const int active = ActiveThreads();
    SliceRanges(kind, active);
    // Before any pointer to a worker is taken below.
    if (krv_result r = PrepareOutputWorkers(int(jobs_.size())); krv_failed(r)) return r;
    const krvCYuvPicture* previous = out_list_->list0[0];
    const krvTrcDecodedPicture decoded{last_decoded_, &arrays_, width_mbs_, height_mbs_};
    // Every slice is set up on this thread; the jobs only encode.
    for (size_t i = 0; i < jobs_.size(); ++i) {
        slice_job& job = jobs_[i];
        job.kind = kind;
        job.slice = slices_[i].get();
        job.result = 0;
        const krvCSliceNalHeader* header = input;
        // Each re-encoded slice follows the header of the input slice it came from; the other
        // kinds share the header passed in.
        if (kind == 1 && (header = nal_manager_->GetRecordPayload(job.input_slice)) == nullptr)
            return err::kNothingToTranscode;
        if (job.count <= 0) return kTrcSliceBadRange;
        if (krv_result r = PrepareSlice(*job.slice, int(i), header); krv_failed(r)) return r;
        // Regions over a repeat lie over the last decoded picture, and a region gone shows it
        // again.
        if (kind == 1 || (kind == 2 && last_decoded_))
            if (krv_result r = job.slice->SetDecoded(decoded); krv_failed(r)) return r;
        if (kind != 1)
            if (krv_result r = job.slice->SetPrevious(previous); krv_failed(r)) return r;
    }
    ns_util::krvCThreadMgr* pool = jobs_.size() > 1 && threads_ ? threads_->GetThreadMgr() : nullptr;
    // A job the pool does not take runs here on the calling thread, so every job is run one way or
    // the other.
    for (slice_job& job : jobs_)
        if (pool == nullptr || krv_failed(pool->Run(&job, nullptr))) job.Run(nullptr);
    if (pool) {
        // Jobs are passed to the pool by address, so jobs_ must not change, nor any result be
        // read, before this returns.
        pool->Wait(-1);
        pool->GetResult();
    }
    krv_result failure = 0;
    // Looks at every job even after a failure, so that no withheld slice is missed; the first
    // failure in picture order is the one returned.
    for (slice_job& job : jobs_) {
        withheld_ = withheld_ || job.slice->not_reencoded != 0;
        if (failure == 0 && krv_failed(job.result)) failure = job.result;
    }
    return failure;
}

// The result is also stored in the job, which is where RunSliceJobs reads it once the pool is
// done.
krv_result krvCScTranscodeCore::slice_job::Run(void*) {
    switch (kind) {
        case 1:
            result = slice->ReencodeFromDecoded(first, count);
            break;
        case 2:
        case 3:
            result = slice->EncodeOverPrevious(first, count, kind == 2);
            break;
        case 4:
            result = slice->EncodeIntraCopy(first, count);
            break;
        default:
            result = err::kBadJobKind;
    }
    return result;
}

// Filtering waits until all slices are coded, because intra prediction inside them needs
// unfiltered samples.
krv_result krvCScTranscodeCore::CompleteOutputPicture(bool idr) {
    krvCYuvPicture* p = out_list_->current;
    const int mbs = out_wmb_ * out_hmb_;
    // Every output slice starts where its first macroblock's slice tag differs from the one
    // before: the edges into earlier slices are known now.
    for (int m = 0; m < mbs;) {
        int end = m + 1;
        while (end < mbs && out_arrays_.slice_num[end] == out_arrays_.slice_num[m])
            ++end;
        // Only a slice's first out_wmb_ macroblocks can have an upper neighbour in an earlier
        // slice, so no more than one row's length is computed, less for a shorter slice.
        out_deblock_->ComputeBoundaryStrength(out_arrays_, m, std::min(out_wmb_, end - m));
        m = end;
    }
    out_deblock_->FilterMbRows(p->y(), p->u(), p->v(), out_arrays_.qp, out_arrays_.qp_chroma, out_arrays_.mb_type,
                               out_hmb_);
    return StoreOutputPicture(idr);
}

// ---- decoding hooks

krv_result krvCScTranscodeCore::ResetPicture() {
    // The base resets first. Only the unfinished output picture is dropped; the output's
    // references stay, and fresh_ tells Transcode to build the next picture from them.
    const krv_result rc = krvCScDecodeCore::ResetPicture();
    if (out_list_ && out_list_->initialised && out_list_->current && out_list_->current->state != kPicFree)
        out_list_->ReleaseCurrent();
    output_pending_ = false;
    region_count_ = 0;
    decoded_since_output_ = 0;
    last_decoded_ = nullptr;
    fresh_ = true;
    return rc;
}

krv_result krvCScTranscodeCore::ActivateSequence(bool changed) {
    last_decoded_ = nullptr;  // a new sequence may have made its pictures again
    krv_result rc = krvCScDecodeCore::ActivateSequence(changed);
    if (krv_failed(rc)) return rc;
    // Input and output pictures are matched by their numbers.
    reflist_->numbering = 1;
    // Without a geometry the core only decodes.
    if (applied_buffers_ == 0) return 0;
    // The output grows to show the whole decoded picture.
    const int need_w = std::max(out_w_, 16 * (width_mbs_ + (centre_h_ ? 0 : left_)));
    const int need_h = std::max(out_h_, 16 * (height_mbs_ + (centre_v_ ? 0 : top_)));
    if (need_w > out_w_ || need_h > out_h_) {
        const int mbs = (need_w / 16) * (need_h / 16);
        const krvTrcGeometry g{0,
                               need_w,
                               need_h,
                               centre_h_ ? -1 : 16 * left_,
                               centre_v_ ? -1 : 16 * top_,
                               0,
                               0,
                               uint8_t(std::min(kMaxDpbMbs / mbs, buffers_))};
        // A larger output may hold fewer buffers, hence the reduced count. This reallocates, so
        // the next output is an IDR picture.
        if (krv_result r = SetOutputGeometry(&g); krv_failed(r)) return r;
    }
    // The area to centre in is at least as large as the decoded picture, so the margins below
    // cannot be negative: an area of 120 and a picture of 80 give (120 - 80) / 2 = 20.
    area_wmb_ = std::max(area_wmb_, width_mbs_);
    area_hmb_ = std::max(area_hmb_, height_mbs_);
    if (centre_h_) left_ = (area_wmb_ - width_mbs_) / 2;
    if (centre_v_) top_ = (area_hmb_ - height_mbs_) / 2;
    right_ = std::max(out_wmb_ - left_ - width_mbs_, 0);
    bottom_ = std::max(out_hmb_ - top_ - height_mbs_, 0);
    // The margins are part of what each worker keeps, so they are handed out again.
    return SetUpWorkers();
}

krv_result krvCScTranscodeCore::NewPicture() {
    const krv_result rc = krvCScDecodeCore::NewPicture();
    if (krv_failed(rc) || applied_buffers_ == 0) return rc;
    const krvCSliceHdrParser& first = *nal_manager_->GetRecordPayload(0);
    input_was_i_ = first.SliceTypeMod5() == krvCSliceNalHeader::kSliceI;
    // Every output picture is a reference; every I picture of the output an IDR picture.
    if (idr_ || idr_due_ || input_was_i_) {
        slice_type_ = krvCSliceNalHeader::kSliceI;
        nal_ref_idc_ = 3;
    } else {
        slice_type_ = first.SliceTypeMod5();
        // A picture the input did not use as a reference is one in the output, so its 0 is raised
        // to 1.
        nal_ref_idc_ = first.nal_ref_idc > 0 ? first.nal_ref_idc : 1;
    }
    out_idr_ = slice_type_ == krvCSliceNalHeader::kSliceI;
    krvCYuvPicture* p = out_list_->current;
    // Pictures decoded without an output between them share one output picture, which then takes
    // the number, kind and tag of the latest.
    if (decoded_since_output_ == 0 || p == nullptr || p->state == kPicFree) {
        if (krv_failed(out_list_->GetNewPicture(&p))) return err::kNoFreeOutput;
    } else if (p->state != kPicDecoding) {
        return err::kOutputNotDecoding;
    }
    p->FrameNum = p->PicNum = out_idr_ ? 0 : frame_num_;
    p->kind = out_idr_ ? 2 : 0;
    p->long_term = 0;
    // The tag ties the output picture to its input picture, which is how the two reference lists
    // are matched.
    if (picture_) p->tag = picture_->tag;
    fresh_ = false;
    return 0;
}

krv_result krvCScTranscodeCore::BuildRefLists() {
    const krv_result rc = krvCScDecodeCore::BuildRefLists();
    // Only the first slice's lists are translated; all output slices use that one modification.
    if (krv_failed(rc) || applied_buffers_ == 0 || preparing_ == nullptr || preparing_->slice_index != 0) return rc;
    if (out_idr_ || input_was_i_) return 0;
    out_list_->input_modification = &preparing_->header->ref_list_modification;
    if (krv_result r = out_list_->PrepareInputOrderLists(&modification_); krv_failed(r)) return r;
    // A P picture with no output picture to refer to cannot be encoded, so it is refused here.
    return out_list_->list0_length > 0 ? 0 : err::kNoInputReference;
}

krv_result krvCScTranscodeCore::FinishPicture(krvCYuvPicture** out) {
    const krv_result rc = krvCScDecodeCore::FinishPicture(out);
    if (krv_failed(rc) || applied_buffers_ == 0) return rc;
    const krvCSliceHdrParser& first = *nal_manager_->GetRecordPayload(0);
    // The input's marking commands are put in terms of the output's pictures. Whether the input
    // was a reference is passed along because the output picture is one in any case.
    if (krv_result r = out_list_->TranslateMarking(&marking_, &first.dec_ref_pic_marking, out_idr_, first.frame_num,
                                                   first.nal_ref_idc == 0);
        krv_failed(r))
        return r;
    input_slices_.clear();
    for (int i = 0; i < slice_count_; ++i)
        if (const krvCSliceHdrParser* h = nal_manager_->GetRecordPayload(i))
            input_slices_.emplace_back(h->first_mb_in_slice, i);
    // Slices may arrive in any order; SliceRanges needs them by first macroblock.
    std::sort(input_slices_.begin(), input_slices_.end());
    // A borrowed pointer: ResetPicture and ActivateSequence clear it before the pictures behind it
    // may go.
    last_decoded_ = picture_;
    ++decoded_since_output_;
    return 0;
}

// ---- assembly

krv_result krvCScTranscodeCore::AssembleOutput(krvTrcOutput* output) {
    if (!output_pending_) return 0;
    const size_t capacity = size_t(out_w_) * size_t(out_h_) * 2;
    if (output_.size() < capacity) {
        try {
            output_.assign(capacity, 0);
        } catch (const std::bad_alloc&) {
            return err::kOutputNoMemory;
        }
    }
    int32_t at = 0;
    bool overflow = false;
    for (auto& s : slice_bits_) {
        krvCEncBitstream& bits = s->bits;
        if (bits.NalCount() == 0) continue;
        if (s->buffer.empty()) return err::kNoNalBuffer;
        overflow |= bits.Overflowed();
        uint32_t begin = 0;
        for (int n = 0; n < bits.NalCount() && !overflow; ++n) {
            // End marks are bit positions; units end on whole bytes because each was aligned
            // first.
            const uint32_t end = bits.NalEnds()[n] / 8;
            const uint8_t* unit = s->buffer.data() + begin;
            const int32_t length = int32_t(end - begin);
            begin = end;
            if (length <= 0) continue;
            // A start code, the header byte and the next as they are, and an escape byte
            // wherever two zero bytes would be followed by one of 3 or less.
            if (at + krvPackedNalUnitSize(unit, length) > int32_t(output_.size())) {
                overflow = true;
                break;
            }
            int32_t written = 0;
            krvPackNalUnit(output_.data() + at, unit, &written, length);
            at += written;
        }
        // Emptied once packed, so that a writer the next picture does not use adds nothing old to
        // it.
        bits.Init(s->buffer.data(), int32_t(s->buffer.size()));
    }
    std::memset(info_, 0, sizeof info_);
    const bool idr = last_idr_;
    info_[8] = idr ? 1 : 0;
    info_[9] = idr ? 2 : slice_type_ == 3 ? 1 : 0;
    // The buffer and the info block belong to the core and are overwritten by the next output, so
    // the caller has to use or copy them before that.
    output->buffer = output_.data();
    output->capacity = int32_t(output_.size());
    output->bytes = overflow ? 0 : at;
    output->info = info_;
    output->info_size = kTrcInfoSize;
    output_pending_ = false;
    // The picture is a reference of the output by now, one the receiver never gets: the next
    // output must not refer to it.
    if (overflow) withheld_ = true;
    return overflow ? err::kOutputTooLarge : 0;
}

// Returns a core that is already initialised, or null for any failure.
std::unique_ptr<krvCScTranscodeCore> krvCScTranscodeCore::Create(int kind, ns_util::krvCThreadMgrWrapper* threads) {
    krv_result made = 0;
    auto core = ns_util::krv_make_unique<krvCScTranscodeCore>(kind, threads, ns_util::g_krvCpuFlags, &made);
    if (!core || krv_failed(made) || krv_failed(core->Init())) return nullptr;
    return core;
}

// Unlike Create, this does not call Init: the caller has to do so before using the core. The code
// is written on failure and success alike.
std::unique_ptr<krvIDecoderCore> krvCreateTranscodeCore(ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags,
                                                        krv_result* code) {
    krv_result made = 0;
    auto core = ns_util::krv_make_unique<krvCScTranscodeCore>(0x31, threads, cpu_flags, &made);
    if (!core || krv_failed(made)) {
        *code = krv_failed(made) ? made : err::kInitFailed;
        return nullptr;
    }
    *code = 0;
    return core;
}

}  // namespace ns_avc
