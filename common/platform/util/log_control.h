// The process-wide routing table of log records: 256 modules by 32 levels, each cell naming
// up to two destinations, with the level names and a global level switch. A record of a
// module at a level goes to the cell's primary destination when its flags have mask 2 and to
// its secondary one when they have mask 1.
//
// Destinations are not owned by the table. Every operation holds the table's lock, and a
// write calls its destinations while holding it, so a destination reached only through the
// table is written by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/util/lock.h"

namespace tvn {

// Where log records go.
class log_it {
public:
    virtual int write(uint32_t module, uint32_t level, const char* data, uint32_t length) = 0;
    virtual ~log_it() = default;
};

class log_control_t : public safe_class<log_control_t>, public safe_obj<log_control_t> {
public:
    static constexpr uint32_t kModules = 256;
    static constexpr uint32_t kLevels = 32;
    static constexpr int32_t kPrimary = 2;     // cell flag: the primary destination is on
    static constexpr int32_t kSecondary = 1;   // cell flag: the secondary destination is on
    static constexpr uint8_t kDisabled = 255;  // max level that switches every module off

    // The table, created on first use; null once destroy_instance has run.
    static log_control_t* instance();
    // Deletes the table and forbids creating it again. Registered with the singleton
    // clean-ups, so library shut-down runs it.
    static void destroy_instance();
    // Lets instance() create a new, empty table again: library start-up after a shut-down.
    static void allow_instance();

    log_control_t();

    // Names the module and sends its levels 0 to max_level (at most 31) to destination:
    // 0; 2 for a module above 255.
    int register_module(uint32_t module, const char* name, uint32_t max_level, log_it* destination);
    // 0 also when the level is above the module's max level (nothing written); 2 for a level
    // above 31 or a module above 255; 5 for a module not registered. With file, the record
    // goes only there and file's result is returned.
    int write(uint32_t module, uint32_t level, const char* data, uint32_t length, log_it* file = nullptr);
    int set_primary(uint32_t module, uint32_t level, log_it* destination);  // 0, 2, 5
    // Every cell: flags with mask 2 → primary = destination, else with mask 1 → secondary.
    void set_all(log_it* destination, int32_t flags);
    int set_module_flags(uint32_t module, int32_t flags);  // 0, 2, 5
    // The row becomes id 0, "NN/AA", max level 4, every cell cleared: 0, 2, 5.
    int reset_module(uint32_t module);
    // Once (10 afterwards): every cell gets the process default flags, the default
    // destination as primary when those flags have mask 2, and no secondary.
    int apply_defaults();
    // The module's and the level's names when a record of that module and level would be
    // kept; false when the table is disabled, the level is above the global or the module's
    // max level, or the module is out of range or not registered. Applies the defaults the
    // first time it answers true.
    bool query(uint32_t module, uint32_t level, std::string* module_name, std::string* level_name);
    // Null for a level above 31; valid until that level is renamed.
    const char* level_name(uint32_t level);
    int set_level_name(uint32_t level, const char* name);  // 0; 8 above 31; null → "N/A"
    // 255 disables the table.
    void set_max_level(uint8_t level);
    uint8_t max_level();

private:
    struct cell_t {
        int32_t flags = kSecondary;
        log_it* primary = nullptr;
        log_it* secondary = nullptr;
    };
    struct module_row_t {
        int32_t id = -1;
        std::string name = "N/A";
        int32_t max_level = 4;
        std::array<cell_t, kLevels> cells{};
    };
    struct level_name_t {
        int32_t id;
        std::string name;
    };

    // The registered row of module, or null (with *result set to 2 or 5).
    module_row_t* row(uint32_t module, int* result);

    std::array<level_name_t, kLevels> level_names_;
    std::vector<module_row_t> modules_;
    bool disabled_ = false;
    uint8_t max_level_ = kLevels;
    bool defaults_applied_ = false;
};

// Registers a module with max level 31 and the process default destination.
void register_log_module(uint32_t id, const char* name);
// Routes every cell to destination by flags (as set_all) and keeps both as the process
// defaults that later registrations and apply_defaults use.
void set_log_destination(log_it* destination, uint8_t flags);

}  // namespace tvn
