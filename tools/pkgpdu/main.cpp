// pkgpdu: encodes a package pdu from a line of fields and prints its bytes in hex, or decodes
// hex back into that line.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/pkgpdu/pkgpdu_text.h"

namespace {

// Goes to stdout with status 0 when asked for, and to stderr with status 2 for an unknown option,
// an unknown command or a missing command, so piped output never mixes with usage text.
const char kHelp[] =
    "usage: pkgpdu [--datagram] [--extended] encode KIND FIELD=VALUE...\n"
    "       pkgpdu [--datagram] [--extended] decode HEX\n"
    "       pkgpdu varint NUMBER\n"
    "\n"
    "Encodes one package pdu and prints its bytes in hex, or decodes hex into the same line.\n"
    "Without arguments after encode or decode, reads one line or hex string per input line.\n"
    "  --datagram   the 1-byte header of datagram transports (default: the 3-byte stream header)\n"
    "  --extended   decode keep-alives, data and close as the extended bodies\n"
    "\n"
    "Kinds and fields:\n"
    "  request  v=1|2|3 uid=ID channel=N mode=N nonce=N created=N digest=HEX|sign\n"
    "           [retries=N] [rcv=N snd=N alive=N low=N high=N trailer=HEX] [extra=HEX]\n"
    "  response v=1|3 uid=ID channel=N created=N result=N [rcv=N snd=N trailer=HEX] [extra=HEX]\n"
    "  keepalive | keepalive_resp              seq=N time=N channel=N\n"
    "  keepalive_ext | keepalive_resp_ext      seq=N time=N channel=N EXT\n"
    "  close reason=N | close_ext reason=N channel=N EXT\n"
    "  data payload=HEX | data_ext seq=N channel=N EXT payload=HEX\n"
    "  nobody\n"
    "  EXT = flags=HEX [tlv=TYPE:HEX,TYPE:HEX...] [pad=N]; '-' is an empty hex value\n"
    "\n"
    "Exit status: 0 done, 1 a line could not be encoded or decoded, 2 usage.\n";

// Maps the library's result onto the exit status: zero prints the converted text, and any other
// code prints the reason with that code to stderr and becomes 1. The strings are fresh on each
// call because encode_line and decode_hex add a generic reason only when error is still empty.
int run_one(bool encode, const std::string& input, const pkgpdu::framing& f) {
    std::string out, error;
    const int r =
        encode ? pkgpdu::encode_line(input, f, &out, &error) : pkgpdu::decode_hex(input, f, &out, &error);
    if (r != 0) {
        std::fprintf(stderr, "pkgpdu: %s (%d)\n", error.c_str(), r);
        return 1;
    }
    std::printf("%s\n", out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    pkgpdu::framing f;
    int i = 1;
    // Options count only before the command. The loop stops at the first argument without a
    // leading dash, and what follows the command is taken as input.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (!std::strcmp(argv[i], "--datagram")) {
            f.stream = false;
        } else if (!std::strcmp(argv[i], "--extended")) {
            // Only decoding looks at this flag; encoding takes the extended form from the kind,
            // such as close_ext.
            f.extended = true;
        } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kHelp, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "pkgpdu: unknown option %s\n%s", argv[i], kHelp);
            return 2;
        }
    }
    if (i >= argc) {
        std::fputs(kHelp, stderr);
        return 2;
    }
    const std::string verb = argv[i++];
    if (verb == "varint") {
        if (i >= argc) return 2;
        std::printf("%s\n", pkgpdu::varint_hex(static_cast<uint32_t>(std::stoul(argv[i]))).c_str());
        return 0;
    }
    if (verb != "encode" && verb != "decode") {
        std::fprintf(stderr, "pkgpdu: unknown command %s\n%s", verb.c_str(), kHelp);
        return 2;
    }
    const bool encode = verb == "encode";
    if (i < argc) {
        std::string input;
        // Arguments are joined with single spaces to match an input line, so the arguments close
        // and reason=1 become "close reason=1". Hex for decode has to be one argument, since
        // from_hex rejects spaces.
        for (; i < argc; ++i)
            input += (input.empty() ? "" : " ") + std::string(argv[i]);
        return run_one(encode, input, f);
    }
    int status = 0;
    // A failed line does not stop the loop. Or-ing the results keeps the status at 1 once any line
    // has failed, even if later ones succeed.
    for (std::string line; std::getline(std::cin, line);)
        if (!line.empty()) status |= run_one(encode, line, f);
    return status;
}
