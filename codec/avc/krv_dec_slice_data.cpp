/*
 * Takes one slice's macroblocks from bitstream to picture, either in a serial loop (StartMb,
 * DecodeMb, FinishMb) or as a pipeline in which one parsing job feeds reconstruction jobs. Both
 * share the header, the active picture parameters and the target and reference planes, so the
 * picture size, parameters, target and reference list must be set before DecodeSlice. The jobs of
 * the pipeline meet through per-macroblock and per-row flags in the store, written with release
 * and read with acquire. Derived variants replace the per-slice and per-macroblock steps to parse
 * without the picture's planes, or to carry screen-content maps along.
 */
#include "codec/avc/krv_dec_slice_data.h"

#include <cstring>
#include <atomic>
#include <new>

#include "codec/util/krv_memory.h"

namespace ns_avc {

krvCDecSliceData::krvCDecSliceData(uintptr_t alloc_context, ns_util::krvCThreadMgrWrapper* threads,
                                   uint32_t cpu_flags, krvCDeblock* deblock)
    : alloc_context_(alloc_context), threads_(threads), cpu_flags_(cpu_flags), deblock_(deblock) {}

krvCDecSliceData::~krvCDecSliceData() {
    // Row buffers go first because FreeRowBuffers reaches them through the decoders, which Uninit
    // destroys.
    FreeRowBuffers();
    Uninit();
}

// The worker contexts come from krv_aligned_calloc in SetPps, so they have to go back through the
// matching free and not through delete.
void krvCDecSliceData::aligned_context_deleter::operator()(krvMbContext* c) const {
    ns_util::krv_aligned_free(c);
}

namespace {

// Gives acquire semantics to a plain field: whatever a thread wrote before its store_release of
// the flag is visible once the new value is read here. The const_cast only serves atomic_ref, as
// nothing is written.
template <typename T>
T load(const T& v) {
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_acquire);
}
template <typename T>
void store_release(T& v, T value) {
    std::atomic_ref<T>(v).store(value, std::memory_order_release);
}

}  // namespace

// Spins until ready() holds, and returns false only when another job has failed. The condition is
// tested before abort_, so work that is already available is still taken after a failure.
template <typename Ready>
bool krvCDecSliceData::WaitFor(Ready ready) const {
    while (!ready()) {
        if (load(abort_)) return false;
        ns_util::krv_cpu_pause();
        ns_util::krv_thread_yield();
    }
    return true;
}

// Entry point of a pool job. The parameter block decides whether the job parses or reconstructs,
// and a null block is a job with nothing to do.
ns_util::krv_result krvCDecSliceData::Run(void* param) {
    if (!param) return 0;
    const krvSliceThreadParam& p = *static_cast<const krvSliceThreadParam*>(param);
    const uint32_t rc = p.parser ? RunParser(p) : RunReconstruction(p);
    // Only the low 16 bits tell failure; a code whose low half is zero counts as success.
    if (rc & 0xffff) {
        // The first failure is kept here: a worker that finished early may take the next
        // job before the pool is waited on, and its own result is then that job's.
        uint32_t none = 0;
        // The exchange succeeds only while failure_ is still 0, so later failures leave the first
        // code in place. It comes before abort_ is raised, and jobs that stop because of abort_
        // return 0, so they add no code of their own.
        std::atomic_ref<uint32_t>(failure_).compare_exchange_strong(none, rc, std::memory_order_acq_rel);
        store_release(abort_, 1);
    }
    return rc;
}

// The parsing job: reads macroblocks in order on the object's own context and decoder, and
// publishes each one through the store for RunReconstruction. It ends at the end of the slice or
// at the first error, and it alone updates the decoding statistics in pipelined mode.
uint32_t krvCDecSliceData::RunParser(const krvSliceThreadParam& p) {
    // The shared reader stays where it is: the parser reads a copy.
    krvCDecBitstream reader = *p.reader;
    if (!pps_) return kSliceDataParserNoPps;
    if (uint32_t rc = StartSlice(&reader)) return rc;
    current_ = p.first_mb;
    const int type = header->SliceTypeMod5();
    krvCDecBitstream::Range range;
    reader.GetRange(&range);
    // The range length is in bytes and BitsConsumed counts bits, hence the factor 8; the 64-bit
    // type keeps the product from overflowing.
    const int64_t limit = range.length * int64_t{8};
    // With no previous macroblock on record, StartMb computes the first position in full instead
    // of stepping on from the last slice.
    context_.mb_index = -1;
    for (;;) {
        if (uint32_t rc = StartMb(&context_, decoder_.get(), current_)) return rc;
        const auto position = [&] {
            return decoder_->cabac ? decoder_->cabac_syntax()->BitsConsumed() : reader.BitsConsumed();
        };
        const bool stats = core_enabled_ && *core_enabled_ && core_stats_ && core_stats_->mb_records;
        const int64_t before = stats ? position() : 0;
        if (uint32_t rc = decoder_->DecodeMb(type)) return rc;
        // A CAVLC skip run still above 0 means that further skipped macroblocks follow without any
        // bits of their own, so the end of the slice can't be tested yet.
        const bool pending = !decoder_->cabac && context_.skip_run > 0;
        const uint32_t ended = pending ? 0 : decoder_->syntax()->ReadEndOfSlice();
        const int64_t used = position();
        if (stats) {
            // The size is measured after the end-of-slice test, so bits read by that test belong
            // to this macroblock's record.
            const auto bits = static_cast<uint32_t>(used - before);
            std::memcpy(core_stats_->mb_records + kMbRecordBytes * static_cast<size_t>(context_.mb_index) +
                            mb_record::kBits,
                        &bits, 4);
        }
        // Checked before the macroblock is published, so one that was read past the end of the
        // data never reaches a reconstruction job.
        if (used > limit) return kSliceDataParserPastData;
        // The release makes the parsed data visible to the job that sees this flag, so it must
        // stay after DecodeMb and the end-of-slice test.
        store_release(store->parsed[context_.mb_index], uint8_t{1});
        ++collector_->stats.decoded_mbs;
        collector_->stats.qp_sum += static_cast<uint32_t>(context_.qp);
        ++current_;
        store_release(parser_current_, current_);
        if (ended) {
            // Set after parser_current_: a job that sees the slice finished then also sees the
            // final macroblock position, and can tell which macroblocks will never come.
            store_release(parse_finished_, 1);
            return 0;
        }
    }
}

