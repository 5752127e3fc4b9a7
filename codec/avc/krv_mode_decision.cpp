/*
 * Decides how the encoder codes one macroblock: which prediction type and modes, at what cost, and
 * with what prediction left for the coding that follows. Init builds the tools, SetPicture then
 * selects level, method and cost functions for a picture, and Decide handles one macroblock at a
 * time. Decide first runs a preparation that fills the scratch block and the neighbour cache, then
 * a level's decision function, which compares costs held per macroblock type. The intra 4x4 and
 * 8x8 searches also transform and reconstruct as they go, so they overwrite shared state that a
 * later choice may have to restore.
 */
#include "codec/avc/krv_mode_decision.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "codec/avc/krv_enc_tables.h"
#include "codec/avc/krv_enc_trans_quant.h"
#include "codec/avc/krv_reconstruction.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

constexpr int kWorkspaceTag = 0x4d44;  // "MD"
constexpr int kSavedReconTag = 0x4d45;
constexpr int kGuideTag = 0x4d46;

// Both values also serve as column numbers of the decision tables. Decide refuses other slice
// types before it indexes, so column 1 is not reached.
constexpr int kSliceP = 0, kSliceI = 2;

// Only the low 16 bits carry a failure: 0x10000 passes, 0x10001 does not.
bool failed(uint32_t code) {
    return (code & 0xffff) != 0;
}

// Intra modes: the predictor's codes, which the syntax codes as 0-3 (the reduced DC forms 4-6
// as DC). Candidate lists by the availability class top + 2 left + 4 top-left.
constexpr uint8_t kMode16x16Syntax[7] = {0, 1, 2, 3, 2, 2, 2};
// DC is 0 in the chroma numbering, so the reduced forms 4-6 map to 0 here and to 2 in the 16x16
// table.
constexpr uint8_t kModeChromaSyntax[7] = {0, 1, 2, 3, 0, 0, 0};
struct mode_list {
    uint8_t count;
    uint8_t modes[4];
};
// Mode 3 (plane) reads the corner sample as well as both edges, so it is listed only in class 7.
// The searches replace the best mode on a strictly lower cost, so the order within a list settles
// ties.
constexpr mode_list k16x16Candidates[8] = {{1, {6}}, {2, {5, 0}}, {2, {4, 1}}, {3, {0, 1, 2}},
                                           {1, {6}}, {2, {5, 0}}, {2, {4, 1}}, {4, {0, 1, 2, 3}}};
constexpr mode_list kChromaCandidates[8] = {{1, {6}}, {2, {5, 2}}, {2, {4, 1}}, {3, {2, 1, 0}},
                                            {1, {6}}, {2, {5, 2}}, {2, {4, 1}}, {4, {2, 1, 0, 3}}};
// DC in the syntax's numbering of each family, and the DC form a block with these
// neighbours (top + 2 left) predicts with.
constexpr uint8_t k16x16Dc = 2, kChromaDc = 0, kNxNDc = 2;
// Indexed by top + 2 left without the corner: left alone is index 2 and gives form 4, the DC form
// that class 2 lists.
constexpr uint8_t k16x16DcVariant[4] = {6, 5, 4, 2};
constexpr uint8_t kChromaDcVariant[4] = {6, 5, 4, 0};

// Length of the unsigned Exp-Golomb code of a 16x16 or chroma syntax mode.
constexpr int kModeBits[4] = {1, 3, 3, 5};

// Packs the scattered availability bits into 0-7 and ignores top-right: avail 0x13 (top, left,
// top-left) gives 1 + 2 + 4 = 7.
int availability_class(uint8_t avail) {
    return (avail & kAvailTop ? 1 : 0) + (avail & kAvailLeft ? 2 : 0) + (avail & kAvailTopLeft ? 4 : 0);
}

// A given mode as the neighbours allow it: DC becomes the DC form of the neighbours there
// are, a mode the class cannot predict becomes the class's first candidate.
uint8_t allowed_mode(uint8_t mode, uint8_t dc, const uint8_t* variants, const mode_list& list,
                     uint8_t avail) {
    // The DC replacement has to come before the lookup, since plain DC is missing from the lists
    // with a missing edge. With only the left neighbour, 16x16 mode 2 becomes 4 and is found,
    // while mode 0 is not in {4, 1} and falls back to 4.
    if (mode == dc) mode = variants[(avail & kAvailTop ? 1 : 0) + (avail & kAvailLeft ? 2 : 0)];
    return std::find(list.modes, list.modes + list.count, mode) != list.modes + list.count ? mode
                                                                                           : list.modes[0];
}

// 4x4 and 8x8 modes: the standard's 0-8, then DC from the left only (9), from the top only
// (10) and 128 (11), all three coded as DC. Candidates by the class top + 2 left, 4 with the
// top-left as well.
constexpr uint8_t kModeNxNSyntax[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 2, 2, 2};
// The 4x4 and the 8x8 search share these lists. Class 4 is class 3 plus modes 4, 5 and 6, which
// read across the corner.
constexpr krvIntraNxNList kNxNCandidates[5] = {{1, {11}},
                                        {4, {10, 0, 3, 7}},
                                        {3, {9, 1, 8}},
                                        {6, {2, 1, 0, 8, 3, 7}},
                                        {9, {2, 1, 0, 8, 3, 7, 4, 5, 6}}};
constexpr uint8_t kNxNDcVariant[4] = {11, 10, 9, 2};

// The corner matters only together with both edges: top and top-left without left stay in class 1.
int nxn_class(uint8_t avail) {
    const int d = (avail & kAvailTop ? 1 : 0) + (avail & kAvailLeft ? 2 : 0);
    return d == 3 && (avail & kAvailTopLeft) ? 4 : d;
}

// Block i of the coding order (8x8 quadrants in raster order, 4x4 blocks in raster order in
// each) in samples, and its place in the 4x4 raster.
constexpr int block_x(int i) {
    // Block 5 has bit 0 and bit 2 set, so x = 4 + 8 = 12, and its y is 0.
    return 4 * (i & 1) + 8 * ((i >> 2) & 1);
}
constexpr int block_y(int i) {
    return 4 * ((i >> 1) & 1) + 8 * (i >> 3);
}
// block_y is four times the block's row, which is already the raster offset of that row. Block 12
// lies at (8, 8), so its raster index is 8 + 2 = 10.
constexpr int block_raster(int i) {
    return block_y(i) + block_x(i) / 4;
}

// coded_block_pattern's luma bits from the quadrants' non-zero counts.
uint8_t pattern_of(const int quadrant_nz[4]) {
    // Bit k stands for quadrant k: counts {3, 0, 0, 1} give 1 + 8 = 9.
    return uint8_t((quadrant_nz[0] ? 1 : 0) | (quadrant_nz[1] ? 2 : 0) | (quadrant_nz[2] ? 4 : 0) |
                   (quadrant_nz[3] ? 8 : 0));
}

