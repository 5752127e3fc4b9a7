/*
 * Tests the signature, version, product and import checks that decide whether an image may be
 * started or loaded, on ELF files signed by a throwaway authority. The trust_checks fixture makes
 * the signers, points the process-wide verify_signature_helper at their root and writes images
 * into a program folder, which the table-driven tests hand to check_file. swapped_program builds
 * on it for the launcher and the module loader: anchors_pipe serves the anchors through a named
 * pipe, so that files can be renamed at a known moment of a check. The helper's settings are
 * shared by the whole process, so they are set before any check and put back after each test. The
 * last tests need no signed files and cover names, paths and a time calculation.
 */
#include "app/gmv_util_settings.h"
#include "app/rpc_object_proxy.h"
#include "app/verify_signature_helper.h"
#include "app/win_helpers.h"

#include "support/code_signing.h"
#include "support/elf_builder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace verify_signature_test {

using miravon::test::temp_dir;
using miravon::test::write_file;

// The two publishers differ so that a case can tell which of the names a library was held to: a
// runtime library has to carry the second one, not the first.
constexpr const char* kPublisher = "Miravon Test Publisher";
constexpr const char* kRuntimePublisher = "Runtime Test Publisher";

// A program folder of images signed under a throwaway root, and the checks set to trust
// that root and the test publisher.
class trust_checks : public ::testing::Test {
public:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so a machine without a usable
        // openssl gives this message and not a row of misleading refusals.
        ASSERT_TRUE(kit_.ok()) << "the openssl command could not make the test authority";
        ASSERT_TRUE(kit_.make_signer("publisher", std::string("/CN=") + kPublisher));
        ASSERT_TRUE(kit_.make_signer("runtime", std::string("/CN=") + kRuntimePublisher));
        ASSERT_TRUE(kit_.make_signer("someone", "/CN=Someone Else"));
        // This signer has the publisher's exact name but is issued under a second root, which is
        // not among the anchors. Only the chain tells it apart, whereas "someone" shares the root
        // and differs only in name.
        ASSERT_TRUE(kit_.make_signer("stranger", std::string("/CN=") + kPublisher, "other"));
        verify_signature_helper::instance().set_settings(
            {kPublisher, kRuntimePublisher, "3.2.1000.100", {kit_.anchors()}});
        std::filesystem::create_directory(folder());
    }
    void TearDown() override {
        // The helper outlives the test, and its settings name an anchor file that belongs to this
        // fixture. Without this step they would still apply to tests that run later in the
        // process.
        verify_signature_helper::instance().set_settings(trust_settings::build_defaults());
    }

    // The trailing slash lets callers append a file name directly, and the path length test relies
    // on it to find the first slash it added.
    std::string folder() const { return dir_.path() + "/program/"; }

    // Writes an image `name` into the program folder; signs it when `signer` is not empty.
    std::string image(const std::string& name, std::vector<std::string> needed = {},
                      const std::string& signer = "publisher",
                      std::vector<miravon::test::elf_note> notes = {}) {
        miravon::test::elf_spec spec;
        spec.needed = std::move(needed);
        spec.notes = std::move(notes);
        const std::string path = folder() + name;
        write_file(path, miravon::test::build_elf(spec).bytes);
        // Signing comes last because the signature covers the bytes already written. It is kept
        // beside the image in a file with `.p7s` appended to the name, so the two can be moved
        // separately.
        if (!signer.empty()) {
            EXPECT_TRUE(kit_.sign(path, signer));
        }
        return path;
    }

    // A signed file in the program folder that is no image.
    std::string signed_data(const std::string& name) {
        const std::string path = folder() + name;
        write_file(path, "not an image");
        EXPECT_TRUE(kit_.sign(path, "publisher"));
        return path;
    }

    std::string versioned(const std::string& name, uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
        // The note of type 1 carries the four-part version. Type 2, used by the product test,
        // carries the description.
        return image(name, {}, "publisher", {{"Miravon", 1, miravon::test::version_descriptor(a, b, c, d)}});
    }

    temp_dir dir_;
    // Has to be declared before kit_, which takes its path while it is being constructed. Being
    // separate from dir_, it is not touched when a test clears the program folder.
    temp_dir kit_dir_;
    miravon::test::signing_kit kit_{kit_dir_.path()};
};