// A reconstruction job: takes one row at a time from the shared counter until none is left. It
// returns 0 when the rows run out, when the slice ended before its macroblock, and when another
// job failed, since that job has recorded the failure itself.
uint32_t krvCDecSliceData::RunReconstruction(const krvSliceThreadParam& p) {
    krvMbContext* c = p.context;
    krvCMbDecoder* d = p.decoder;
    const krvCSliceNalHeader& h = *header;
    const int first_row = p.first_mb / width_mbs_;
    const int type = h.SliceTypeMod5();
    // Slice values from the records the parser does not write.
    std::memcpy(c->ref_state, context_.ref_state, sizeof c->ref_state);
    std::memcpy(c->ref_pic_id, context_.ref_pic_id, sizeof c->ref_pic_id);
    c->num_ref_idx_l0_active = static_cast<uint8_t>(h.num_ref_idx_l0_active_minus1 + 1);
    c->slice_num = h.first_mb_in_slice + 1;
    c->stride = luma_stride_;
    c->weights = type == krvCSliceNalHeader::kSliceP && pps_->weighted_pred_flag ? &h.pred_weight_table : nullptr;
    d->slice_type = type;
    d->SetMbInfoCursor(arrays, p.first_mb, width_mbs_);
    for (;;) {
        // The counter hands out offsets from the slice's first row, a different one to each
        // caller. With 20 macroblocks per row and a slice starting at macroblock 40, first_row is
        // 2 and the jobs receive rows 2, 3, 4 and so on.
        const int row = first_row + row_lock_.FetchIncrement();
        if (row >= row_end_) return 0;
        for (int x = 0; x < width_mbs_; ++x) {
            const int m = row * width_mbs_ + x;
            bool gone = false;
            // The parsed flag is tested first. The position test then keeps a macroblock that was
            // parsed between the two loads from being taken for a missing one: it lies below
            // parser_current_, so the loop simply looks again.
            const bool parsed = WaitFor([&] {
                if (load(store->parsed[m])) return true;
                // The slice ended before this macroblock.
                gone = load(parse_finished_) && m >= load(parser_current_);
                return gone;
            });
            if (!parsed || gone) return 0;
            // The row above must stay ahead, because prediction reads its samples. With 20
            // macroblocks per row, column 5 of row 3 waits for macroblock 2 * 20 + 7 = 47, and
            // column 18 is clamped to the row's last, 59. The last column needs no wait of its
            // own, since the column before it already waited for that one.
            if (row > first_row && x < width_mbs_ - 1) {
                const int above = (row - 1) * width_mbs_ + (x + 2 < width_mbs_ ? x + 2 : width_mbs_ - 1);
                if (!WaitFor([&] { return load(store->reconstructed[above]) != 0; })) return 0;
            }
            if (m >= mb_count_) return kSliceDataRowMbBeyondPicture;
            if (m >= end_mb || m < first_mb) return kSliceDataRowMbOutsideSlice;
            c->mb_index = m;
            c->mb_x = static_cast<uint16_t>(x);
            c->mb_y = static_cast<uint16_t>(row);
            c->transform_8x8 = 0;
            PlaceMb(c, m, type != krvCSliceNalHeader::kSliceI);
            d->SyncMbInfoCursor();
            if (uint32_t rc = d->ReconstructDeferred(store)) return rc;
            if (uint32_t rc = DeblockAfterMb(c, d, first_row)) return rc;
            // Published only after DeblockAfterMb has run, so when a row's last macroblock is
            // flagged, the strengths of the row and the filtering of the row above it are done.
            store_release(store->reconstructed[m], uint8_t{1});
        }
    }
}

// Computes the macroblock's edge strengths and, at the end of a row, filters the row above.
// Filtering runs in row order through row_finished: for rows 2 to 4, row 3 finds row 2 preset by
// DecodeSlice, filters row 2 and marks row 3; row 4 then filters row 3 and, being the last, itself
// as well.
uint32_t krvCDecSliceData::DeblockAfterMb(krvMbContext* c, krvCMbDecoder* d, int first_row) {
    if (!deblock_ || !deblock_->Allocated) return 0;
    // Here only the picture's borders switch the left and top edges off; FinishMb also compares
    // slice numbers. Mode 1 still gets its strengths and leaves out just the filtering.
    deblock_->ComputeMbStrength(*d->cursor(), c->mb_index, c->transform_8x8, c->mb_x > 0, c->mb_y > 0);
    if (deblock_->Mode == 1 || c->mb_x != width_mbs_ - 1 || c->mb_y <= first_row) return 0;
    const int row = c->mb_y;
    // A false result means another job failed; returning 0 leaves that job's code as the one
    // reported.
    if (!WaitFor([&] { return load(store->row_finished[row - 1]) != 0; })) return 0;
    const auto filter = [&](int r) {
        const int start = r * width_mbs_;
        const int cstride = luma_stride_ / 2;
        return deblock_->FilterRow(target_[0] + 16 * r * static_cast<ptrdiff_t>(luma_stride_),
                                   target_[1] + 8 * r * static_cast<ptrdiff_t>(cstride),
                                   target_[2] + 8 * r * static_cast<ptrdiff_t>(cstride), arrays->qp + start,
                                   arrays->qp_chroma + start, arrays->mb_type + start, start);
    };
    // Row r − 1 only now: row r has predicted from its unfiltered samples.
    if (uint32_t rc = filter(row - 1)) return rc;
    // Marks that the row above has been filtered and that this row may be filtered next, by
    // whichever job completes the row below.
    store_release(store->row_finished[row], uint8_t{1});
    // The last row has no row below that could still predict from it, so it is filtered at once.
    if (row == row_end_ - 1) return filter(row);
    return 0;
}