void copy_block(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride, int size) {
    for (int y = 0; y < size; ++y)
        std::memcpy(dst + y * dst_stride, src + y * src_stride, size_t(size));
}

// One plane's neighbours of a block of Size samples (Above of them along the top row) into
// the scratch block. The sizes are constants so that the copies are a few vector moves and
// not calls.
template <int Size, int Above>
void load_neighbours(uint8_t* nb, const uint8_t* plane, int32_t stride, uint8_t avail) {
    // The buffer is addressed like a picture: the row above the block and the column left of it
    // lie at negative offsets from nb. Edges that are not available keep whatever an earlier
    // macroblock left there, so a predictor may be called only with a mode its availability class
    // lists.
    uint8_t* row = nb - kIntraNeighbourStride;
    const uint8_t* above = plane - stride;
    if (avail & kAvailTopLeft) row[-1] = above[-1];
    if (avail & kAvailTop) std::memcpy(row, above, Size);
    if constexpr (Above > Size)
        if (avail & kAvailTopRight) std::memcpy(row + Size, above + Size, Above - Size);
    if (avail & kAvailLeft)
        for (int y = 0; y < Size; ++y)
            nb[y * kIntraNeighbourStride - 1] = plane[y * stride - 1];
}

}  // namespace

// Mode bits are weighed with the same lambda as motion vector bits, so intra and inter costs can
// be compared.
int krvModeDecisionLambda(int qp) {
    return krvMvCostLambda(qp);
}

// The bounds are displacements from the macroblock, held to the search range and to a margin
// around the picture. With width 1920 and range 64, column 0 gets left = max(-32, -64) + 19 = -13
// and right = 64 - 19 = 45. Column 119 gets right = min(1920 - 1904 + 16, 64) - 19 = 13.
krvSearchWindow krvMakeSearchWindow(int width, int height, int mb_x, int mb_y, int search_range) {
    const int s = int16_t(search_range);
    return {int16_t(std::max(-16 * (mb_x + 2), -s) + 19), int16_t(std::min(width - 16 * mb_x + 16, s) - 19),
            int16_t(std::max(-16 * (mb_y + 2), -s) + 19), int16_t(std::min(height - 16 * mb_y + 16, s) - 19)};
}

krvCModeDecision* krvCModeDecision::Create(uintptr_t owner, uint32_t* result, uint32_t flags,
                                           krvEncMbContext* context, uint8_t** scratch, void* syntax_writer,
                                           krvMbInfoCursor** cursor, krvCReconstruction** recon,
                                           krvCEncTransQuant* tq) {
    return CreateAs<krvCModeDecision>(owner, result, flags, context, scratch, syntax_writer, cursor, recon, tq);
}

krvCModeDecision::krvCModeDecision(uintptr_t owner, uint32_t* result, uint32_t flags,
                                   krvEncMbContext* context, uint8_t** scratch, void* syntax_writer,
                                   krvMbInfoCursor** cursor, krvCReconstruction** recon,
                                   krvCEncTransQuant* tq)
    : owner_(owner),
      flags_(flags),
      context_(context),
      scratch_(scratch),
      syntax_writer_(syntax_writer),
      cursor_(cursor),
      recon_(recon),
      tq_(tq) {
    // The cells right of the macroblock are never loaded: as "missing" they make the last
    // 8x8 partition predict from its top-left neighbour instead, as the standard does.
    std::memset(neighbours_.ref, kRefMissing, sizeof neighbours_.ref);
    using M = krvCModeDecision;
    *result = 0;
    // Row 0 holds the preparations and rows 2 to 6 the levels 1 to 5, so level n is found at row n
    // + 1. SetPicture and Decide rely on that offset.
    table_[0][kSliceP] = &M::PrepareInterMb;
    table_[0][kSliceI] = &M::PrepareIntraMb;
    const Entry inter[5] = {&M::DecideInterMbLevel1, &M::DecideInterMbLevel2, &M::DecideInterMbLevel3,
                            &M::DecideInterMbLevel4, &M::DecideInterMbLevel5};
    const Entry intra[5] = {&M::DecideIntraMbLevel1, &M::DecideIntraMbLevel2, &M::DecideIntraMbLevel3,
                            &M::DecideIntraMbLevel4, &M::DecideIntraMbLevel5};
    for (int l = 0; l < 5; ++l) {
        table_[l + 2][kSliceP] = inter[l];
        table_[l + 2][kSliceI] = intra[l];
    }
    // QP class 0 below 22, 1 below 28, 2 above: the middle levels lean to the faster level
    // at low QP, where a finer decision buys the least, and to the stronger one at high QP.
    // Levels are numbered 1-5, so entry l - 1 of a row names level l.
    const int pick[5][2][3] = {{{1, 1, 1}, {1, 1, 1}},  // level 1: P, I
                               {{2, 2, 2}, {2, 2, 2}},
                               {{2, 2, 4}, {2, 4, 4}},
                               {{3, 3, 5}, {3, 5, 5}},
                               {{5, 5, 5}, {5, 5, 5}}};
    for (int l = 0; l < 5; ++l)
        for (int c = 0; c < 3; ++c) {
            // Level 3 in a P slice at QP class 2 picks 4, so the entry is inter[3], the level 4
            // function.
            adaptive_[l][kSliceP][c] = inter[pick[l][0][c] - 1];
            adaptive_[l][kSliceI][c] = intra[pick[l][1][c] - 1];
        }

    workspace_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(kMdWorkspaceAllocation, owner, kWorkspaceTag));
    // A failed allocation is reported through *result and ends the constructor; the object still
    // exists and its destructor frees what it holds.
    if (!workspace_) {
        *result = kMdNoWorkspace;
        return;
    }
    saved_recon8x8_ = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(256, owner, kSavedReconTag));
    if (!saved_recon8x8_) {
        *result = kMdNoSavedRecon;
        return;
    }
    guide_pred_[0] = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(256, owner, kGuideTag));
    // The second buffer is requested only after the first succeeded, so the single test of
    // guide_pred_[1] below covers both.
    guide_pred_[1] = guide_pred_[0]
                         ? static_cast<uint8_t*>(ns_util::krv_aligned_malloc(256, owner, kGuideTag + 1))
                         : nullptr;
    if (!guide_pred_[1]) {
        // The pointers are set to null after the release because the destructor frees the same
        // members again. workspace_ is left for the destructor.
        for (uint8_t** p : {&saved_recon8x8_, &guide_pred_[0], &guide_pred_[1]}) {
            ns_util::krv_aligned_free(*p);
            *p = nullptr;
        }
        *result = kMdNoGuideBuffers;
        return;
    }
    // The workspace starts with two 16x16 predictions of 256 bytes, then two 8x8 of 64 and two 4x4
    // of 16, ending at byte 672. Each best/candidate pair is swapped by pointer when a candidate
    // wins, so a winner is never copied, and after a search either pointer may name either half.
    pred16_best_ = workspace_;
    pred16_candidate_ = workspace_ + 256;
    pred8_best_ = workspace_ + 512;
    pred8_candidate_ = workspace_ + 576;
    pred4_best_ = workspace_ + 640;
    pred4_candidate_ = workspace_ + 656;
    activity_kernel_ = krvChooseBlockVarianceKernel(flags);
}

