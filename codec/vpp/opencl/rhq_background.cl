// The background extraction program: two matting kernels (a solid key colour, and a general
// backdrop through the fitted threshold table) that write the alpha matte and the per-block
// background flags, and two compositing kernels that smooth the matte and blend the person
// over a replacement background into I420, the second with colour-spill suppression.
//
// Every kernel takes the same leading arguments, in the order the GPU method sets them:
// the planar RGB source, the I420 output, the planar RGB background, the picture size, the
// method's parameter record (by value), and the alpha matte. A work-item covers a 2 × 2
// pixel block, a work-group 16 × 16 pixels. The matte has a margin of 4 rows above and 16
// columns left of the picture, so that the compositing kernels read a 5 × 5 neighbourhood
// everywhere.

// The matting parameters: luminance band, chroma bounds, soft zone and key colour, then
// carried values the kernels do not read.
typedef struct {
    float p[11];
    int flags;
} ParamSetRecord;

// The spill-suppression key of the second compositing kernel.
typedef struct {
    int keyHue;
    int hueHalfWidths;
    int spillDirection[2];
    int spillPlanes[2];
    int chromaThreshold;
} ExtraInfoRecord;

#define RHQ_BGX_LEADING_ARGS                                                                                   \
    __global uchar *pSrcR, int nGOffset, int nBOffset, int iStrideS, __global uchar *pDstY, int nUOffset,      \
        int nVOffset, int iStrideY, int iStrideUV, __global uchar *pBgdR, int iGOffset, int iBOffset,          \
        int iStrideB, int2 PicSize

#define RHQ_ALPHA_AT(x, y) pAlphaStride[((y) + 4) * iStrideA + (x) + 16]

// More than 192 of a block's 256 pixels below this alpha make it mostly backdrop.
#define RHQ_BACKDROP_ALPHA 16
#define RHQ_BACKDROP_PIXELS 192

// Sums the work-group's counts of backdrop pixels and writes its block flag.
void rhq_flag_block(__local int* counts, int count, __global uchar* pIsBgdBlk) {
    const int item = (int)(get_local_id(1) * get_local_size(0) + get_local_id(0));
    counts[item] = count;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int step = 32; step > 0; step >>= 1) {
        if (item < step) counts[item] += counts[item + step];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (item == 0) {
        pIsBgdBlk[get_group_id(1) * get_num_groups(0) + get_group_id(0)] =
            counts[0] > RHQ_BACKDROP_PIXELS ? 1 : 0;
    }
}

// The alpha of one pixel against a solid key colour.
float rhq_key_alpha(const ParamSetRecord* ps, int r, int g, int b) {
    const int dr = r - (int)ps->p[6];
    const int dg = g - (int)ps->p[7];
    const int db = b - (int)ps->p[8];
    const int luma = (dr + dg + db + 2) >> 2;
    const int ca = (2 * dr - dg - db + 2) >> 2;
    const int cb = (2 * dg - dr - db + 2) >> 2;
    const int cc = (2 * db - dr - dg + 2) >> 2;
    const float d = floor(sqrt((float)min(ca * ca + cb * cb + cc * cc, 65535)) + 0.5f);
    const float l = (float)luma;
    if (l < ps->p[4] || l > ps->p[5] || d > ps->p[3]) return 255.0f;
    if (d <= ps->p[2] || (ps->p[0] <= l && l <= ps->p[1])) return 0.0f;
    float m;
    float w;
    if (l < ps->p[0]) {
        m = ps->p[0] - l;
        w = ps->p[0] - ps->p[4];
    } else {
        m = l - ps->p[1];
        w = ps->p[5] - ps->p[1];
    }
    return 255.0f * (d - ps->p[2]) * m / (w * clamp(ps->p[3] - ps->p[2], 0.0f, 255.0f));
}

// The hue of a colour difference in degrees, 60 for a grey one: (60 n / (max − min)) plus
// 60, 180 or 300 for R, G or B the largest (R before G before B on ties).
float rhq_hue(int r, int g, int b) {
    const int mx = max(r, max(g, b));
    const int mn = min(r, min(g, b));
    if (mx == mn) return 60.0f;
    const float span = (float)(mx - mn);
    if (r == mx) return 60.0f * (float)(g - b) / span + 60.0f;
    if (g == mx) return 60.0f * (float)(b - r) / span + 180.0f;
    return 60.0f * (float)(r - g) / span + 300.0f;
}

