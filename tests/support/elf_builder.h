// Small ELF images made in memory for the image-reader and import-walk tests: a header,
// a loadable segment over the whole file (mapped at a different address than its file
// offset, so that address translation is exercised), a dynamic segment with DT_NEEDED
// names, and note segments. The offsets of interesting fields are returned so that a
// test can break them on purpose.
#pragma once

#include "os/byte_order.h"

#include <cstdint>
#include <string>
#include <vector>

namespace miravon::test {

struct elf_note {
    std::string owner;
    uint32_t type;
    std::vector<uint8_t> descriptor;
};

struct elf_spec {
    bool wide = true;       // 64-bit
    uint16_t machine = 62;  // x86-64 (3 is x86)
    std::vector<std::string> needed;
    bool dynamic = true;  // a dynamic segment even without names
    std::vector<elf_note> notes;
    uint64_t note_align = 4;  // 8 for a GNU-property style note segment
};

struct built_elf {
    std::vector<uint8_t> bytes;
    size_t strtab_value_at = 0;  // the DT_STRTAB value
    size_t strsz_value_at = 0;   // the DT_STRSZ value
    size_t strtab_at = 0;        // the string table itself
    size_t notes_at = 0;         // the first note
};

inline constexpr uint64_t kElfLoadAddress = 0x10000;

inline std::vector<uint8_t> version_descriptor(uint16_t a, uint16_t b, uint16_t c, uint16_t d,
                                               uint32_t signature = 0xFEEF04BD) {
    std::vector<uint8_t> v(12);
    os::store_le32(&v[0], signature);
    os::store_le32(&v[4], static_cast<uint32_t>(a) << 16 | b);
    os::store_le32(&v[8], static_cast<uint32_t>(c) << 16 | d);
    return v;
}

inline std::vector<uint8_t> text_descriptor(const std::string& text) {
    std::vector<uint8_t> v(text.begin(), text.end());
    v.push_back(0);
    return v;
}

inline built_elf build_elf(const elf_spec& spec) {
    const bool w = spec.wide;
    const size_t header = w ? 64 : 52, phdr = w ? 56 : 32, word = w ? 8 : 4;
    const size_t segments = 1 + (spec.dynamic ? 1 : 0) + (spec.notes.empty() ? 0 : 1);
    built_elf out;
    auto& b = out.bytes;
    b.assign(header + segments * phdr, 0);
    const auto align = [&](size_t a) { b.resize((b.size() + a - 1) / a * a, 0); };
    const auto put_word = [&](size_t at, uint64_t v) {
        if (w) {
            os::store_le64(&b[at], v);
        } else {
            os::store_le32(&b[at], static_cast<uint32_t>(v));
        }
    };

    // String table and dynamic segment.
    out.strtab_at = b.size();
    b.push_back(0);
    std::vector<size_t> name_at;
    for (const auto& n : spec.needed) {
        name_at.push_back(b.size() - out.strtab_at);
        b.insert(b.end(), n.begin(), n.end());
        b.push_back(0);
    }
    const size_t strsz = b.size() - out.strtab_at;
    align(8);
    const size_t dynamic_at = b.size();
    const auto put_dyn = [&](uint64_t tag, uint64_t value) {
        const size_t at = b.size();
        b.resize(at + 2 * word, 0);
        put_word(at, tag);
        put_word(at + word, value);
        return at + word;
    };
    if (spec.dynamic) {
        for (const size_t at : name_at)
            put_dyn(1, at);
        out.strtab_value_at = put_dyn(5, kElfLoadAddress + out.strtab_at);
        out.strsz_value_at = put_dyn(10, strsz);
        put_dyn(0, 0);
    }
    const size_t dynamic_size = b.size() - dynamic_at;

    // Notes.
    align(spec.note_align);
    out.notes_at = b.size();
    for (const auto& n : spec.notes) {
        const size_t at = b.size();
        b.resize(at + 12, 0);
        os::store_le32(&b[at], static_cast<uint32_t>(n.owner.size() + 1));
        os::store_le32(&b[at + 4], static_cast<uint32_t>(n.descriptor.size()));
        os::store_le32(&b[at + 8], n.type);
        b.insert(b.end(), n.owner.begin(), n.owner.end());
        b.push_back(0);
        align(spec.note_align);
        b.insert(b.end(), n.descriptor.begin(), n.descriptor.end());
        align(spec.note_align);
    }
    const size_t notes_size = b.size() - out.notes_at;

    // Header.
    b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = w ? 2 : 1, b[5] = 1, b[6] = 1;
    os::store_le16(&b[16], 3);  // shared object
    os::store_le16(&b[18], spec.machine);
    os::store_le32(&b[20], 1);
    put_word(w ? 32 : 28, header);  // program headers follow the header
    os::store_le16(&b[w ? 52 : 40], static_cast<uint16_t>(header));
    os::store_le16(&b[w ? 54 : 42], static_cast<uint16_t>(phdr));
    os::store_le16(&b[w ? 56 : 44], static_cast<uint16_t>(segments));

    size_t ph = header;
    const auto put_segment = [&](uint32_t type, uint64_t offset, uint64_t vaddr, uint64_t size,
                                 uint64_t alignment) {
        os::store_le32(&b[ph], type);
        if (w) {
            os::store_le64(&b[ph + 8], offset);
            os::store_le64(&b[ph + 16], vaddr);
            os::store_le64(&b[ph + 24], vaddr);
            os::store_le64(&b[ph + 32], size);
            os::store_le64(&b[ph + 40], size);
            os::store_le64(&b[ph + 48], alignment);
        } else {
            os::store_le32(&b[ph + 4], static_cast<uint32_t>(offset));
            os::store_le32(&b[ph + 8], static_cast<uint32_t>(vaddr));
            os::store_le32(&b[ph + 12], static_cast<uint32_t>(vaddr));
            os::store_le32(&b[ph + 16], static_cast<uint32_t>(size));
            os::store_le32(&b[ph + 20], static_cast<uint32_t>(size));
            os::store_le32(&b[ph + 28], static_cast<uint32_t>(alignment));
        }
        ph += phdr;
    };
    put_segment(1, 0, kElfLoadAddress, b.size(), 0x1000);
    if (spec.dynamic) put_segment(2, dynamic_at, kElfLoadAddress + dynamic_at, dynamic_size, 8);
    if (!spec.notes.empty())
        put_segment(4, out.notes_at, kElfLoadAddress + out.notes_at, notes_size, spec.note_align);
    return out;
}

}  // namespace miravon::test