krvCModeDecision::~krvCModeDecision() {
    // The tools go before the buffers because the estimator was given pointers into workspace_.
    ReleaseTools();
    for (uint8_t* p : {workspace_, saved_recon8x8_, guide_pred_[0], guide_pred_[1]})
        ns_util::krv_aligned_free(p);
}

// The estimator was built on distortion_ and interp_, so it is deleted before them. Setting the
// pointers to null lets Init and the destructor both call this, also after a partly failed Init.
void krvCModeDecision::ReleaseTools() {
    access_.reset();
    delete estimator_;
    delete weighted_;
    delete distortion_;
    delete interp_;
    delete intra_;
    estimator_ = nullptr;
    weighted_ = nullptr;
    distortion_ = nullptr;
    interp_ = nullptr;
    intra_ = nullptr;
}

// Builds the tools in order of dependence. It may be called again: the old set is released first,
// so pointers to earlier tools are no longer valid afterwards.
uint32_t krvCModeDecision::Init() {
    ReleaseTools();
    uint32_t code = 0;
    // Each step runs only while every earlier tool exists and reported no failure.
    const auto ok = [&](const void* tool) { return tool && !failed(code); };
    // The access object is given this object's neighbours_, so what it loads there is what the
    // mode predictions here read.
    access_ = krvCMbAccess::Create(context_->access, &neighbours_, cursor_, &code);
    if (ok(access_.get())) intra_ = krvCIntraPred::Create(owner_, flags_, &code);
    if (ok(intra_)) interp_ = krvCInterPolate::Create(owner_, &code, 17, flags_);
    if (ok(interp_)) distortion_ = krvCEncDistortion::Create(flags_);
    if (ok(distortion_)) {
        // The estimator stays in a unique pointer until its own code has been checked, so one that
        // reports a failure is destroyed here and estimator_ stays null.
        auto estimator =
            ns_util::krv_make_unique<krvCMotionEstimate>(owner_, &code, distortion_, interp_, flags_);
        if (!estimator) code = kMdNoEstimator;
        // ReleaseTools deletes the estimator kept.
        estimator_ = estimator && !failed(code) ? estimator.release() : nullptr;
    }
    if (ok(estimator_)) weighted_ = krvCWeightedPredict::Create(flags_, &code);
    // Testing the last tool is enough: after an earlier failure no later tool is created and
    // weighted_ is still null. When a tool is missing but no failure was reported, the caller gets
    // kMdToolMissing.
    if (!ok(weighted_)) {
        ReleaseTools();
        return failed(code) ? code : kMdToolMissing;
    }
    estimator_->SetSearchPlanes(workspace_ + kMdWorkspacePlanes);
    return 0;
}

// Must follow a successful Init, since distortion_ and estimator_ are used without a test. The
// settings are kept by pointer and read again for each inter macroblock (search_range), so they
// must outlive the picture's decisions.
uint32_t krvCModeDecision::SetPicture(const krvEncPictureSettings* picture, int slice_qp) {
    if (!picture) return kMdNoPicture;
    picture_ = picture;
    if (picture->md_level < 1 || picture->md_level > 5) return kMdBadLevel;
    level_ = picture->md_level;
    if (picture->me_method < 1 || picture->me_method > 5) return kMdBadMethod;
    const int m = method_ = picture->me_method;
    adaptive_flag_ = picture->adaptive_level;
    // The QP-dependent level is used only for slice QPs 0 to 29. The cast turns a negative QP into
    // a large number (-1 becomes 255), which switches it off too.
    effective_adaptive_ = uint8_t(slice_qp) < 30 ? adaptive_flag_ : 0;
    cabac_ = picture->cavlc == 0;
    long_term_skip_ = picture->long_term_skip;
    fast_search_ = FastMethod();
    // The rows are copied once per picture, so a decision that later changes level_ does not alter
    // which functions the next macroblocks select.
    std::copy_n(table_[level_ + 1], 3, active_);
    for (int s = 0; s < 3; ++s)
        std::copy_n(adaptive_[level_ - 1][s], 3, active_adaptive_[s]);

    // The faster methods decide intra modes by SAD and measure the winner again with the
    // transform measures, so every final cost is of one kind.
    const bool sad = SadMethod();
    // The size indices 6, 3 and 0 serve the 16x16, 8x8 and 4x4 blocks. Among the transform
    // measures, the luma 8x8 search uses Sa8d, while the 8x8 chroma blocks use Satd.
    cost16x16_ = sad ? distortion_->SadBySize[6] : distortion_->SatdBySize[6];
    cost8x8_ = sad ? distortion_->SadBySize[3] : distortion_->Sa8dBySize[3];
    cost4x4_ = sad ? distortion_->SadBySize[0] : distortion_->SatdBySize[0];
    cost_chroma_ = sad ? distortion_->SadBySize[3] : distortion_->SatdBySize[3];

    if (!picture->mv_cost) return kMdNoCostTable;
    return estimator_->SetMethod(m, picture->mv_cost, picture->mv_cost_range);
}

// The preparation's refusal is returned as it stands: the decisions read the reference
// planes by the macroblock's reference index, which a received stream can set to anything.
// The B column is empty: this encoder codes P and I slices only.
uint32_t krvCModeDecision::Decide(int slice_type) {
    if (slice_type != kSliceP && slice_type != kSliceI) return kMdToolMissing;
    const Entry prepare = table_[0][slice_type];
    const uint32_t prepared = (this->*prepare)();
    if (prepared != 0) return prepared;
    // The preparation has to run first: it loads qp_, from which the adaptive tables choose the
    // level.
    Entry decide = SelectedEntry(slice_type, qp_);
    // Level 1 follows a decoded macroblock's records; a macroblock without them is decided
    // at level 2 instead.
    if (decide == table_[2][slice_type] && !Level1InputReady())
        decide = table_[3][slice_type];
    return (this->*decide)();
}

// The classes change at 22 and 28: QP 21 is class 0, 22 and 27 are class 1, 28 is class 2.
krvCModeDecision::Entry krvCModeDecision::SelectedEntry(int slice_type, int qp) const {
    if (!effective_adaptive_) return active_[slice_type];
    const int qp_class = qp < 22 ? 0 : qp < 28 ? 1 : 2;
    return active_adaptive_[slice_type][qp_class];
}

uint32_t krvCModeDecision::PrepareIntraMb() {
    return StartMb(true);
}

