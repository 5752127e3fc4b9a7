// Converts files for the property-list peer checks, so that a script can compare what we
// read and write with an independent implementation:
//   plist_tool binary IN OUT [IN OUT ...]   any list -> binary list (through pl_node.h)
//   plist_tool xml IN OUT [IN OUT ...]      any list -> XML list
//   plist_tool b64enc IN OUT [...]          bytes -> base64 text (through pl_node.h)
//   plist_tool b64dec IN OUT [...]          text -> bytes (through pl_node.h)
// An input that cannot be read leaves its OUT unwritten, prints the reason and makes the
// exit status 1; the other pairs are still converted.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "server/pl_node.h"
#include "server/plist.h"

namespace {

std::vector<char> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const char* path, const void* bytes, size_t n) {
    std::ofstream(path, std::ios::binary)
        .write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
}

bool convert(const std::string& mode, const char* in, const char* out) {
    auto bytes = read_file(in);
    if (mode == "binary") {
        pl_node node = nullptr;
        pl_parse(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
        if (!node) return false;
        uint8_t* list = nullptr;
        uint32_t length = 0;
        const int rc = pl_to_binary(node, &list, &length);
        pl_free(node);
        if (rc != 0) return false;
        write_file(out, list, length);
        std::free(list);
        return true;
    }
    if (mode == "xml") {
        try {
            Plist::Value value;
            Plist::parse(bytes.data(), static_cast<int64_t>(bytes.size()), value);
            std::vector<char> text;
            Plist::write_xml(text, value);
            write_file(out, text.data(), text.size());
            return true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", in, e.what());
            return false;
        }
    }
    if (mode == "b64enc") {
        uint32_t length = static_cast<uint32_t>(bytes.size());
        char* text = pl_base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), &length);
        write_file(out, text, text ? length : 0);
        std::free(text);
        return true;
    }
    if (mode == "b64dec") {
        bytes.push_back('\0');
        uint32_t length = 0;
        uint8_t* data = pl_base64_decode(bytes.data(), &length);
        if (!data) return false;
        write_file(out, data, length);
        std::free(data);
        return true;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc % 2 != 0) {
        std::fprintf(stderr, "usage: %s binary|xml|b64enc|b64dec IN OUT [IN OUT ...]\n", argv[0]);
        return 2;
    }
    int status = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!convert(argv[1], argv[i], argv[i + 1])) {
            std::fprintf(stderr, "%s: not converted\n", argv[i]);
            status = 1;
        }
    }
    return status;
}
