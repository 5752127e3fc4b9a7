/*
 * Tests the logging code from the delegate that decides which handlers exist, through Logger and
 * its handlers, down to the bytes in the files. Small delegates with fixed or settable answers
 * drive Logger::init, while the file and memory handler tests skip it and build a handler straight
 * from a configuration. Files go to temporary folders, and tiny size limits make each rotation
 * happen at a known byte. The number of the rotating file in use lives in the shared
 * gmv_util_settings instance, so tests that depend on it first create a settings_in_temp.
 */
#include "app/logger.h"
#include "app/gmv_logger.h"

#include "app/gmv_util_settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace logger_test {

// Answers false everywhere and has no plug-in.
struct refusing_delegate : ILoggerDelegate {
    bool use_formatter() override { return false; }
    bool use_filter() override { return false; }
    ILogPlugin* plugin() override { return nullptr; }
    bool file_config(log_file_config*) override { return false; }
    bool net_config(log_net_config*) override { return false; }
    bool console_config(log_console_config*) override { return false; }
    int32_t filter_level() override { return 3; }
};

// Differs from its base in one answer, which is enough for Logger::init to succeed.
struct net_only_delegate : refusing_delegate {
    bool net_config(log_net_config*) override { return true; }
};

// A null delegate and one that asks for nothing both leave the logger uninitialised. Once it is
// initialised, a further init answers true even with the refusing delegate, and uninit answers 0
// whether or not there was something to undo.
TEST(logger, initialises_only_when_the_delegate_asks_for_a_handler) {
    Logger logger;
    refusing_delegate refusing;
    net_only_delegate net;
    EXPECT_FALSE(logger.init(nullptr));
    EXPECT_FALSE(logger.init(&refusing));
    EXPECT_FALSE(logger.initialised());
    EXPECT_TRUE(logger.init(&net));
    EXPECT_TRUE(logger.init(&refusing)) << "an initialised logger stays so";
    EXPECT_EQ(logger.uninit(), 0);
    EXPECT_FALSE(logger.initialised());
    EXPECT_EQ(logger.uninit(), 0);
    EXPECT_TRUE(logger.init(&net)) << "it can be initialised again";
}

TEST(logger, wrapper_defaults_build_no_handler_and_the_application_logger_builds_the_console) {
    LoggerWrapper wrapper;
    // The wrapper's own answers ask for no handler, so init leaves it uninitialised; gmv_logger
    // below gets there with no setting made, through its console.
    wrapper.init();
    EXPECT_FALSE(wrapper.initialised());

    gmv_logger app;
    EXPECT_FALSE(app.initialised());
    app.init();
    EXPECT_TRUE(app.initialised());
    app.log({3, 0, 0, "message", ""});
    app.write_raw("raw");
    app.flush();
    app.uninit();
    EXPECT_FALSE(app.initialised());
    EXPECT_EQ(app.filter_level(), 3);
    EXPECT_TRUE(app.use_formatter());
    EXPECT_TRUE(app.use_filter());
    log_file_config config;
    EXPECT_FALSE(app.file_config(&config)) << "no file configuration until one is set";
}

using miravon::test::read_file;
using miravon::test::temp_dir;
using miravon::test::write_file;

// Collects what a plug-in handler hands over.
struct collecting_plugin : ILogPlugin {
    void write(const std::string& text, int32_t level) override { lines.push_back({text, level}); }
    std::vector<std::pair<std::string, int32_t>> lines;
};

// Each answer is a public field. By default no handler is asked for, so a test switches on just
// those it needs.
struct configurable_delegate : refusing_delegate {
    bool use_formatter() override { return formatter; }
    bool use_filter() override { return filter; }
    ILogPlugin* plugin() override { return plug; }
    // Without a configuration set, this answers false and leaves *out as it was.
    bool file_config(log_file_config* out) override {
        if (file) *out = *file;
        return file.has_value();
    }
    bool net_config(log_net_config*) override { return net; }
    bool console_config(log_console_config*) override { return console; }
    int32_t filter_level() override { return level; }