// Sets up the motion search for the single reference named by the context. The bounds and
// usability tests on the reference come before anything is indexed by it.
uint32_t krvCModeDecision::PrepareInterMb() {
    StartMb(false);
    both_motions_large_ = 0;

    threshold_ = kMeNoThreshold;
    const int r = ref_index_ = context_->ref_index;
    // Every per-reference array has 16 entries.
    if (r < 0 || r >= 16 || context_->ref_usable[r] != 2) return kMdBadReference;

    krvMbInfoCursor& cursor = **cursor_;
    // The index goes into the picture's record and, below, into the current macroblock's four
    // cells of the cache (rows 1-2, columns 1-2), so that vector prediction sees the same
    // reference in both. RecordIntraType replaces the record's value if intra wins.
    std::fill_n(*cursor.ref, 4, int8_t(r));
    access_->LoadNeighbourMotion();
    for (int row = 1; row <= 2; ++row)
        std::fill_n(&neighbours_.ref[row][1], 2, int8_t(r));
    motion_discontinuity_ = 0;
    early_skip_ = 0;
    skip_mv_cached_ = 0;

    search_.src = *scratch_ + kScratchSrcY;
    search_.src_stride = 16;
    search_.ref = context_->ref_plane[r];
    search_.ref_stride = context_->recon_stride;
    search_.qp = qp_;
    const krvSearchWindow w = krvMakeSearchWindow(context_->width, context_->height, context_->mb_x,
                                                  context_->mb_y, picture_->search_range);
    search_.left = w.left;
    search_.right = w.right;
    search_.top = w.top;
    search_.bottom = w.bottom;
    // The distance from the reference to the current picture: distances 3 and 1 give 2. A current
    // distance of 0 gives 0 whatever the reference holds.
    temporal_shift_ = context_->pic_distance ? context_->pic_distance - context_->ref_distance[r] : 0;
    estimator_->SetCostRow(qp_);
    return 0;
}

// What both preparations do: QP and lambda, the neighbours, the source copied into the
// scratch block, and every per-macroblock flag cleared.
uint32_t krvCModeDecision::StartMb(bool intra) {
    // The largest cost, so the first real candidate is cheaper and the strict abort of the intra
    // searches has a bound that does not stop them.
    best_cost_ = 0x7fffffff;
    // The QP comes from the record under the cursor, so the cursor must stand on this macroblock
    // and its QP must be written before Decide is called.
    qp_ = *(*cursor_)->qp;
    lambda_ = krvModeDecisionLambda(qp_);
    const uint32_t result = uint32_t(access_->UpdateNeighbourAvailability());
    if (intra) access_->LoadNeighbourMbTypes();
    uint8_t* scratch = *scratch_;
    // The source is packed to strides of 16 and 8, which the cost functions below are called with.
    // The picture's chroma stride is half its luma stride.
    copy_block(scratch + kScratchSrcY, 16, context_->src[0], context_->src_stride, 16);
    copy_block(scratch + kScratchSrcCb, 8, context_->src[1], context_->src_stride / 2, 8);
    copy_block(scratch + kScratchSrcCr, 8, context_->src[2], context_->src_stride / 2, 8);
    intra_refine_ = 0;
    intra4x4_evaluated_ = 0;
    intra8x8_evaluated_ = 0;
    // Strict abort is the default: a search stops as soon as it can no longer beat the best cost.
    // The inter paths loosen it for 4x4 when 8x8 leads.
    intra4x4_strict_abort_ = 1;
    intra8x8_strict_abort_ = 1;
    // The cached activity belongs to one macroblock's source; left set, it would judge this
    // macroblock by the previous one's texture.
    activity_cached_ = 0;
    context_->keep_recon8x8 = 0;
    return result;
}

void krvCModeDecision::LoadIntraNeighbours() {
    // The predictors read only what the availability bits allow. Only neighbours of this
    // slice are copied: another slice's macroblocks may be coded by another thread at this
    // very moment.
    uint8_t* scratch = *scratch_;
    const int32_t s = context_->recon_stride;
    const uint8_t avail = context_->access->avail;
    // Luma takes 24 samples above, 8 of them top-right, because the 4x4 and 8x8 modes read past
    // the block's width. Chroma needs none.
    load_neighbours<16, 24>(scratch + kScratchNbY, context_->recon[0], s, avail);
    load_neighbours<8, 8>(scratch + kScratchNbCb, context_->recon[1], s / 2, avail);
    load_neighbours<8, 8>(scratch + kScratchNbCr, context_->recon[2], s / 2, avail);
}

// Tries the modes the neighbours allow, each priced as distortion plus lambda times its code
// length. It needs the neighbour samples and intra_avail to be loaded first, and its cost is the
// baseline that the 4x4 and 8x8 searches must beat.
uint32_t krvCModeDecision::DecideIntra16x16() {
    const uint8_t* src = *scratch_ + kScratchSrcY;
    const uint8_t* nb = *scratch_ + kScratchNbY;
    const mode_list& list = k16x16Candidates[availability_class(context_->access->intra_avail)];
    int32_t best = INT32_MAX;
    uint8_t mode = list.modes[0];
    for (int i = 0; i < list.count; ++i) {
        const uint8_t m = list.modes[i];
        intra_->Pred16x16Buf[m](pred16_candidate_, nb);
        // With lambda 4, plane (syntax mode 3) adds 4 * 5 = 20 to its distortion and vertical
        // (mode 0) only 4.
        const int32_t cost =
            cost16x16_(src, 16, pred16_candidate_, 16) + lambda_ * kModeBits[kMode16x16Syntax[m]];
        if (cost < best) {
            best = cost;
            mode = m;
            // After the swap the winner is in pred16_best_, and the next mode overwrites the
            // loser.
            std::swap(pred16_best_, pred16_candidate_);
        }
    }
    const int32_t bits = lambda_ * kModeBits[kMode16x16Syntax[mode]];
    context_->intra16x16_mode = kMode16x16Syntax[mode];
    // The context points into the workspace, not at a copy, so the prediction lasts only until
    // that half is written again.
    context_->pred[0] = pred16_best_;
    context_->pred_stride[0] = 16;
    // The SAD methods decide by SAD and price the winner with the transform measure, so
    // that every final cost is of one kind.
    if (SadMethod()) {
        sad_cost_[kMbI16x16] = best;
        best = distortion_->SatdBySize[6](src, 16, pred16_best_, 16) + bits;
    } else {
        sad_cost_[kMbI16x16] = 0;
    }
    cost_[kMbI16x16] = compare_cost_[kMbI16x16] = best;
    return 0;
}

