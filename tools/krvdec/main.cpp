// krvdec: decodes an H.264 Annex-B file with the codec's software decoder, one access unit
// per call as a receiver hands them over, and writes the displayed pictures as I420 or the
// MD5 of each (the hash column of `ffmpeg -f framemd5 -pix_fmt yuv420p`).
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codec/avc/krv_decode_core.h"
#include "codec/avc/krv_decoder.h"
#include "codec/avc/krv_trc_core.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_file_io.h"
#include "codec/vpp/krv_vpp_wrapper.h"

namespace {

// Splits the input into access units once, then feeds them one by one to a decode core or to the
// wrapped decoder interface, and sends finished pictures to one sink that crops, hashes, writes
// and counts them. The core path strips the start codes and converts each NAL unit itself; the
// wrapper path joins an access unit's bytes again, start codes included. When transcoding, the
// sink gets the new stream's reconstruction instead of the decoded picture. A failed unit is
// counted and skipped, and the count decides the exit status. Access units only point at the
// reader's data, so the reader must outlive the decoding.
constexpr char kUsage[] =
    "usage: krvdec IN.264 [options] [--out OUT.yuv | --framemd5]\n"
    "       krvdec IN.264 --transcode WxH[,BUFFERS] --out OUT.264 [--framemd5]\n"
    "\n"
    "Decodes an H.264 Annex-B stream (P and I slices, 4:2:0, 8 bits) with the codec's own\n"
    "decoder, one access unit at a time.\n"
    "\n"
    "  --out OUT.yuv    write every displayed picture as raw I420\n"
    "  --framemd5       print the MD5 of every displayed picture, one per line, as the hash\n"
    "                   column of `ffmpeg -f framemd5 -pix_fmt yuv420p` shows it\n"
    "  --kind HEX       the decode core's kind word (default 0: normal content, full decoding;\n"
    "                   1: screen content, --stats adds the static macroblocks and screen flag;\n"
    "                   20: parse only, no pictures written, --stats adds every macroblock's\n"
    "                   type code and QP in raster order)\n"
    "  --threads N      requested worker threads (default 1; 0: one per processor)\n"
    "  --flags HEX      CPU-flag word for the kernels (default: what this CPU has; 0: portable)\n"
    "  --slice-input    a picture's slices may arrive over several calls\n"
    "  --row-parallel   a one-slice picture may be decoded pipelined by rows\n"
    "  --stats          print each picture's kind, average QP and size on stderr\n"
    "  --wrapper KIND,MODE[,OPTION]\n"
    "                   decode through krvCreateDecoder(KIND) initialised in MODE instead of\n"
    "                   the core, with the option record's connection word OPTION (hex)\n"
    "  --transcode WxH[,BUFFERS]\n"
    "                   decode with the screen-content transcoder and write a new stream of\n"
    "                   W x H pictures (even sizes; BUFFERS 3 to 11, default 11) with the\n"
    "                   decoded picture centred on black to --out; --framemd5 then prints the\n"
    "                   MD5 of every picture the new stream decodes to\n"
    "  --help           this text\n"
    "\n"
    "A failed access unit prints its code on stderr and decoding goes on; the exit status is 1\n"
    "when any unit failed, 2 on bad arguments or an unreadable file.\n";

// Filled by parse and read-only afterwards, except that main replaces flags with the detected CPU
// flags when flags_given is false. That extra field is needed because --flags 0 is a valid request
// for the portable kernels.
struct options {
    std::string input;
    std::string out;
    bool framemd5 = false;
    int kind = 0;
    int threads = 1;
    uint32_t flags = 0;
    bool flags_given = false;
    bool slice_input = false;
    bool row_parallel = false;
    bool stats = false;
    bool wrapper = false;
    int wrapper_kind = 0;
    int wrapper_mode = 1;
    uint32_t option_word = 0;
    bool transcode = false;
    int transcode_width = 0;
    int transcode_height = 0;
    int transcode_buffers = 11;
};

bool parse_number(const char* text, int base, long* out) {
    // The whole text has to be a number: in base 16 "1f" gives 31, while "1x" and an empty text
    // fail. The value is stored even on failure, so callers test the result first.
    char* end = nullptr;
    *out = std::strtol(text, &end, base);
    return end != text && *end == '\0';
}

// 0 ok, 1 --help, 2 error (reported).
int parse(int argc, char** argv, options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument whatever it looks like, even one with a leading dash, and moves
        // i past it so that the loop does not see it again.
        const auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "krvdec: %s needs a value\n", what);
                return nullptr;
            }
            return argv[++i];
        };
        long n = 0;
        if (a == "--help" || a == "-h") return 1;
        if (a == "--framemd5") {
            o->framemd5 = true;
        } else if (a == "--slice-input") {
            o->slice_input = true;
        } else if (a == "--row-parallel") {
            o->row_parallel = true;
        } else if (a == "--stats") {
            o->stats = true;
        } else if (a == "--out" || a == "--kind" || a == "--threads" || a == "--flags" || a == "--wrapper" ||
                   a == "--transcode") {
            const char* v = value(a.c_str());
            if (v == nullptr) return 2;
            if (a == "--out") {
                // From here on a number that does not parse or is out of range makes its own
                // branch fail. No later branch matches that option name, so it ends in the "bad
                // value" message below.
                o->out = v;
            } else if (a == "--kind" && parse_number(v, 16, &n)) {
                o->kind = static_cast<int>(n);
            } else if (a == "--threads" && parse_number(v, 10, &n) && n >= 0 && n <= 8) {
                o->threads = static_cast<int>(n);
            } else if (a == "--flags" && parse_number(v, 16, &n)) {
                o->flags = static_cast<uint32_t>(n);
                o->flags_given = true;
            } else if (a == "--transcode") {
                int w = 0, h = 0, buffers = 11, used = 0;
                // The first %n notes where WxH ends and the second where BUFFERS ends; neither
                // adds to the returned count. "640x480" sets used to 7 and "640x480,5" moves it on
                // to 9, both at the terminating zero. "640x480," stays at 7, where the comma is
                // found, and is refused. Without BUFFERS the default 11 stays.
                const int got = std::sscanf(v, "%dx%d%n,%d%n", &w, &h, &used, &buffers, &used);
                if (got < 2 || v[used] != '\0' || w <= 0 || h <= 0) {
                    std::fprintf(stderr, "krvdec: --transcode takes WxH[,BUFFERS], not '%s'\n", v);
                    return 2;
                }
                o->transcode = true;
                o->transcode_width = w;
                o->transcode_height = h;
                o->transcode_buffers = buffers;
            } else if (a == "--wrapper") {
                unsigned option = 0;
                // KIND and MODE are decimal and required. OPTION is hexadecimal, so "1,2,10" gives
                // the word 0x10; left out, it stays 0, and run_wrapper then sends no option record
                // on its account.
                const int got = std::sscanf(v, "%d,%d,%x", &o->wrapper_kind, &o->wrapper_mode, &option);
                if (got < 2) {
                    std::fprintf(stderr, "krvdec: --wrapper takes KIND,MODE[,OPTION], not '%s'\n", v);
                    return 2;
                }
                o->wrapper = true;
                o->option_word = option;
            } else {
                std::fprintf(stderr, "krvdec: bad value '%s' for %s\n", v, a.c_str());
                return 2;
            }
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "krvdec: unknown option %s (see --help)\n", a.c_str());
            return 2;
        } else if (o->input.empty()) {
            o->input = a;
        } else {
            std::fprintf(stderr, "krvdec: more than one input file\n");
            return 2;
        }
    }
    if (o->input.empty()) {
        std::fprintf(stderr, "krvdec: no input file (see --help)\n");
        return 2;
    }
    // With --transcode the output file holds the new stream, which is made from a decode core's
    // picture; the wrapper path has no such step.
    if (o->transcode && (o->out.empty() || o->wrapper)) {
        std::fprintf(stderr, "krvdec: --transcode needs --out OUT.264 and no --wrapper\n");
        return 2;
    }
    // Transcoding is exempt because there --out is the stream and --framemd5 describes its
    // pictures, so both can be wanted at once.
    if (!o->out.empty() && o->framemd5 && !o->transcode) {
        std::fprintf(stderr, "krvdec: --out and --framemd5 exclude each other\n");
        return 2;
    }
    return 0;
}

