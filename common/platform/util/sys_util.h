// Thin helpers over the operating system for the library and the socket layer: process and
// module facts, the per-user folders, directory helpers, CPU use, the system description,
// IPv4/IPv6 text helpers, address-pattern and wildcard matching, a small random source and
// a logger of large text blocks.
//
// Text results follow one convention, (buffer, &length): on entry length is the buffer's
// size in bytes, on return the size needed including the terminating zero. Result 0 (text
// copied with its terminator), 3 (buffer too small, nothing copied), 2 (null buffer or
// length pointer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tvn {

inline constexpr uint32_t kLogsFolderSize = 1024;  // room a logs-folder buffer needs
inline constexpr uint32_t kOsDescriptionSize = 256;
inline constexpr uint32_t kAddressTextSize = 4096;  // room sockaddr_to_string callers give
inline constexpr int kAfInet = 2;                   // address families of parse_address
inline constexpr int kAfInet6 = 10;

// ---- process and module

uint32_t get_process_id();  // fetched once
// The per-user application-data folder ($XDG_CONFIG_HOME, else ~/.config), created when
// missing; no final "/".
int get_appdata_path(char* buffer, uint32_t* length);
// The executable's file name without its folder and without anything from its first ".".
int get_module_base_name(char* buffer, uint32_t* length);
// The executable's folder including the final "/".
int get_module_dir(char* buffer, uint32_t* length);
// The application-data folder followed by "/Vexo/logs/". 0, 3 when it does not fit in size
// bytes (kLogsFolderSize is always enough for the folders this system uses), 2 for null.
int get_logs_folder(char* buffer, uint32_t size);

// ---- directories

bool is_directory(const char* path);
bool is_file(const char* path);  // exists and is not a directory
// Creates every missing folder along path: each prefix before a "/" after the first
// character, then the whole path. Always 0; whether it worked is for is_directory to say.
int make_dirs(const char* path);
// Cuts a path (trimmed of CR, LF, space and tab) into its folder, up to and including the
// last "/", and its file name. 2 for a missing argument or an empty path; 24 when a buffer
// is too small (the lengths then say what is needed, without the terminator). See the
// source for the three shapes.
int split_path(const char* path, char* folder, uint32_t* folder_length, char* name, uint32_t* name_length);

// ---- processors and CPU use

uint32_t get_processor_count();  // fetched once
// Percent of the whole machine that the process (pid) or the thread (kernel thread id)
// used since the previous call of the same function; −1 when it cannot be measured (also
// on the first call, when no time has passed yet). One previous reading per function is
// shared by the whole process, so two callers measuring different targets disturb each
// other.
int32_t get_process_cpu_usage(int pid);
int32_t get_thread_cpu_usage(uint32_t tid);

// The measure behind both: CPU time and wall time come from the functions given, so that
// tests can drive it. cpu_time answers false when it cannot read the target.
class cpu_usage_meter_t {
public:
    using tick_fn = uint32_t (*)();  // milliseconds
    using cpu_time_fn = bool (*)(int64_t target, uint64_t* ns);

    cpu_usage_meter_t(tick_fn tick, cpu_time_fn cpu_time, uint32_t processors);
    int32_t measure(int64_t target);

private:
    tick_fn tick_;
    cpu_time_fn cpu_time_;
    uint32_t processors_;
    bool started_ = false;
    uint32_t start_tick_ = 0;
    uint64_t previous_ = 0;  // 10-µs units
};

// ---- the operating system

// Major and minor version, product type (1 workstation), product number and suite mask,
// as the version-dependent branches of the design read them: this system reports itself as
// Windows 10.0 (see os/sysinfo.h).
void get_system_info(uint32_t* major, uint32_t* minor, uint32_t* product_type, uint32_t* product,
                     uint32_t* suite_mask);
// True when the system matches; a product type or product of 0 matches any value.
bool is_os_version(uint32_t major, uint32_t minor, uint32_t product_type, uint32_t product);
bool is_64bits_system();
// "Linux", the kernel release and ", 64bits" on a 64-bit machine, in a zero-filled buffer
// of kOsDescriptionSize bytes.
void get_os_description(char (&buffer)[kOsDescriptionSize]);
// The system's browser engine: none here. 999 (no version) or 2 for a null pointer.
int get_browser_engine_version(uint32_t* major, uint32_t* minor, uint32_t* build, uint32_t* revision);
// The four numbers joined by ".", or "not installed"; 2 for a null buffer or a length of
// 64 or less; else 0.
int get_browser_engine_version_text(char* buffer, uint32_t length);

// ---- IPv4 and IPv6 texts

// Strict dotted-decimal: four numbers 0..255 without leading zeros.
bool is_ipv4_address(const char* text);
// The standard IPv6 forms, optionally followed by "%" and a non-empty zone.
bool is_ipv6_address(const char* text);
// 1 with the 4 (kAfInet) or 16 (kAfInet6) address bytes in raw; 0 otherwise, also for a
// text longer than 65 characters or a null argument.
int parse_address(const char* text, int family, uint8_t* raw);
// The address text (IPv6 compressed, lower case; IPv4-mapped and -compatible addresses end
// in dotted decimal) in buffer, or null for another family, a null argument or a buffer
// too small.
char* sockaddr_to_string(int family, const uint8_t* raw, char* buffer, size_t size);
// Writes the "::" of an IPv6 text out as zero groups ("0000") and splits off its zone: the
// text may be bracketed ("[fe80::1%12]:80" gives fe80:0000:0000:0000:0000:0000:0000:1 and
// 12). Groups written in the text stay as they are.
void normalize_ipv6(const std::string& text, std::string* address, std::string* zone);
uint32_t count_colons(const char* text);

// ---- address patterns and wildcards

// With "/n" in the pattern: the two IPv4 addresses agree on their first n bits (0..32);
// without: the trimmed texts are equal.
bool ipv4_match(const std::string& address, const std::string& pattern);
// The address is an IPv4 literal and matches one entry of the separated list.
bool ipv4_in_list(const std::string& list, const std::string& address, char separator);
// "*" matches any run of characters; in a pattern without "*", "?" matches one character.
bool wildcard_match(const std::string& text, const std::string& pattern);
bool wildcard_in_list(const std::string& list, const std::string& text, char separator);
// The list becomes the trimmed, non-empty pieces of text between separators.
void str_split_char(const std::string& text, std::vector<std::string>* list, char separator);

// ---- random numbers

// 0..32767 from one process-wide xorshift generator, seeded once from the clocks.
uint32_t rand15();
// Four 32-bit words, each (rand15() << 16) | rand15(), in memory order.
void random_id128(uint8_t (&id)[16]);
// The xorshift step behind rand15, for a given state (x, y, z, w): advances it and
// answers the 15-bit result.
uint32_t xorshift_step(uint32_t (&state)[4]);

// ---- logging

// Logs a text of any length at INFO, in lines of at most 1024 characters, between
// "BEGIN[length]" and "END" banner lines when asked; with an object, every line names it.
void log_text_block(size_t length, const char* text, bool banners, const void* object);

}  // namespace tvn