// Chooses one mode for Cb and Cr together, by the sum of both costs. It must run after the 16x16
// search, as it overwrites the losing luma candidate. The chroma cost is not added to the
// macroblock's cost, so it does not influence the luma type.
uint32_t krvCModeDecision::DecideChromaIntra() {
    // The pairs live in the 16x16 buffer that does not hold the best luma prediction.
    uint8_t* best = pred16_candidate_;
    // The 256 bytes hold two candidates of 128, each with Cb in the first 64 and Cr in the next
    // 64.
    uint8_t* candidate = pred16_candidate_ + 128;
    const uint8_t* scratch = *scratch_;
    const mode_list& list = kChromaCandidates[availability_class(context_->access->intra_avail)];
    int32_t best_cost = INT32_MAX;
    uint8_t mode = list.modes[0];
    for (int i = 0; i < list.count; ++i) {
        const uint8_t m = list.modes[i];
        intra_->PredChromaBuf[m](candidate, scratch + kScratchNbCb);
        intra_->PredChromaBuf[m](candidate + 64, scratch + kScratchNbCr);
        const int32_t cost = cost_chroma_(scratch + kScratchSrcCb, 8, candidate, 8) +
                             cost_chroma_(scratch + kScratchSrcCr, 8, candidate + 64, 8) +
                             lambda_ * kModeBits[kModeChromaSyntax[m]];
        if (cost < best_cost) {
            best_cost = cost;
            mode = m;
            std::swap(best, candidate);
        }
    }
    context_->chroma_pred_mode = kModeChromaSyntax[mode];
    context_->pred[1] = best;
    context_->pred[2] = best + 64;
    context_->pred_stride[1] = context_->pred_stride[2] = 8;
    return 0;
}

// Rebuilds the prediction for a mode already in the context, without a search. The mode is first
// fitted to the neighbours, and its syntax number is written back, because that may have changed
// it.
uint32_t krvCModeDecision::BuildIntra16x16Mode() {
    const uint8_t avail = context_->access->intra_avail;
    const uint8_t mode = allowed_mode(context_->intra16x16_mode, k16x16Dc, k16x16DcVariant,
                                      k16x16Candidates[availability_class(avail)], avail);
    // Earlier swaps may have exchanged the halves. Luma is put back in the first one because
    // BuildChromaMode writes into the second.
    pred16_best_ = workspace_;
    pred16_candidate_ = workspace_ + 256;
    intra_->Pred16x16Buf[mode](pred16_best_, *scratch_ + kScratchNbY);
    context_->intra16x16_mode = kMode16x16Syntax[mode];
    context_->pred[0] = pred16_best_;
    context_->pred_stride[0] = 16;
    return 0;
}

uint32_t krvCModeDecision::BuildChromaMode() {
    const uint8_t avail = context_->access->intra_avail;
    const uint8_t mode = allowed_mode(context_->chroma_pred_mode, kChromaDc, kChromaDcVariant,
                                      kChromaCandidates[availability_class(avail)], avail);
    // A fixed place: a luma prediction still standing in the second half would be overwritten
    // here.
    uint8_t* cb = workspace_ + 256;
    intra_->PredChromaBuf[mode](cb, *scratch_ + kScratchNbCb);
    intra_->PredChromaBuf[mode](cb + 64, *scratch_ + kScratchNbCr);
    context_->chroma_pred_mode = kModeChromaSyntax[mode];
    context_->pred[1] = cb;
    context_->pred[2] = cb + 64;
    context_->pred_stride[1] = context_->pred_stride[2] = 8;
    return 0;
}

uint32_t krvCModeDecision::GetActivity() {
    return activity_kernel_(*scratch_ + kScratchSrcY, 16);
}

// True when the source's activity is below kMdTextured. The first call for a macroblock also fills
// activity_value_, which other steps read directly.
bool krvCModeDecision::IsFlatMbCached() {
    if (!activity_cached_) {
        activity_value_ = int32_t(GetActivity());
        activity_cached_ = 1;
    }
    return uint32_t(activity_value_) < kMdTextured;
}

// The last step of the I-slice decisions: the luma type is settled by now, so the chroma search
// may reuse the spare 16x16 buffer.
uint32_t krvCModeDecision::StoreIntraDecision() {
    RecordIntraType();
    return DecideChromaIntra();
}

void krvCModeDecision::RecordIntraType() {
    krvMbInfoCursor& cursor = **cursor_;
    *cursor.mb_type = best_type_;
    if (cursor.neighbour_value) *cursor.neighbour_value = 0;
    // In a P slice the preparation has put the reference index here; an intra macroblock must show
    // -1, or its neighbours would take it for an inter one.
    std::fill_n(*cursor.ref, 4, int8_t(-1));
    if (context_->analysis_type) *context_->analysis_type = best_type_;
    context_->mb_qp = uint8_t(qp_);
    // Only I_8x8 sets the flag here; it also clears a value left by an earlier macroblock.
    context_->transform_size_8x8_flag = best_type_ == kMbI8x8;
}

void krvCModeDecision::GetQuadrantStats(uint16_t out[4]) {
    // Without statistics the quadrants count as alike.
    if (!context_->quadrant_stats) {
        std::fill_n(out, 4, uint16_t(0));
        return;
    }
    std::copy_n(context_->quadrant_stats, 4, out);
}

// ---- intra 4x4 and 8x8

// The cheapest listed mode of a 4x4 or 8x8 block, the predicted mode 3 lambda cheaper: ties
// keep the earlier mode, and a negative cost (the predicted mode, nearly exact) ends the
// list. The winner's prediction is left in `best_buf`.
template <class Predict>
uint8_t krvCModeDecision::ChooseNxNMode(const krvIntraNxNList& list, int predicted, Predict predict,
                                        ns_util::krv_pixel_pair_fn cost_fn, const uint8_t* src,
                                        int32_t pred_stride, uint8_t*& best_buf, uint8_t*& candidate_buf,
                                        int32_t* best_cost) const {
    int32_t best = INT32_MAX;
    uint8_t mode = list.modes[0];
    // The loop ends early on a negative best. Distortions are not negative, so only the predicted
    // mode's discount can cause that: with lambda 4, a distortion of 5 becomes 5 - 12 = -7.
    for (int c = 0; c < list.count && best >= 0; ++c) {
        const uint8_t m = list.modes[c];
        predict(m, candidate_buf);
        const int32_t cost =
            cost_fn(src, 16, candidate_buf, pred_stride) - (kModeNxNSyntax[m] == predicted ? 3 * lambda_ : 0);
        if (cost < best) {
            best = cost;
            mode = m;
            // Both buffers are references to the caller's pointers, so the swap changes the
            // members themselves.
            std::swap(best_buf, candidate_buf);
        }
    }
    *best_cost = best;
    // This is the predictor's code, up to 11; callers map it to the syntax mode before storing it.
    return mode;
}

// The smaller of the left and upper modes, or DC when either is negative in the cache. Block 3
// lies at (4, 4), cell 17, and reads cells 16 and 9: modes 1 and 8 predict 1. The earlier blocks
// must therefore be committed first.
int krvCModeDecision::Predicted4x4Mode(int block) const {
    const int cell = krvIntraModeCell(block_x(block) / 4, block_y(block) / 4);
    const int left = neighbours_.intra_mode[cell - 1], top = neighbours_.intra_mode[cell - 8];
    return left < 0 || top < 0 ? kNxNDc : std::min(left, top);
}

