// Turns foreign sample formats into signed 16-bit samples.
#pragma once

// Formats 0 to 4 are interleaved input, 5 to 9 the same sample types with the channels one
// after the other (planar), written interleaved:
//   0, 5  8-bit unsigned             (s − 128) × 256             needs 2 × srcBytes
//   1, 6  16-bit signed              copied                      needs srcBytes
//   2, 7  24-bit value in 32 bits    s >> 8                      needs srcBytes / 2
//   3, 8  32-bit float, 16-bit scale toward zero, saturated      needs srcBytes / 2
//   4, 9  64-bit float, 16-bit scale toward zero, saturated      needs srcBytes / 4
// Multi-byte samples are little-endian; a partial sample at the end is ignored, and so are
// planar samples that do not fill a whole frame. A float NaN gives 0.
// → 0; -1 when the destination capacity (bytes) is below what the format needs, for a
// planar format with fewer than 1 channel, or for a missing buffer or a negative length;
// 0 without writing for an unknown format.
int ConvertToPcm16(const void* src, int srcBytes, void* dst, int dstCapacity, int format, int channels);