// Turns a macroblock index into sample addresses. Index 45 with 20 macroblocks per row and a luma
// stride of 384 is column 5 of row 2: the luma offset is 16 * 2 * 384 + 80 = 12368, the chroma
// offset 8 * 2 * 192 + 40 = 3112. The same offsets are applied to the references, so these must
// have the target's strides.
void krvCDecSliceData::PlaceMb(krvMbContext* c, int index, bool references) const {
    const int column = index % width_mbs_, row = index / width_mbs_;
    const ptrdiff_t luma = 16 * static_cast<ptrdiff_t>(row) * luma_stride_ + 16 * column;
    const ptrdiff_t chroma = 8 * static_cast<ptrdiff_t>(row) * (luma_stride_ / 2) + 8 * column;
    c->plane[0] = target_[0] + luma;
    c->plane[1] = target_[1] + chroma;
    c->plane[2] = target_[2] + chroma;
    for (int i = 0; references && i < ref_count_; ++i) {
        c->ref_plane[i][0] = ref_[i][0] + luma;
        c->ref_plane[i][1] = ref_[i][1] + chroma;
        c->ref_plane[i][2] = ref_[i][2] + chroma;
    }
}

// Gives a worker slot the settings that SetPps puts on the object's own decoder and context. It
// runs on every pipelined SetPps, because the slots outlive a change of parameters and would
// otherwise keep the old ones.
void krvCDecSliceData::ConfigureSlot(int slot) {
    krvMbContext* c = contexts_[slot];
    krvCMbDecoder* d = decoders_[slot];
    d->SelectEntropy(pps_->entropy_coding_mode_flag, 0);
    d->SelectReconstruction(pps_->pic_scaling_matrix_present_flag, pps_->scaling_list, pps_->scaling_list + 6);
    d->deferred = 1;
    d->store = store;
    d->core_stats = core_stats_;
    d->core_enabled = core_enabled_;
    c->width = static_cast<uint16_t>(width_);
    c->height = static_cast<uint16_t>(height_);
    c->width_mbs = static_cast<uint16_t>(width_mbs_);
    c->constrained_intra_pred_flag = static_cast<uint8_t>(pps_->constrained_intra_pred_flag);
    c->transform_8x8_mode_flag = static_cast<uint8_t>(pps_->transform_8x8_mode_flag);
    c->chroma_qp_index_offset = static_cast<int8_t>(pps_->chroma_qp_index_offset);
}

// Creates the macroblock decoder on the embedded context and then the statistics collector. If
// either is missing, both are released, and a failure that came without a code is reported as
// kSliceDataInitFailed.
uint32_t krvCDecSliceData::Init(int kind) {
    uint32_t rc = 0;
    decoder_.reset(krvCreateMbDecoder(alloc_context_, kind, cpu_flags_, &context_, &rc));
    if (decoder_) collector_ = krvCDecCollector::Create(alloc_context_, &rc);
    if (!decoder_ || !collector_) {
        Uninit();
        return rc ? rc : kSliceDataInitFailed;
    }
    return 0;
}

// Slots 1 to 3 are the ones owned through own_decoders_ and own_contexts_; slot 0 stands for
// decoder_ and context_. A decoder is destroyed before its context because it was created on that
// context.
void krvCDecSliceData::Uninit() {
    for (int i = 1; i < 4; ++i) {
        own_decoders_[i].reset();
        own_contexts_[i].reset();
        contexts_[i] = nullptr;
        decoders_[i] = nullptr;
    }
    created_slots_ = 0;
    collector_.reset();
    decoder_.reset();
}

// The enable flag is kept as a pointer and read at each macroblock, so it can be switched without
// calling this again. Needs a successful Init, as decoder_ is used unchecked.
void krvCDecSliceData::SetCoreStats(krvDecStats* stats, const int32_t* enabled) {
    core_stats_ = stats;
    core_enabled_ = enabled;
    decoder_->core_stats = stats;
    decoder_->core_enabled = enabled;
    for (int i = 1; i < created_slots_; ++i) {
        decoders_[i]->core_stats = stats;
        decoders_[i]->core_enabled = enabled;
    }
}

void krvCDecSliceData::SetTranscoderRecords(krvTrcDecoderSide* side) {
    trc_ = side;
    decoder_->trc = side;
}

void krvCDecSliceData::FreeRowBuffers() {
    if (decoder_) decoder_->FreeRowBuffers();
    for (int i = 1; i < 4; ++i)
        if (own_decoders_[i]) own_decoders_[i]->FreeRowBuffers();
}

// Buffers of the old width go before the new size is taken. A pic_width_in_mbs_minus1 of 119 gives
// 120 macroblocks and 1920 samples. Worker slots that exist already are resized here, while those
// created later take their width in SetPps, so the size has to be set first. On failure the row
// buffers of all decoders are dropped together.
uint32_t krvCDecSliceData::SetPictureSize(const krvCSpsNal* sps, int) {
    FreeRowBuffers();
    width_mbs_ = sps->pic_width_in_mbs_minus1 + 1;
    height_mbs_ = sps->pic_height_in_map_units_minus1 + 1;
    width_ = 16 * width_mbs_;
    height_ = 16 * height_mbs_;
    mb_count_ = width_mbs_ * height_mbs_;
    context_.width = static_cast<uint16_t>(width_);
    context_.height = static_cast<uint16_t>(height_);
    context_.width_mbs = static_cast<uint16_t>(width_mbs_);
    uint32_t rc = decoder_->AllocRowBuffers(width_);
    for (int i = 1; i < created_slots_ && rc == 0; ++i) {
        contexts_[i]->width = static_cast<uint16_t>(width_);
        contexts_[i]->height = static_cast<uint16_t>(height_);
        contexts_[i]->width_mbs = static_cast<uint16_t>(width_mbs_);
        rc = decoders_[i]->AllocRowBuffers(width_);
    }
    if (rc) FreeRowBuffers();
    return rc;
}

