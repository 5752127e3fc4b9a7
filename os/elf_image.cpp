/*
 * Opening checks the file header and copies the program header table into memory as a list of
 * segments, keeping the descriptor and the file size taken at that moment. Each query then walks
 * that list and fetches file contents through the one bounded read. The library list also
 * translates the string table's virtual address to a file offset, while the note search works on
 * file offsets alone. Queries change nothing in the object, so they can run in any order, and the
 * version resource is simply two note searches on one opened image.
 */
#include "os/elf_image.h"

#include "os/byte_order.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>

namespace os {

namespace {

constexpr uint16_t kMachine386 = 3;
constexpr uint16_t kMachineX86_64 = 62;
constexpr uint32_t kSegmentLoad = 1;
constexpr uint32_t kSegmentDynamic = 2;
constexpr uint32_t kSegmentNote = 4;
constexpr uint64_t kTagNull = 0;
constexpr uint64_t kTagNeeded = 1;
constexpr uint64_t kTagStrtab = 5;
constexpr uint64_t kTagStrsz = 10;

// Bounds on what one check reads, far above what real images carry.
constexpr uint64_t kMaxSegments = 4096;
constexpr uint64_t kMaxSegmentRead = 16u << 20;

// Where the fields of the file header sit and how large table entries are, per width, so that the
// parsing code is written once. Offsets are from the start of the file.
struct layout {
    uint64_t header_size, phoff_at, phentsize_at, phnum_at, phdr_size, dyn_size;
};
constexpr layout kElf32{52, 28, 42, 44, 32, 8};
constexpr layout kElf64{64, 32, 54, 56, 56, 16};

// Widens 32-bit words to 64 bits, so the range checks on both widths share the same arithmetic.
uint64_t load_word(const uint8_t* p, bool wide) {
    return wide ? load_le64(p) : load_le32(p);
}

elf_image::segment parse_segment(const uint8_t* p, bool wide) {
    // Field order differs between the widths: 64-bit images move p_flags up front.
    if (wide)
        return {load_le32(p), load_le64(p + 8), load_le64(p + 16), load_le64(p + 32), load_le64(p + 48)};
    // The skipped words are the physical address at 12, the memory size at 20 and the flags at 24.
    return {load_le32(p), load_le32(p + 4), load_le32(p + 8), load_le32(p + 16), load_le32(p + 28)};
}

// Rounds up to a multiple of a, which must not be zero: with a = 4, 13 becomes 16 and 12 stays 12.
uint64_t align_up(uint64_t v, uint64_t a) {
    return (v + a - 1) / a * a;
}

}  // namespace

std::unique_ptr<elf_image> elf_image::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    uint8_t ident[64] = {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 52 &&
              pread(fd, ident, sizeof ident, 0) >= 52 && ident[0] == 0x7f && ident[1] == 'E' &&
              ident[2] == 'L' && ident[3] == 'F' && ident[5] == 1 /* little-endian */;
    const bool wide = ok && ident[4] == 2;
    ok = ok && (ident[4] == 1 || wide) && (!wide || st.st_size >= 64);
    const layout& l = wide ? kElf64 : kElf32;
    if (ok) {
        const uint16_t machine = load_le16(ident + 18);
        ok = machine == (wide ? kMachineX86_64 : kMachine386);
    }
    std::vector<segment> segments;
    if (ok) {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        const uint64_t phoff = load_word(ident + l.phoff_at, wide);
        const uint64_t phentsize = load_le16(ident + l.phentsize_at);
        const uint64_t phnum = load_le16(ident + l.phnum_at);
        // The offset is compared first so that size - phoff cannot wrap. With a size of 1000 and a
        // table at 64, 13 entries of 56 bytes take 728 of the 936 left and pass. Entries may be
        // larger than the known layout, which is why the loop below steps by phentsize.
        ok = phnum <= kMaxSegments && (phnum == 0 || phentsize >= l.phdr_size) && phoff <= size &&
             phnum * phentsize <= size - phoff;
        std::vector<uint8_t> table(ok ? phnum * phentsize : 0);
        ok = ok && (table.empty() || pread(fd, table.data(), table.size(), static_cast<off_t>(phoff)) ==
                                         static_cast<ssize_t>(table.size()));
        for (uint64_t i = 0; ok && i < phnum; ++i)
            segments.push_back(parse_segment(&table[i * phentsize], wide));
    }
    // Until the object exists this function owns the descriptor; on success the destructor takes
    // over closing it.
    if (!ok) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<elf_image>(fd, static_cast<uint64_t>(st.st_size), wide, std::move(segments));
}

elf_image::elf_image(int fd, uint64_t size, bool wide, std::vector<segment> segments)
    : fd_(fd), size_(size), wide_(wide), segments_(std::move(segments)) {}

elf_image::~elf_image() {
    ::close(fd_);
}

bool elf_image::read(uint64_t offset, uint64_t size, std::vector<uint8_t>* out) const {
    // Comparing with the space left avoids an overflowing offset + size: in a 100-byte file, 20
    // bytes at 90 fail because only 10 remain. The size cap comes before the resize, so a forged
    // size cannot force a huge allocation.
    if (offset > size_ || size > size_ - offset || size > kMaxSegmentRead) return false;
    out->resize(size);
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd_, out->data() + done, size - done, static_cast<off_t>(offset + done));
        // Zero means the file now ends earlier than it did at open; without this exit the loop
        // would never finish. On failure the output holds partial data.
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

// The file offset of a virtual address through the loadable segment that holds it, and
// how many file bytes of that segment follow it.
bool elf_image::vaddr_to_offset(uint64_t vaddr, uint64_t* offset, uint64_t* available) const {
    for (const auto& s : segments_) {
        // Only bytes stored in the file count, so an address in a segment's zero-filled tail finds
        // no match.
        if (s.type != kSegmentLoad || vaddr < s.vaddr || vaddr - s.vaddr >= s.filesz) continue;
        const uint64_t delta = vaddr - s.vaddr;
        // A segment may claim more than the file holds. For a segment at address 0x1000, offset
        // 0x200 and 0x300 file bytes, address 0x1100 gives offset 0x300 with 0x200 bytes
        // available, or fewer if the file ends sooner.
        if (s.offset > size_ || delta >= size_ - s.offset) return false;
        *offset = s.offset + delta;
        *available = std::min(s.filesz - delta, size_ - *offset);
        return true;
    }
    return false;
}

bool elf_image::needed_libraries(std::vector<std::string>* names) const {
    names->clear();
    const segment* dynamic = nullptr;
    for (const auto& s : segments_)
        if (s.type == kSegmentDynamic) {
            dynamic = &s;
            break;
        }
    if (dynamic == nullptr) return true;

    std::vector<uint8_t> entries;
    if (!read(dynamic->offset, dynamic->filesz, &entries)) return false;
    const uint64_t entry_size = (wide_ ? kElf64 : kElf32).dyn_size;
    // Names are collected as string table offsets first, because the table's own entry may come
    // after them.
    std::vector<uint64_t> needed;
    uint64_t strtab = 0, strsz = 0;
    bool has_strtab = false, has_strsz = false;
    for (uint64_t at = 0; at + entry_size <= entries.size(); at += entry_size) {
        const uint64_t tag = load_word(&entries[at], wide_);
        // An entry is two words of equal size, the tag and then its value.
        const uint64_t value = load_word(&entries[at + entry_size / 2], wide_);
        if (tag == kTagNull) break;
        if (tag == kTagNeeded) needed.push_back(value);
        if (tag == kTagStrtab) has_strtab = true, strtab = value;
        if (tag == kTagStrsz) has_strsz = true, strsz = value;
    }
    if (needed.empty()) return true;
    if (!has_strtab || !has_strsz) return false;

    uint64_t offset = 0, available = 0;
    if (!vaddr_to_offset(strtab, &offset, &available) || strsz > available) return false;
    std::vector<uint8_t> table;
    if (!read(offset, strsz, &table)) return false;
    for (const uint64_t at : needed) {
        // An empty string table fails here too, before anything is indexed.
        if (at >= table.size()) return false;
        const auto* begin = &table[at];
        const auto* end = static_cast<const uint8_t*>(memchr(begin, 0, table.size() - at));
        if (end == nullptr) return false;
        names->emplace_back(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
    }
    return true;
}

// A note is three 4-byte words (name size, descriptor size, type), the name, then the descriptor.
// For "Miravon" at 0 the name takes 8 bytes from 12, so a 12-byte descriptor starts at 20 and the
// next note at 32; with 8-byte alignment it starts at 24. A malformed segment ends the search even
// if a later one holds the note.
bool elf_image::find_note(std::string_view owner, uint32_t type, std::vector<uint8_t>* descriptor) const {
    for (const auto& s : segments_) {
        if (s.type != kSegmentNote) continue;
        std::vector<uint8_t> notes;
        if (!read(s.offset, s.filesz, &notes)) return false;
        // Descriptors of 8-aligned note segments (GNU properties) are padded to 8.
        const uint64_t desc_align = s.align == 8 ? 8 : 4;
        uint64_t at = 0;
        // The subtraction relies on at never passing the end, which the break at the bottom of the
        // loop ensures.
        while (notes.size() - at >= 12) {
            const uint64_t namesz = load_le32(&notes[at]);
            const uint64_t descsz = load_le32(&notes[at + 4]);
            const uint32_t note_type = load_le32(&notes[at + 8]);
            const uint64_t name_at = at + 12;
            const uint64_t desc_at = align_up(name_at + namesz, desc_align);
            // This also proves that the name lies inside the buffer, since the descriptor starts
            // at or after its end.
            if (desc_at > notes.size() || descsz > notes.size() - desc_at) return false;
            // The owner name is stored with its NUL.
            const bool owner_matches =
                namesz == owner.size() + 1 && notes[name_at + owner.size()] == 0 &&
                std::string_view(reinterpret_cast<const char*>(&notes[name_at]), owner.size()) == owner;
            if (owner_matches && note_type == type) {
                descriptor->assign(notes.begin() + static_cast<ptrdiff_t>(desc_at),
                                   notes.begin() + static_cast<ptrdiff_t>(desc_at + descsz));
                return true;
            }
            at = align_up(desc_at + descsz, desc_align);
            // The last descriptor may lack its padding; that ends this segment without being an
            // error.
            if (at > notes.size()) break;
        }
    }
    return false;
}

bool read_version_resource(const std::string& path, version_resource* out) {
    const auto image = elf_image::open(path);
    if (image == nullptr) return false;
    version_resource r;
    std::vector<uint8_t> d;
    // A shorter descriptor counts as absent. The signature is stored as read, not compared here.
    if (image->find_note(kVersionNoteOwner, kVersionNoteFixedInfo, &d) && d.size() >= 12) {
        r.has_fixed_info = true;
        r.signature = load_le32(&d[0]);
        r.version_ms = load_le32(&d[4]);
        r.version_ls = load_le32(&d[8]);
    }
    if (image->find_note(kVersionNoteOwner, kVersionNoteDescription, &d)) {
        // An empty descriptor has no storage at all (and no NUL).
        const auto end = std::find(d.begin(), d.end(), uint8_t{0});
        // Text without a NUL counts as no description, while a lone NUL gives a present but empty
        // one.
        if (end != d.end()) {
            r.has_description = true;
            r.description.assign(d.begin(), end);
        }
    }
    if (!r.has_fixed_info && !r.has_description) return false;
    *out = std::move(r);
    return true;
}

}  // namespace os
