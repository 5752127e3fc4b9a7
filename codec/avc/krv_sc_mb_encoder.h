// The macroblock encoder of screen content. Besides the H.264 macroblock types it codes the
// two kinds of its own that the screen-content decoder reads, both written as I-type 26 (26
// in I slices, 31 in P slices): text macroblocks, whose planes are line values and small
// palettes (krv_enc_text_quant.h, krv_enc_text_writer.h), and in I slices region copies,
// which copy a block of the picture itself by a whole-sample displacement and may add chroma
// residual. Inter residual may be coded without a transform. Every macroblock leaves a coded
// word: 1 where it shows what an earlier picture or a text macroblock showed unchanged, which
// later pictures' decisions read and which keeps the loop filter off such areas.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_enc_text_quant.h"
#include "codec/avc/krv_enc_text_writer.h"
#include "codec/avc/krv_mb_encoder.h"

namespace ns_avc {

inline constexpr krv_result kScMbEncNoText = 0xF9B3FFEE;

class krvCScMbEncoder final : public krvCMbEncoder {
public:
    using krvCMbEncoder::krvCMbEncoder;

    krv_result Init() override;
    // As the base; the text mode comes with the picture: 2 where I slices may copy from the
    // picture being made (the decoder then reads the copy and screen-residual flags, and
    // every macroblock's vectors start at zero), else 1.
    krv_result SetPicture(const krvLayerEncodeConfig* params, int slice_qp) override;
    void StartCabac(int init_idc, int qp) override;
    void StartMb() override;
    void EndMb() override;

    // The screen analysis' three arrays (class, value 1, value 2), one byte per macroblock,
    // at macroblock `offset`; nothing when base is null.
    void SetScCursors(const uint8_t* const* base, int offset) {
        if (!base) return;
        for (int i = 0; i < 3; ++i)
            cursors_[i] = base[i] ? const_cast<uint8_t*>(base[i]) + offset : nullptr;
    }
    void AdvanceScCursors() {
        for (uint8_t*& c : cursors_)
            if (c) ++c;
    }
    // This picture's coded words, one per macroblock (null: none kept).
    void SetCodedWords(uint32_t* words) { coded_words_ = words; }
    int text_mode() const { return text_mode_; }

protected:
    krv_result EncodeIMb() override;
    krv_result EncodeIntraMb() override;
    krv_result EncodeInterMb() override;
    // A residual without transform (text mode 2) in this encoder's syntax; the rest as the
    // plain encoder writes it.
    krv_result WriteCodedInterMb() override;

private:
    krv_result EncodeTextMb();
    krv_result EncodeCopyMb();
    uint32_t CodedWord() const;

    uint8_t* cursors_[3] = {};
    std::unique_ptr<krvCEncTextQuantRecon> text_quant_;
    std::unique_ptr<krvCEncTextWriter> text_cavlc_;
    std::unique_ptr<krvCEncTextWriter> text_cabac_;
    krvCEncTextWriter* text_ = nullptr;
    int text_set_ = 0;  // the text records of the current macroblock; the other set is the previous one's
    uint8_t text_mode_ = 2;
    uint32_t* coded_words_ = nullptr;
};

}  // namespace ns_avc