// Makes the parameters active and, in pipelined mode, prepares the worker slots. The pointer is
// kept and read again at slice start, so the parameters must outlive their use here. mode, store
// and sc_level are passed on at this point and have to be set beforehand.
uint32_t krvCDecSliceData::SetPps(const krvCPpsNal* pps) {
    if (!pps) return kSliceDataNullPps;
    pps_ = pps;
    decoder_->SelectEntropy(pps->entropy_coding_mode_flag, sc_level);
    const uint8_t* const* lists = pps->scaling_list;
    uint32_t rc = decoder_->SelectReconstruction(pps->pic_scaling_matrix_present_flag, lists, lists + 6);
    decoder_->deferred = mode == krv_slice_mode::pipelined;
    decoder_->store = store;
    context_.constrained_intra_pred_flag = static_cast<uint8_t>(pps->constrained_intra_pred_flag);
    context_.transform_8x8_mode_flag = static_cast<uint8_t>(pps->transform_8x8_mode_flag);
    context_.chroma_qp_index_offset = static_cast<int8_t>(pps->chroma_qp_index_offset);
    if (rc || mode != krv_slice_mode::pipelined) return rc;

    // The pipeline: a parser and one (CABAC) or two (CAVLC) reconstruction threads.
    const int needed = pps->entropy_coding_mode_flag ? 2 : 3;
    // The jobs busy-wait on one another, so pipelining is refused unless the pool has a thread for
    // each of them.
    if (!threads_ || needed > threads_->ActiveThreadNum()) return kSliceDataTooFewThreads;
    contexts_[0] = &context_;
    decoders_[0] = decoder_.get();
    if (created_slots_ < 1) created_slots_ = 1;
    // Slots are only ever added: going from CABAC to CAVLC creates slot 2, and going back keeps it
    // with needed_threads_ at 2, so a later switch allocates nothing.
    for (int slot = created_slots_; slot < needed; ++slot) {
        auto* c = static_cast<krvMbContext*>(ns_util::krv_aligned_calloc(sizeof(krvMbContext), alloc_context_, 0));
        uint32_t made = c ? 0 : kSliceDataNoThreadSlot;
        krvCMbDecoder* d = c ? krvCreateMbDecoder(alloc_context_, 0, cpu_flags_, c, &made) : nullptr;
        // The decoder is deleted here, before the branch below frees the context it was created
        // on.
        if (d && (made = d->AllocRowBuffers(width_)) != 0) {
            delete d;
            d = nullptr;
        }
        if (!d) {
            // Only the slots go; the object keeps decoding serially.
            ns_util::krv_aligned_free(c);
            for (int i = 1; i < 4; ++i) {
                own_decoders_[i].reset();
                own_contexts_[i].reset();
                contexts_[i] = nullptr;
                decoders_[i] = nullptr;
            }
            // With the count back at 1, the next pipelined SetPps tries to create the slots again.
            created_slots_ = 1;
            return made ? made : kSliceDataNoThreadSlot;
        }
        own_contexts_[slot].reset(c);
        own_decoders_[slot].reset(d);
        // These plain pointers let DecodeSlice address slot 0, owned elsewhere, and the worker
        // slots in the same way.
        contexts_[slot] = c;
        decoders_[slot] = d;
        created_slots_ = slot + 1;
    }
    needed_threads_ = needed;
    // Runs over the created slots and not just the needed ones, so a slot idle under CABAC doesn't
    // keep outdated settings.
    for (int slot = 1; slot < created_slots_; ++slot)
        ConfigureSlot(slot);
    return 0;
}

// Takes over the three plane addresses and the luma stride. The chroma stride is not asked for:
// the code uses half the luma stride throughout, so the picture must be laid out that way.
uint32_t krvCDecSliceData::SetTargetPicture(const krvCYuvPicture* picture) {
    if (!picture || !picture->y() || !picture->u() || !picture->v()) return kSliceDataNullPicture;
    target_[0] = picture->y();
    target_[1] = picture->u();
    target_[2] = picture->v();
    luma_stride_ = picture->luma_stride();
    return 0;
}

// Loads the planes, states and ids of list 0, with the count limited to 0..16 (−3 becomes 0, 20
// becomes 16). Planes are demanded only of pictures in the reference or non-existing state; others
// pass with their state noted in the context. A failure leaves the list partly replaced, so no
// slice should be decoded after it. Without a slots array the list position serves as the id.
uint32_t krvCDecSliceData::SetRefList(krvCYuvPicture* const* list, const int8_t* slots, int count) {
    ref_count_ = count < 0 ? 0 : count > 16 ? 16 : count;
    for (int i = 0; i < ref_count_; ++i) {
        const krvCYuvPicture* p = list[i];
        if (!p) return kSliceDataNullReference;
        if ((p->state == kPicReference || p->state == kPicNonExisting) && (!p->y() || !p->u() || !p->v()))
            return kSliceDataNullReference;
        ref_[i][0] = p->y();
        ref_[i][1] = p->u();
        ref_[i][2] = p->v();
        context_.ref_state[i] = static_cast<uint8_t>(p->state);
        context_.ref_pic_id[i] = slots ? slots[i] : static_cast<int8_t>(i);
    }
    // Clears what a longer list of an earlier slice left behind.
    for (int i = ref_count_; i < 16; ++i)
        context_.ref_state[i] = 0;
    return 0;
}

uint32_t krvCDecSliceData::StartSlice(krvCDecBitstream* reader) {
    if (!pps_) return kSliceDataNoPps;
    return BeginSlice(reader, true);
}