// A true value leaves a check out. With all four set, the signature and the search for redirection
// files beside the image remain. kWalkEverything clears the last two, so imports are walked and
// runtime libraries beside the image are checked as well.
constexpr check_options kSignerOnly{true, true, true, true};
constexpr check_options kWalkEverything{true, true, false, false};

struct file_case {
    const char* name;
    // Runs inside the loop, just before the check. The folder is not emptied between these cases,
    // so each one uses a file name of its own.
    std::function<std::string(trust_checks&)> make;
    check_options options;
    bool accepted;
};

TEST_F(trust_checks, check_file_accepts_only_the_publishers_intact_images) {
    auto& helper = verify_signature_helper::instance();
    const file_case cases[] = {
        {"signed by the publisher", [](trust_checks& t) { return t.image("a.so"); }, kCheckModule, true},
        {"unsigned", [](trust_checks& t) { return t.image("b.so", {}, ""); }, kCheckModule, false},
        {"changed after signing",
         [](trust_checks& t) {
             auto p = t.image("c.so");
             // Growing the file by a single byte is enough, because the signature covers the whole
             // content. The signature file itself stays as it was.
             std::filesystem::resize_file(p, std::filesystem::file_size(p) + 1);
             return p;
         },
         kCheckModule, false},
        {"signed by someone else under the same root",
         [](trust_checks& t) { return t.image("d.so", {}, "someone"); }, kCheckModule, false},
        {"the publisher's name under a root that is no anchor",
         [](trust_checks& t) { return t.image("e.so", {}, "stranger"); }, kCheckModule, false},
        {"runtime library signed by the system publisher",
         [](trust_checks& t) { return t.image("libstdc++.so.6", {}, "runtime"); }, kCheckModule, true},
        {"runtime library signed by the maker", [](trust_checks& t) { return t.image("libm.so.6"); },
         kCheckModule, false},
        {"newer than the minimum", [](trust_checks& t) { return t.versioned("f", 3, 2, 1000, 101); },
         kCheckRpcClient, true},
        {"equal to the minimum", [](trust_checks& t) { return t.versioned("g", 3, 2, 1000, 100); },
         kCheckRpcClient, false},
        {"older, though its text sorts after the minimum's",
         [](trust_checks& t) { return t.versioned("h", 3, 2, 999, 0); }, kCheckRpcClient, false},
        {"newer, though its text sorts before the minimum's",
         [](trust_checks& t) { return t.versioned("i", 10, 0, 0, 0); }, kCheckRpcClient, true},
        {"a newer major version", [](trust_checks& t) { return t.versioned("j", 4, 0, 0, 0); },
         kCheckRpcClient, true},
        {"older by the last part", [](trust_checks& t) { return t.versioned("k", 3, 2, 1000, 99); },
         kCheckRpcClient, false},
        {"no version resource, version checked", [](trust_checks& t) { return t.image("l"); },
         kCheckRpcClient, false},
        {"no version resource, version not checked", [](trust_checks& t) { return t.image("m"); },
         kCheckModule, true},
        {"redirection file beside it",
         [](trust_checks& t) {
             auto p = t.image("n.so");
             // The file is empty on purpose: its presence alone leads to the refusal, not what it
             // says.
             write_file(p + ".local", "");
             return p;
         },
         kCheckModule, false},
        {"manifest beside it",
         [](trust_checks& t) {
             auto p = t.image("o.so");
             // Checked with kSignerOnly to show that leaving out the optional checks does not
             // leave out this one.
             write_file(p + ".manifest", "");
             return p;
         },
         kSignerOnly, false},
        {"not an image: signature alone", [](trust_checks& t) { return t.signed_data("data.bin"); },
         kSignerOnly, true},
        {"not an image: imports cannot be walked", [](trust_checks& t) { return t.signed_data("data2.bin"); },
         kCheckModule, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(helper.check_file(c.make(*this), c.options), c.accepted);
    }
}

TEST_F(trust_checks, check_file_refuses_bad_paths_before_looking) {
    auto& helper = verify_signature_helper::instance();
    const std::string good = image("a.so");
    // The image is accepted under its normal path first, so the refusals that follow can only come
    // from the form of the path.
    ASSERT_TRUE(helper.check_file(good, kCheckModule));
    EXPECT_FALSE(helper.check_file("", kCheckModule));
    EXPECT_FALSE(helper.check_file("program/a.so", kCheckModule)) << "relative";
    // The same image behind a path of 520 characters (extra slashes) is refused.
    std::string padded = folder();
    // Repeated slashes name the same file, so only the length changes. The loop stops at 516
    // characters, and the four of "a.so" make 520, the first length refused. Erasing one added
    // slash gives 519, the longest accepted.
    while (padded.size() + std::string("a.so").size() < 520)
        padded += '/';
    padded += "a.so";
    ASSERT_EQ(padded.size(), 520u);
    EXPECT_FALSE(helper.check_file(padded, kCheckModule));
    padded.erase(folder().size(), 1);
    ASSERT_EQ(padded.size(), 519u);
    EXPECT_TRUE(helper.check_file(padded, kCheckModule)) << "shorter paths to the same image pass";
}

struct import_case {
    const char* name;
    std::function<void(trust_checks&)> beside;  // what else lies in the program folder
    std::vector<std::string> needed;
    check_options options;
    bool accepted;
};

TEST_F(trust_checks, import_walk_checks_the_libraries_beside_the_image) {
    // An allow-listed library has to be found, and beside the image it must carry the publisher's
    // signature. A name that is on no list is refused only when it lies beside the image, even if
    // well signed. A runtime library has to exist somewhere; beside the image its signature counts
    // only when runtime libraries are not skipped, and then it must be the system publisher's.
    const import_case cases[] = {
        {"allow-listed library missing", [](trust_checks&) {}, {"libutil.so"}, kCheckModule, false},
        {"allow-listed library beside, signed",
         [](trust_checks& t) { t.image("libutil.so"); },
         {"libutil.so"},
         kCheckModule,
         true},
        {"allow-listed library beside, unsigned",
         [](trust_checks& t) { t.image("libutil.so", {}, ""); },
         {"libutil.so"},
         kCheckModule,
         false},
        {"allow-listed library beside, signed by someone else",
         [](trust_checks& t) { t.image("libutil.so", {}, "someone"); },
         {"libutil.so"},
         kCheckModule,
         false},
        {"allow-listed library from the system folders (OpenSSL)",
         [](trust_checks&) {},
         {"libssl.so.3"},
         kCheckModule,
         true},
        {"unknown library beside the image",
         [](trust_checks& t) { t.image("libfoo.so.1"); },
         {"libfoo.so.1"},
         kCheckModule,
         false},
        {"unknown library elsewhere is a system library",
         [](trust_checks&) {},
         {"libfoo.so.1"},
         kCheckModule,
         true},
        {"runtime library from the system folders", [](trust_checks&) {}, {"libc.so.6"}, kCheckModule, true},
        {"runtime library found nowhere", [](trust_checks&) {}, {"libstdc++.so.99"}, kCheckModule, false},
        {"runtime library beside, unsigned, skipped",
         [](trust_checks& t) { t.image("libstdc++.so.6", {}, ""); },
         {"libstdc++.so.6"},
         kCheckModule,
         true},
        {"runtime library beside, unsigned, not skipped",
         [](trust_checks& t) { t.image("libstdc++.so.6", {}, ""); },
         {"libstdc++.so.6"},
         kWalkEverything,
         false},
        {"runtime library beside, signed by the system publisher, not skipped",
         [](trust_checks& t) { t.image("libstdc++.so.6", {}, "runtime"); },
         {"libstdc++.so.6"},
         kWalkEverything,
         true},
        {"a library's own imports are walked: missing",
         [](trust_checks& t) { t.image("libtp.so", {"libvorlib.so"}); },
         {"libtp.so"},
         kCheckModule,
         false},
        {"a library's own imports are walked: unknown beside",
         [](trust_checks& t) {
             // The main image names only libtp.so, which is allowed and signed, so the refusal has
             // to come from the second level of the walk.
             t.image("libtp.so", {"libbar.so"});
             t.image("libbar.so");
         },
         {"libtp.so"},
         kCheckModule,
         false},
        {"libraries that need each other",
         [](trust_checks& t) {
             // libtp.so needs libutil.so and libutil.so needs libtp.so. The walk has to remember
             // what it has already visited, or it would never end on such a circle.
             t.image("libtp.so", {"libutil.so", "libc.so.6"});
             t.image("libutil.so", {"libtp.so"});
         },
         {"libtp.so", "libutil.so"},
         kCheckModule,
         true},
        {"malformed library beside",
         [](trust_checks& t) { t.signed_data("libutil.so"); },
         {"libutil.so"},
         kCheckModule,
         false},
        {"walk skipped", [](trust_checks&) {}, {"libutil.so"}, kCheckRpcClient, false /* no version */},
        {"walk skipped, signer only", [](trust_checks&) {}, {"libutil.so"}, kSignerOnly, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Libraries of the previous case would count as lying beside the image, so the folder is
        // emptied before each case.
        std::filesystem::remove_all(folder());
        std::filesystem::create_directory(folder());
        c.beside(*this);
        // The main image is always signed by the publisher, so in the cases that walk imports the
        // outcome depends on the libraries alone.
        const std::string main = image("main", c.needed);
        EXPECT_EQ(verify_signature_helper::instance().check_file(main, c.options), c.accepted);
    }
}

TEST_F(trust_checks, product_table_pairs_name_and_description_exactly) {
    // The pair has to match as a whole and with the same case. One file name may have several
    // descriptions, as vxUpdater.exe does, but a description that belongs to another program, or
    // one that is a letter short, does not count.
    const struct {
        const char* file;
        const char* description;
        bool known;
    } cases[] = {
        {"GmvHost.exe", "Vexo Sharing Host", true}, {"vxUpdater.exe", "Vexo Quarlo", true},
        {"vxUpdater.exe", "Vexo Meetings", true},   {"vxJob.exe", "Vexo Quarlo Job", true},
        {"GmvHost.exe", "Vexo Sharing Hos", false}, {"gmvhost.exe", "Vexo Sharing Host", false},
        {"vxJob.exe", "Vexo Sharing Host", false},  {"GmvInstall.exe", "", false},
    };
    auto& helper = verify_signature_helper::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " / " + c.description);
        std::filesystem::remove_all(folder());
        std::filesystem::create_directory(folder());
        const std::string p = image(c.file, {}, "publisher",
                                    {{"Miravon", 1, miravon::test::version_descriptor(9, 0, 0, 0)},
                                     {"Miravon", 2, miravon::test::text_descriptor(c.description)}});
        EXPECT_EQ(helper.check_version_and_product(p, false, true), c.known);
        EXPECT_EQ(helper.check_file(p, {false, false, true, true}), c.known) << "with the version check too";
    }
    // With both questions switched off the answer is true even for a file that does not exist, so
    // a caller cannot take this result as proof that the file is there.
    EXPECT_TRUE(helper.check_version_and_product(folder() + "missing", false, false)) << "nothing asked";
}