std::string md5_hex(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest sets length to the digest's real size, 16 bytes for MD5, which gives 32
    // lower-case hex digits.
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        text += two;
    }
    return text;
}

// The displayed region of an I420 picture, packed as ffmpeg's raw frames.
std::vector<uint8_t> displayed(const ns_util::krvPicture& p) {
    std::vector<uint8_t> bytes;
    // Appends a w x h window of one plane row by row, so the stride padding and the samples
    // outside the window are dropped.
    const auto take = [&](const uint8_t* plane, int stride, int x, int y, int w, int h) {
        for (int r = 0; r < h; ++r) {
            const uint8_t* row = plane + static_cast<ptrdiff_t>(y + r) * stride + x;
            bytes.insert(bytes.end(), row, row + w);
        }
    };
    take(p.plane[0], p.stride[0], p.region_x, p.region_y, p.region_width, p.region_height);
    // Chroma has half the resolution, with an odd width or height rounded up. A 5x3 region thus
    // gives 15 luma bytes and two chroma planes of 3x2, 27 bytes together.
    for (int c = 1; c < 3; ++c)
        take(p.plane[c], p.stride[c], p.region_x / 2, p.region_y / 2, (p.region_width + 1) / 2,
             (p.region_height + 1) / 2);
    return bytes;
}

