/*
 * Signs small files with a throwaway certificate authority and checks when a detached signature
 * beside a file, named by the file's path plus ".p7s", is accepted, and when an image or a process
 * counts as having its loader redirected. The signing tests share a fixture that makes the
 * authority and its signers anew for each test; they write a file, sign it, alter one thing and
 * verify. The redirection tests need no authority: they place files beside an image, pass in
 * environment lists, start child processes with chosen environments, or change this process's own
 * variables.
 */
#include "os/trust.h"

#include "support/child_process.h"
#include "support/code_signing.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <functional>

namespace trust_test {

using miravon::test::temp_dir;
using miravon::test::write_file;

// Gtest builds a new fixture object for each test, so the folders, the authority and the signers
// are not shared between tests, and a file name may be used again in another test.
class signed_files : public ::testing::Test {
public:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing openssl command
        // shows up here and not as a row of misleading verification failures.
        ASSERT_TRUE(kit_.ok()) << "the openssl command could not make the test authority";
        ASSERT_TRUE(kit_.make_signer("publisher", "/CN=Miravon Test Publisher"));
        // The stranger has the publisher's exact subject but is issued under the other root. The
        // name alone cannot tell the two apart, so a refusal must come from the chain.
        ASSERT_TRUE(kit_.make_signer("stranger", "/CN=Miravon Test Publisher", "other"));
        ASSERT_TRUE(kit_.make_signer("server", "/CN=Miravon Test Publisher", "root", "server"));
        // This subject has no common name, so the reported signer has to come from another field:
        // the table below expects "Builds", the organisational unit, and not the organisation.
        ASSERT_TRUE(kit_.make_signer("plain", "/O=Vexo Organisation/OU=Builds", "root", "plain"));
    }

    // Writes the content anew on each call and returns the full path. It makes no signature; a
    // test that wants one signs the path afterwards.
    std::string file(const std::string& name, const std::string& content = "an image\n") {
        const std::string path = dir_ / name;
        write_file(path, content);
        return path;
    }

    temp_dir dir_;
    // Must stay declared before kit_, whose initialiser uses this folder's path. Members are
    // destroyed in reverse order, so the folder also outlives the kit.
    temp_dir kit_dir_;
    miravon::test::signing_kit kit_{kit_dir_.path()};
};

// One row of the verification table. The signer is compared just for rows that are trusted; the
// other rows leave it empty.
struct verify_case {
    const char* name;
    std::function<std::string(signed_files&, miravon::test::signing_kit&)> make;  // the file to verify
    bool trusted;
    const char* signer;
};

