// One slice's macroblocks: the slice-data object keeps the picture-level context (picture
// size, PPS, target picture, list 0) and decodes a slice at a time through its macroblock
// decoder, one macroblock after another, computing each macroblock's loop-filter strengths
// as it goes. A slice ends where the entropy syntax says so, once no skipped macroblocks are
// pending; a slice whose macroblocks read past its data fails.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_deblock.h"
#include "codec/avc/krv_dec_collector.h"
#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_dec_reflist.h"
#include "codec/avc/krv_mb_decoder.h"
#include "codec/avc/krv_pps.h"
#include "codec/avc/krv_slice_header.h"
#include "codec/avc/krv_sps.h"
#include "codec/util/krv_thread.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_avc {

inline constexpr uint32_t kSliceDataNotCreated = 0xffc5ffee;
inline constexpr uint32_t kSliceDataInitFailed = 0xff6dffee;
inline constexpr uint32_t kSliceDataNullPps = 0xfdf9ffbf;
inline constexpr uint32_t kSliceDataNoPps = 0xfdb9ff7f;
inline constexpr uint32_t kSliceDataNullReader = 0xf66fffbf;
inline constexpr uint32_t kSliceDataMbBeyondPicture = 0xfd3dff3c;
inline constexpr uint32_t kSliceDataMbOutsideSlice = 0xfd3aff3c;
inline constexpr uint32_t kSliceDataNullPicture = 0xfc5fffbf;
inline constexpr uint32_t kSliceDataNullReference = 0xfc4dffbf;
inline constexpr uint32_t kSliceDataPastData = 0xfef6ff3d;
inline constexpr uint32_t kSliceDataNoThreadSlot = 0xfe03ffee;
inline constexpr uint32_t kSliceDataTooFewThreads = 0xfe26fff5;
inline constexpr uint32_t kSliceDataNoPool = 0xfeeaffbf;
inline constexpr uint32_t kSliceDataParserNoPps = 0xfd85ff7f;
inline constexpr uint32_t kSliceDataParserPastData = 0xfe9eff3d;
inline constexpr uint32_t kSliceDataRowMbBeyondPicture = 0xfcdeff3c;
inline constexpr uint32_t kSliceDataRowMbOutsideSlice = 0xfcdbff3c;
inline constexpr uint32_t kParseSliceNullPps = 0xffd4ffbf;
inline constexpr uint32_t kParseSliceNullReference = 0xff6affbf;
inline constexpr uint32_t kParseSliceNoPps = 0xffbfff7f;
inline constexpr uint32_t kParseSliceMbBeyondPicture = 0xff97ff3c;
inline constexpr uint32_t kParseSliceMbOutsideSlice = 0xff95ff3c;

// How the slice's macroblocks are decoded: one after another on the calling thread, or
// pipelined (one parser, reconstruction threads by rows).
enum class krv_slice_mode : int32_t { serial = 0, pipelined = 1 };

// What the pool hands each thread of a pipelined slice.
struct krvSliceThreadParam {
    int32_t first_mb;
    krvMbContext* context;
    krvCMbDecoder* decoder;
    int32_t parser;
    krvCDecBitstream* reader;
};

class krvCDecSliceData : public ns_util::krvIThreadRoutine, public ns_util::krv_aligned_object {
public:
    krvCDecSliceData(uintptr_t alloc_context, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags,
                     krvCDeblock* deblock);
    ~krvCDecSliceData() override;
    krvCDecSliceData(const krvCDecSliceData&) = delete;
    krvCDecSliceData& operator=(const krvCDecSliceData&) = delete;

    ns_util::krv_result Run(void* param) override;
    virtual uint32_t SetPictureSize(const krvCSpsNal* sps, int worker_records);
    virtual uint32_t SetPps(const krvCPpsNal* pps);
    virtual uint32_t SetTargetPicture(const krvCYuvPicture* picture);
    // List 0 with the buffer slot of each entry (the pictures the loop filter compares).
    virtual uint32_t SetRefList(krvCYuvPicture* const* list, const int8_t* slots, int count);
    virtual uint32_t Init(int kind);
    virtual void Uninit();
    virtual uint32_t StartSlice(krvCDecBitstream* reader);
    virtual uint32_t StartMb(krvMbContext* context, krvCMbDecoder* decoder, int index);
    virtual uint32_t FinishMb();