// Where the pictures go.
class picture_sink {
public:
    // Keeps a reference to the options, which have to outlive the sink. When transcoding, --out is
    // not opened here, since the transcoder's own writer creates that file.
    explicit picture_sink(const options& o) : o_(o) {
        if (!o.out.empty() && !o.transcode) file_ = std::fopen(o.out.c_str(), "wb");
    }
    ~picture_sink() {
        if (file_) std::fclose(file_);
    }
    // False only if a raw picture file was asked for and could not be opened.
    bool ok() const { return o_.out.empty() || o_.transcode || file_ != nullptr; }
    // Copies the displayed samples out before it returns, so the caller may release the picture's
    // buffer straight afterwards.
    void Take(const ns_util::krvPicture& p) {
        const std::vector<uint8_t> bytes = displayed(p);
        if (o_.framemd5) std::printf("%s\n", md5_hex(bytes).c_str());
        if (file_) std::fwrite(bytes.data(), 1, bytes.size(), file_);
        ++pictures_;
    }
    int pictures() const { return pictures_; }

private:
    const options& o_;
    std::FILE* file_ = nullptr;
    int pictures_ = 0;
};

// One access unit: its NAL units with their start codes, as read from the file.
using access_unit = std::vector<std::pair<const uint8_t*, int>>;

// Payload of a unit read with its start code.
std::pair<const uint8_t*, int> payload(const uint8_t* unit, int length) {
    // Skips the zeros and the single 1 of a start code of either length: 00 00 00 01 67 gives the
    // one byte 67, the NAL header. A unit of nothing but zeros gives size 0, which access_units
    // drops.
    int skip = 0;
    while (skip < length && unit[skip] == 0)
        ++skip;
    if (skip < length && unit[skip] == 1) ++skip;
    return {unit + skip, length - skip};
}

