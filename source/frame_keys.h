// The keys of the four frame kinds (video, screen-share, cursor, audio) and the video pixel
// formats. A pair is (first, second); a rectangle is x, y, width, height as 32-bit integers.
#pragma once

#include <cstdint>

#include "source/corvane_types.h"

namespace Corvane {

// Value of VFKEY_FORMAT. Bytes of a tightly packed w x h picture in brackets.
enum VideoPixelFormat : uint32_t {
    VideoPixelFormat_None = 0,
    VideoPixelFormat_I420 = 1,        // planar Y, U, V, 4:2:0 (w*h*3/2)
    VideoPixelFormat_YV12 = 2,        // planar Y, V, U, 4:2:0 (w*h*3/2)
    VideoPixelFormat_YUY2 = 3,        // packed 4:2:2 (w*h*2)
    VideoPixelFormat_UYVY = 4,        // packed 4:2:2 (w*h*2)
    VideoPixelFormat_BGR24 = 5,       // top row first (w*h*3)
    VideoPixelFormat_BGR24VFlip = 6,  // bottom row first (w*h*3)
    VideoPixelFormat_RGB24 = 7,       // top row first (w*h*3)
    VideoPixelFormat_RGB24VFlip = 8,  // bottom row first (w*h*3)
    VideoPixelFormat_RGBA32 = 9,      // (w*h*4)
    VideoPixelFormat_BGRA32 = 10,     // (w*h*4)
    VideoPixelFormat_NV12 = 11,       // Y plane, interleaved UV (w*h*3/2)
    VideoPixelFormat_NV21 = 12,       // Y plane, interleaved VU (w*h*3/2)
    VideoPixelFormat_I420A = 13,      // I420 and a full-size alpha plane (w*h*5/2)
};

// Stands for MJPG in capture format lists; never the format of a frame.
inline constexpr uint32_t kVideoFormatMjpg = 0x80000000;

// Value of ASKEY_FORMAT.
enum ASPixelFormat : uint32_t {
    ASPixelFormat_I420 = 1,       // planes Y, U, V; chroma planes w/2 by h/2
    ASPixelFormat_BGRA = 2,       // 32-bit, top row first, stride w*4
    ASPixelFormat_BGRAVFlip = 3,  // 32-bit, bottom row first
    ASPixelFormat_RGBA = 4,       // 32-bit, top row first
    ASPixelFormat_RGBAVFlip = 5,  // 32-bit, bottom row first
    ASPixelFormat_I444 = 6,       // three full-size planes one after the other
    ASPixelFormat_NV12 = 7,
};

// Video frame keys.
// uint32: presentation time, milliseconds.
inline constexpr TVNGUID VFKEY_TIMESTAMP = {
    0x69DF7BB1, 0x6EBF, 0x400C, {0x9A, 0x40, 0xD2, 0xAA, 0xB7, 0x86, 0x93, 0xDE}};
// uint32: the VideoPixelFormat.
inline constexpr TVNGUID VFKEY_FORMAT = {
    0x2CB90F9A, 0x6DCB, 0x4213, {0x8C, 0xD1, 0x22, 0x90, 0xC5, 0xFA, 0x11, 0x9C}};
// pair: (width, height) of the picture in pixels, as its memory holds it.
inline constexpr TVNGUID VFKEY_SIZE = {
    0x0B969D46, 0xBE6A, 0x4F94, {0x92, 0xA4, 0x23, 0xC8, 0xF5, 0x49, 0x4C, 0xCB}};
// uint32: 1 when the samples use the full range, 0 for the limited range.
inline constexpr TVNGUID VFKEY_FORMAT_FLAG = {
    0x27A82BF8, 0x27BF, 0x43B6, {0x95, 0xD0, 0xEF, 0x8B, 0xF4, 0x0C, 0x86, 0xDE}};
// 16-byte blob: x, y, width, height (32-bit each) of the part that carries content.
inline constexpr TVNGUID VFKEY_VALID_RECT = {
    0x688C1827, 0x8345, 0x40F7, {0x9A, 0x5C, 0xC3, 0x3C, 0xC4, 0x38, 0xB8, 0x40}};
// uint32: the rotation consumers turn the picture by, in degrees.
inline constexpr TVNGUID VFKEY_ROTATION = {
    0x1A591F00, 0xB9B8, 0x444A, {0xAF, 0xE2, 0x6D, 0x1E, 0x79, 0x1A, 0xEE, 0xCD}};
// object answering IMemoryBuffer: the pixels.
inline constexpr TVNGUID VFKEY_BUFFER = {
    0xBD799430, 0xFE7B, 0x40E2, {0xB9, 0xE5, 0x72, 0x39, 0xDC, 0x18, 0x60, 0x21}};
// object answering IVideoAccelFrame: a GPU-surface frame.
inline constexpr TVNGUID VFKEY_ACCEL_FRAME = {
    0x740C8874, 0xB336, 0x4780, {0x87, 0x2A, 0xF2, 0xDF, 0x9E, 0xB8, 0x12, 0x7E}};
// bool: the picture repeats one delivered before.
inline constexpr TVNGUID VFKEY_REPEATED = {
    0x1D8E5D11, 0x7B18, 0x44FB, {0x81, 0x45, 0x50, 0x4B, 0xE7, 0xEB, 0x6E, 0x1C}};
// bool: made from screen-share content or a still image.
inline constexpr TVNGUID VFKEY_CONTENT_FLAG = {
    0x98497260, 0xE9A0, 0x4DAF, {0xA5, 0xB5, 0xC5, 0x93, 0x78, 0xA9, 0x67, 0xCF}};
// bool: the visible region jumped.
inline constexpr TVNGUID VFKEY_REGION_JUMP = {
    0x9932DE14, 0x7B41, 0x48DC, {0x97, 0x54, 0x3C, 0xF2, 0x4E, 0x06, 0xA8, 0x8C}};
// float: the producing source's frames per second.
inline constexpr TVNGUID VFKEY_FRAME_RATE = {
    0x0BD84E68, 0x2F69, 0x4ADF, {0xB8, 0xE6, 0x8D, 0x1E, 0x56, 0x83, 0xA1, 0x24}};
// object answering IMemoryBuffer: the 1004-byte face record face detection wrote for the
// picture; the face effects use it only at exactly that length.
inline constexpr TVNGUID VFKEY_FACE_RECORD = {
    0x15371320, 0x2748, 0x4449, {0xB1, 0x59, 0x7F, 0x21, 0xF9, 0x0E, 0xC0, 0xA8}};
// bool: the picture asks to be doubled in size by the directional cubic scaler.
inline constexpr TVNGUID VFKEY_DOUBLING_REQUEST = {
    0x01111D15, 0xC98D, 0x4937, {0xAF, 0x3B, 0xDE, 0x81, 0xEE, 0x8C, 0x40, 0xAA}};
// bool: the picture went through face beautification, temporal denoising or light adaption.
inline constexpr TVNGUID VFKEY_BEAUTIFIED = {
    0xCC29CCE1, 0x03EE, 0x48CD, {0x98, 0x79, 0xFE, 0xD3, 0xDA, 0xA3, 0xE2, 0xD7}};
inline constexpr TVNGUID VFKEY_DENOISED = {
    0x8C413EEF, 0x410A, 0x4322, {0x9A, 0xCA, 0x50, 0x11, 0xC3, 0xF7, 0x88, 0x2B}};
inline constexpr TVNGUID VFKEY_LIGHT_ADAPTED = {
    0x61A5FAF4, 0x1EDA, 0x4A1C, {0x95, 0xB1, 0xF3, 0x50, 0x97, 0xCE, 0x07, 0x1E}};
// object answering IMemoryBuffer: the person mask of a camera picture cut out for a
// screen-share background, a 72-byte header and the mask (source/mask_record.h).
inline constexpr TVNGUID VFKEY_BACKGROUND_MASK = {
    0xE57C43B9, 0x14C5, 0x4D34, {0x92, 0xAC, 0xAF, 0x90, 0x6C, 0xEA, 0xBA, 0xF8}};
// object answering IMemoryBuffer: the same mask behind a 68-byte header.
inline constexpr TVNGUID VFKEY_BACKGROUND_MASK_SHORT = {
    0x8F289B03, 0xC58F, 0x465E, {0x88, 0x16, 0x34, 0x78, 0x83, 0xA2, 0xBD, 0xD8}};

// Screen-share frame keys.
// uint32: frame id; a repeated frame keeps its id.
inline constexpr TVNGUID ASKEY_FRAME_ID = {
    0xEFBF65FB, 0x5963, 0x480F, {0xBC, 0xB8, 0x31, 0x22, 0x47, 0xBB, 0x95, 0x19}};
// uint32: milliseconds.
inline constexpr TVNGUID ASKEY_TIMESTAMP = {
    0x9C24D870, 0xF760, 0x482B, {0xAD, 0x7C, 0x43, 0x5A, 0x64, 0xB0, 0x09, 0x27}};
// uint32: the screen-share pixel format.
inline constexpr TVNGUID ASKEY_FORMAT = {
    0xC70395AF, 0x78D5, 0x4E66, {0xBF, 0x96, 0xD8, 0x67, 0x83, 0x77, 0xA2, 0x61}};
// pair: (width, height) of the pixel data.
inline constexpr TVNGUID ASKEY_SIZE = {
    0xC7D2CB8D, 0x4494, 0x4F27, {0xB6, 0xAD, 0xCC, 0x25, 0xB6, 0xDB, 0x38, 0xE6}};
// pair: size of the shared picture.
inline constexpr TVNGUID ASKEY_PICTURE_SIZE = {
    0xA7D81FA9, 0x0E7B, 0x4ADA, {0x87, 0xA5, 0x4D, 0xB6, 0x02, 0x60, 0x06, 0x0B}};
// pair: size of the picture at the sender.
inline constexpr TVNGUID ASKEY_SOURCE_SIZE = {
    0xB75045DC, 0xC079, 0x4BAB, {0xB8, 0x36, 0x59, 0xE1, 0x7F, 0xD9, 0xEC, 0x28}};
// uint32: format flag, 0 or 1.
inline constexpr TVNGUID ASKEY_FORMAT_FLAG = {
    0x35CB1BE2, 0x9CDE, 0x42BB, {0xA3, 0xF5, 0xA9, 0x07, 0x3A, 0x25, 0xCF, 0x1A}};
// 16-byte blob: the valid rectangle.
inline constexpr TVNGUID ASKEY_VALID_RECT = {
    0xBD68A85B, 0x586E, 0x409A, {0xB1, 0xE0, 0x71, 0x47, 0x48, 0xB0, 0x0E, 0x3C}};
// uint32: number of changed rectangles.
inline constexpr TVNGUID ASKEY_DIRTY_COUNT = {
    0x5C008654, 0x7FB2, 0x45B5, {0xBC, 0xDD, 0x7F, 0x5F, 0x7B, 0x95, 0x53, 0xDF}};
// blob: the changed rectangles, 16 bytes each.
inline constexpr TVNGUID ASKEY_DIRTY_RECTS = {
    0x7379B3CA, 0x933D, 0x4E75, {0x87, 0xB3, 0xCF, 0x3B, 0x87, 0x63, 0xA7, 0xA0}};
// object answering IMemoryBuffer: owned pixel memory.
inline constexpr TVNGUID ASKEY_BUFFER = {
    0x3B32DEC9, 0x788C, 0x4D0E, {0xB2, 0xA9, 0x33, 0x17, 0x89, 0x15, 0x7D, 0xC1}};
// pointer: borrowed pixel memory, valid during one delivery.
inline constexpr TVNGUID ASKEY_RAW_DATA = {
    0xDB905B1F, 0x9E2F, 0x4D44, {0x86, 0xCB, 0x73, 0x21, 0xA7, 0xBE, 0xD5, 0x7B}};
// uint32: byte length of the borrowed memory.
inline constexpr TVNGUID ASKEY_RAW_SIZE = {
    0x892002A0, 0x1AD7, 0x47E7, {0x92, 0xD1, 0x3D, 0x10, 0x5C, 0xFA, 0xE5, 0x14}};
// uint32: the frame id of a screen-share frame that passed a screen-share background
// handler, which the camera pictures cut out against it refer to.
inline constexpr TVNGUID ASKEY_BACKGROUND_FRAME_ID = {
    0x8A088A81, 0x2282, 0x4207, {0x8F, 0x16, 0xB8, 0x2A, 0x8D, 0x8C, 0xFA, 0x8F}};
// object answering IContainer: the cut-out camera frame (with its VFKEY_BACKGROUND_MASK)
// to be drawn onto the screen-share frame.
inline constexpr TVNGUID ASKEY_PERSON_FRAME = {
    0x7994F4DE, 0xBE29, 0x4B06, {0xA3, 0xA4, 0x0C, 0xE8, 0x30, 0xF7, 0xC2, 0x39}};

// Cursor frame keys.
// uint32: cursor shape id; 0xFFFFFFFF for the default arrow.
inline constexpr TVNGUID CURKEY_ID = {
    0x62D4F9C0, 0x7E69, 0x42AD, {0x9F, 0x65, 0xE4, 0xB2, 0x37, 0xC8, 0x18, 0x47}};
// uint32: milliseconds.
inline constexpr TVNGUID CURKEY_TIMESTAMP = {
    0x62BCF985, 0x896D, 0x4A2E, {0x83, 0x11, 0x0E, 0x15, 0x9C, 0xCD, 0x9C, 0x2A}};
// signed pair: (x, y) of the hot spot.
inline constexpr TVNGUID CURKEY_HOTSPOT = {
    0x064DFF84, 0xD054, 0x47FB, {0xB7, 0x9E, 0x90, 0x85, 0x01, 0xFD, 0x88, 0x69}};
// signed pair: (width, height) of the image.
inline constexpr TVNGUID CURKEY_SIZE = {
    0xC5550B6D, 0x2014, 0x433B, {0xAA, 0x12, 0x36, 0xC4, 0x25, 0xDB, 0x9C, 0xF1}};
// uint32: bytes per row of the colour image.
inline constexpr TVNGUID CURKEY_STRIDE = {
    0xB2F3410C, 0x95B3, 0x4586, {0x9B, 0xD1, 0x93, 0x97, 0xB6, 0xE6, 0x2D, 0x29}};
// uint32 holding 1 (visible) or 0.
inline constexpr TVNGUID CURKEY_VISIBLE = {
    0x33A172FE, 0x03B7, 0x4A8B, {0xBF, 0xA7, 0x59, 0x9F, 0x8F, 0xFE, 0x17, 0x0C}};
// uint32 holding 1 or 32.
inline constexpr TVNGUID CURKEY_BPP = {
    0x0AE2E556, 0x0538, 0x40C6, {0x82, 0x39, 0xA4, 0x65, 0xC8, 0xDE, 0x18, 0x60}};
// object answering IMemoryBuffer: the 1-bit mask.
inline constexpr TVNGUID CURKEY_MASK = {
    0xD4B67E0D, 0xB5A2, 0x45FC, {0xAC, 0x1C, 0xAF, 0x59, 0x3C, 0x9D, 0x69, 0x3A}};
// object answering IMemoryBuffer: the colour image.
inline constexpr TVNGUID CURKEY_COLOR = {
    0xA88B0B42, 0x3356, 0x44E6, {0xB8, 0x10, 0xBF, 0xFF, 0xD9, 0x30, 0xD7, 0x3A}};
// pair: size of the display the position refers to.
inline constexpr TVNGUID CURKEY_DISPLAY_SIZE = {
    0x6983DA5F, 0x68FE, 0x46C1, {0xAC, 0xE1, 0xB1, 0x6B, 0x69, 0xD7, 0x2F, 0x77}};
// signed pair: (x, y) of the cursor on that display.
inline constexpr TVNGUID CURKEY_POSITION = {
    0x872A3203, 0x9364, 0x48A3, {0xB5, 0xBD, 0x30, 0x64, 0x0A, 0x62, 0x7B, 0x1C}};

// Audio frame keys.
// object answering IMemoryBuffer: the samples.
inline constexpr TVNGUID AFKEY_BUFFER = {
    0x561D9C5A, 0x3859, 0x4B95, {0x9A, 0xB3, 0x3B, 0x0B, 0x36, 0x84, 0x0C, 0x72}};
// uint32: milliseconds.
inline constexpr TVNGUID AFKEY_TIMESTAMP = {
    0x02BE271A, 0x4FF4, 0x4DB5, {0x95, 0x1B, 0x80, 0x83, 0x2D, 0x38, 0x68, 0x93}};
// uint32: first format parameter of the producer.
inline constexpr TVNGUID AFKEY_PARAM1 = {
    0x02EC4DF7, 0x2D8C, 0x4637, {0xBB, 0x4F, 0xEF, 0xBF, 0xB8, 0x20, 0xC9, 0x3A}};
// uint32: second format parameter of the producer.
inline constexpr TVNGUID AFKEY_PARAM2 = {
    0x1E0718BB, 0x6EB1, 0x4E6B, {0x8B, 0x34, 0x4D, 0x36, 0xEB, 0x75, 0xBD, 0x2A}};
// uint32: bits per sample.
inline constexpr TVNGUID AFKEY_BITS_PER_SAMPLE = {
    0xD6D467D5, 0xEE84, 0x4077, {0xB3, 0xFD, 0xD6, 0x70, 0x0A, 0xE3, 0xA7, 0x08}};
// uint32: third format parameter of the producer.
inline constexpr TVNGUID AFKEY_PARAM3 = {
    0xB7DACB8C, 0xBECE, 0x41B9, {0x98, 0x19, 0xFF, 0x6F, 0xC1, 0x65, 0x5E, 0xAC}};
// pair: two further producer values.
inline constexpr TVNGUID AFKEY_EXTRA_PAIR = {
    0xEADCE7F4, 0x0052, 0x426C, {0x8F, 0x2C, 0xEF, 0xEB, 0x1B, 0x81, 0x6A, 0x1F}};

}  // namespace Corvane
