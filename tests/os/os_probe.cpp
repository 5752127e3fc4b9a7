// Command-line face of the platform layer's image and signature readers, for the
// checks against independent tools (openssl cms, readelf) in tests/peers/os.
//   os_probe verify <anchors.pem> <file>        trusted<TAB>signer | refused
//   os_probe needed <file>                      one name a line | malformed | unreadable
//   os_probe note <file> <owner> <type>         descriptor bytes in hex | none
//   os_probe build-elf <out> <32|64> <names...> writes a small image with a version note
//   os_probe event-set <name>                   sets the named event; exit 0, or 1 without it
//   os_probe event-set-fd <fd>                  sets the event of an inherited descriptor; exit
//                                               0, or 1 when the descriptor is no event
#include "os/elf_image.h"
#include "os/sync.h"
#include "os/trust.h"
#include "support/elf_builder.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "verify") == 0) {
        std::string signer;
        if (os::trust::verify_file(argv[3], {argv[2]}, &signer)) {
            std::printf("trusted\t%s\n", signer.c_str());
        } else {
            std::printf("refused\n");
        }
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "needed") == 0) {
        const auto image = os::elf_image::open(argv[2]);
        std::vector<std::string> names;
        if (!image) {
            std::printf("unreadable\n");
        } else if (!image->needed_libraries(&names)) {
            std::printf("malformed\n");
        } else {
            for (const auto& n : names)
                std::printf("%s\n", n.c_str());
        }
        return 0;
    }
    if (argc >= 5 && std::strcmp(argv[1], "note") == 0) {
        const auto image = os::elf_image::open(argv[2]);
        std::vector<uint8_t> d;
        if (!image ||
            !image->find_note(argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)), &d)) {
            std::printf("none\n");
            return 0;
        }
        for (const uint8_t b : d)
            std::printf("%02x", b);
        std::printf("\n");
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "build-elf") == 0) {
        miravon::test::elf_spec spec;
        spec.wide = std::strcmp(argv[3], "64") == 0;
        spec.machine = spec.wide ? 62 : 3;
        for (int i = 4; i < argc; ++i)
            spec.needed.emplace_back(argv[i]);
        spec.notes = {{"Miravon", 1, miravon::test::version_descriptor(3, 2, 1000, 100)}};
        miravon::test::write_file(argv[2], miravon::test::build_elf(spec).bytes);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "event-set") == 0) {
        const auto event = os::named_event::open(argv[2]);
        return event && event->set() ? 0 : 1;
    }
    if (argc >= 3 && std::strcmp(argv[1], "event-set-fd") == 0) {
        const auto event = os::named_event::adopt(std::atoi(argv[2]));
        return event && event->set() ? 0 : 1;
    }
    std::fprintf(stderr, "usage: os_probe verify|needed|note|build-elf|event-set|event-set-fd ...\n");
    return 2;
}