// Stores a mode in the picture's record (coding order), the cache (raster cells) and, with its
// prediction, the context. Without the cache entry the next block would predict from a stale mode.
void krvCModeDecision::Commit4x4Mode(int block, uint8_t syntax, int predicted) {
    (*(*cursor_)->intra_modes)[block] = syntax;
    neighbours_.intra_mode[krvIntraModeCell(block_x(block) / 4, block_y(block) / 4)] = int8_t(syntax);
    context_->predicted_modes[block] = predicted;
}

// A block above which the top-right samples are missing repeats its last top sample there.
uint8_t* krvCModeDecision::Intra4x4Neighbours(int block) {
    uint8_t* nb = *scratch_ + kScratchNbY + kIntraNeighbourStride * block_y(block) + block_x(block);
    const uint8_t avail = context_->access->avail4x4[block];
    // The repeated samples go into the neighbour buffer only. For block 3 at (4, 4) they land in
    // the bottom row of block 4, which is coded later and then overwrites them.
    if ((avail & kAvailTop) && !(avail & kAvailTopRight))
        std::memset(nb - kIntraNeighbourStride + 4, nb[-kIntraNeighbourStride + 3], 4);
    return nb;
}

// Transform, quantisation and reconstruction into the neighbour buffer, so that the next
// block predicts from the samples a decoder will have.
void krvCModeDecision::EncodeIntra4x4Block(int block, const uint8_t* pred) {
    const int x = block_x(block), y = block_y(block);
    tq_->EncodeIntra4x4(*scratch_ + kScratchSrcY + 16 * y + x, pred, block, qp_);
    (*recon_)->ReconstructIntra4x4(*scratch_ + kScratchNbY + kIntraNeighbourStride * y + x, kIntraNeighbourStride,
                                   pred, 4, block, qp_);
}

// Searches and codes the sixteen blocks in coding order, since each one predicts from the
// reconstruction of those before it. An abandoned search has already changed the committed modes,
// the coded state and the neighbour buffer.
uint32_t krvCModeDecision::DecideIntra4x4() {
    intra4x4_evaluated_ = 1;
    const bool sad_phase = SadMethod();
    int64_t running = 40 * lambda_, running_sad = 40 * lambda_;
    int quadrant_nz[4] = {};
    const uint8_t* src_mb = *scratch_ + kScratchSrcY;
    const uint8_t* nz = *(*cursor_)->total_coeff;
    const auto stop = [&] {
        // An abandoned search records its partial sum. Under strict abort that sum is at least
        // best_cost_, so TakeIfCheaper rejects it.
        compare_cost_[kMbI4x4] = cost_[kMbI4x4] = int32_t(std::min<int64_t>(running, INT32_MAX));
        sad_cost_[kMbI4x4] = sad_phase ? int32_t(std::min<int64_t>(running_sad, INT32_MAX)) : 0;
    };
    for (int i = 0; i < 16; ++i) {
        const uint8_t* src = src_mb + 16 * block_y(i) + block_x(i);
        const uint8_t* nb = Intra4x4Neighbours(i);
        const int predicted = Predicted4x4Mode(i);
        const krvIntraNxNList& list = kNxNCandidates[nxn_class(context_->access->avail4x4[i])];
        int32_t best;
        const uint8_t mode = ChooseNxNMode(
            list, predicted, [&](uint8_t m, uint8_t* dst) { intra_->Pred4x4[m](dst, nb); }, cost4x4_, src, 4,
            pred4_best_, pred4_candidate_, &best);
        const uint8_t syntax = kModeNxNSyntax[mode];
        if (sad_phase) {
            running_sad += best + 3 * lambda_;
            // SAD picked the mode; the winner is measured again so that running stays comparable
            // with the other types' costs. The SAD total is kept apart in sad_cost_.
            best = distortion_->SatdBySize[0](src, 16, pred4_best_, 4) - (syntax == predicted ? 3 * lambda_ : 0);
        }
        // Adding 3 lambda turns the discount into a charge. With lambda 4 and distortion 50, the
        // predicted mode costs 50 - 12 + 12 = 50 and another mode 62.
        running += best + 3 * lambda_;
        // The loose limit mirrors the rule that 8x8 beats 4x4 only when more than a fifth cheaper:
        // against a best cost of 1000 the search goes on up to 1250, unless it passes the 16x16
        // cost first.
        const bool give_up = intra4x4_strict_abort_
                                 ? running >= best_cost_
                                 : 4 * running > 5 * int64_t(best_cost_) || running > cost_[kMbI16x16];
        if (give_up) {
            stop();
            return 0;
        }
        Commit4x4Mode(i, syntax, predicted);
        EncodeIntra4x4Block(i, pred4_best_);
        // The counts are read after the block is coded, and i >> 2 is its quadrant.
        quadrant_nz[i >> 2] += nz[block_raster(i)];
    }
    stop();
    // Reached only when all sixteen blocks were coded; an abandoned search leaves the pattern as
    // it was.
    context_->cbp = pattern_of(quadrant_nz);
    return 0;
}

// Codes the modes already in the record without comparing costs, fitting each to its neighbours
// first. A replaced mode is committed before the next block, so later predictions follow the mode
// actually used.
uint32_t krvCModeDecision::EncodeIntra4x4Modes() {
    const uint8_t* nz = *(*cursor_)->total_coeff;
    int quadrant_nz[4] = {};
    for (int i = 0; i < 16; ++i) {
        const uint8_t* nb = Intra4x4Neighbours(i);
        const uint8_t avail = context_->access->avail4x4[i];
        const int predicted = Predicted4x4Mode(i);
        const krvIntraNxNList& list = kNxNCandidates[nxn_class(avail)];
        uint8_t mode = (*(*cursor_)->intra_modes)[i];
        // The record holds syntax modes, in which every DC form is 2. With only the top edge, 2
        // becomes 10, which class 1 lists.
        if (mode == kNxNDc) mode = kNxNDcVariant[(avail & kAvailTop ? 1 : 0) + (avail & kAvailLeft ? 2 : 0)];
        if (std::find(list.modes, list.modes + list.count, mode) == list.modes + list.count) mode = list.modes[0];
        intra_->Pred4x4[mode](pred4_best_, nb);
        Commit4x4Mode(i, kModeNxNSyntax[mode], predicted);
        EncodeIntra4x4Block(i, pred4_best_);
        quadrant_nz[i >> 2] += nz[block_raster(i)];
    }
    context_->cbp = pattern_of(quadrant_nz);
    return 0;
}

