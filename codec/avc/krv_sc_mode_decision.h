// The mode decision for pictures of screens. Four things are added to the plain decision:
// - a content class from the screen analysis, by which text-like macroblocks become text
//   macroblocks (type 12, coded as flat lines and palettes rather than transformed);
// - an exact-copy search that finds where a macroblock's samples already are in a reference
//   (a scrolled page, a moved window), luma and both chroma planes unchanged;
// - the analysis' skip map and hint vector, which mark static macroblocks and where their
//   content came from;
// - a refresh: a static macroblock last coded coarsely is coded again at a finer QP instead
//   of being skipped, so that a still screen sharpens over time.
// Levels 1 and 2 decide as the plain decision; levels 3 to 5 are replaced. In I slices a
// screen macroblock can also copy a region of the picture itself (region copy, level 5).
#pragma once

#include <cstdint>

#include "codec/avc/krv_mode_decision.h"

namespace ns_avc {

inline constexpr uint32_t kScMdRegionCopyReference =
    0xE899FFF3;                                            // region copy with a reference index other than 0
inline constexpr uint32_t kScMdBadReference = 0xE860FFF3;  // P macroblock: reference index not usable

// The screen analysis' bytes of the current macroblock: one array each, the three pointers
// advanced together by the screen-content macroblock encoder.
enum : int { kScAnalysisClass = 0, kScAnalysisValue1 = 1, kScAnalysisValue2 = 2 };

class krvCScModeDecision : public krvCModeDecision {
public:
    // As krvCModeDecision::Create; `analysis` is the address of the encoder's three analysis
    // pointers (class, value 1, value 2), read at every macroblock.
    static krvCScModeDecision* Create(uintptr_t owner, uint32_t* result, uint32_t flags,
                                      krvEncMbContext* context, uint8_t** scratch, void* syntax_writer,
                                      krvMbInfoCursor** cursor, krvCReconstruction** recon,
                                      krvCEncTransQuant* tq, uint8_t* const* analysis);
    krvCScModeDecision(uintptr_t owner, uint32_t* result, uint32_t flags, krvEncMbContext* context,
                       uint8_t** scratch, void* syntax_writer, krvMbInfoCursor** cursor,
                       krvCReconstruction** recon, krvCEncTransQuant* tq, uint8_t* const* analysis);

    uint32_t SetPicture(const krvEncPictureSettings* picture, int slice_qp) override;
    uint32_t PrepareIntraMb() override;
    uint32_t PrepareInterMb() override;
    uint32_t DecideIntraMbLevel5() override;
    uint32_t DecideInterMbLevel5() override;
    uint32_t DecideIntraMbLevel4() override;
    uint32_t DecideInterMbLevel4() override;
    uint32_t DecideIntraMbLevel3() override;
    uint32_t DecideInterMbLevel3() override;
    // SAD of each source quadrant against the same quadrant of reference 0, so that the
    // partition pattern follows where the screen changed.
    void GetQuadrantStats(uint16_t out[4]) override;
    // The skip map (or the picture's early-skip setting) decides; a refresh never skips.
    bool CheckEarlySkip() override;

    // 0 natural content, 1-3 screen content; the class and the analysis values go into the
    // macroblock's screen record (the luma text record).
    int ClassifyMb();
    // Looks for the macroblock's samples unchanged in the second reference planes. Exact:
    // the motion-field word is the vector. Otherwise the vector found is priced against the
    // reference as the 16x16 record (type 0).
    uint32_t ExactCopySearch(bool* exact);
    // Prices whole-or-fractional vector v (quarter samples) as the 16x16 record.
    uint32_t EvaluateVector16x16(krvMv v);
    // The 16x16 prediction leaves an edge-like difference in one quadrant or two.
    bool IsTextMb() const;
    // Some quadrant changed in half its samples, every change small: noise, not content.
    bool IsNoiseOnlyChange() const;
    void UpdateStaticRefresh();
    void RestoreSavedQp();
    void ApplyRegionQpOffset();
    // The macroblock's region record when it asks for a copy this macroblock can make.
    const krvScRegionRecord* IsRegionCopyMb() const;
    uint32_t CopyRegionMb(const krvScRegionRecord& region);

    bool Refresh() const { return refresh_ != 0; }
    int SavedQp() const { return saved_qp_; }
    krvMv HintVector() const { return hint_; }

private:
    uint32_t DecideIntraScreen(int level);
    uint32_t DecideInterScreen(int level);
    uint32_t DecideInterNatural(bool hinted);
    uint32_t DecideInterScreenClass(int level, int c, bool hinted);
    uint32_t CodeTextMb();
    void LoadScreenIntraNeighbours(bool inter);
    // The 16x16 record as it stands, its prediction moved where the macroblock encoder reads it.
    uint32_t Commit16x16AsIs();
    void SetMbQp(int qp);
    krvMv ValidHint(int x, int y) const;

    uint8_t* const* analysis_;
    uint8_t content_class_enable_ = 1;
    krvMv hint_{};
    uint8_t static_qp_mode_ = 0;
    int32_t refresh_ = 0;
    int32_t saved_qp_ = 0;
    // The exact-copy vector's 16x16 record and type-0 costs, kept while the search runs.
    krvMeSearch spare_{};
    int32_t spare_cost_[3] = {};
    uint8_t picture_mode_ = kMdRefreshAnyStatic;
    uint8_t region_copy_enable_ = 0;
};

}  // namespace ns_avc