// Sets up the context and entropy decoder for a new slice. With pixels false the stride and
// prediction weights are left untouched, for the parse-only variants.
uint32_t krvCDecSliceData::BeginSlice(krvCDecBitstream* reader, bool pixels) {
    const krvCSliceNalHeader& h = *header;
    // Adds 26 to the two offsets and wraps into 0..51; 78 is 26 + 52, and the second modulo
    // handles sums that are still negative. An initial value of 0 with a delta of −30 gives 48 %
    // 52 = 48, which is −4 wrapped.
    context_.qp = static_cast<int8_t>(((pps_->pic_init_qp_minus26 + h.slice_qp_delta + 78) % 52 + 52) % 52);
    context_.num_ref_idx_l0_active = static_cast<uint8_t>(h.num_ref_idx_l0_active_minus1 + 1);
    // The added 1 gives a slice starting at macroblock 0 the number 1, so no slice is numbered 0.
    context_.slice_num = h.first_mb_in_slice + 1;
    context_.skip_run = -1;
    const int type = h.SliceTypeMod5();
    if (pixels) {
        context_.stride = luma_stride_;
        context_.weights =
            type == krvCSliceNalHeader::kSliceP && pps_->weighted_pred_flag ? &h.pred_weight_table : nullptr;
    }
    decoder_->slice_type = type;
    current_ = h.first_mb_in_slice;
    if (pixels && type == krvCSliceNalHeader::kSliceP && trc_ && trc_->picture) {
        // Non-zero exactly when the slice weighs the luma of an active reference explicitly.
        uint32_t word = 0;
        if (context_.weights)
            for (int i = 0; i < context_.num_ref_idx_l0_active && i < 16; ++i)
                word |= static_cast<uint32_t>(context_.weights->luma_weight_l0_flag[i]);
        // Slices of one picture may run on several workers.
        std::atomic_ref<uint32_t>(trc_->picture->wp_word).store(word, std::memory_order_relaxed);
    }
    // Tested this late, a null reader fails after the context already holds the new slice's
    // values.
    if (!reader) return kSliceDataNullReader;
    decoder_->SetBitReader(reader);
    if (pps_->entropy_coding_mode_flag)
        return decoder_->InitCabac(type == krvCSliceNalHeader::kSliceI ? kCabacModelI : h.cabac_init_idc, context_.qp);
    return 0;
}

// Moves context and cursor to a macroblock, after range checks that leave both unchanged on error.
// A direct successor in the same row just steps the pointers: from 44 to 45 with 20 per row, luma
// moves by 16 samples and chroma by 8. Index 60 is column 0 and gets the full computation, as does
// the first macroblock of a slice even if it follows the previous slice directly.
uint32_t krvCDecSliceData::StartMb(krvMbContext* c, krvCMbDecoder* decoder, int index) {
    if (index >= mb_count_) return kSliceDataMbBeyondPicture;
    if (index >= end_mb || index < first_mb) return kSliceDataMbOutsideSlice;
    const int column = index % width_mbs_, row = index / width_mbs_;
    const bool next_in_row = index > c->mb_index && index == c->mb_index + 1 && column > 0 &&
                             index > header->first_mb_in_slice;
    c->mb_index = index;
    c->mb_x = static_cast<uint16_t>(column);
    c->mb_y = static_cast<uint16_t>(row);
    const int refs = decoder->slice_type == krvCSliceNalHeader::kSliceI ? 0 : ref_count_;
    if (next_in_row) {
        c->plane[0] += 16;
        c->plane[1] += 8;
        c->plane[2] += 8;
        for (int i = 0; i < refs; ++i) {
            c->ref_plane[i][0] += 16;
            c->ref_plane[i][1] += 8;
            c->ref_plane[i][2] += 8;
        }
        decoder->AdvanceMbInfoCursor();
        return 0;
    }
    const ptrdiff_t luma = 16 * static_cast<ptrdiff_t>(row) * luma_stride_ + 16 * column;
    const ptrdiff_t chroma = 8 * static_cast<ptrdiff_t>(row) * (luma_stride_ / 2) + 8 * column;
    c->plane[0] = target_[0] + luma;
    c->plane[1] = target_[1] + chroma;
    c->plane[2] = target_[2] + chroma;
    for (int i = 0; i < refs; ++i) {
        c->ref_plane[i][0] = ref_[i][0] + luma;
        c->ref_plane[i][1] = ref_[i][1] + chroma;
        c->ref_plane[i][2] = ref_[i][2] + chroma;
    }
    decoder->SetMbInfoCursor(arrays, index, width_mbs_);
    return 0;
}

// Closes a macroblock in serial mode: edge strengths, the row filter when the last column is
// reached, statistics and the step to the next index. The counters and current_ advance even when
// the filter fails, and its code is returned afterwards.
uint32_t krvCDecSliceData::FinishMb() {
    const krvMbContext& c = context_;
    uint32_t rc = 0;
    if (deblock_ && deblock_->Allocated) {
        // Edges with another slice's macroblocks, which may be under decoding on another
        // thread, are left to the picture's end: the core recomputes each slice's first row.
        const int32_t* slice = arrays->slice_num + c.mb_index;
        // The position test has to come first: at column 0 or in the top row, the neighbour's
        // entry would belong to another row or lie before the array.
        const bool left = c.mb_x > 0 && krvLoadSliceNum(slice - 1) == c.slice_num;
        const bool top = c.mb_y > 0 && krvLoadSliceNum(slice - width_mbs_) == c.slice_num;
        deblock_->ComputeMbStrength(*decoder_->cursor(), c.mb_index, c.transform_8x8, left, top);
        if (deblock_->Mode != 1 && c.mb_x == width_mbs_ - 1) {
            const int row_start = c.mb_y * width_mbs_;
            const int cstride = luma_stride_ / 2;
            rc = deblock_->FilterRow(target_[0] + 16 * c.mb_y * static_cast<ptrdiff_t>(luma_stride_),
                                     target_[1] + 8 * c.mb_y * static_cast<ptrdiff_t>(cstride),
                                     target_[2] + 8 * c.mb_y * static_cast<ptrdiff_t>(cstride), arrays->qp + row_start,
                                     arrays->qp_chroma + row_start, arrays->mb_type + row_start, row_start);
        }
    }
    ++collector_->stats.decoded_mbs;
    collector_->stats.qp_sum += static_cast<uint32_t>(c.qp);
    ++current_;
    return rc;
}