TEST_F(signed_files, verify_accepts_only_intact_files_signed_under_the_anchors) {
    using kit_t = miravon::test::signing_kit;
    // Each row uses a file name of its own, "a" to "k", in the one shared folder, so no row can
    // pick up a signature that an earlier row left behind.
    const verify_case cases[] = {
        {"signed by the publisher",
         [](signed_files& t, kit_t& k) {
             auto f = t.file("a");
             k.sign(f, "publisher");
             return f;
         },
         true, "Miravon Test Publisher"},
        {"signer without usage restriction: named by organisational unit",
         [](signed_files& t, kit_t& k) {
             auto f = t.file("b");
             k.sign(f, "plain");
             return f;
         },
         true, "Builds"},
        {"unsigned", [](signed_files& t, kit_t&) { return t.file("c"); }, false, ""},
        {"changed after signing",
         [](signed_files& t, kit_t& k) {
             auto f = t.file("d");
             k.sign(f, "publisher");
             // The new content has the same nine bytes in length and differs in one letter, so
             // comparing sizes would not notice the change.
             write_file(f, "an imagE\n");
             return f;
         },
         false, ""},
        {"grown after signing",
         [](signed_files& t, kit_t& k) {
             auto f = t.file("e");
             k.sign(f, "publisher");
             // The signed bytes are still there as a prefix, with one newline more at the end: the
             // signature has to cover the whole file, not just its beginning.
             write_file(f, "an image\n\n");
             return f;
         },
         false, ""},
        {"signed under a root that is no anchor",
         [](signed_files& t, kit_t& k) {
             auto f = t.file("f");
             k.sign(f, "stranger");
             return f;
         },
         false, ""},
        {"signer allowed for servers only",
         [](signed_files& t, kit_t& k) {
             auto f = t.file("g");
             k.sign(f, "server");
             return f;
         },
         false, ""},
        {"signature of another file",
         [](signed_files& t, kit_t& k) {
             // The signature is genuine and the publisher's own, but it was made over other bytes.
             // It is copied to the place where the verifier looks for this file's signature.
             auto other = t.file("h-other", "another image\n");
             k.sign(other, "publisher");
             auto f = t.file("h");
             std::filesystem::copy_file(other + ".p7s", f + ".p7s");
             return f;
         },
         false, ""},
        {"signature file that is no signature",
         [](signed_files& t, kit_t&) {
             auto f = t.file("i");
             write_file(f + ".p7s", "0\x82garbage");
             return f;
         },
         false, ""},
        {"empty signature file",
         [](signed_files& t, kit_t&) {
             auto f = t.file("j");
             write_file(f + ".p7s", std::string());
             return f;
         },
         false, ""},
        {"signed folder instead of a file",
         [](signed_files& t, kit_t& k) {
             auto f = t.file("k");
             k.sign(f, "publisher");
             const std::string folder = t.dir_ / "k-folder";
             std::filesystem::create_directory(folder);
             // With a real signature beside the folder, the refusal cannot be put down to a
             // missing signature file.
             std::filesystem::copy_file(f + ".p7s", folder + ".p7s");
             return folder;
         },
         false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make(*this, kit_);
        // A marker value that no signer has: after a refusal it must still be there, which shows
        // that verification writes the name on success alone.
        std::string signer = "unchanged";
        EXPECT_EQ(os::trust::verify_file(path, {kit_.anchors()}, &signer), c.trusted);
        EXPECT_EQ(signer, c.trusted ? c.signer : "unchanged");
    }
}

TEST_F(signed_files, trust_comes_only_from_the_named_anchors) {
    const std::string f = file("a");
    ASSERT_TRUE(kit_.sign(f, "publisher"));
    EXPECT_TRUE(os::trust::verify_file(f, {dir_ / "missing.pem", kit_.anchors()}, nullptr))
        << "an unreadable anchor file adds nothing and takes nothing";
    EXPECT_FALSE(os::trust::verify_file(f, {}, nullptr)) << "no anchors, no trust";
    EXPECT_FALSE(os::trust::verify_file(f, {dir_ / "missing.pem"}, nullptr));
    EXPECT_FALSE(os::trust::verify_file(f, {kit_.other_anchors()}, nullptr));
    // The anchors that fit come second in the list, so the search must go on past a file whose
    // roots do not match.
    EXPECT_TRUE(os::trust::verify_file(f, {kit_.other_anchors(), kit_.anchors()}, nullptr));
}

TEST_F(signed_files, verify_descriptor_reads_the_open_file_not_what_its_path_names_now) {
    const std::string path = file("a", "the opened image\n");
    ASSERT_TRUE(kit_.sign(path, "publisher"));
    const int opened = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    std::string signer;
    EXPECT_TRUE(
        os::trust::verify_descriptor(opened, os::trust::signature_path(path), {kit_.anchors()}, &signer));
    EXPECT_EQ(signer, "Miravon Test Publisher");
    EXPECT_TRUE(
        os::trust::verify_descriptor(opened, os::trust::signature_path(path), {kit_.anchors()}, nullptr))
        << "read again from the start";

    // Another signed file takes the path, with its own signature beside it.
    const std::string other = file("b", "the image put in its place\n");
    ASSERT_TRUE(kit_.sign(other, "publisher"));
    // A rename replaces the directory entry, while the open descriptor keeps referring to the
    // first file's data. From here the path and the descriptor mean different files.
    std::filesystem::rename(other, path);
    std::filesystem::rename(other + ".p7s", os::trust::signature_path(path));
    // The control for the next check: the new image and its signature do fit together, so the
    // refusal that follows is due to the descriptor's own bytes.
    EXPECT_TRUE(os::trust::verify_file(path, {kit_.anchors()}, nullptr));
    EXPECT_FALSE(
        os::trust::verify_descriptor(opened, os::trust::signature_path(path), {kit_.anchors()}, nullptr))
        << "the open file's bytes are not what the new signature covers";
    close(opened);
    EXPECT_FALSE(
        os::trust::verify_descriptor(-1, os::trust::signature_path(path), {kit_.anchors()}, nullptr));
}

TEST(redirection, files_beside_an_image_redirect_its_loader) {
    temp_dir dir;
    const std::string image = dir / "libx.so";
    write_file(image, "x");
    EXPECT_FALSE(os::trust::redirection_files_present(image));
    write_file(dir / "libx.so.bak", "");
    write_file(dir / "libx.local", "");
    EXPECT_FALSE(os::trust::redirection_files_present(image)) << "only the image's own name with the suffix";

    for (const char* suffix : {".local", ".manifest", ".config"}) {
        SCOPED_TRACE(suffix);
        // Each suffix gets an image of its own, so that a file left by an earlier turn cannot
        // satisfy a later one. For ".local" the image is "liby.local.so" and the file beside it
        // "liby.local.so.local".
        const std::string other = dir / (std::string("liby") + suffix + ".so");
        write_file(other, "y");
        write_file(other + suffix, "");
        EXPECT_TRUE(os::trust::redirection_files_present(other));
    }
    const std::string linked = dir / "libz.so";
    write_file(linked, "z");
    // The link's target is never created, so a check that follows links would report nothing here.
    std::filesystem::create_directory_symlink(dir / "nowhere", linked + ".config");
    EXPECT_TRUE(os::trust::redirection_files_present(linked)) << "a dangling link counts as present";
}

TEST(redirection, loader_variables_in_an_environment) {
    // Names have to match in full, so a letter before or after LD_PRELOAD makes another variable,
    // and a variable that is set but empty does not redirect.
    const struct {
        std::vector<std::string> env;
        bool redirected;
    } cases[] = {
        {{}, false},
        {{"PATH=/usr/bin", "HOME=/root"}, false},
        {{"LD_PRELOAD=/tmp/evil.so"}, true},
        {{"PATH=/usr/bin", "LD_LIBRARY_PATH=/opt/lib"}, true},
        {{"LD_PRELOAD="}, false},
        {{"LD_LIBRARY_PATH="}, false},
        {{"XLD_PRELOAD=/x.so", "LD_PRELOADX=/x.so", "LD_BIND_NOW=1"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.env));
        EXPECT_EQ(os::trust::environment_redirects_loader(c.env), c.redirected);
    }
}

TEST(redirection, loader_variables_of_another_process) {
    miravon::test::child_process plain({"PATH=/usr/bin"});
    miravon::test::child_process preloaded({"PATH=/usr/bin", "LD_LIBRARY_PATH=/nonexistent"});
    miravon::test::child_process empty({});
    ASSERT_TRUE(plain.ready);
    ASSERT_TRUE(preloaded.ready);
    ASSERT_TRUE(empty.ready);
    EXPECT_FALSE(os::trust::process_redirects_loader(plain.pid));
    EXPECT_TRUE(os::trust::process_redirects_loader(preloaded.pid));
    EXPECT_TRUE(os::trust::process_redirects_loader(empty.pid)) << "an empty environment tells nothing";
    EXPECT_TRUE(os::trust::process_redirects_loader(0)) << "nothing can be said: redirected";
}

TEST(redirection, loader_variables_of_this_process) {
    // Held for the whole test, so that a preload in the environment the tests were started with
    // cannot decide either result.
    miravon::test::scoped_env no_preload("LD_PRELOAD", std::nullopt);
    {
        miravon::test::scoped_env no_path("LD_LIBRARY_PATH", std::nullopt);
        EXPECT_FALSE(os::trust::own_loader_redirected());
    }
    // Set after the inner block has ended, so the two guards for the same variable do not overlap.
    miravon::test::scoped_env path("LD_LIBRARY_PATH", "/opt/lib");
    EXPECT_TRUE(os::trust::own_loader_redirected());
}

}  // namespace
