// Carries what a decoder learnt about each macroblock of a picture to an encoder that
// re-encodes the decoded picture, possibly scaled, letterboxed or rotated. The decoder side
// holds one 92-byte record per decoded macroblock and a picture record; the encoder side
// turns them, before each encoder picture, into records for its own macroblock grid with a
// QP and a coding hint per macroblock.
#pragma once

#include <cstdint>

namespace ns_avc {

// One macroblock, the same layout on both sides.
struct krvTrcMbRecord {
    uint8_t type;
    uint8_t i16_mode;
    uint8_t chroma_mode;
    uint8_t intra_modes[16];  // raster order
    uint8_t qp;
    int16_t mv[16][2];  // (x, y), raster order of 4x4 blocks
    int16_t ref[4];
};
static_assert(sizeof(krvTrcMbRecord) == 92);

// What a re-encoding may change of one decoded macroblock (the guided mode decision reads
// it beside the macroblock's krvTrcMbRecord). Types index the masks by bit: 0 P 16x16,
// 1 16x8, 2 8x16, 3 8x8. Partitions are numbered as the mode decision's records: 0 16x16,
// 1-2 16x8, 3-4 8x16, 5-8 the 8x8 blocks.
inline constexpr int kTrcGuideCandidates = 7;
struct krvTrcGuidanceRecord {
    // Bit 0 compare 16x16 with the best so far (bits 1-3: 16x8, 8x16, 8x8); bit 5 try
    // P_Skip; bits 8 and 11 decide the 4x4 modes, bit 9 the 16x16 mode, instead of copying.
    uint16_t flags;
    uint16_t partition_trials;  // low byte: bit 0 16x16, 1 16x8, 2 8x16, 3 8x8; 33 prices 16x16 at 0
    uint16_t search_mask;       // by type: candidate search allowed
    uint16_t half_mask;         // by type: half-sample refinement allowed
    uint16_t quarter_mask;      // by type: quarter-sample refinement allowed
    uint8_t skip_accept;        // take the skip test even when the skip vector differs
    int16_t mv[2];              // the input's 16x16 vector, quarter samples
    uint8_t candidate_count[9];
    int16_t candidates[9][kTrcGuideCandidates][2];  // quarter samples
};

// The encoder's coding hint for one macroblock.
struct krvTrcHintRecord {
    uint16_t hint[2];
    uint32_t word;
    uint16_t word16;
    int16_t mv[2];
    int16_t mv2[2];
    uint8_t reserved[70];
    uint32_t valid;
};
static_assert(sizeof(krvTrcHintRecord) == 92);

// The guided decision's record of one macroblock as its hint gives it: the first hint word
// is the flag word and the second the partition-trial word; the 32-bit word holds the
// candidate-search mask (low half) and the half-sample mask (high half), the 16-bit word the
// quarter-sample mask; the vector is the input's 16x16 vector and a second vector, when
// there is one, the 16x16 partition's one candidate.
void krvTrcGuidanceFromHint(const krvTrcHintRecord& hint, krvTrcGuidanceRecord* out);

// The references after marking, as the decoder saw them.
struct krvTrcRefRecord {
    uint8_t is_reference;
    uint16_t list0_tag;
    uint8_t short_count;
    uint8_t long_count;
    uint16_t short_tags[16];
    uint16_t long_tags[16];
    uint8_t long_term_idx[16];
    uint8_t current_long_term_idx;
};

struct krvTrcPictureRecord {
    uint16_t mb_width;
    uint16_t mb_height;
    int32_t region[4];  // display x, y, width, height
    uint16_t tag;
    uint8_t slice_type;  // I when the low two bits are 2
    uint32_t wp_word;    // luma weight flags of the list-0 entries
    int32_t slice_count;
    uint8_t first_qp;
    krvTrcRefRecord* ref;
};

struct krvTrcRect {
    int32_t x, y, width, height;
};

struct krvTrcDecoderSide {
    krvTrcPictureRecord* picture = nullptr;
    int32_t rotation = 0;  // 0..3
    int32_t requested = 0;
    krvTrcMbRecord* records = nullptr;
    int32_t capacity = 0;
};

struct krvTrcEncoderSide {
    const krvTrcDecoderSide* source = nullptr;  // the decoder's records, read here
    const int32_t* aux = nullptr;                // the source's auxiliary record, null when none
    const krvTrcRect* refresh = nullptr;
    int32_t refresh_count = 0;
    uint16_t mb_width = 0;
    uint16_t mb_height = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t offset_x = 0;
    int32_t offset_y = 0;
    int32_t layer_offset_x = 0;  // the encoder layer's place in its source crop
    int32_t layer_offset_y = 0;
    int32_t scaled_width = 0;
    int32_t scaled_height = 0;
    int32_t scale = 256;  // source size · 256 / destination size
    int32_t last_tag = -1;
    int32_t last_rotation = 0;
    int32_t requested = 0;
    krvTrcMbRecord* records = nullptr;  // the decoder's own array when used in place
    int32_t records_borrowed = 0;       // records is that array: the decoder frees it, not this side
    krvTrcHintRecord* hints = nullptr;
    int32_t capacity = 0;
    int32_t mapping_mode = 0;  // 1 direct, 0 general
    int32_t i_flag = 0;
    int32_t key = 0;
    int32_t average_qp = 0;
};

inline constexpr uint32_t kTrcBadMode = 0xff1eff9f;
inline constexpr uint32_t kTrcDecNoRecord = 0xffbaffef;
inline constexpr uint32_t kTrcEncNoRecord = 0xffc0ffef;
inline constexpr uint32_t kTrcDecReserveNoRecord = 0xffa2ffbf;
inline constexpr uint32_t kTrcDecReserveNoRef = 0xff9cffef;
inline constexpr uint32_t kTrcDecReserveNoArray = 0xff95ffef;
inline constexpr uint32_t kTrcEncReserveNoRecord = 0xff7cffbf;
inline constexpr uint32_t kTrcEncReserveNoRecords = 0xff76ffef;
inline constexpr uint32_t kTrcEncReserveNoHints = 0xff6fffef;
inline constexpr uint32_t kTrcHelperNoObject = 0xff5effee;  // error number 18: no memory for the helper

class krvCTrcVidHelper {
public:
    // side 0 decoder, 1 encoder; null with *result set when its record cannot be allocated
    // (the constructor's code) or the helper itself cannot (kTrcHelperNoObject).
    static krvCTrcVidHelper* Create(uintptr_t owner, int side, uint32_t* result);
    krvCTrcVidHelper(uintptr_t owner, int side, uint32_t* result);
    virtual ~krvCTrcVidHelper();
    krvCTrcVidHelper(const krvCTrcVidHelper&) = delete;
    krvCTrcVidHelper& operator=(const krvCTrcVidHelper&) = delete;

    uint32_t SetMode(int mode);   // 0 or 1, else kTrcBadMode
    uint32_t Reserve(int count);  // records for count macroblocks; arrays only grow
    // Encoder side, per picture: the encoder picture's size in pixels and the refresh
    // rectangles (may be null) set the mapping, then the records and hints are made.
    uint32_t ResetMbInfo(int width, int height, const krvTrcRect* refresh, int refresh_count);

    // Decoder macroblock index of encoder macroblock (c, r); *outside when the centre had to
    // be clamped into the scaled picture.
    int MapMb(int c, int r, bool* outside) const;

    uintptr_t owner_;
    int mode_ = 0;
    int side_;
    krvTrcDecoderSide* dec_ = nullptr;
    krvTrcEncoderSide* enc_ = nullptr;

private:
    void SetupScale();
    void DecideKey();
    void ApplyRefresh();
    void FillDefaults();
};

// Decoder macroblock index of position (col, row) of the rotated frame, for a decoder
// picture of w × h macroblocks: the process-wide table of the four rotations.
int krvTrcRotateMb(int rotation, int col, int row, int w, int h);

}  // namespace ns_avc