    uint32_t DecodeSlice(krvCDecBitstream* reader);
    void FreeRowBuffers();
    // Reconstruction threads: the macroblock's filter strengths and, in row mode, the row
    // above once this row is complete.
    uint32_t DeblockAfterMb(krvMbContext* context, krvCMbDecoder* decoder, int first_row);

    // Per picture and per slice, set by the core.
    krv_slice_mode mode = krv_slice_mode::serial;
    krvMbDeferredStore* store = nullptr;  // the core's, for the pipelined mode
    int32_t slice_index = 0;
    const krvCSliceNalHeader* header = nullptr;
    const krvMbInfoArrays* arrays = nullptr;
    int32_t first_mb = 0;
    int32_t end_mb = 0;
    // 1: a parse-only slice stops at its first macroblock with a coded residual.
    uint8_t parse_control = 0;
    // The sequence's screen tool level, handed to the macroblock decoder with the PPS.
    uint8_t sc_level = 0;
    // The core's statistics and enabled flag, given to the macroblock decoder too.
    void SetCoreStats(krvDecStats* stats, const int32_t* enabled);
    // The transcoder's picture record and macroblock records (null: none), given to the
    // macroblock decoder too.
    void SetTranscoderRecords(krvTrcDecoderSide* side);

    krvMbContext& context() { return context_; }
    krvCMbDecoder* decoder() { return decoder_.get(); }
    // Macroblocks and the sum of their QPs over the last slice.
    const krvDecStats& slice_stats() const { return collector_->stats; }

protected:
    // What every slice start does; `pixels` adds what reconstruction needs (stride, weights).
    uint32_t BeginSlice(krvCDecBitstream* reader, bool pixels);

    uint32_t RunParser(const krvSliceThreadParam& p);
    uint32_t RunReconstruction(const krvSliceThreadParam& p);
    // Plane and reference pointers of macroblock `index` (row and column from it).
    void PlaceMb(krvMbContext* c, int index, bool references) const;
    // Spins (pause, then yield) until `ready` holds; false when the slice was aborted.
    template <typename Ready>
    bool WaitFor(Ready ready) const;
    void ConfigureSlot(int slot);

    struct aligned_context_deleter {
        void operator()(krvMbContext* c) const;
    };
    uintptr_t alloc_context_;
    // Kept for the row-parallel paths; the serial decoder does not use it yet.
    [[maybe_unused]] ns_util::krvCThreadMgrWrapper* threads_;
    uint32_t cpu_flags_;
    krvCDeblock* deblock_;
    const krvCPpsNal* pps_ = nullptr;
    int32_t width_ = 0, height_ = 0, width_mbs_ = 0, height_mbs_ = 0, mb_count_ = 0;
    krvMbContext context_{};
    std::unique_ptr<krvCMbDecoder> decoder_;
    int32_t current_ = 0;
    uint8_t* target_[3] = {};
    int32_t luma_stride_ = 0;
    uint8_t* ref_[16][3] = {};
    int32_t ref_count_ = 0;
    std::unique_ptr<krvCDecCollector> collector_;
    // Thread slots of the pipelined mode: 0 is the embedded context and the main decoder.
    krvMbContext* contexts_[4] = {};
    krvCMbDecoder* decoders_[4] = {};
    std::unique_ptr<krvMbContext, aligned_context_deleter> own_contexts_[4];
    std::unique_ptr<krvCMbDecoder> own_decoders_[4];
    int32_t needed_threads_ = 0;
    int32_t created_slots_ = 0;
    ns_util::krvCCondVariableBasic row_lock_;  // its counter: the next row to hand out
    int32_t row_end_ = 0;
    int32_t parse_finished_ = 0;  // atomic_ref
    int32_t abort_ = 0;           // atomic_ref
    uint32_t failure_ = 0;        // atomic_ref: the first job's failure
    int32_t parser_current_ = 0;  // atomic_ref: the parser's next macroblock
    krvSliceThreadParam params_[4] = {};
    krvDecStats* core_stats_ = nullptr;
    const int32_t* core_enabled_ = nullptr;
    krvTrcDecoderSide* trc_ = nullptr;
    bool parse_only_ = false;
    bool last_in_slice_ = false;  // the macroblock being finished ends the slice
};

inline constexpr uint32_t kScSliceBadReference = 0xfc13ffbf;

// The screen records a screen-content slice reads and writes: the target's static map, and
// each reference's map and screen flag.
struct krvScSliceMaps {
    krvScreenRecord* target = nullptr;
    krvScreenRecord* refs[16] = {};