TEST_F(trust_checks, signer_check_compares_names_exactly) {
    auto& helper = verify_signature_helper::instance();
    const std::string p = image("a.so");
    EXPECT_TRUE(helper.check_signer(p, nullptr)) << "null: the publisher setting";
    EXPECT_TRUE(helper.check_signer(p, kPublisher));
    EXPECT_FALSE(helper.check_signer(p, "miravon test publisher"));
    EXPECT_FALSE(helper.check_signer(p, "Miravon Test Publisher "));
    // An empty name is compared like any other and matches no signer. Only null selects the
    // publisher from the settings.
    EXPECT_FALSE(helper.check_signer(p, ""));
    EXPECT_TRUE(helper.verify_trust(p));
    EXPECT_TRUE(helper.verify_trust(image("b.so", {}, "someone")))
        << "trust alone does not look at the signer";
    EXPECT_FALSE(helper.verify_trust(image("c.so", {}, "stranger")));
}

TEST_F(trust_checks, minimum_version_setting_must_be_a_version) {
    auto& helper = verify_signature_helper::instance();
    const std::string p = versioned("a", 3, 2, 1, 0);
    const struct {
        const char* minimum;
        bool accepted;
    } cases[] = {
        {"3.2.1", false}, {"3.2", true},    {"3", true},          {"3.2.0.65535", true}, {"", false},
        {"3..1", false},  {"3.2.x", false}, {"1.2.3.4.5", false}, {"3.2.1.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minimum);
        // The settings are replaced as a whole, so publishers and anchors have to be given again
        // along with the new minimum.
        helper.set_settings({kPublisher, kRuntimePublisher, c.minimum, {kit_.anchors()}});
        EXPECT_EQ(helper.check_version_and_product(p, true, false), c.accepted);
    }
}

TEST_F(trust_checks, trusted_loader_loads_checked_libraries_from_the_programs_folder_only) {
    // The loader refuses to work while LD_LIBRARY_PATH is set, as shown further down, so values
    // inherited from the shell or a test runner would make every load here fail.
    miravon::test::scoped_env no_preload("LD_PRELOAD", std::nullopt);
    miravon::test::scoped_env no_path("LD_LIBRARY_PATH", std::nullopt);
    // Modules are looked for in the folder of the program path given here. Nothing has to exist at
    // that path itself: no file named miravon is ever written.
    gmv_util_settings::instance().init("miravon", folder() + "miravon", dir_.path());
    const std::string name = "libmiravon_test_plugin.so";
    const std::string plugin = folder() + name;
    std::filesystem::copy_file(MIRAVON_TEST_PLUGIN, plugin);

    EXPECT_EQ(load_trusted_module(name.c_str()), nullptr) << "unsigned";
    ASSERT_TRUE(kit_.sign(plugin, "publisher"));
    {
        const auto m = load_trusted_module(name.c_str());
        ASSERT_NE(m, nullptr);
        const auto answer = reinterpret_cast<int (*)()>(m->symbol("miravon_test_plugin_answer"));
        // The function lives in the loaded library, so it is called while `m` still holds the
        // module.
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer(), 42);
    }
    EXPECT_EQ(load_trusted_module(nullptr), nullptr);
    EXPECT_EQ(load_trusted_module(plugin.c_str()), nullptr) << "a path, not a name";
    // This path leads back to the very same signed file, so the refusal is for giving a path and
    // not for what it reaches.
    EXPECT_EQ(load_trusted_module(("../program/" + name).c_str()), nullptr);
    EXPECT_EQ(load_trusted_module("libmiravon_elsewhere.so"), nullptr);
    {
        miravon::test::scoped_env path("LD_LIBRARY_PATH", dir_.path());
        EXPECT_EQ(load_trusted_module(name.c_str()), nullptr) << "this process's loader is redirected";
    }
    write_file(plugin + ".config", "");
    EXPECT_EQ(load_trusted_module(name.c_str()), nullptr) << "redirection file beside it";
    // Removed again so that the last refusal below can only be due to the program's folder having
    // changed.
    std::filesystem::remove(plugin + ".config");

    // Signed and present, but not in the program's folder.
    gmv_util_settings::instance().init("miravon", dir_.path() + "/other/miravon", dir_.path());
    EXPECT_EQ(load_trusted_module(name.c_str()), nullptr);
}