// Decodes the slice in the configured mode; a mode that is neither pipelined nor serial returns 0
// without reading anything. In pipelined mode it returns only after the pool has been waited for.
uint32_t krvCDecSliceData::DecodeSlice(krvCDecBitstream* reader) {
    collector_->SetEnabled(0);
    if (mode == krv_slice_mode::pipelined) {
        ns_util::krvCThreadMgr* pool = threads_ ? threads_->GetThreadMgr() : nullptr;
        if (!pool) return kSliceDataNoPool;
        if (!pps_) return kSliceDataNoPps;
        if (!reader) return kSliceDataNullReader;
        // The row after the slice's last: an end_mb of 100 with 20 per row gives 5, so rows up to
        // 4 are handed out.
        row_end_ = end_mb / width_mbs_;
        parse_finished_ = 0;
        abort_ = 0;
        failure_ = 0;
        parser_current_ = header->first_mb_in_slice;
        // The slice's first row leaves DeblockAfterMb without setting its flag. If it weren't
        // preset here, the job at the end of the second row would wait for it forever.
        store->row_finished[header->first_mb_in_slice / width_mbs_] = 1;
        row_lock_.Reset();
        uint32_t submitted = 0;
        // Slot 0 is the parser and is submitted first, so a reconstruction job is never queued
        // without the job it waits for. The parameter blocks are members because the jobs hold
        // pointers to them.
        for (int i = 0; i < needed_threads_; ++i) {
            params_[i] = {header->first_mb_in_slice, contexts_[i], decoders_[i], i == 0 ? 1 : 0, reader};
            submitted = pool->Run(this, &params_[i]);
            if (submitted & 0xffff) break;
            submitted = 0;
        }
        // Jobs already submitted still use the reader, the parameter blocks and the contexts, so
        // they are waited for even when a later submission failed.
        pool->Wait(-1);
        const uint32_t result = pool->GetResult();
        const uint32_t failure = load(failure_);
        // A failed submission is reported first, then the earliest failure of a job, and the
        // pool's own result last.
        return submitted ? submitted : failure ? failure : result;
    }
    if (mode != krv_slice_mode::serial) return 0;
    context_.mb_index = -1;
    if (uint32_t rc = StartSlice(reader)) return rc;
    const int type = header->SliceTypeMod5();
    krvCDecBitstream::Range range;
    reader->GetRange(&range);
    const int64_t limit = range.length * int64_t{8};
    for (;;) {
        if (uint32_t rc = StartMb(&context_, decoder_.get(), current_)) return rc;
        const auto position = [&] {
            return decoder_->cabac ? decoder_->cabac_syntax()->BitsConsumed() : reader->BitsConsumed();
        };
        const bool stats = core_enabled_ && *core_enabled_ && core_stats_ && core_stats_->mb_records;
        const int64_t before = stats ? position() : 0;
        if (uint32_t rc = decoder_->DecodeMb(type)) return rc;
        // A skip run ends the macroblock without an end-of-slice test (CAVLC), as does a
        // skipped macroblock's (CABAC reads it after every macroblock).
        const bool pending = !decoder_->cabac && context_.skip_run > 0;
        const uint32_t ended = pending ? 0 : decoder_->syntax()->ReadEndOfSlice();
        const int64_t used = position();
        if (stats) {
            const auto bits = static_cast<uint32_t>(used - before);
            std::memcpy(core_stats_->mb_records + kMbRecordBytes * static_cast<size_t>(context_.mb_index) +
                            mb_record::kBits,
                        &bits, 4);
        }
        if (used > limit) return kSliceDataPastData;
        // Set before FinishMb because the parse-only variant reads it there to decide whether the
        // macroblock counts.
        last_in_slice_ = ended != 0;
        if (uint32_t rc = FinishMb()) return rc;
        if (ended) return 0;
        // Parse control 1 looks no further than the first macroblock with a non-zero cbp, so the
        // slice is left early and without an error.
        if (parse_only_ && parse_control == 1 && context_.cbp != 0) return 0;
    }
}

// ---- parse only

krvCParseDecSliceData::krvCParseDecSliceData(uintptr_t alloc_context, ns_util::krvCThreadMgrWrapper* threads,
                                             uint32_t cpu_flags, krvCDeblock* deblock)
    : krvCDecSliceData(alloc_context, threads, cpu_flags, deblock) {
    parse_only_ = true;
}

// Selects only what parsing needs: the scaling matrices and the worker slots of the base version
// are left out, as no samples are reconstructed.
uint32_t krvCParseDecSliceData::SetPps(const krvCPpsNal* pps) {
    if (!pps) return kParseSliceNullPps;
    pps_ = pps;
    decoder_->SelectEntropy(pps->entropy_coding_mode_flag, sc_level);
    decoder_->deferred = mode == krv_slice_mode::pipelined;
    context_.constrained_intra_pred_flag = static_cast<uint8_t>(pps->constrained_intra_pred_flag);
    context_.transform_8x8_mode_flag = static_cast<uint8_t>(pps->transform_8x8_mode_flag);
    context_.chroma_qp_index_offset = static_cast<int8_t>(pps->chroma_qp_index_offset);
    return 0;
}

// Takes just states and ids, so pictures without sample planes are accepted; a null entry still
// fails.
uint32_t krvCParseDecSliceData::SetRefList(krvCYuvPicture* const* list, const int8_t* slots, int count) {
    ref_count_ = count < 0 ? 0 : count > 16 ? 16 : count;
    for (int i = 0; i < ref_count_; ++i) {
        if (!list[i]) return kParseSliceNullReference;
        context_.ref_state[i] = static_cast<uint8_t>(list[i]->state);
        context_.ref_pic_id[i] = slots ? slots[i] : static_cast<int8_t>(i);
    }
    for (int i = ref_count_; i < 16; ++i)
        context_.ref_state[i] = 0;
    return 0;
}

