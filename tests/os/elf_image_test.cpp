/*
 * Builds small ELF images in memory, damages some of them, writes them to a temporary folder and
 * reads them back through os::elf_image and os::read_version_resource. The table test keeps two
 * stages of failure apart: a bad header makes open return null, while a bad dynamic segment lets
 * the image open and makes needed_libraries fail. The later tests look up notes by owner and type,
 * then read the version information and description that are stored as two such notes.
 */
#include "os/elf_image.h"

#include "os/byte_order.h"
#include "support/elf_builder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>

namespace elf_image_test {

using miravon::test::build_elf;
using miravon::test::built_elf;
using miravon::test::elf_spec;

elf_spec spec64(std::vector<std::string> needed) {
    elf_spec s;
    s.needed = std::move(needed);
    return s;
}

elf_spec spec32(std::vector<std::string> needed) {
    elf_spec s;
    s.wide = false;
    // Machine 3 is EM_386, the 32-bit x86 value.
    s.machine = 3;
    s.needed = std::move(needed);
    return s;
}

// Overwrites eight bytes in little-endian order, so it fits the 64-bit fields of spec64 images
// only; at + 8 must not pass the end of the bytes.
void set_word(built_elf& e, size_t at, uint64_t v) {
    os::store_le64(&e.bytes[at], v);
}

struct needed_case {
    const char* name;
    elf_spec spec;
    // Runs on the finished bytes, after build_elf, and so can make images that no spec describes.
    std::function<void(built_elf&)> breakage;
    bool opens;
    // Looked at only when the image opens, as is expect, which also needs reads to be true.
    bool reads;
    std::vector<std::string> expect;
};

const auto kNoBreakage = [](built_elf&) {};

TEST(elf_image, lists_needed_libraries_and_refuses_malformed_images) {
    const needed_case cases[] = {
        {"64-bit, names in order",
         spec64({"libc.so.6", "libtp.so", "libavcodec.so.59"}),
         kNoBreakage,
         true,
         true,
         {"libc.so.6", "libtp.so", "libavcodec.so.59"}},
        {"32-bit x86",
         spec32({"libm.so.6", "libutil.so"}),
         kNoBreakage,
         true,
         true,
         {"libm.so.6", "libutil.so"}},
        {"dynamic segment without names", spec64({}), kNoBreakage, true, true, {}},
        {"no dynamic segment: needs nothing",
         [] {
             auto s = spec64({});
             // Such an image is read with success and an empty list; it is not an error.
             s.dynamic = false;
             return s;
         }(),
         kNoBreakage,
         true,
         true,
         {}},
        {"64-bit image of the 32-bit machine",
         [] {
             auto s = spec64({"a"});
             // The 64-bit class contradicts the x86 machine, and open refuses the pair.
             s.machine = 3;
             return s;
         }(),
         kNoBreakage,
         false,
         false,
         {}},
        {"another machine (ARM)",
         [] {
             auto s = spec64({"a"});
             s.machine = 40;
             return s;
         }(),
         kNoBreakage,
         false,
         false,
         {}},
        {"big-endian", spec64({"a"}), [](built_elf& e) { e.bytes[5] = 2; }, false, false, {}},
        {"not ELF",
         spec64({"a"}),
         [](built_elf& e) { e.bytes[0] = 'M', e.bytes[1] = 'Z'; },
         false,
         false,
         {}},
        {"unknown class", spec64({"a"}), [](built_elf& e) { e.bytes[4] = 3; }, false, false, {}},
        {"program headers past the end",
         spec64({"a"}),
         [](built_elf& e) { set_word(e, 32, e.bytes.size() - 8); },
         false,
         false,
         {}},
        {"program header entries too small",
         spec64({"a"}),
         [](built_elf& e) { os::store_le16(&e.bytes[54], 40); },
         false,
         false,
         {}},
        {"cut inside the header", spec64({"a"}), [](built_elf& e) { e.bytes.resize(40); }, false, false, {}},
        {"last name runs past the string table",
         spec64({"libc.so.6", "libtp.so"}),
         [](built_elf& e) { set_word(e, e.strsz_value_at, os::load_le64(&e.bytes[e.strsz_value_at]) - 1); },
         true,
         false,
         {}},
        {"name offset outside the string table",
         spec64({"libc.so.6", "libtp.so"}),
         [](built_elf& e) { set_word(e, e.strsz_value_at, 2); },
         true,
         false,
         {}},
        {"string table outside every loadable segment",
         spec64({"libc.so.6"}),
         [](built_elf& e) { set_word(e, e.strtab_value_at, 0x7fff0000); },
         true,
         false,
         {}},
        {"string table larger than the file",
         spec64({"libc.so.6"}),
         [](built_elf& e) { set_word(e, e.strsz_value_at, 1u << 30); },
         true,
         false,
         {}},
        {"dynamic segment past the end of the file",
         spec64({"libc.so.6"}),
         [](built_elf& e) { set_word(e, 64 + 56 + 8, e.bytes.size() + 16); },
         true,
         false,
         {}},
        {"names without a string table",
         spec64({"libc.so.6"}),
         [](built_elf& e) { set_word(e, e.strtab_value_at - 8, 0x7fffffff); },
         true,
         false,
         {}},
    };
    miravon::test::temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        built_elf e = build_elf(c.spec);
        c.breakage(e);
        // Each case writes over the same path; the image of the case before is gone by then.
        const std::string path = dir / "image";
        miravon::test::write_file(path, e.bytes);
        const auto image = os::elf_image::open(path);
        ASSERT_EQ(image != nullptr, c.opens);
        if (!image) continue;
        EXPECT_EQ(image->is_64bit(), c.spec.wide);
        std::vector<std::string> names;
        EXPECT_EQ(image->needed_libraries(&names), c.reads);
        if (c.reads) {
            EXPECT_EQ(names, c.expect);
        }
    }
}