// The 8x8 counterpart of DecideIntra4x4: four quadrants, each predicted from a filtered copy of
// its edge and reconstructed into the neighbour buffer before the next.
uint32_t krvCModeDecision::DecideIntra8x8() {
    intra8x8_evaluated_ = 1;
    const bool sad_phase = SadMethod();
    int64_t running = 4 * lambda_, running_sad = 4 * lambda_;
    // Cleared up front because each quadrant's EncodeIntra8x8 is handed the pattern's address.
    context_->cbp = 0;
    const uint8_t* src_mb = *scratch_ + kScratchSrcY;
    uint8_t* nb_mb = *scratch_ + kScratchNbY;
    uint8_t* filtered = *scratch_ + kScratchFilteredEdge;
    const auto stop = [&] {
        compare_cost_[kMbI8x8] = cost_[kMbI8x8] = int32_t(std::min<int64_t>(running, INT32_MAX));
        sad_cost_[kMbI8x8] = sad_phase ? int32_t(std::min<int64_t>(running_sad, INT32_MAX)) : 0;
    };
    for (int j = 0; j < 4; ++j) {
        const int x = 8 * (j & 1), y = 8 * (j >> 1);
        uint8_t* nb = nb_mb + kIntraNeighbourStride * y + x;
        const uint8_t* src = src_mb + 16 * y + x;
        const uint8_t avail = context_->access->avail8x8[j];
        if ((avail & kAvailTop) && !(avail & kAvailTopRight)) {
            const uint8_t last = nb[-kIntraNeighbourStride + 7];
            std::memset(nb - kIntraNeighbourStride + 8, last, 8);
            // Only the neighbour buffer takes the repeated sample: the reconstruction row
            // above belongs to the macroblock above and to the right, or in the picture's
            // last column wraps into the next row, which is already coded.
        }
        const int predicted = access_->PredictIntraMode(j);
        // The modes read the filtered edge, while the reconstruction goes to nb, so the unfiltered
        // samples remain there for the next quadrant's filter.
        intra_->FilterRef8x8[krvIntraFilterClass(avail)](filtered, avail, nb);
        const krvIntraNxNList& list = kNxNCandidates[nxn_class(avail)];
        int32_t best;
        const uint8_t mode = ChooseNxNMode(
            list, predicted, [&](uint8_t m, uint8_t* dst) { intra_->Pred8x8Ref[m](dst, filtered); }, cost8x8_,
            src, 8, pred8_best_, pred8_candidate_, &best);
        const uint8_t syntax = kModeNxNSyntax[mode];
        if (sad_phase) {
            running_sad += best + 3 * lambda_;
            best = distortion_->Sa8dBySize[3](src, 16, pred8_best_, 8) - (syntax == predicted ? 3 * lambda_ : 0);
        }
        running += best + 3 * lambda_;
        // The loose form stops at four fifths of the 16x16 cost: with 1000 there, at 800. From
        // that point the test 5 * cost8x8 < 4 * cost16x16 fails anyway.
        const bool give_up =
            intra8x8_strict_abort_ ? running >= best_cost_ : 5 * running >= 4 * int64_t(cost_[kMbI16x16]);
        if (give_up) {
            stop();
            return 0;
        }
        context_->intra8x8_modes[j] = syntax;
        // All four 4x4 blocks of the quadrant take its mode, so neighbours coded as 4x4 or 8x8 can
        // predict from any of them.
        for (int k = 4 * j; k < 4 * j + 4; ++k)
            Commit4x4Mode(k, syntax, predicted);
        tq_->EncodeIntra8x8(&context_->cbp, src, pred8_best_, j, qp_, cabac_);
        (*recon_)->ReconstructIntra8x8(nb, kIntraNeighbourStride, pred8_best_, 8, j, qp_);
    }
    stop();
    return 0;
}

// The neighbour buffer holds the reconstruction itself once a 4x4 or 8x8 search has finished.
void krvCModeDecision::CopyScratchToReconstruction() {
    krvCReconstruction::CopyBlock16x16(context_->recon[0], context_->recon_stride, *scratch_ + kScratchNbY);
}

void krvCModeDecision::CopySavedToReconstruction() {
    copy_block(context_->recon[0], context_->recon_stride, saved_recon8x8_, 16, 16);
}

void krvCModeDecision::CopyScratchToSaved() {
    copy_block(saved_recon8x8_, 16, *scratch_ + kScratchNbY, kIntraNeighbourStride, 16);
}

// Keeps what a following 4x4 search overwrites: modes, predictions, pattern, samples and the
// quantiser's state. One prediction per quadrant is enough, as its four blocks were committed
// alike. A set keep_recon8x8 leaves the saved samples untouched.
void krvCModeDecision::SaveIntra8x8Result() {
    for (int j = 0; j < 4; ++j) {
        saved_predicted_[j] = context_->predicted_modes[4 * j];
        saved_modes_[j] = context_->intra8x8_modes[j];
    }
    saved_cbp_ = context_->cbp;
    if (!context_->keep_recon8x8) CopyScratchToSaved();
    tq_->SaveMbState();
}

// Commits the modes again so that the record and the cache, not just the context, show 8x8. The
// samples are not copied back here; they stay in the saved buffer.
void krvCModeDecision::RestoreIntra8x8Result() {
    for (int j = 0; j < 4; ++j) {
        context_->intra8x8_modes[j] = saved_modes_[j];
        for (int k = 4 * j; k < 4 * j + 4; ++k)
            Commit4x4Mode(k, saved_modes_[j], saved_predicted_[j]);
    }
    context_->cbp = saved_cbp_;
    tq_->RestoreMbState();
}

// On equal cost the type chosen earlier stays.
void krvCModeDecision::TakeIfCheaper(uint8_t type) {
    if (cost_[type] < best_cost_) SetBest(type, cost_[type]);
}

void krvCModeDecision::Intra4x4WithSetup() {
    // The search reads avail4x4, so the block availability has to be set up before it.
    access_->SetupBlockAvailability();
    DecideIntra4x4();
    TakeIfCheaper(kMbI4x4);
}

void krvCModeDecision::TryIntra4x4() {
    Intra4x4WithSetup();
}

void krvCModeDecision::TryIntra4x4IfTextured() {
    // Reuses a cached activity but does not fill the cache when it is empty.
    const uint32_t activity = activity_cached_ ? uint32_t(activity_value_) : GetActivity();
    if (activity >= kMdTextured) Intra4x4WithSetup();
}

void krvCModeDecision::TryIntra4x4IfMoving() {
    if (!IsFlatMbCached() && (motion_discontinuity_ || context_->access->intra_neighbour))
        Intra4x4WithSetup();
}

// Tries 8x8 against the best type so far, only for texture from kMdTextured up to 3000 and where
// the motion gives reason to doubt inter prediction.
void krvCModeDecision::TryIntra8x8InInter() {
    if (!context_->transform_flags[kTransformInterHigh]) return;
    // Called for its side effect: it makes activity_value_ valid for this macroblock.
    IsFlatMbCached();
    const uint32_t activity = uint32_t(activity_value_);
    if (activity < kMdTextured || activity > 3000) return;
    if (!((both_motions_large_ && context_->access->intra_neighbour) || motion_discontinuity_)) return;
    access_->SetupIntraAvailability();
    DecideIntra8x8();
    // 8x8 must be more than a fifth cheaper: against 1000, 799 wins (3995 < 4000) and 800 does
    // not.
    if (5 * int64_t(cost_[kMbI8x8]) < 4 * int64_t(cost_[best_type_])) {
        SaveIntra8x8Result();
        SetBest(kMbI8x8, cost_[kMbI8x8]);
    }
}

