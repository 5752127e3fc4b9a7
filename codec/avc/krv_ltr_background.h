// A model of a layer's static background, kept for long-term references: a luma plane of the
// picture size assembled from 64x64 blocks of reconstructed pictures. After every reference
// P picture it finds the blocks that have stayed still for several frames but are missing
// from the model or differ from it, chooses at most a thirtieth of the picture's blocks, and
// marks their macroblocks so that they are coded with a finer quantiser (a QP offset of -8,
// or -6 for blocks with weaker support); once the picture is coded the chosen blocks are
// copied from its reconstruction into the model. Intra pictures, weighted prediction, a weak
// background and the first frame reset the model, and the next commit copies the whole
// picture.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_enc_distortion.h"
#include "codec/avc/krv_pic_stats.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

inline constexpr krv_result kLtrBgNoDistortion = 0xff9fffee;
inline constexpr krv_result kLtrBgAllocFailed = 0xff55ffef;

// QP offsets of the value map for the two kinds of chosen block.
inline constexpr int8_t kLtrBgStrongOffset = -8;
inline constexpr int8_t kLtrBgWeakOffset = -6;

class krvCLtrBackground : public ns_util::krv_aligned_object {
public:
    // Still frames a block needs before it is chosen, by the layer's temporal layer count:
    // one not yet in the model, and one in the model that differs from it.
    struct persistence {
        uint8_t missing, differing;
    };
    static constexpr persistence kPersistence[6] = {{18, 18}, {4, 8}, {3, 4}, {2, 3}, {1, 2}, {1, 2}};

    // `modulus`: the frame_num range (a power of two); null with kLtrBgNoDistortion when the
    // SAD kernels cannot be made.
    static std::unique_ptr<krvCLtrBackground> Create(uint32_t cpu_flags, uintptr_t owner, int32_t modulus,
                                                     krv_result* result);
    krvCLtrBackground(uintptr_t owner, uint32_t cpu_flags, int32_t modulus);
    virtual ~krvCLtrBackground();
    krvCLtrBackground(const krvCLtrBackground&) = delete;
    krvCLtrBackground& operator=(const krvCLtrBackground&) = delete;

    krv_result CreateDistortion();  // 0 or kLtrBgNoDistortion
    void DeleteDistortion();

    // Sizes the model for a width x height layer; nothing is kept while `enable` is 0.
    // 0 or kLtrBgAllocFailed (nothing kept).
    krv_result Alloc(int width, int height, int enable);
    krv_result Free();

    // The per-picture step, after background detection: `analysis` gives the block SADs
    // against `reference`, whose macroblock record (picture_record, a krvEncPicMbInfo; none:
    // no motion) brings its motion field; `background_map` and `background_percentage` come
    // from background detection (0 for intra pictures). 0 or kLtrBgAllocFailed.
    krv_result Update(const krvCYuvPicture* picture, int weighted, const krvPicStatsRecord* analysis,
                      const krvCYuvPicture* reference, int temporal_layers, int enable, int is_reference,
                      int background_percentage, const uint8_t* background_map);
    // Copies the chosen blocks (or, after a reset, the whole picture) of the coded picture's
    // reconstruction into the model and clears the flag map.
    void CommitFrame(const krvCYuvPicture* reconstructed);
    void AccumulateBlocks(const krvCYuvPicture* reconstructed, int whole);
    void Reset();

    // Whether a block of the current picture differs from the model's block: per 32x32
    // quadrant and in total for a whole block, by its 8x8 SADs for a block at the edge.
    bool BlockDiffers(const uint8_t* current, int current_stride, const uint8_t* background, int background_stride,
                      int block_width, int block_height) const;

    // Per macroblock: the QP offset of the last chosen block covering it, and 1 while the
    // current picture's chosen blocks cover it.
    const int8_t* value_map() const { return value_map_; }
    const int32_t* flag_map() const { return flag_map_; }
    const uint8_t* background_plane() const { return plane_; }
    int blocks_across() const { return blocks_across_; }
    int blocks_down() const { return blocks_down_; }
    int block_count() const { return block_count_; }
    int chosen_per_picture() const { return chosen_per_picture_; }
    int block_width(int bx) const;
    int block_height(int by) const;
    bool block_valid(int k) const { return valid_[k] != 0; }
    int block_decision(int k) const { return decision_[k]; }
    int refreshed_total() const { return refreshed_total_; }
    int noise_level() const { return noise_level_; }
    bool blocks_chosen() const { return blocks_chosen_ != 0; }
    bool refresh_all() const { return refresh_all_ != 0; }

private:
    struct top_entry {
        int32_t key;
        int32_t block;
    };

    void Analyse();
    void ClassifyBlock(int bx, int by, uint32_t t_sub, uint32_t t_mb);
    void RefineStaticBlocks();
    int ScoreBlocks();
    void Decide();
    void Insert(int32_t key, int32_t block);

    int Neighbours4(int k) const;
    int Neighbours8(int k) const;
    int Count4(const int32_t* flags, int k) const;  // set among the existing up, down, left, right blocks
    int Sum4(const int32_t* flags, int k) const;    // the same scaled to four neighbours
    int Sum8(const int32_t* flags, int k) const;    // set among all existing neighbours (not scaled)
    int MbsIn(int k) const;
    uint32_t BlockSad(int k) const;  // the 8x8 SADs of its macroblocks, from the statistics

    uintptr_t owner_;
    uint32_t cpu_flags_;
    int32_t modulus_;
    krvCEncDistortion* distortion_ = nullptr;
    int height_ = 0, width_ = 0;
    int blocks_across_ = 0, blocks_down_ = 0, block_count_ = 0;
    int mbs_across_ = 0, mbs_down_ = 0, mb_count_ = 0;
    const uint8_t* current_ = nullptr;
    int current_stride_ = 0;
    int temporal_layers_ = 1;
    const krvPicStatsRecord* analysis_ = nullptr;
    const uint8_t* background_map_ = nullptr;
    const uint32_t* motion_ = nullptr;
    int refreshed_total_ = 0;
    int noise_level_ = 0;
    int blocks_chosen_ = 0;
    int8_t* value_map_ = nullptr;
    int32_t* flag_map_ = nullptr;
    int refresh_all_ = 0;
    int enabled_ = 0;
    int chosen_per_picture_ = 0;
    int first_frame_ = 0;

    // Per block.
    int32_t* decision_ = nullptr;  // 0 none, 1 or 2 chosen
    int32_t* valid_ = nullptr;     // present in the model
    int32_t* still_ = nullptr;
    uint8_t* background_mbs_ = nullptr;
    uint8_t* sad_failure_ = nullptr;
    uint8_t* motion_failure_ = nullptr;
    int32_t* persistence_ = nullptr;
    int32_t* score_ = nullptr;
    top_entry* top_ = nullptr;  // ascending keys
    uint8_t* plane_ = nullptr;  // stride = width
};

}  // namespace ns_avc
