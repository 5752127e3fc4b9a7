/*
 * Turns a method id into a new algorithm object, and gives the threaded algorithms the means to
 * cut a picture into row bands and run them. A banded algorithm asks BandCount for a number,
 * splits the rows, fills one job record per band and passes the same number to RunBands. One band
 * runs on the calling thread; more go through the pool, where the algorithm object itself is the
 * routine and its Run receives each job. The calls return only after the posted bands have been
 * waited for.
 */
#include "codec/vpp/krv_vpp_algo.h"

#include <new>

#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_bilinear.h"
#include "codec/vpp/krv_blending.h"
#include "codec/vpp/krv_chroma_upsample.h"
#include "codec/vpp/krv_clahe.h"
#include "codec/vpp/krv_color_adaption.h"
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_dcc.h"
#include "codec/vpp/krv_deinterlace.h"
#include "codec/vpp/krv_denoise.h"
#include "codec/vpp/krv_face_beautification.h"
#include "codec/vpp/krv_face_detect.h"
#include "codec/vpp/krv_light_adaption.h"
#include "codec/vpp/krv_matting.h"
#include "codec/vpp/krv_nearest.h"
#include "codec/vpp/krv_rotate.h"
#include "codec/vpp/krv_scroll_detect.h"
#include "codec/vpp/krv_sharpen.h"
#include "codec/vpp/krv_special_method.h"
#include "codec/vpp/krv_temporal_denoise.h"
#include "codec/vpp/krv_two_stage.h"
#include "codec/vpp/krv_upsample_bilinear.h"
#include "codec/vpp/krv_upsample.h"

namespace ns_vpp {

krvIVppAlgoBase* krvVppCreateAlgo(int32_t method, uint32_t cpu_flags) {
    switch (method) {
        case 1:
            return krvCColorSpaceCvt::Create(cpu_flags);
        case 2:
            return krvCRotate::Create(cpu_flags);
        case 6:
            return krvCScrollingDetect::Create(cpu_flags);
        case 7:
            return krvCBlending::Create(cpu_flags);
        case 3:
            return krvCBilinear::Create(cpu_flags);
        case 4:
            return krvCDenoise::Create(cpu_flags);
        case 5:
            return krvCUpsample::Create(cpu_flags);
        case 9:
            return krvCCLAHE::Create(cpu_flags);
        case 10:
            return krvCSharpen::Create(cpu_flags);
        case 11:
            return krvCDeinterlace::Create(cpu_flags);
        case 12:
            return krvCChromaUpsample::Create(cpu_flags);
        case 13:
            return krvCColorAdaption::Create(cpu_flags);
        case 14:
            return krvCBackgroundExtraction::Create(cpu_flags);
        case 15:
            return krvCFaceBeautification::Create(cpu_flags);
        case 16:
            return krvCDCC::Create(cpu_flags);
        case 17:
            return krvCTwoStageDownsample::Create(cpu_flags);
        case 20:
            return krvCTemporalDenoise::Create(cpu_flags);
        case 24:
            return krvCMatting::Create(cpu_flags);
        case 25:
            return krvCUpSampleBilinear::Create(cpu_flags);
        case 26:
            return krvCSpecialMethod::Create(cpu_flags);
        // Made here without a Create: nothrow turns a failed allocation into null, the same answer
        // as an unknown id, so the caller needs one check for both.
        case 27:
            return new (std::nothrow) krvCNearest(cpu_flags);  // the caller owns it
        case 28:
            return krvCLightAdaption::Create(cpu_flags);
        case 23:  // face detection
            return krvCFaceDetect::Create(cpu_flags);
        default:
            return nullptr;
    }
}

int krv_probe_plane(uint8_t* plane, int mode) {
    if (plane == nullptr) return 0;
    // The volatile access keeps the compiler from dropping a read whose result is unused. Mode 2
    // writes back the byte it read, so the picture keeps its contents.
    volatile uint8_t* first = plane;
    if (mode == 1) (void)*first;
    if (mode == 2) *first = *first;
    return 1;
}

// ---- bands

void krv_vpp_split_bands(int32_t height, int32_t count, krv_vpp_band* bands) {
    // Halving first keeps every band's first row even, so no pair of rows is shared by two bands.
    // 1080 rows in 8 bands give 1080 / 2 / 8 = 67, so 134 rows each. The count must be at least 1.
    const int32_t rows = height / 2 / count * 2;
    for (int32_t i = 0; i < count; ++i)
        bands[i] = {i * rows, rows};
    // The last band absorbs the remainder and an odd row: 1080 - 7 × 134 = 142. With 10 rows in 8
    // bands the others get 0 rows and this one all 10.
    bands[count - 1].rows = height - (count - 1) * rows;
}

// Both ways out wait first, so the caller may keep the job records on its stack.
krv_result krv_vpp_run_jobs(ns_util::krvCThreadMgr* pool, ns_util::krvIThreadRoutine* routine,
                            void* const* jobs, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const krv_result rc = pool->Run(routine, jobs[i]);
        if (ns_util::krv_failed(rc)) {
            pool->Wait(-1);  // the bands already posted still write into the caller's planes
            return rc;
        }
    }
    return pool->Wait(-1);
}

bool krvCVppBandedAlgo::TakeThreadMgr(int32_t id, void* value) {
    if (id != krv_vpp_param::thread_mgr) return false;
    // A null value still counts as handled but leaves the current pool in place.
    if (value != nullptr) thread_mgr_.ShareThreadMgr(static_cast<ns_util::krvCThreadMgrWrapper*>(value));
    return true;
}

int32_t krvCVppBandedAlgo::BandCount(int32_t width, int32_t height) {
    // Requesting no count takes the processor count within 1..8 as the default.
    return thread_mgr_.CalcThreadNum(0, kReferenceWidth, kReferenceHeight, width, height);
}

krv_result krvCVppBandedAlgo::RunBands(int32_t count, void* const* jobs) {
    // Reads jobs[0] even for a count of 0, so at least one job record must exist. Here the caller
    // gets the code of Run itself; with more bands it gets only the pool's, so a band's failure
    // has to be noted in its job record.
    if (count <= 1) return Run(jobs[0]);
    krv_result rc = 0;
    ns_util::krvCThreadMgr* pool = thread_mgr_.CreateThreadMgr(count, &rc);
    if (pool == nullptr) return rc;
    pool->SetThreadNum(count);  // a pool made smaller earlier would run fewer bands at once
    return krv_vpp_run_jobs(pool, this, jobs, count);
}

}  // namespace ns_vpp