// The trust anchors served through a pipe: each time a check opens them, `on_open` runs with
// the number of opens so far, and only then are the anchors handed over. A test can so act at
// known points in the middle of a check.
class anchors_pipe {
public:
    anchors_pipe(std::string path, const std::string& anchors, std::function<void(int)> on_open)
        : path_(std::move(path)), on_open_(std::move(on_open)) {
        std::ifstream in(anchors);
        pem_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // The pipe has to exist before the thread starts, because opening a missing path for
        // writing fails and serve() would end at once. The anchors are read before that too, as
        // the thread uses them without a lock.
        if (mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
        thread_ = std::thread([this] { serve(); });
    }
    ~anchors_pipe() {
        // The flag is set before the pipe is opened, so that the writer released by that open sees
        // it and leaves without calling on_open_ or writing anything.
        done_ = true;
        // A reader of our own lets a writer that waits for the next check go.
        const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // The reader stays open until the thread has ended, so the writer's open can complete. The
        // join is required as well: destroying a thread that is still joinable ends the process.
        thread_.join();
        if (reader >= 0) ::close(reader);
    }
    const std::string& path() const { return path_; }

private:
    void serve() {
        for (int opens = 1;; ++opens) {
            // Opening a named pipe for writing blocks until someone opens it for reading, so
            // returning from here means that a check has just reached its anchors.
            const int writer = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);  // until a check reads
            if (writer < 0) return;
            if (!done_) {
                // The check has the pipe open but gets no data yet, so it waits in its read until
                // this callback has finished. Whatever the callback renames is therefore in place
                // before the check goes on.
                on_open_(opens);
                // A new pipe takes the name at once, so that the next open waits for the next
                // turn while this reader still reads the old one to its end.
                const std::string next = path_ + ".next";
                EXPECT_EQ(mkfifo(next.c_str(), 0600), 0);
                EXPECT_EQ(std::rename(next.c_str(), path_.c_str()), 0);
                EXPECT_EQ(::write(writer, pem_.data(), pem_.size()), static_cast<ssize_t>(pem_.size()));
            }
            ::close(writer);
            if (done_) return;
        }
    }