// The cursor is placed once per slice here and then advanced by FinishMb, since this variant's
// StartMb doesn't move it.
uint32_t krvCParseDecSliceData::StartSlice(krvCDecBitstream* reader) {
    if (!pps_) return kParseSliceNoPps;
    decoder_->SetMbInfoCursor(arrays, header->first_mb_in_slice, width_mbs_);
    return BeginSlice(reader, false);
}

uint32_t krvCParseDecSliceData::StartMb(krvMbContext* c, krvCMbDecoder*, int index) {
    if (index >= mb_count_) return kParseSliceMbBeyondPicture;
    if (index >= end_mb || index < first_mb) return kParseSliceMbOutsideSlice;
    c->mb_index = index;
    c->mb_x = static_cast<uint16_t>(index % width_mbs_);
    c->mb_y = static_cast<uint16_t>(index / width_mbs_);
    return 0;
}

uint32_t krvCParseDecSliceData::FinishMb() {
    // With parse control 1 only the macroblock the slice stops at counts: the first with a
    // coded residual, or the slice's last.
    if (parse_control != 1 || context_.cbp != 0 || last_in_slice_) {
        ++collector_->stats.decoded_mbs;
        collector_->stats.qp_sum += static_cast<uint32_t>(context_.qp);
    }
    // Has to happen for uncounted macroblocks too, or the cursor would fall behind current_.
    decoder_->AdvanceMbInfoCursor();
    ++current_;
    return 0;
}

// ---- screen content

void krvScSliceMaps::SetTarget(const krvCYuvPicture* picture) {
    target = picture ? static_cast<krvScreenRecord*>(picture->screen_record) : nullptr;
}

// Fills all 16 entries, so positions past the count, null pictures and pictures without a record
// end up as null with a screen flag of 0.
void krvScSliceMaps::SetRefs(krvMbContext* c, krvCYuvPicture* const* list, int count) {
    for (int i = 0; i < 16; ++i) {
        refs[i] = i < count && list[i] ? static_cast<krvScreenRecord*>(list[i]->screen_record) : nullptr;
        c->ref_screen_flag[i] = refs[i] && refs[i]->screen_flag ? 1 : 0;
    }
}

void krvScSliceMaps::ClearRefs(krvMbContext* c) {
    std::memset(c->ref_screen_flag, 0, sizeof c->ref_screen_flag);
    std::memset(c->ref_static_entry, 0, sizeof c->ref_static_entry);
}

// Points the context at the macroblock's word in each static map, null where a picture has no
// record or no map.
void krvScSliceMaps::Place(krvMbContext* c, int index, bool i_slice, int ref_count) const {
    c->static_entry = target && target->static_map ? target->static_map + index : nullptr;
    if (i_slice) return;
    for (int i = 0; i < ref_count; ++i)
        c->ref_static_entry[i] = refs[i] && refs[i]->static_map ? refs[i]->static_map + index : nullptr;
}

uint32_t krvCScDecSliceData::SetTargetPicture(const krvCYuvPicture* picture) {
    if (const uint32_t rc = krvCDecSliceData::SetTargetPicture(picture)) return rc;
    maps_.SetTarget(picture);
    return 0;
}

// Checks the whole list before the base version changes anything, and asks for a screen record
// besides the planes. The limited count is computed again here because ref_count_ still belongs to
// the previous list at this point.
uint32_t krvCScDecSliceData::SetRefList(krvCYuvPicture* const* list, const int8_t* slots, int count) {
    const int n = count < 0 ? 0 : count > 16 ? 16 : count;
    for (int i = 0; i < n; ++i) {
        const krvCYuvPicture* p = list[i];
        if (!p) return kScSliceBadReference;
        if ((p->state == kPicReference || p->state == kPicNonExisting) &&
            (!p->y() || !p->u() || !p->v() || !p->screen_record))
            return kScSliceBadReference;
    }
    if (krvCDecSliceData::SetRefList(list, slots, count)) return kScSliceBadReference;
    maps_.SetRefs(&context_, list, n);
    return 0;
}

uint32_t krvCScDecSliceData::StartSlice(krvCDecBitstream* reader) {
    if (header->SliceTypeMod5() == krvCSliceNalHeader::kSliceI) krvScSliceMaps::ClearRefs(&context_);
    const uint32_t rc = krvCDecSliceData::StartSlice(reader);
    // Must follow the base call, which is what writes the stride into the context.
    sc_decoder()->SetTextStride(context_.stride);
    return rc;
}

uint32_t krvCScDecSliceData::StartMb(krvMbContext* c, krvCMbDecoder* decoder, int index) {
    if (const uint32_t rc = krvCDecSliceData::StartMb(c, decoder, index)) return rc;
    const bool i_slice = decoder->slice_type == krvCSliceNalHeader::kSliceI;
    maps_.Place(c, index, i_slice, ref_count_);
    if (i_slice && sc_decoder()->sc_level() == 2)
        for (int p = 0; p < 3; ++p)
            c->ref_plane[0][p] = c->plane[p];
    return 0;
}

uint32_t krvCScDecSliceData::FinishMb() {
    const uint32_t rc = krvCDecSliceData::FinishMb();
    collector_->stats.static_mbs += static_cast<uint32_t>(sc_decoder()->static_flag());
    return rc;
}

// ---- parse-only screen content

void krvCParseScDecSliceData::FreeScBuffers() {
    // Iterates over the addresses of the members so that each pointer is also cleared, and a
    // repeated call can't free the same block twice.
    for (uint8_t** b : {&scratch_, &luma_, &cb_, &cr_}) {
        ns_util::krv_aligned_free(*b);
        *b = nullptr;
    }
    FreeRowBuffers();
}