// The alpha of one pixel against a general backdrop: its difference from the reference
// colour by hue, length and grey angle, between the threshold table's limits there.
int rhq_backdrop_alpha(const ParamSetRecord* ps, int r, int g, int b, __global const int* table) {
    const int dr = r - (int)ps->p[6];
    const int dg = g - (int)ps->p[7];
    const int db = b - (int)ps->p[8];
    const int hue = min((int)(rhq_hue(dr, dg, db) + 0.5f), 360);
    const float n = sqrt((float)(dr * dr + dg * dg + db * db));
    const float length = floor(n + 0.5f);
    const int s = dr + dg + db;
    const float q = clamp(1.0f - fabs((float)s) / (n != 0.0f ? n * 1.7320508f : 1.0f), 0.0f, 1.0f);
    int angle = (int)floor(90.0f * (0.909f * (sqrt(q) - q * q) + q * q) + 0.5f);
    if (s < 0) angle = 180 - angle;
    const int limits = table[hue * 181 + angle];
    const float lo = (float)(short)(limits & 0xffff);
    const float hi = (float)(limits >> 16);
    if (length <= lo) return 0;
    if (length >= hi) return 255;
    return (int)((length - lo) * 255.0f / (hi - lo) + 0.5f);
}

// The matte of the work-item's 2 × 2 block, against the key colour, or against the general
// backdrop when `table` is not null, and the work-group's block flag.
void rhq_matte(__local int* counts, __global const uchar* pSrcR, int nGOffset, int nBOffset, int iStrideS,
               int2 PicSize, const ParamSetRecord* ps, __global uchar* pAlphaStride, int iStrideA,
               __global uchar* pIsBgdBlk, __global const int* table) {
    const int x0 = (int)get_global_id(0) * 2;
    const int y0 = (int)get_global_id(1) * 2;
    int count = 0;
    for (int i = 0; i < 4; ++i) {
        const int x = x0 + (i & 1);
        const int y = y0 + (i >> 1);
        if (x >= PicSize.x || y >= PicSize.y) continue;
        const int at = y * iStrideS + x;
        const int r = pSrcR[at];
        const int g = pSrcR[nGOffset + at];
        const int b = pSrcR[nBOffset + at];
        const int value =
            clamp(table != 0 ? rhq_backdrop_alpha(ps, r, g, b, table) : (int)rhq_key_alpha(ps, r, g, b), 0, 255);
        RHQ_ALPHA_AT(x, y) = (uchar)value;
        count += value < RHQ_BACKDROP_ALPHA;
    }
    rhq_flag_block(counts, count, pIsBgdBlk);
}

__kernel void Kernel_1b(RHQ_BGX_LEADING_ARGS, ParamSetRecord ParamSet, __global uchar* pAlphaStride, int iStrideA,
                        __global uchar* pIsBgdBlk) {
    __local int counts[64];
    rhq_matte(counts, pSrcR, nGOffset, nBOffset, iStrideS, PicSize, &ParamSet, pAlphaStride, iStrideA, pIsBgdBlk, 0);
}

__kernel void kernel_1m(RHQ_BGX_LEADING_ARGS, ParamSetRecord ParamSet, __global uchar* pAlphaStride, int iStrideA,
                        __global uchar* pIsBgdBlk, __global int* pFittedFgBgLen) {
    __local int counts[64];
    rhq_matte(counts, pSrcR, nGOffset, nBOffset, iStrideS, PicSize, &ParamSet, pAlphaStride, iStrideA, pIsBgdBlk,
              pFittedFgBgLen);
}

// The matte smoothed by the 5 × 5 kernel (1 2 2 2 1) ⊗ (1 2 2 2 1) / 64 at (x, y) of the
// work-group's tile: its 16 × 16 block with a 4-pixel border, 24 × 24 bytes.
int rhq_smoothed_alpha(__local const uchar* tile, int x, int y) {
    const int w[5] = {1, 2, 2, 2, 1};
    int sum = 0;
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i) sum += w[i] * w[j] * tile[(y + j + 2) * 24 + x + i + 2];
    return (sum + 32) / 64;
}