    void SetTarget(const krvCYuvPicture* picture);
    // The records of list 0 (null past `count`), each reference's flag into the context.
    void SetRefs(krvMbContext* context, krvCYuvPicture* const* list, int count);
    // An I slice has no list: its intra copies name the picture being decoded, whose screen
    // flag is not known yet.
    static void ClearRefs(krvMbContext* context);
    // The entries of macroblock `index` in the maps.
    void Place(krvMbContext* context, int index, bool i_slice, int ref_count) const;
};

// Screen-content slices: the macroblocks write the target's static map and read their
// references' maps and screen flags; in an I slice at level 2 the picture being decoded is
// reference 0, the source of intra copies.
class krvCScDecSliceData final : public krvCDecSliceData {
public:
    using krvCDecSliceData::krvCDecSliceData;

    uint32_t SetTargetPicture(const krvCYuvPicture* picture) override;
    uint32_t SetRefList(krvCYuvPicture* const* list, const int8_t* slots, int count) override;
    uint32_t StartSlice(krvCDecBitstream* reader) override;
    uint32_t StartMb(krvMbContext* context, krvCMbDecoder* decoder, int index) override;
    uint32_t FinishMb() override;

private:
    krvCScMbDecoder* sc_decoder() { return static_cast<krvCScMbDecoder*>(decoder_.get()); }

    krvScSliceMaps maps_;
};

// Walks a slice's macroblock syntax without producing pixels: no target picture, no
// references' planes, no loop filter. With parse control 1 a slice stops at its first
// macroblock with a coded residual, and only that one is counted.
class krvCParseDecSliceData : public krvCDecSliceData {
public:
    krvCParseDecSliceData(uintptr_t alloc_context, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags,
                          krvCDeblock* deblock);

    uint32_t SetPps(const krvCPpsNal* pps) override;
    uint32_t SetRefList(krvCYuvPicture* const* list, const int8_t* slots, int count) override;
    uint32_t StartSlice(krvCDecBitstream* reader) override;
    uint32_t StartMb(krvMbContext* context, krvCMbDecoder* decoder, int index) override;
    uint32_t FinishMb() override;
};

inline constexpr uint32_t kParseScSliceNoBuffers = 0xff30ffef;
inline constexpr uint32_t kParseScSliceNullPps = 0xff1cffbf;
inline constexpr uint32_t kParseScSliceNoPps = 0xff07ff7f;
inline constexpr uint32_t kParseScSliceNullReference = 0xfe9affbf;
inline constexpr uint32_t kParseScSliceMbBeyondPicture = 0xfeddff3c;
inline constexpr uint32_t kParseScSliceMbOutsideSlice = 0xfedbff3c;

// Parse-only screen-content slices. Text macroblocks still decode their samples, which the
// text macroblocks beside and below them continue from: they go into two macroblock rows
// that roll down the picture as the slice goes.
class krvCParseScDecSliceData final : public krvCParseDecSliceData {
public:
    using krvCParseDecSliceData::krvCParseDecSliceData;
    ~krvCParseScDecSliceData() override { FreeScBuffers(); }

    uint32_t SetPictureSize(const krvCSpsNal* sps, int worker_records) override;
    uint32_t SetPps(const krvCPpsNal* pps) override;
    uint32_t SetTargetPicture(const krvCYuvPicture* picture) override;
    uint32_t SetRefList(krvCYuvPicture* const* list, const int8_t* slots, int count) override;
    uint32_t StartSlice(krvCDecBitstream* reader) override;
    uint32_t StartMb(krvMbContext* context, krvCMbDecoder* decoder, int index) override;
    uint32_t FinishMb() override;
    void FreeScBuffers();

    // The picture row in the first of the two held rows.
    int32_t first_held_row() const { return first_row_; }
    const uint8_t* luma_rows() const { return luma_; }

private:
    krvCScMbDecoder* sc_decoder() { return static_cast<krvCScMbDecoder*>(decoder_.get()); }

    krvScSliceMaps maps_;
    int32_t first_row_ = 0;
    uint8_t* scratch_ = nullptr;  // 16 × width
    uint8_t* luma_ = nullptr;     // 32 × width
    uint8_t* cb_ = nullptr;       // 8 × width
    uint8_t* cr_ = nullptr;
};

// Null with *result on failure.
krvCDecSliceData* krvCreateDecSliceData(uintptr_t alloc_context, ns_util::krvCThreadMgrWrapper* threads, int kind,
                                        uint32_t cpu_flags, krvCDeblock* deblock, uint32_t* result);

}  // namespace ns_avc