// Allocates room for two macroblock rows in place of a picture. At a width of 1920, luma takes 32
// * 1920 bytes, each chroma plane 8 * 1920 (two rows of 8 lines of 960), and scratch_ one luma row
// of 16 * 1920. The base call comes first because it sets width_.
uint32_t krvCParseScDecSliceData::SetPictureSize(const krvCSpsNal* sps, int worker_records) {
    FreeScBuffers();
    if (const uint32_t rc = krvCParseDecSliceData::SetPictureSize(sps, worker_records)) return rc;
    const size_t w = static_cast<size_t>(width_);
    scratch_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(16 * w, alloc_context_, 0));
    luma_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(32 * w, alloc_context_, 0));
    cb_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(8 * w, alloc_context_, 0));
    cr_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(8 * w, alloc_context_, 0));
    if (!scratch_ || !luma_ || !cb_ || !cr_) {
        FreeScBuffers();
        return kParseScSliceNoBuffers;
    }
    return 0;
}

uint32_t krvCParseScDecSliceData::SetPps(const krvCPpsNal* pps) {
    if (!pps) return kParseScSliceNullPps;
    return krvCParseDecSliceData::SetPps(pps);
}

// The planes are neither checked nor stored: StartMb places macroblocks in the object's own row
// buffers, and only the screen record is taken from the picture.
uint32_t krvCParseScDecSliceData::SetTargetPicture(const krvCYuvPicture* picture) {
    maps_.SetTarget(picture);
    return 0;
}

uint32_t krvCParseScDecSliceData::SetRefList(krvCYuvPicture* const* list, const int8_t* slots, int count) {
    if (krvCParseDecSliceData::SetRefList(list, slots, count)) return kParseScSliceNullReference;
    maps_.SetRefs(&context_, list, ref_count_);
    return 0;
}

uint32_t krvCParseScDecSliceData::StartSlice(krvCDecBitstream* reader) {
    if (!pps_) return kParseScSliceNoPps;
    if (header->SliceTypeMod5() == krvCSliceNalHeader::kSliceI) krvScSliceMaps::ClearRefs(&context_);
    const uint32_t rc = krvCParseDecSliceData::StartSlice(reader);
    // The row buffers are packed at the picture width, and the parse-only slice start leaves the
    // stride alone, so it is set here.
    context_.stride = width_;
    sc_decoder()->SetTextStride(width_);
    return rc;
}

// Places the macroblock in a window of two rows whose upper one is first_row_. For a slice
// starting in row 3, rows 3 and 4 fill the halves; the first macroblock of row 5 moves row 4 up,
// first_row_ becomes 4, and row 5 is written below it. The condition is then false for the rest of
// that row, so the move happens once.
uint32_t krvCParseScDecSliceData::StartMb(krvMbContext* c, krvCMbDecoder* decoder, int index) {
    if (index >= mb_count_) return kParseScSliceMbBeyondPicture;
    if (index >= end_mb || index < first_mb) return kParseScSliceMbOutsideSlice;
    const int column = index % width_mbs_, row = index / width_mbs_;
    c->mb_index = index;
    c->mb_x = static_cast<uint16_t>(column);
    c->mb_y = static_cast<uint16_t>(row);
    if (index == header->first_mb_in_slice) first_row_ = row;
    const size_t stride = static_cast<size_t>(width_);
    if (row > first_row_ + 1) {
        // The row below the held pair: the second becomes the first, the new row takes
        // the second's place.
        for (uint8_t* rows : {luma_, cb_, cr_}) {
            // One macroblock row in bytes: 16 lines of the full stride for luma, 8 lines of half
            // the stride for chroma, which is 4 * stride.
            const size_t half = rows == luma_ ? 16 * stride : 4 * stride;
            std::memcpy(scratch_, rows, half);
            std::memcpy(rows, rows + half, half);
            std::memcpy(rows + half, scratch_, half);
        }
        ++first_row_;
    }
    const bool second = row > first_row_;
    c->plane[0] = luma_ + 16 * column + (second ? 16 * stride : 0);
    c->plane[1] = cb_ + 8 * column + (second ? 8 * (stride / 2) : 0);
    c->plane[2] = cr_ + 8 * column + (second ? 8 * (stride / 2) : 0);
    maps_.Place(c, index, decoder->slice_type == krvCSliceNalHeader::kSliceI, ref_count_);
    return 0;
}

uint32_t krvCParseScDecSliceData::FinishMb() {
    const uint32_t rc = krvCParseDecSliceData::FinishMb();
    collector_->stats.static_mbs += static_cast<uint32_t>(sc_decoder()->static_flag());
    return rc;
}

// Chooses the class from kind: a low half-byte of 1 means screen content, a value of 2 above it
// parse only. So 0x21 gives the parse-only screen variant, 0x01 the screen variant and 0x10 the
// plain one.
krvCDecSliceData* krvCreateDecSliceData(uintptr_t alloc_context, ns_util::krvCThreadMgrWrapper* threads, int kind,
                                        uint32_t cpu_flags, krvCDeblock* deblock, uint32_t* result) {
    // Decoder mode 2 parses only.
    const bool screen = (kind & 0xF) == 1, parse_only = kind >> 4 == 2;
    std::unique_ptr<krvCDecSliceData> s;
    if (parse_only && screen)
        s = ns_util::krv_make_unique<krvCParseScDecSliceData>(alloc_context, threads, cpu_flags, deblock);
    else if (parse_only)
        s = ns_util::krv_make_unique<krvCParseDecSliceData>(alloc_context, threads, cpu_flags, deblock);
    else if (screen)
        s = ns_util::krv_make_unique<krvCScDecSliceData>(alloc_context, threads, cpu_flags, deblock);
    else
        s = ns_util::krv_make_unique<krvCDecSliceData>(alloc_context, threads, cpu_flags, deblock);
    uint32_t rc = s ? s->Init(kind) : kSliceDataNotCreated;
    // A code with a non-zero low half destroys the object, so null is returned with that code in
    // result; other codes are reported as 0.
    if (s && (rc & 0xffff))
        s.reset();
    else if (s)
        rc = 0;
    if (result) *result = rc;
    return s.release();  // the caller owns it
}

}  // namespace ns_avc