void krvCModeDecision::TryIntraNxNInInter() {
    if (context_->transform_flags[kTransformInterHigh] && !IsFlatMbCached() &&
        (motion_discontinuity_ || both_motions_large_)) {
        access_->SetupIntraAvailability();
        DecideIntra8x8();
        if (5 * int64_t(cost_[kMbI8x8]) < 4 * int64_t(cost_[kMbI16x16])) {
            SetBest(kMbI8x8, cost_[kMbI8x8]);
            // With 8x8 in the lead, the 4x4 search may run past its cost, because 4x4 also wins
            // when it is up to a quarter dearer.
            intra4x4_strict_abort_ = 0;
            SaveIntra8x8Result();
        } else {
            SetBest(kMbI16x16, cost_[kMbI16x16]);
        }
    }
    access_->SetupBlockAvailability();
    DecideIntra4x4();
    // With 8x8 at 700, a 4x4 cost of 900 keeps 8x8 (3500 < 3600), while 850 does not (3500 against
    // 3400) and the choice falls between 4x4 and 16x16.
    if (best_type_ == kMbI8x8 && 5 * int64_t(cost_[kMbI8x8]) < 4 * int64_t(cost_[kMbI4x4])) return;
    const uint8_t t = cost_[kMbI4x4] < cost_[kMbI16x16] ? kMbI4x4 : kMbI16x16;
    SetBest(t, cost_[t]);
}

// Runs 4x4 only in doubtful cases. With 16x16 at 1000, an 8x8 cost below 800 is taken at once, 800
// to 999 leads to a 4x4 search, and 1000 or more ends the step. Where 8x8 is not tried, 4x4 needs
// texture, QP above 23 and a sign from the motion or the neighbours.
void krvCModeDecision::TryIntraNxNInInterLevel4() {
    const bool textured = !IsFlatMbCached();
    const int32_t intra_neighbour = int32_t(context_->access->intra_neighbour);
    if (context_->transform_flags[kTransformInterHigh] && textured &&
        ((both_motions_large_ && intra_neighbour) || motion_discontinuity_)) {
        access_->SetupIntraAvailability();
        DecideIntra8x8();
        if (5 * int64_t(cost_[kMbI8x8]) < 4 * int64_t(cost_[kMbI16x16])) {
            SaveIntra8x8Result();
            SetBest(kMbI8x8, cost_[kMbI8x8]);
        } else if (best_type_ != kMbI8x8 && cost_[kMbI8x8] < cost_[kMbI16x16]) {
            intra4x4_strict_abort_ = 1;
            Intra4x4WithSetup();
        }
    } else if (qp_ > 23 && textured && (motion_discontinuity_ || intra_neighbour)) {
        Intra4x4WithSetup();
    }
}

// Lets 4x4 challenge the current best. If that is 8x8, SaveIntra8x8Result must have run before,
// since the search overwrites the coded state that is restored when 8x8 holds.
void krvCModeDecision::TryIntra4x4AfterIntra8x8() {
    const bool was_8x8 = best_type_ == kMbI8x8;
    intra4x4_strict_abort_ = !was_8x8;
    access_->SetupBlockAvailability();
    DecideIntra4x4();
    if (was_8x8) {
        if (5 * int64_t(cost_[kMbI8x8]) < 4 * int64_t(cost_[kMbI4x4]))
            RestoreIntra8x8Result();
        else
            SetBest(kMbI4x4, cost_[kMbI4x4]);
    } else if (cost_[kMbI4x4] < cost_[best_type_]) {
        SetBest(kMbI4x4, cost_[kMbI4x4]);
    }
}

// Compares without changing state: 8x8 replaces t only when more than a fifth cheaper, whereas 4x4
// in the next function needs just a lower cost.
uint8_t krvCModeDecision::ChooseIntra8x8OrMode(uint8_t t) const {
    return 5 * int64_t(cost_[kMbI8x8]) < 4 * int64_t(cost_[t]) ? kMbI8x8 : t;
}

uint8_t krvCModeDecision::ChooseIntra4x4OrMode(uint8_t t) const {
    return cost_[kMbI4x4] < cost_[t] ? kMbI4x4 : t;
}

// ---- I-slice decisions

void krvCModeDecision::BeginIntraMb(int level) {
    // Records the level actually running, which the adaptive tables may have chosen differently
    // from the picture's setting.
    level_ = level;
    // The order matters: the samples and the neighbour flags must be in place for the 16x16
    // search, whose cost then bounds the 4x4 and 8x8 searches.
    LoadIntraNeighbours();
    access_->UpdateIntraNeighbourFlags(intra_refine_);
    DecideIntra16x16();
    SetBest(kMbI16x16, cost_[kMbI16x16]);
}

uint32_t krvCModeDecision::DecideIntraMbLevel5() {
    BeginIntraMb(5);
    IntraNxNStep();
    return StoreIntraDecision();
}

// Tries 8x8 on textured macroblocks, then 4x4 on all of them. Here both need only a lower cost,
// without the one-fifth margin of the inter paths.
void krvCModeDecision::IntraNxNStep() {
    if (context_->transform_flags[kTransformIntra] && !IsFlatMbCached()) {
        access_->SetupIntraAvailability();
        DecideIntra8x8();
        TakeIfCheaper(kMbI8x8);
        // Intra 4x4 overwrites the neighbour buffer: the 8x8 reconstruction goes to the
        // picture and its coded state is kept in case 8x8 stays the choice.
        if (best_type_ == kMbI8x8) {
            SaveIntra8x8Result();
            CopyScratchToReconstruction();
        }
    }
    access_->SetupBlockAvailability();
    DecideIntra4x4();
    TakeIfCheaper(kMbI4x4);
    // 4x4 did not win but has replaced the modes, pattern and quantiser state, so those of 8x8 are
    // put back; its samples are already in the picture.
    if (best_type_ == kMbI8x8) RestoreIntra8x8Result();
}

// Unlike level 5 it skips 8x8, and it searches 4x4 even on flat macroblocks.
uint32_t krvCModeDecision::DecideIntraMbLevel4() {
    BeginIntraMb(4);
    Intra4x4WithSetup();
    return StoreIntraDecision();
}

uint32_t krvCModeDecision::DecideIntraMbLevel3() {
    return DecideIntraMbLevel4();
}

// Flat macroblocks settle for 16x16 without a 4x4 search, which is what makes this level cheaper
// than level 4.
uint32_t krvCModeDecision::DecideIntraMbLevel2() {
    BeginIntraMb(2);
    TryIntra4x4IfTextured();
    return StoreIntraDecision();
}

}  // namespace ns_avc