// Cuts the file into access units: at delimiters, and where a picture's first slice or a
// parameter set or SEI follows slices.
std::vector<access_unit> access_units(ns_util::krvCBitstreamReader& reader) {
    std::vector<access_unit> units;
    access_unit current;
    // True once the current unit holds a slice. Parameter sets, SEI and delimiters ahead of the
    // first slice therefore stay together with the picture they precede.
    bool slices = false;
    const uint8_t* unit = nullptr;
    int length = 0;
    while (reader.ReadNal(&unit, &length)) {
        const auto [data, size] = payload(unit, length);
        if (size <= 0) continue;
        // The low five bits of the header byte are the NAL type: 1 and 5 are slices, 6 is SEI, 7
        // and 8 are parameter sets, 9 is the access unit delimiter.
        const int type = data[0] & 0x1F;
        bool starts = type == 9 || type == 6 || type == 7 || type == 8;
        // first_mb_in_slice is the first Exp-Golomb code after the header, and 0 is coded as a
        // single 1 bit. A set top bit therefore marks a picture's first slice, while later slices
        // of the same picture start with a 0 bit and do not cut.
        if ((type == 1 || type == 5) && size > 1) starts = (data[1] & 0x80) != 0;  // first_mb_in_slice 0
        // The types 7, 8, 5, 1, where both slices begin a picture, become the units {7, 8, 5} and
        // {1}: the first slice finds no slice before it, the second does.
        if (starts && slices) {
            units.push_back(std::move(current));
            // A moved-from vector has no guaranteed content, so it is emptied before it is filled
            // again.
            current.clear();
            slices = false;
        }
        slices = slices || type == 1 || type == 5;
        current.emplace_back(unit, length);
    }
    // No later unit closes the last picture, so what is left is added here.
    if (!current.empty()) units.push_back(std::move(current));
    return units;
}

// The transcoder's output: each access unit into the file, each reconstruction to the sink.
struct transcoder_out {
    // Borrowed from run_core, which owns the core. Null means that no transcoding takes place, and
    // run_core tests it for that.
    ns_avc::krvCScTranscodeCore* core = nullptr;
    std::unique_ptr<ns_util::krvCBitstreamWriter> file;
    std::vector<uint8_t> picture;
    ns_util::krvPicture record = {};
    int failures = 0;

    // Sets the geometry before the writer is made, so a size or buffer count the core refuses
    // returns before the output file is touched.
    bool Start(const options& o) {
        const int w = o.transcode_width, h = o.transcode_height;
        const ns_avc::krvTrcGeometry g{0, w, h, -1, -1, 0, 0, static_cast<uint8_t>(o.transcode_buffers)};
        if (const ns_avc::krv_result rc = core->SetOutputGeometry(&g); rc != 0) {
            std::fprintf(stderr, "krvdec: the transcoder refused %dx%d with %d buffers: 0x%08x\n", w, h,
                         o.transcode_buffers, rc);
            return false;
        }
        file = std::make_unique<ns_util::krvCBitstreamWriter>(o.out.c_str());
        Size(w, h);
        return true;
    }
    // The copy-out record at the output's size, which grows with a larger input.
    void Size(int w, int h) {
        // assign may move the memory, so the plane pointers are derived anew each time. For
        // 640x480 the buffer has 460800 bytes, with U at 307200 and V at 384000.
        picture.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
        record.plane[0] = picture.data();
        record.plane[1] = picture.data() + static_cast<size_t>(w) * h;
        record.plane[2] = record.plane[1] + static_cast<size_t>(w / 2) * (h / 2);
        record.width = record.region_width = w;
        record.height = record.region_height = h;
        record.stride[0] = w;
        record.stride[1] = record.stride[2] = w / 2;
        record.format = ns_avc::kVideoFormatI420;
    }
    // After each decoded picture.
    void Take(size_t unit, picture_sink& sink) {
        // Checked for each picture before the record is handed over, so that its planes and
        // strides fit the output's present size.
        if (core->OutputWidth() != record.width || core->OutputHeight() != record.height)
            Size(core->OutputWidth(), core->OutputHeight());
        ns_util::krvPicture* copy = &record;
        core->Control(ns_avc::krv_trc_control::kCopyOut, nullptr, &copy);
        ns_avc::krvTrcOutput out = {};
        // A failure here is counted apart from the decoding failures; run_core adds both for the
        // exit status. The picture then reaches neither the file nor the sink.
        if (const ns_avc::krv_result rc = core->Transcode(&out, false); rc != 0) {
            std::fprintf(stderr, "krvdec: transcoding access unit %zu failed: 0x%08x\n", unit, rc);
            ++failures;
            return;
        }
        if (out.bytes == 0) return;  // withheld: the next picture is an IDR picture
        ns_util::krvNalEntry entry = {out.buffer, out.bytes, out.bytes, nullptr, 0};
        // Write returns 0 on failure. That counts towards the exit status, but the reconstruction
        // still goes to the sink, so its hash is printed and it is counted.
        if (file->Write(entry) == 0) ++failures;
        sink.Take(record);
    }
};