    bool formatter = true, filter = true, net = false, console = false;
    ILogPlugin* plug = nullptr;
    std::optional<log_file_config> file;
    int32_t level = 3;
};

enum class kind { plugin, file, memory, net, console };

// The first matching cast wins, so a handler type derived from an earlier one in this list would
// be reported as that one. Whatever matches none of them, a null pointer included, counts as the
// console.
kind kind_of(const IHandler* h) {
    if (dynamic_cast<const PluginHandler*>(h)) return kind::plugin;
    if (dynamic_cast<const FileHandler*>(h)) return kind::file;
    if (dynamic_cast<const MemoryHandler*>(h)) return kind::memory;
    if (dynamic_cast<const NetHandler*>(h)) return kind::net;
    return kind::console;
}

TEST(logger, builds_the_handlers_the_delegate_asks_for_in_order) {
    collecting_plugin plugin;
    temp_dir dir;
    log_file_config file;
    file.folder = dir.path();
    file.name = "f";
    file.extension = "log";
    file.size_limit = 1000;
    // The same file settings with two switches changed: in_memory selects the memory handler in
    // place of the file handler, and append makes the formatter add the process id.
    log_file_config memory = file;
    memory.in_memory = true;
    memory.append = true;

    // Each row sets what the delegate offers and lists the handlers expected. The order is fixed:
    // plug-in, file or memory, net, console.
    const struct {
        const char* name;
        bool plug, net, console;
        std::optional<log_file_config> file;
        std::vector<kind> expect;
        bool with_pid;
    } cases[] = {
        {"everything", true, true, true, file, {kind::plugin, kind::file, kind::net, kind::console}, false},
        {"memory instead of file, append adds the pid",
         false,
         false,
         true,
         memory,
         {kind::memory, kind::console},
         true},
        {"the plug-in alone", true, false, false, std::nullopt, {kind::plugin}, false},
        {"console alone", false, false, true, std::nullopt, {kind::console}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configurable_delegate d;
        d.plug = c.plug ? &plugin : nullptr;
        d.net = c.net;
        d.console = c.console;
        d.file = c.file;
        // Not the default of 3, so the filter check below can pass only if the level came from the
        // delegate.
        d.level = 7;
        // Declared after the delegate, so it is destroyed before the delegate it was given.
        Logger logger;
        ASSERT_TRUE(logger.init(&d));
        // Asserted rather than expected, because the loop below asks for a handler at each
        // expected index.
        ASSERT_EQ(logger.handler_count(), c.expect.size());
        for (size_t i = 0; i < c.expect.size(); ++i)
            EXPECT_EQ(kind_of(logger.handler(i)), c.expect[i]) << "handler " << i;
        ASSERT_NE(logger.formatter(), nullptr);
        EXPECT_EQ(logger.formatter()->with_process_id(), c.with_pid);
        ASSERT_NE(logger.filter(), nullptr);
        EXPECT_EQ(logger.filter()->level(), 7);
        logger.uninit();
        EXPECT_EQ(logger.handler_count(), 0u);
        EXPECT_EQ(logger.formatter(), nullptr);
    }
}

TEST(logger, plugin_gets_bare_messages_and_others_the_formatted_line) {
    // The plug-in handler has no formatter; a second plug-in seen through a custom handler
    // is not possible, so the formatted form is checked through a file.
    collecting_plugin plugin;
    temp_dir dir;
    configurable_delegate d;
    d.plug = &plugin;
    log_file_config file;
    file.folder = dir.path();
    file.name = "lines";
    file.extension = "txt";
    file.size_limit = 1 << 20;
    d.file = file;
    Logger logger;
    // No handler exists yet, so this record is lost, not kept for later; the one after uninit is
    // lost likewise.
    logger.log({3, 0, 0, "before init", ""});
    ASSERT_TRUE(logger.init(&d));
    logger.log({2, 1, 2, "hello", "tag"});
    // A null message reaches the plug-in as an empty string, and the file as a line with nothing
    // after its prefix.
    logger.log({9, 0, 0, nullptr, ""});
    // Raw text has no record and so no level: the plug-in gets it with level -1, and the file gets
    // it without prefix or line end.
    logger.write_raw("raw text");
    logger.uninit();
    logger.log({3, 0, 0, "after uninit", ""});

    const std::vector<std::pair<std::string, int32_t>> expect = {{"hello", 2}, {"", 9}, {"raw text", -1}};
    EXPECT_EQ(plugin.lines, expect);

    const std::string written = read_file(dir / "lines.txt");
    // "[Y-MM-DD-hh:mm:ss:mmm] [  tid] [tag] hello\r\n" without a process id.
    int y, mo, day, h, mi, sec, ms;
    long tid;
    char tail[64] = {};
    // Nine conversions: seven for the time, one for the thread id, one for the rest of the line.
    // %ld skips the blanks that pad the id, and %63[^\r] stops before the line end and leaves room
    // for the terminator in tail. Fewer than nine would leave some variables unset, hence the
    // assert.
    ASSERT_EQ(std::sscanf(written.c_str(), "[%d-%d-%d-%d:%d:%d:%d] [%ld] %63[^\r]", &y, &mo, &day, &h, &mi,
                          &sec, &ms, &tid, tail),
              9)
        << written;
    EXPECT_EQ(std::string(tail), "[tag] hello");
    EXPECT_EQ(tid, static_cast<long>(gettid()));
    EXPECT_NE(written.find("hello\r\n["), std::string::npos) << "one line per record";
    EXPECT_NE(written.find("] \r\nraw text"), std::string::npos)
        << "a null message, then the raw text as it is";
    EXPECT_EQ(written.find("before init"), std::string::npos);
    EXPECT_EQ(written.find("after uninit"), std::string::npos);
}

// 2026-12-15 09:05:03.007
tvn::date_time_t example_time() {
    // Starts from zero, so a field not set below has a defined value. The single-digit hour,
    // minute, second and millisecond make the zero padding visible in the expected lines.
    tvn::date_time_t t{};
    t.year = 2026;
    t.month = 12;
    t.day = 15;
    t.hour = 9;
    t.minute = 5;
    t.second = 3;
    t.millisecond = 7;
    return t;
}

TEST(text_formatter, lines_and_level_names) {
    const tvn::date_time_t t = example_time();
    char tag[32];
    // Width 11 with the default six decimals: 12.5 becomes "12.500000", nine characters, with two
    // blanks in front.
    std::snprintf(tag, sizeof tag, "%11f", 12.5);
    // Ids are padded to five characters, so 4242 appears as "[ 4242]". The process id comes before
    // the thread id and is left out when with_pid is false; an empty tag drops its brackets too.
    const struct {
        const char* name;
        bool with_pid;
        std::string tag;
        const char* message;
        const char* expect;
    } cases[] = {
        {"pid and elapsed tag", true, tag, "message",
         "[2026-12-15-09:05:03:007] [ 4242] [ 5120] [  12.500000] message\r\n"},
        {"no pid, no tag", false, "", "m", "[2026-12-15-09:05:03:007] [ 5120] m\r\n"},
        {"null message", false, "x", nullptr, "[2026-12-15-09:05:03:007] [ 5120] [x] \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TextFormatter::format_line(t, 4242, 5120, c.with_pid, c.tag, c.message), c.expect);
    }
    TextFormatter f(false);
    // 0 to 4 have names and -1, the level of raw text, has an empty one. The values just outside,
    // 5 and -2, give "UNKNOWN".
    const std::pair<int32_t, const char*> names[] = {{0, "FATAL"},   {1, "ERROR"},   {2, "WARNING"},
                                                     {3, "INFO"},    {4, "DEBUG"},   {-1, ""},
                                                     {5, "UNKNOWN"}, {-2, "UNKNOWN"}};
    for (const auto& [level, name] : names)
        EXPECT_EQ(f.level_name(level), name) << level;
    LevelFilter filter(0);
    for (int32_t level : {-1, 0, 3, 4, 100})
        EXPECT_FALSE(filter.filtered(level)) << "no level is ever held back: " << level;
}

// The settings file keeps the rotating file numbers; every test starts from a fresh one.
struct settings_in_temp {
    // Points the shared settings at a path in this object's own folder, so numbers stored by one
    // test do not reach the next.
    settings_in_temp() {
        gmv_util_settings::instance().init("miravon", base.path() + "/miravon", base.path());
    }
    // Runs while base still exists, since members are destroyed only after this body. A handler
    // that stores its number must be gone by then, so declare this object before the handler.
    ~settings_in_temp() {
        gmv_util_settings::instance().init("miravon", base.path() + "/miravon", base.path());
    }
    int32_t stored(const std::string& name) const { return gmv_util_settings::instance().log_index(name); }
    temp_dir base;
};

// Describes r.log and its numbered siblings. The limit is in bytes and count is how many files
// take turns; the memory settings keep their defaults.
log_file_config file_config(const std::string& folder, int32_t limit, int32_t count, bool rotate,
                            bool append) {
    log_file_config c;
    c.folder = folder;
    c.name = "r";
    c.extension = "log";
    c.size_limit = limit;
    c.count = count;
    c.rotate = rotate;
    c.append = append;
    return c;
}

TEST(file_handler, names_its_files_by_number_and_refuses_paths_it_cannot_build) {
    const std::string d = "/nonexistent-miravon";  // 21 characters with the slash after it
    // The length rows count the whole path: 21 characters of folder and slash, the name, and 4 for
    // ".log". A name of 230 makes 255 and fits, 231 makes 256 and gives an empty path. In the last
    // row one character takes two bytes, so the path has 256 bytes but 255 characters and still
    // fits.
    const struct {
        const char* name;
        std::string folder, file;
        int32_t count, n;
        std::string expect;
    } cases[] = {
        {"number 0", d, "r", 3, 0, d + "/r.log"},
        {"numbered", d, "r", 3, 2, d + "/r-2.log"},
        {"one circular file is never numbered", d, "r", 1, 5, d + "/r.log"},
        {"no name", d, "", 3, 0, ""},
        {"no folder", "", "r", 3, 0, ""},
        {"255 characters fit", d, std::string(230, 'x'), 3, 0, d + "/" + std::string(230, 'x') + ".log"},
        {"256 do not", d, std::string(231, 'x'), 3, 0, ""},
        {"characters, not bytes", d, std::string(230, 'x').replace(0, 1, "\xc3\xa9"), 3, 0,
         d + "/\xc3\xa9" + std::string(229, 'x') + ".log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_file_config config;
        config.folder = c.folder;
        config.name = c.file;
        config.extension = "log";
        config.count = c.count;
        FileHandler h(config);
        // Nothing can be opened, as the folder does not exist or no path can be built; path_of
        // works without an open file.
        EXPECT_FALSE(h.is_open());
        EXPECT_EQ(h.path_of(c.n), c.expect);
    }
}

// Three files of at most 10 bytes take turns as numbers 0, 1 and 2. Each write checks first
// whether it would pass the limit and, if so, moves on to the next number, emptying the file found
// there.
TEST(file_handler, numbered_files_follow_each_other_and_the_settings_keep_the_number) {
    settings_in_temp settings;
    temp_dir logs;
    gmv_util_settings::instance().set_log_index("r", 1);
    {
        FileHandler h(file_config(logs.path(), 10, 3, true, false));
        ASSERT_TRUE(h.is_open());
        EXPECT_EQ(settings.stored("r"), 2) << "the first run opens the stored number + 1";
        h.write_raw("aaaaaaaa");  // 8 bytes
        h.write_raw("bb");        // exactly the limit: no rotation
        EXPECT_EQ(read_file(logs / "r-2.log"), "aaaaaaaabb");
        h.write_raw("c");  // after number 2 comes 0
        EXPECT_EQ(settings.stored("r"), 0);
        EXPECT_EQ(read_file(logs / "r.log"), "c");
        h.write_raw("dddddddddd");  // 11 bytes would pass: number 1
        EXPECT_EQ(read_file(logs / "r-1.log"), "dddddddddd");
        EXPECT_EQ(settings.stored("r"), 1);
        h.write_raw("e");
        EXPECT_EQ(read_file(logs / "r-2.log"), "e") << "number 2 was emptied when opened again";
        // The openings were numbers 2, 0, 1 and 2 again.
        EXPECT_EQ(h.files_opened(), 4u);
        // The keys count openings from 0, and only as many paths are kept as there are files.
        // Opening 0, r-2.log, has dropped out, while opening 3 holds the same path.
        const std::map<uint32_t, std::string> remembered = {
            {1, logs / "r.log"}, {2, logs / "r-1.log"}, {3, logs / "r-2.log"}};
        EXPECT_EQ(h.remembered_paths(), remembered) << "the oldest path is forgotten";
        // The path that was forgotten is also the file in use, so forgetting it must not delete
        // it.
        EXPECT_TRUE(std::filesystem::exists(logs / "r-2.log"));
    }
    // The first handler is closed by the end of its scope. It left number 2 in the settings, so
    // this one wraps to 0.
    FileHandler again(file_config(logs.path(), 10, 3, true, false));
    EXPECT_EQ(settings.stored("r"), 0) << "the next run continues after the number in use";
}

// After the first write the file holds "0123456" and three blanks. Adding "abcd" would make 11
// bytes, so writing returns to the start and covers only "0123", leaving "456" and the blanks.
// bytes_written counts from that restart, hence 4.
TEST(file_handler, one_circular_file_is_blank_filled_and_overwritten_from_its_start) {
    settings_in_temp settings;
    temp_dir logs;
    FileHandler h(file_config(logs.path(), 10, 1, true, false));
    ASSERT_TRUE(h.is_open());
    h.write_raw("0123456");
    h.write_raw("abcd");  // 11 would pass the limit
    EXPECT_EQ(read_file(logs / "r.log"), "abcd456   ");
    EXPECT_EQ(h.bytes_written(), 4u);
    EXPECT_EQ(settings.stored("r"), 0) << "one file keeps no number";
}

TEST(file_handler, appending_continues_a_file_and_empties_one_past_the_limit) {
    settings_in_temp settings;
    // The limit is 10 and "xy" adds 2 bytes. With 5 bytes present the file grows to 7; with 12 it
    // is emptied and reused, as rotation is off; with 10 and rotation on, the text goes to number
    // 1.
    const struct {
        const char* name;
        std::string existing;
        bool rotate;
        std::string expect_file;
        std::string expect_content;
    } cases[] = {
        {"continues below the limit", "12345", false, "r.log", "12345xy"},
        {"larger than the limit is emptied", std::string(12, 'z'), false, "r.log", "xy"},
        {"rotating at the limit moves on", std::string(10, 'z'), true, "r-1.log", "xy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir logs;
        // Set again for each row, because the settings are shared by all rows and a rotating one
        // changes the number.
        gmv_util_settings::instance().set_log_index("r", 0);
        write_file(logs / "r.log", c.existing);
        {
            FileHandler h(file_config(logs.path(), 10, 3, c.rotate, true));
            ASSERT_TRUE(h.is_open());
            h.write_raw("xy");
        }
        EXPECT_EQ(read_file(logs / c.expect_file), c.expect_content);
    }
}

// The writing is done by a separate flush thread, so the file is read only after wait_flushes has
// seen the flush. Its count runs over the handler's whole life: the first wait asks for 1, the
// second for 2.
TEST(memory_handler, writes_when_the_threshold_is_passed_on_flush_and_at_the_end) {
    temp_dir logs;
    log_file_config config = file_config(logs.path(), 1 << 20, 1, false, false);
    config.in_memory = true;
    config.memory_threshold = 10;
    const std::string path = logs / "r.log";
    {
        MemoryHandler h(config);
        EXPECT_EQ(gmv_thread::registered_name(h.flush_thread().thread_id()), "log flush thread");
        h.write_raw("12345");
        h.write_raw("67890");
        EXPECT_EQ(h.pending_bytes(), 10u);
        EXPECT_EQ(h.flushes_done(), 0u) << "10 bytes pending do not pass a threshold of 10";
        EXPECT_EQ(read_file(path), "");
        // The eleventh byte passes the threshold and starts a flush without a call to flush().
        h.write_raw("a");
        ASSERT_TRUE(h.wait_flushes(1, 60000));
        EXPECT_EQ(read_file(path), "1234567890a");
        EXPECT_EQ(h.pending_bytes(), 0u);
        h.write_raw("b");
        h.flush();
        ASSERT_TRUE(h.wait_flushes(2, 60000));
        EXPECT_EQ(read_file(path), "1234567890ab");
        // Below the threshold and never flushed by hand, so it reaches the file only when the
        // handler is destroyed at the end of this scope.
        h.write_raw("c");
    }
    EXPECT_EQ(read_file(path), "1234567890abc");
}

// The flush still runs and is counted when there is no file; the buffered bytes are dropped, so
// they do not pile up.
TEST(memory_handler, without_a_file_buffers_and_discards) {
    log_file_config config;  // no name: no file
    config.in_memory = true;
    MemoryHandler h(config);
    h.write_raw("lost");
    h.flush();
    ASSERT_TRUE(h.wait_flushes(1, 60000));
    EXPECT_EQ(h.pending_bytes(), 0u);
}

TEST(gmv_logger, file_configuration_follows_the_switches) {
    temp_dir logs;
    collecting_plugin plugin;
    gmv_logger app;
    app.set_plugin(&plugin);
    app.set_log_to_memory(true);
    app.set_memory_threshold(10485760);
    // After folder and name come rotate, append, extension, size limit and count, as the checks
    // below show. The two booleans are easy to swap: here rotate is false and append is true.
    app.set_file_config(logs.path(), "app", false, true, "txt", 1000, 1);
    log_file_config c;
    ASSERT_TRUE(app.file_config(&c));
    EXPECT_EQ(c.folder, logs.path());
    EXPECT_EQ(c.name, "app");
    EXPECT_EQ(c.extension, "txt");
    EXPECT_EQ(c.size_limit, 1000);
    EXPECT_EQ(c.count, 1);
    EXPECT_FALSE(c.rotate);
    EXPECT_TRUE(c.append);
    EXPECT_TRUE(c.in_memory);
    EXPECT_EQ(c.memory_threshold, 10485760);

    app.init();
    ASSERT_TRUE(app.initialised());
    // No net handler was asked for, so the memory handler is followed directly by the console. The
    // count is asserted because the next lines fetch handlers by index.
    ASSERT_EQ(app.logger().handler_count(), 3u);
    EXPECT_EQ(kind_of(app.logger().handler(0)), kind::plugin);
    EXPECT_EQ(kind_of(app.logger().handler(1)), kind::memory);
    EXPECT_EQ(kind_of(app.logger().handler(2)), kind::console);
    app.log({3, 0, 0, "through memory", ""});
    app.uninit();  // the memory handler writes what it holds
    const std::string written = read_file(logs / "app.txt");
    EXPECT_NE(written.find("] through memory\r\n"), std::string::npos) << written;
    EXPECT_EQ(written.rfind("] [", 0) == std::string::npos, true) << written;
    long pid = 0;
    // %*[^]] skips the time without counting as a conversion, so a result of 1 means the process
    // id was read.
    ASSERT_EQ(std::sscanf(written.c_str(), "[%*[^]]] [%ld]", &pid), 1) << written;
    EXPECT_EQ(pid, static_cast<long>(getpid())) << "append puts the process id in every line";
    EXPECT_EQ(plugin.lines.size(), 1u);
}

// A composed name is the given name, date, time, process id and suffix joined by hyphens. An empty
// name gives an empty result instead of one that starts with a hyphen, and a name of 300
// characters ends up as 255.
TEST(gmv_file_logger, names_files_by_time_and_process_and_drops_records_without_a_name) {
    const tvn::date_time_t t = example_time();
    EXPECT_EQ(gmv_file_logger::compose_file_name("miravon", t, 4242, "tp"),
              "miravon-20261215-090503-4242-tp");
    EXPECT_EQ(gmv_file_logger::compose_file_name("", t, 4242, "tp"), "");
    EXPECT_EQ(gmv_file_logger::compose_file_name(std::string(300, 'n'), t, 1, "s").size(), 255u);

    settings_in_temp settings;
    // The empty second argument is the name, so there is no file name, and logging to it does not
    // initialise the logger.
    gmv_file_logger unnamed("miravon-problem", "", "log", 67108864, 1);
    EXPECT_EQ(unnamed.file_name(), "");
    unnamed.log(3, 0, 0, "dropped");
    unnamed.write_raw("dropped");
    EXPECT_FALSE(unnamed.initialised());

    gmv_file_logger named("tp", "miravon", "dat", 67108864, 1);
    const std::string name = named.file_name_with_extension();
    const std::string prefix = "miravon-";
    const std::string suffix = "-" + std::to_string(getpid()) + "-tp.dat";
    // Checked first because the subtraction below would wrap around for a name shorter than the
    // suffix, and substr would then throw.
    ASSERT_GT(name.size(), prefix.size() + suffix.size());
    EXPECT_EQ(name.substr(0, prefix.size()), prefix);
    EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
    // The time is not known to the test, so only its length is checked: 8 digits, a hyphen and 6
    // digits make 15.
    EXPECT_EQ(name.size(), prefix.size() + 15 + suffix.size()) << "YYYYMMDD-HHMMSS";
}

int64_t clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

TEST(gmv_logger, elapsed_clocks_count_from_the_previous_reading) {
    // t0 is read before the first reading and t1 after the second, so the time between the two
    // readings cannot exceed t1 - t0. Dividing by 1e6 turns nanoseconds into milliseconds.
    const int64_t t0 = clock_ns(CLOCK_MONOTONIC);
    gmv_elapsed_ms();
    const double since = gmv_elapsed_ms();
    const int64_t t1 = clock_ns(CLOCK_MONOTONIC);
    EXPECT_GE(since, 0.0);
    EXPECT_LE(since, static_cast<double>(t1 - t0) / 1e6) << "the time since the previous reading, no more";

    const int64_t c0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    // Sets the starting point for the next call; the values are not wanted, so both pointers are
    // null.
    gmv_thread_time_delta(nullptr, nullptr);
    // volatile keeps the compiler from removing the loop, which is there to use CPU time.
    volatile uint64_t spin = 0;
    for (int i = 0; i < 1000000; ++i)
        spin = spin + static_cast<uint64_t>(i);
    uint32_t kernel = 0, user = 0;
    gmv_thread_time_delta(&kernel, &user);
    const int64_t c1 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    // The rusage clock ticks coarser than the CPU-time clock: allow one 10 ms tick each way.
    EXPECT_LE(static_cast<int64_t>(kernel) + user, (c1 - c0) / 100 + 2 * 100000) << "a delta, not a total";
}

}  // namespace