// Loads the work-group's 24 × 24 tile of the matte.
void rhq_load_alpha_tile(__local uchar* tile, __global const uchar* pAlphaStride, int iStrideA) {
    const int bx = (int)get_group_id(0) * 16;
    const int by = (int)get_group_id(1) * 16;
    const int item = (int)(get_local_id(1) * get_local_size(0) + get_local_id(0));
    for (int k = item; k < 24 * 24; k += 64) {
        const int tx = k % 24;
        const int ty = k / 24;
        tile[k] = RHQ_ALPHA_AT(bx + tx - 4, by + ty - 4);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
}

// The spill of the key colour taken out of one pixel near the key hue.
void rhq_suppress_spill(const ExtraInfoRecord* key, int* r, int* g, int* b) {
    const int R = *r;
    const int G = *g;
    const int B = *b;
    float h = rhq_hue(R, G, B);
    if (h > 359.0f) h -= 360.0f;
    const int hue = (int)(h + 0.5f);
    const int ca = (2 * R - G - B) >> 2;
    const int cb = (2 * G - R - B) >> 2;
    const int cc = (2 * B - R - G) >> 2;
    const int q = ca * ca + cb * cb + cc * cc;
    const int diff = (short)(hue - (short)(key->keyHue & 0xffff));
    const int distance = abs(diff) > 180 ? 360 - abs(diff) : abs(diff);
    const int side1 = (diff >= -180 && diff <= -1) || diff > 180;
    const int limit = side1 ? key->hueHalfWidths >> 16 : (short)(key->hueHalfWidths & 0xffff);
    if (!(distance < limit && q > key->chromaThreshold)) return;
    const int sum = R + G + B;
    const int grey = (sum * 85 + sum / 2) >> 8;
    const int rr = R - grey;
    const int gg = G - grey;
    const int c0 = (short)(key->spillDirection[0] & 0xffff);
    const int c1 = key->spillDirection[0] >> 16;
    const int c2 = (short)(key->spillDirection[1] & 0xffff);
    const int d0 = (short)(key->spillPlanes[0] & 0xffff);
    const int d1 = key->spillPlanes[0] >> 16;
    const int d2 = (short)(key->spillPlanes[1] & 0xffff);
    const int d3 = key->spillPlanes[1] >> 16;
    const int P = side1 ? d3 : d1;
    const int Q = side1 ? d2 : d0;
    const int den = P * c0 - Q * c1;
    if (den == 0) return;  // no plane to project on: the colour stays
    const int num = P * rr - Q * gg;
    const int k = (short)((num * 1024 + (den >> 1)) / den);
    *r = clamp(R - ((k * c0) >> 10), 0, 255);
    *g = clamp(G - ((k * c1) >> 10), 0, 255);
    *b = clamp(B - ((k * c2) >> 10), 0, 255);
}

// Blends the work-item's 2 × 2 block of the source over the background by the smoothed
// matte (the work-group's tile) and writes it as I420; `key` suppresses the key colour's spill first when not null.
void rhq_composite(__local uchar* tile, RHQ_BGX_LEADING_ARGS, const ExtraInfoRecord* key,
                          __global const uchar* pAlphaStride, int iStrideA) {
    rhq_load_alpha_tile(tile, pAlphaStride, iStrideA);
    const int gx = (int)get_global_id(0);
    const int gy = (int)get_global_id(1);
    if (2 * gx + 1 > PicSize.x || 2 * gy + 1 > PicSize.y) return;
    const int lx = (int)get_local_id(0) * 2;
    const int ly = (int)get_local_id(1) * 2;
    int sums[3] = {0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        const int x = 2 * gx + (i & 1);
        const int y = 2 * gy + (i >> 1);
        const int at = y * iStrideS + x;
        int f[3] = {pSrcR[at], pSrcR[nGOffset + at], pSrcR[nBOffset + at]};
        if (key != 0) rhq_suppress_spill(key, &f[0], &f[1], &f[2]);
        const int back = y * iStrideB + x;
        const int bg[3] = {pBgdR[back], pBgdR[iGOffset + back], pBgdR[iBOffset + back]};
        const int a = rhq_smoothed_alpha(tile, lx + (i & 1), ly + (i >> 1));
        int c[3];
        for (int ch = 0; ch < 3; ++ch) {
            c[ch] = (f[ch] * a + 128 + bg[ch] * (255 - a)) >> 8;
            sums[ch] += c[ch];
        }
        pDstY[y * iStrideY + x] = convert_uchar_sat((77 * c[0] + 150 * c[1] + 29 * c[2] + 128) >> 8);
    }
    const int chroma = gy * iStrideUV + gx;
    pDstY[nUOffset + chroma] = convert_uchar_sat(((-43 * sums[0] - 85 * sums[1] + 128 * sums[2] + 512) >> 10) + 128);
    pDstY[nVOffset + chroma] = convert_uchar_sat(((128 * sums[0] - 107 * sums[1] - 21 * sums[2] + 512) >> 10) + 128);
}

__kernel void kernel_1s(RHQ_BGX_LEADING_ARGS, ParamSetRecord Dummy, __global uchar* pAlphaStride, int iStrideA) {
    __local uchar tile[24 * 24];
    rhq_composite(tile, pSrcR, nGOffset, nBOffset, iStrideS, pDstY, nUOffset, nVOffset, iStrideY, iStrideUV, pBgdR,
                  iGOffset, iBOffset, iStrideB, PicSize, 0, pAlphaStride, iStrideA);
}

__kernel void kernel_1r(RHQ_BGX_LEADING_ARGS, ExtraInfoRecord extraInfo, __global uchar* pAlphaStride,
                        int iStrideA) {
    __local uchar tile[24 * 24];
    rhq_composite(tile, pSrcR, nGOffset, nBOffset, iStrideS, pDstY, nUOffset, nVOffset, iStrideY, iStrideUV, pBgdR,
                  iGOffset, iBOffset, iStrideB, PicSize, &extraInfo, pAlphaStride, iStrideA);
}