int run_core(const options& o, const std::vector<access_unit>& units, picture_sink& sink) {
    std::unique_ptr<ns_avc::krvCDecodeCore> core;
    transcoder_out trc;
    if (o.transcode) {
        ns_avc::krv_result made = 0;
        // Owned by `t`; null without memory.
        std::unique_ptr<ns_avc::krvCScTranscodeCore> t(new (std::nothrow)
                                                            ns_avc::krvCScTranscodeCore(0x31, nullptr, o.flags, &made));
        // Three things can go wrong: no memory, an error the constructor reports through made, and
        // a failing Init. The order matters, as Init may only be called on an object that exists.
        if (!t || made != 0 || t->Init() != 0) {
            std::fprintf(stderr, "krvdec: no transcoder\n");
            return 2;
        }
        // The raw pointer has to be taken before the move, which leaves t empty. The object stays
        // the same, now owned by core through its base class.
        trc.core = t.get();
        core = std::move(t);
        if (!trc.Start(o)) return 2;
    } else {
        core.reset(ns_avc::krvCreateDecoderCore(o.kind, nullptr, o.flags));
    }
    if (!core) {
        std::fprintf(stderr, "krvdec: no decode core of kind 0x%x\n", o.kind);
        return 2;
    }
    ns_avc::krvDecodeParams params = {};
    params.singleNal = o.slice_input;
    params.rbspMode = 1;
    // The requested thread count travels in this field; parse has limited it to 0 to 8, so the
    // cast loses nothing.
    params.tuning = static_cast<uint8_t>(o.threads);
    params.threadMode = o.row_parallel;
    core->SetDecodeParam(&params);
    int32_t on = 1;
    if (o.stats) core->Control(0x800005, &on, nullptr);

    // The RBSP of every unit stays alive: in slice input mode a picture spans calls.
    std::vector<std::vector<uint8_t>> rbsp;
    // Parsers and readers sit behind pointers because the slots store their addresses, which must
    // not change when these vectors grow. The RBSP bytes keep their place too, since growing the
    // outer vector moves the inner ones without copying their memory.
    std::vector<std::unique_ptr<ns_avc::krvCNalHdrParser>> headers;
    std::vector<std::unique_ptr<ns_avc::krvCDecBitstream>> readers;
    int failures = 0;
    int parsed = 0;
    for (size_t u = 0; u < units.size(); ++u) {
        std::vector<ns_avc::krvNalSlot> slots;
        for (const auto& [unit, length] : units[u]) {
            const auto [data, size] = payload(unit, length);
            // Sized for the unconverted payload plus eight bytes, zeroed when created.
            rbsp.emplace_back(static_cast<size_t>(size) + 8);
            int32_t out = 0;
            core->EbspToRbsp(rbsp.back().data(), data, &out, size, params.rbspMode);
            headers.push_back(std::make_unique<ns_avc::krvCNalHdrParser>());
            readers.push_back(std::make_unique<ns_avc::krvCDecBitstream>());
            // The reader gets the length after the conversion, not the payload's size.
            readers.back()->Init(rbsp.back().data(), out);
            slots.push_back({headers.back().get(), readers.back().get()});
        }
        ns_avc::krvCYuvPicture* picture = nullptr;
        const ns_avc::krv_result rc = core->DecodeNals(slots.data(), static_cast<int>(slots.size()), &picture);
        params.perPicture = 0;
        if (rc != 0) {
            std::fprintf(stderr, "krvdec: access unit %zu failed: 0x%08x\n", u, rc);
            // One bad unit does not stop the run: the loop goes on with the next one, and the
            // count makes the exit status 1.
            ++failures;
            continue;
        }
        // Success without a picture is no error, for instance when a picture's slices arrive over
        // several calls. There is nothing to show or release then.
        if (picture == nullptr) continue;
        // A parse-only core's pictures hold no samples: only their record is there to show.
        const bool parse_only = o.kind >> 4 == 2;
        // Stays all zero for a parse-only core, which is why the displayed size is printed for the
        // others only.
        ns_util::krvPicture p = {};
        if (!parse_only) ns_avc::krvFillPictureInfo(&p, *picture);
        if (o.stats) {
            ns_avc::krvPictureSummary s = {};
            core->Control(ns_avc::krv_core_control::kFrameInfo, &s, nullptr);
            // Width is in the low 16 bits and height in the high ones: 0x01E00280 is 640x480.
            const unsigned width = s.size & 0xFFFF, height = s.size >> 16;
            std::fprintf(stderr, "picture %d: kind %d, average QP %d, %ux%u", parse_only ? ++parsed : sink.pictures(),
                         s.kind, s.averageQp, width, height);
            if (!parse_only) std::fprintf(stderr, ", displayed %dx%d", p.region_width, p.region_height);
            // The low hex digit of the kind selects screen content and the next one parse only, so
            // kind 21 passes both tests.
            if ((o.kind & 0xF) == 1) {
                // Screen content: the static macroblocks and the flag they give the picture.
                ns_avc::krvDecStats* st = nullptr;
                int32_t memory[2] = {};
                core->Control(0x810005, nullptr, &st);
                core->Control(ns_avc::krv_core_control::kPictureMemory, memory, nullptr);
                std::fprintf(stderr, ", static %u, screen flag %d", st ? st->static_mbs : 0u, memory[1]);
            }
            std::fprintf(stderr, "\n");
            if (parse_only && s.mbTypes && s.mbQps) {
                // Counts 16x16 macroblocks: 640x480 has 40 x 30, that is 1200 values in each list.
                const unsigned mbs = (width / 16) * (height / 16);
                for (const auto& [name, values] : {std::pair{"types", s.mbTypes}, std::pair{"qps", s.mbQps}}) {
                    std::fprintf(stderr, "  %s:", name);
                    for (unsigned m = 0; m < mbs; ++m)
                        std::fprintf(stderr, " %u", values[m]);
                    std::fprintf(stderr, "\n");
                }
            }
        }
        // The sink has to copy the samples before ReleaseOutput gives the picture back. When
        // transcoding it is passed over here, because trc.Take hands it the reconstruction, and
        // passing both would count every picture twice.
        if (!trc.core && !parse_only) sink.Take(p);
        core->ReleaseOutput();
        // As a receiver does: the picture is handed on first, then the new stream's unit is made.
        if (trc.core) trc.Take(u, sink);
    }
    // The sum is taken before the conditional, so a failure of either sort gives 1.
    return failures + trc.failures ? 1 : 0;
}