TEST(elf_image, refuses_what_is_not_a_regular_readable_file) {
    miravon::test::temp_dir dir;
    EXPECT_EQ(os::elf_image::open(dir / "missing"), nullptr);
    EXPECT_EQ(os::elf_image::open(dir.path()), nullptr) << "a folder";
    miravon::test::write_file(dir / "empty", std::string());
    EXPECT_EQ(os::elf_image::open(dir / "empty"), nullptr);
}

TEST(elf_image, finds_notes_by_owner_and_type) {
    elf_spec s = spec64({});
    // The 5-byte descriptor ends off both the 4-byte and the 8-byte boundary, so the notes after
    // it are found only if the padding is skipped.
    s.notes = {{"GNU", 3, {1, 2, 3, 4, 5}},
               {"Miravon", 1, miravon::test::version_descriptor(1, 2, 3, 4)},
               {"Miravon", 2, miravon::test::text_descriptor("Vexo Sharing Host")}};
    for (const uint64_t align : {4u, 8u}) {
        SCOPED_TRACE(align);
        s.note_align = align;
        miravon::test::temp_dir dir;
        miravon::test::write_file(dir / "image", build_elf(s).bytes);
        const auto image = os::elf_image::open(dir / "image");
        ASSERT_NE(image, nullptr);
        std::vector<uint8_t> d;
        ASSERT_TRUE(image->find_note("Miravon", 2, &d));
        EXPECT_EQ(d, miravon::test::text_descriptor("Vexo Sharing Host"));
        ASSERT_TRUE(image->find_note("GNU", 3, &d));
        EXPECT_EQ(d, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
        EXPECT_FALSE(image->find_note("Miravo", 1, &d)) << "owner must match whole";
        EXPECT_FALSE(image->find_note("Miravon", 7, &d));
        // Type 1 is present, but under the other owner: both must match in the same note.
        EXPECT_FALSE(image->find_note("GNU", 1, &d));
    }
}

TEST(elf_image, refuses_a_note_that_runs_past_its_segment) {
    elf_spec s = spec64({});
    s.notes = {{"Miravon", 1, miravon::test::version_descriptor(1, 2, 3, 4)}};
    built_elf e = build_elf(s);
    // A note starts with three 4-byte words: name size, descriptor size and type. 0x1000 claims
    // 4096 bytes. The image still opens, as the damage matters only to the search.
    os::store_le32(&e.bytes[e.notes_at + 4], 0x1000);  // descriptor size
    miravon::test::temp_dir dir;
    miravon::test::write_file(dir / "image", e.bytes);
    const auto image = os::elf_image::open(dir / "image");
    ASSERT_NE(image, nullptr);
    std::vector<uint8_t> d;
    EXPECT_FALSE(image->find_note("Miravon", 1, &d));
}

TEST(version_resource, reads_fixed_information_and_description) {
    miravon::test::temp_dir dir;
    elf_spec s = spec64({"libc.so.6"});
    s.notes = {{"Miravon", 1, miravon::test::version_descriptor(10, 0, 1000, 7)},
               {"Miravon", 2, miravon::test::text_descriptor("Vexo Meetings")}};
    miravon::test::write_file(dir / "with", build_elf(s).bytes);
    os::version_resource r;
    ASSERT_TRUE(os::read_version_resource(dir / "with", &r));
    EXPECT_TRUE(r.has_fixed_info);
    EXPECT_EQ(r.signature, os::kFixedInfoSignature);
    // Each word packs two 16-bit parts, the first in the high half: 10 and 0 give 655360, and 1000
    // and 7 give 65536007 in the next word.
    EXPECT_EQ(r.version_ms, 10u << 16);
    EXPECT_EQ(r.version_ls, 1000u << 16 | 7);
    EXPECT_TRUE(r.has_description);
    EXPECT_EQ(r.description, "Vexo Meetings");

    miravon::test::write_file(dir / "without", build_elf(spec64({"libc.so.6"})).bytes);
    os::version_resource untouched;
    // A marker: a read that fails must leave the caller's structure as it was.
    untouched.description = "keep";
    EXPECT_FALSE(os::read_version_resource(dir / "without", &untouched));
    EXPECT_EQ(untouched.description, "keep");

    s.notes = {{"Miravon", 2, {'n', 'o', ' ', 'n', 'u', 'l'}}};
    miravon::test::write_file(dir / "unterminated", build_elf(s).bytes);
    EXPECT_FALSE(os::read_version_resource(dir / "unterminated", &untouched))
        << "a description needs its NUL";

    // An empty description note alone: nothing to search, and nothing read.
    s.notes = {{"Miravon", 2, {}}};
    miravon::test::write_file(dir / "empty description", build_elf(s).bytes);
    EXPECT_FALSE(os::read_version_resource(dir / "empty description", &untouched));
    EXPECT_EQ(untouched.description, "keep");
}

}  // namespace
