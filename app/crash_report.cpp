/*
 * Installs, removes and feeds the process's crash reporter. Installing first consults the settings
 * switch, then makes the logs folder and tests it with a scratch file, and only then hands the
 * reporter its configuration. A plain flag remembers whether that succeeded; installing again
 * while it is set, or uninstalling while it is clear, does nothing. The flag has no lock, so
 * install and uninstall must not overlap.
 */
#include "app/crash_report.h"

#include "app/gmv_profile_file.h"
#include "common/platform/util/sys_util.h"
#include "os/crash.h"
#include "os/sysinfo.h"
#include "os/user_folders.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// MIRAVON_VERSION, MIRAVON_SUPPORT_EMAIL and MIRAVON_PRIVACY_URL come from the build.

namespace {

constexpr uint32_t kFlags = 0x1807FFF;
constexpr uint32_t kMinidumpFull = 924533;  // systems from 6.0 SP2 on
constexpr uint32_t kMinidumpOld = 5;
constexpr uint32_t kManualCode = 14;

bool g_installed = false;

// "yes" in any case, of at most 7 characters read.
bool switched_off() {
    const std::string file = crash_report_settings_file();
    struct stat st {};
    // An unknown configuration folder or a missing settings file leaves reporting on.
    if (file.empty() || stat(file.c_str(), &st) != 0) return false;
    char value[8] = {};
    gmv_profile_file(file, 0).get_string_raw("VexoChat", "com.vexo.test.disable_crash_handler", "", value,
                                             sizeof value);
    return strcasecmp(value, "yes") == 0;
}

// Proves the folder writable by making and removing a scratch file in it.
bool writable(const std::string& folder) {
    // mkstemp writes the name it chose over the six X's, so the string must be modifiable and
    // afterwards holds the path that unlink needs.
    std::string pattern = folder + "/vexXXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) return false;
    close(fd);
    unlink(pattern.c_str());
    return true;
}

}  // namespace

std::string crash_report_settings_file() {
    const std::string config = os::user_config_folder();
    return config.empty() ? std::string() : config + "/Vexo/data/Vexoapp.ini";
}

std::string crash_report_logs_folder() {
    const std::string config = os::user_config_folder();
    return config.empty() ? std::string() : config + "/Vexo/logs";
}

bool crash_report_install() {
    // Returning the flag serves both cases: true when already installed, false when the settings
    // switch stopped a first install.
    if (g_installed || switched_off()) return g_installed;
    const std::string logs = crash_report_logs_folder();
    if (logs.empty()) return false;
    // The result is not looked at, because the scratch file below cannot be made either when the
    // folder is missing.
    tvn::make_dirs(logs.c_str());  // an existing folder is fine
    if (!writable(logs)) return false;

    os::crash_install_info info;
    info.app_name = "Vexoapp";
    info.app_version = MIRAVON_VERSION;
    info.email_to = MIRAVON_SUPPORT_EMAIL;
    info.email_subject = "Vexoapp Video Meeting 0.9.2 Error Report";
    info.flags = kFlags;
    info.privacy_policy_url = MIRAVON_PRIVACY_URL;
    info.minidump_type = os::version_code() >= 60 ? kMinidumpFull : kMinidumpOld;
    info.error_report_folder = logs;
    g_installed = os::crash_install(info) == 0;
    return g_installed;
}

void crash_report_uninstall() {
    if (!g_installed) return;
    g_installed = false;
    os::crash_uninstall();
}

bool crash_report_installed() {
    return g_installed;
}

int add_log_to_crash_report(const std::string& file_path, const std::string& destination_name) {
    return os::crash_add_file(file_path, destination_name, "miravon log file", 3);
}

int crash_report_manual(bool flag, uint32_t value) {
    os::crash_manual_request request;
    request.code = kManualCode;
    // The request carries the flag inverted: true is sent as 0, false as 1.
    request.no_flag = flag ? 0 : 1;
    request.value = value;
    return os::crash_manual_report(request);
}
