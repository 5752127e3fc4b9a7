// Read-only view of an ELF executable or shared library for the code-signature checks:
// the libraries it asks the dynamic loader for (DT_NEEDED, in order) and the notes it
// carries, among them its version resource. The file is read with bounded reads, never
// mapped, so a file that shrinks under us gives an error instead of a fault; every
// offset and size taken from the file is checked against the file's size before use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// The version resource of an image lives in two ELF notes of the owner "Miravon" inside
// the signed file:
//   type 1, the fixed file information, 12 bytes little-endian: the signature
//           0xFEEF04BD, the file version's most significant double word
//           (major << 16 | minor), then its least significant one (build << 16 | revision);
//   type 2, the file description: UTF-8 text ended by a NUL inside the note.
inline constexpr std::string_view kVersionNoteOwner = "Miravon";
inline constexpr uint32_t kVersionNoteFixedInfo = 1;
inline constexpr uint32_t kVersionNoteDescription = 2;
inline constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;

struct version_resource {
    bool has_fixed_info = false;
    uint32_t signature = 0;
    uint32_t version_ms = 0;
    uint32_t version_ls = 0;
    bool has_description = false;
    std::string description;
};

class elf_image {
public:
    // Null when the file cannot be read, is not a regular file, is not a little-endian
    // ELF image for x86 (32-bit) or x86-64 (64-bit), or its program headers do not lie
    // inside the file.
    static std::unique_ptr<elf_image> open(const std::string& path);

    bool is_64bit() const { return wide_; }

    // The DT_NEEDED names in order; an image without a dynamic segment needs nothing.
    // False when the dynamic segment, its string table or a name is malformed (a name
    // must end with its NUL inside the string table).
    bool needed_libraries(std::vector<std::string>* names) const;

    // The descriptor of the first note with this owner and type. False when there is
    // none or the note segments are malformed.
    bool find_note(std::string_view owner, uint32_t type, std::vector<uint8_t>* descriptor) const;

    elf_image(const elf_image&) = delete;
    elf_image& operator=(const elf_image&) = delete;
    ~elf_image();

    struct segment {
        uint32_t type;
        uint64_t offset;
        uint64_t vaddr;
        uint64_t filesz;
        uint64_t align;
    };
    elf_image(int fd, uint64_t size, bool wide, std::vector<segment> segments);

private:
    bool read(uint64_t offset, uint64_t size, std::vector<uint8_t>* out) const;
    bool vaddr_to_offset(uint64_t vaddr, uint64_t* offset, uint64_t* available) const;

    int fd_;
    uint64_t size_;
    bool wide_;
    std::vector<segment> segments_;
};

// The version resource of the image at `path`. False when the file is not a readable
// image or carries neither version note; `out` is left untouched then.
bool read_version_resource(const std::string& path, version_resource* out);

}  // namespace os