// Output buffers from the heap, freed on their last release.
class heap_buffers final : public ns_util::krvIBufferCallBack {
public:
    ns_util::krv_result GetBuffer(void** buffer, int* unsplit, int size, int) override {
        auto block = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
        *buffer = block.get();
        *unsplit = 0;
        // The map takes over the block under its own address, which the move does not change. The
        // count starts at 1 for the reference the requester now holds.
        live_[*buffer] = {std::move(block), 1};
        return 0;
    }
    ns_util::krv_result AddRefBuffer(void* buffer) override {
        // at throws for an address that is not in the map, so a wrong pointer cannot create an
        // entry.
        ++live_.at(buffer).refs;
        return 0;
    }
    ns_util::krv_result ReleaseBuffer(void* buffer) override {
        // Erasing the entry frees the block, so the address must not be used after the last
        // release.
        if (--live_.at(buffer).refs == 0) live_.erase(buffer);
        return 0;
    }

private:
    struct held {
        std::unique_ptr<uint8_t[]> block;
        int refs;
    };
    std::map<void*, held> live_;
};

int run_wrapper(const options& o, const std::vector<access_unit>& units, picture_sink& sink) {
    ns_vpp::krv_vpp_install_loader();
    ns_avc::krvIDecoder* decoder = nullptr;
    if (krvCreateDecoder(&decoder, o.wrapper_kind) != 0 || decoder == nullptr) {
        std::fprintf(stderr, "krvdec: krvCreateDecoder failed\n");
        return 2;
    }
    const std::unique_ptr<ns_avc::krvIDecoder, int (*)(ns_avc::krvIDecoder*)> hold(
        decoder, krvDestroyInterface<ns_avc::krvIDecoder>);
    heap_buffers buffers;
    krvDecoderInitParam param = {};
    param.buffer_callback = &buffers;
    if (const ns_avc::krv_result rc = decoder->Init(&param, o.wrapper_mode); rc != 0) {
        std::fprintf(stderr, "krvdec: Init(%d) of kind %d failed: %d\n", o.wrapper_mode, o.wrapper_kind,
                     static_cast<int32_t>(rc));
        return 2;
    }
    // The record is sent only if it would say something: a connection word other than 0, or slice
    // input.
    if (o.option_word != 0 || o.slice_input) {
        const ns_util::krvDecodeOption option = {static_cast<uint16_t>(o.option_word), o.slice_input ? 1 : 0, 0, 0, 0, 0};
        if (const ns_avc::krv_result rc = decoder->SetOption(7, &option); rc != 0) {
            std::fprintf(stderr, "krvdec: the option record was refused: %d\n", static_cast<int32_t>(rc));
            return 2;
        }
    }
    int failures = 0;
    for (size_t u = 0; u < units.size(); ++u) {
        // Joins the unit's NAL units into one block with their start codes, unlike run_core, which
        // removes them. The block lives until the end of this pass, which covers the Decode call
        // that reads it.
        std::vector<uint8_t> bytes;
        for (const auto& [unit, length] : units[u])
            bytes.insert(bytes.end(), unit, unit + length);
        ns_util::krvBitstreamDesc d = {};
        d.data = bytes.data();
        d.length = d.length2 = static_cast<int32_t>(bytes.size());
        ns_util::krvDecodeInput input = {&d, 1, 1, 0};
        ns_util::krvPicture out = {};
        // Set before the call, as the sink expects I420 planes.
        out.format = ns_avc::kVideoFormatI420;
        const ns_avc::krv_result rc = decoder->Decode(&input, &out);
        if (rc != 0) {
            std::fprintf(stderr, "krvdec: access unit %zu failed: %d\n", u, static_cast<int32_t>(rc));
            ++failures;
            continue;
        }
        // The call may succeed without delivering a picture; an empty first plane shows that.
        if (out.plane[0] == nullptr) continue;
        if (o.stats)
            std::fprintf(stderr, "picture %d: %dx%d, displayed %dx%d\n", sink.pictures(), out.width, out.height,
                         out.region_width, out.region_height);
        sink.Take(out);
        // Gives back the reference that came with the picture, after the sink has copied it. This
        // relies on plane[0] being the very address GetBuffer returned, since the map is searched
        // by it.
        buffers.ReleaseBuffer(out.plane[0]);
    }
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    // The usage text goes to standard output when it was asked for and to standard error after a
    // mistake, so it never mixes with hashes a caller reads.
    if (const int rc = parse(argc, argv, &o); rc != 0) {
        std::fputs(kUsage, rc == 1 ? stdout : stderr);
        return rc == 1 ? 0 : 2;
    }
    if (!o.flags_given) o.flags = ns_util::krv_detect_cpu_flags();
    ns_util::krvCBitstreamReader reader(o.input.c_str());
    if (reader.Load() == 0) {
        std::fprintf(stderr, "krvdec: cannot read %s\n", o.input.c_str());
        return 2;
    }
    picture_sink sink(o);
    // Tested before any decoding, so an output that cannot be written ends the program early.
    if (!sink.ok()) {
        std::fprintf(stderr, "krvdec: cannot write %s\n", o.out.c_str());
        return 2;
    }
    const std::vector<access_unit> units = access_units(reader);
    const int rc = o.wrapper ? run_wrapper(o, units, sink) : run_core(o, units, sink);
    // Left out with --framemd5. Otherwise it is printed on standard error even after failures, and
    // the two counts differ when units failed or gave no picture.
    if (!o.framemd5) std::fprintf(stderr, "krvdec: %d pictures from %zu access units\n", sink.pictures(), units.size());
    return rc;
}