    std::string path_;
    std::string pem_;
    std::function<void(int)> on_open_;
    // Set by the test's thread and read by the serving thread, hence atomic.
    std::atomic<bool> done_{false};
    // Declared last, so every member the thread uses has been constructed before it.
    std::thread thread_;
};

// Starting a program while its file is swapped under the launcher. The program is a copy of a
// test program that carries version 1.2.3.4 and ends with exit code 2 when given no mode.
class swapped_program : public trust_checks {
public:
    void SetUp() override {
        trust_checks::SetUp();
        verify_signature_helper::instance().set_settings(
            {kPublisher, kRuntimePublisher, "1.2.3.3", {pipe_path()}});
    }
    std::string pipe_path() const { return dir_.path() + "/anchors.pipe"; }
    std::string program() const { return folder() + "program"; }
    // Unlike image(), which writes a bare ELF file, this copies a program that can really run, so
    // a test can tell from its exit what was started. Execute permission is set explicitly.
    std::string runnable(const std::string& name, const std::string& signer) {
        const std::string path = folder() + name;
        std::filesystem::copy_file(MIRAVON_APP_RPC_PEER, path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        if (!signer.empty()) {
            EXPECT_TRUE(kit_.sign(path, signer));
        }
        return path;
    }
    static void move(const std::string& from, const std::string& to) {
        // A rename replaces the target in one step and leaves files that are already open as they
        // are: a descriptor opened earlier still reads the old file. The swaps below depend on
        // both.
        ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
    }
};

TEST_F(swapped_program, a_signed_file_swapped_in_during_the_check_and_out_again_is_not_what_starts) {
    // An unsigned program; while its check runs, a signed image that needs a signed library
    // takes its place, and while that library is checked, the unsigned one comes back.
    runnable("program", "");
    // The decoy imports this library to make the check open the anchors a second time, which gives
    // the callback a moment to swap the files back.
    image("libutil.so");
    image("decoy", {"libutil.so"}, "publisher",
          {{"Miravon", 1, miravon::test::version_descriptor(9, 0, 0, 0)}});
    move(folder() + "decoy.p7s", program() + ".p7s");
    anchors_pipe anchors(pipe_path(), kit_.anchors(), [this](int opens) {
        // At the first open the unsigned program is put aside as "held" and the decoy takes its
        // name. At the second, during the library's check, the two are exchanged again. A launcher
        // that opened the name afresh after the check would then run the unsigned program.
        if (opens == 1) {
            move(program(), folder() + "held");
            move(folder() + "decoy", program());
        } else if (opens == 2) {
            move(program(), folder() + "decoy");
            move(folder() + "held", program());
        }
    });
    const auto child = rpc_object_proxy_base::start_child_process(program(), {program()}, {});
    EXPECT_EQ(child, nullptr) << "the unsigned program ran";
}

TEST_F(swapped_program, a_checked_file_swapped_out_during_the_check_is_what_starts) {
    runnable("program", "publisher");
    image("other", {}, "");
    anchors_pipe anchors(pipe_path(), kit_.anchors(), [this](int opens) {
        // The name now leads to an unsigned image that does nothing useful. The launcher must go
        // on with the file it had opened for the check, which the rename leaves intact.
        if (opens == 1) move(folder() + "other", program());
    });
    // The only argument is the program's own name, so no mode is given and the copy ends by itself
    // with exit code 2.
    const auto child = rpc_object_proxy_base::start_child_process(program(), {program()}, {});
    ASSERT_NE(child, nullptr) << "the checked program did not start";
    // The limit of 30 seconds turns a child that hangs into a failure instead of blocking the test
    // run.
    ASSERT_EQ(child->wait(30000), os::wait_result::signalled);
    int status = 0;
    ASSERT_TRUE(child->exit_status(&status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "not the checked program: " << status;
}

TEST_F(swapped_program, a_library_swapped_out_during_its_check_is_not_what_loads) {
    miravon::test::scoped_env no_preload("LD_PRELOAD", std::nullopt);
    miravon::test::scoped_env no_path("LD_LIBRARY_PATH", std::nullopt);
    gmv_util_settings::instance().init("miravon", folder() + "miravon", dir_.path());
    const std::string name = "libmiravon_swapped_plugin.so";
    const std::string plugin = folder() + name;
    std::filesystem::copy_file(MIRAVON_TEST_PLUGIN, plugin);
    ASSERT_TRUE(kit_.sign(plugin, "publisher"));
    // While the signed plugin is checked, another library (without the plugin's symbols) takes
    // its name; the loader must still load the bytes that were checked.
    std::filesystem::copy_file(MIRAVON_APP_RPC_PEER, folder() + "other");
    // The callback captures `plugin` by reference on the serving thread. That holds because
    // `plugin` is declared earlier, and the pipe's destructor joins the thread before `plugin`
    // goes away.
    anchors_pipe anchors(pipe_path(), kit_.anchors(), [&](int opens) {
        if (opens == 1) move(folder() + "other", plugin);
    });
    const auto m = load_trusted_module(name.c_str());
    ASSERT_NE(m, nullptr);
    // The swapped-in file lacks this symbol, so finding it shows which of the two was loaded.
    const auto answer = reinterpret_cast<int (*)()>(m->symbol("miravon_test_plugin_answer"));
    ASSERT_NE(answer, nullptr) << "the library loaded is not the one checked";
    EXPECT_EQ(answer(), 42);
}

TEST(trust_predicates, library_names_and_folders) {
    for (const char* n : {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2",
                          "libpthread.so.0"})
        EXPECT_TRUE(is_runtime_dll_name(n)) << n;
    // The version suffix and the case both belong to the name: "libc.so" and "LIBC.SO.6" are not
    // taken for "libc.so.6".
    for (const char* n : {"libcrypto.so.3", "libc.so", "libcurl.so.4", "LIBC.SO.6", ""})
        EXPECT_FALSE(is_runtime_dll_name(n)) << n;

    for (const char* n :
         {"libavcodec.so.59", "libavformat.so.59", "libavutil.so.57", "libswscale.so.6", "libcrypto.so.3",
          "libssl.so.3", "libduilib.so", "libmdnsclient.so", "libquenlib.so", "libtarnel.so", "libtp.so",
          "libutil.so", "libvorlib.so", "libvxcrashreport.so", "libvxcrashreport64.so"})
        EXPECT_TRUE(is_allowed_dll_name(n)) << n;
    // Allow-listed names are compared whole, so another version, an added suffix or a trailing
    // space is enough to fall off the list.
    for (const char* n :
         {"LIBSSL.SO.3", "libssl.so.1.1", "libutil.so.1", "libavcodec.so.58", "", "libtp.so "})
        EXPECT_FALSE(is_allowed_dll_name(n)) << n;
    // A name longer than the 255 bytes that Linux file systems usually allow gives a plain no.
    EXPECT_FALSE(is_allowed_dll_name(std::string(300, 'a')));

    // A system folder has to match as a whole path component with something below it:
    // "/usrx/lib/a.so" and "/usr" alone do not count. "/usr/../home/user/libx.so" starts with a
    // system folder but leads out of it, so comparing the leading text alone would be wrong.
    // Relative and empty paths are never inside.
    const struct {
        const char* path;
        bool system;
    } folders[] = {
        {"/usr/lib/x86_64-linux-gnu/libssl.so.3", true},
        {"/usr/bin/dash", true},
        {"/opt/vexo/bin/GmvHost", true},
        {"/lib64/ld-linux-x86-64.so.2", true},
        {"/home/user/miravon/libtp.so", false},
        {"/usr/../home/user/libx.so", false},
        {"/usr", false},
        {"/usrx/lib/a.so", false},
        {"usr/lib/a.so", false},
        {"", false},
    };
    for (const auto& f : folders)
        EXPECT_EQ(is_in_system_folders(f.path), f.system) << f.path;
}

TEST(next_day_0230, counts_to_half_past_two_tomorrow_in_local_time) {
    using namespace std::chrono;
    // 2026-12-15 09:05:03.007 UTC.
    const auto at = sys_days{year{2026} / 12 / 15} + hours{9} + minutes{5} + seconds{3} + milliseconds{7};
    {
        miravon::test::scoped_env tz("TZ", "UTC0");
        // From 09:05:03.007 it is 14 h 54 min 56.993 s to midnight, and 2 h 30 min more to the
        // target: 17 h 24 min 56.993 s. The milliseconds count, so the result is not rounded to
        // seconds.
        EXPECT_EQ(ms_until_next_day_0230(at), ((17 * 60 + 24) * 60 + 56) * 1000 + 993);
    }
    {
        // 18:05:03.007 local on the 15th; tomorrow 02:30 is 8 h 24 min 56.993 s away.
        miravon::test::scoped_env tz("TZ", "JST-9");
        // In TZ strings the sign is reversed: "JST-9" lies nine hours ahead of UTC, which turns
        // 09:05 into 18:05.
        EXPECT_EQ(ms_until_next_day_0230(at), ((8 * 60 + 24) * 60 + 56) * 1000 + 993);
    }
    {
        // 01:00 local on the 16th: not the same night, the next calendar day.
        miravon::test::scoped_env tz("TZ", "XXX-16");
        // Sixteen hours ahead, 09:00 UTC is 01:00 on the 16th. The 02:30 that is only 90 minutes
        // away is passed over, and the target is the one on the 17th: 24 h plus 1 h 30 min.
        EXPECT_EQ(ms_until_next_day_0230(sys_days{year{2026} / 12 / 15} + hours{9}),
                  (25 * 60 + 30) * 60 * 1000);
    }
}

}  // namespace
