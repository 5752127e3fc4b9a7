// Named mappings: opening with create tells whether it made the mapping, an existing mapping
// keeps its size and is never viewed past its end, names are checked, and the creator removes
// the name when it lets go. A reader sees a writer's mapping whole and live, and neither it nor
// a writer takes one that another user owns; the user's mappings are listed by a prefix.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/shm.h"

namespace shm_test {

using os::shared_mapping;
using failure = os::shared_mapping::failure;

std::string unique_name(const char* stem) {
    static int counter = 0;
    return std::string(stem) + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

bool name_exists(const std::string& name) {
    const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

TEST(shared_mapping, create_tells_whether_it_made_the_mapping) {
    const std::string name = unique_name("miravonaudioshm");
    failure why = failure::unavailable;
    auto first = shared_mapping::open(name, 262144, true, &why);
    ASSERT_TRUE(first);
    EXPECT_EQ(why, failure::none);
    EXPECT_TRUE(first->created());
    EXPECT_EQ(first->size(), 262144u);
    first->data()[0] = 0x11;
    first->data()[262143] = 0x22;

    struct open_case {
        const char* name;
        size_t asked;
        bool create;
        size_t expect_size;
    };
    const open_case cases[] = {
        {"create again, same size", 262144, true, 262144},
        {"create again, smaller view", 4096, true, 4096},
        {"create again, larger: the mapping's own size", 67108864, true, 262144},
        {"open, larger: the mapping's own size", 67108864, false, 262144},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto again = shared_mapping::open(name, c.asked, c.create, &why);
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->created());
        EXPECT_EQ(again->size(), c.expect_size);
        EXPECT_EQ(again->data()[0], 0x11);  // the same memory
        again->data()[1] = 0x33;
        EXPECT_EQ(first->data()[1], 0x33);
        // The last byte of the view is there: touching it raises no SIGBUS.
        again->data()[again->size() - 1] ^= 0;
    }
    EXPECT_EQ(first->data()[262143], 0x22);
}

TEST(shared_mapping, an_empty_or_missing_mapping_gives_nothing) {
    const std::string name = unique_name("miravonasshm");
    failure why = failure::none;
    EXPECT_FALSE(shared_mapping::open(name, 1, false, &why));
    EXPECT_EQ(why, failure::unavailable);
    // Made by someone else and never sized: nothing can be mapped from it.
    const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    for (bool create : {false, true}) {
        SCOPED_TRACE(create);
        EXPECT_FALSE(shared_mapping::open(name, 4096, create, &why));
        EXPECT_EQ(why, failure::unmappable);
    }
    shm_unlink(("/" + name).c_str());
    EXPECT_FALSE(shared_mapping::open(name, 0, true, &why));
}

TEST(shared_mapping, the_creator_removes_the_name_and_views_stay) {
    const std::string name = unique_name("miravonasshm");
    failure why;
    auto creator = shared_mapping::open(name, 8192, true, &why);
    ASSERT_TRUE(creator);
    auto opener = shared_mapping::open(name, 8192, false, &why);
    ASSERT_TRUE(opener);
    opener.reset();
    EXPECT_TRUE(name_exists(name));  // one that only opened leaves the name
    auto reader = shared_mapping::open(name, 8192, false, &why);
    ASSERT_TRUE(reader);
    creator->data()[100] = 9;
    creator.reset();
    EXPECT_FALSE(name_exists(name));
    EXPECT_EQ(reader->data()[100], 9);  // an open view outlives the name
}

TEST(shared_mapping, names_are_checked) {
    const std::string longest(250, 'm');
    for (const std::string& bad : {std::string(), std::string("a/b"), std::string("/miravonasshm1"),
                                   std::string(".hidden"), std::string("x\ny"), longest + "m"}) {
        SCOPED_TRACE(bad);
        failure why = failure::none;
        EXPECT_FALSE(shared_mapping::valid_name(bad));
        EXPECT_FALSE(shared_mapping::open(bad, 4096, true, &why));
        EXPECT_EQ(why, failure::unavailable);
    }
    EXPECT_TRUE(shared_mapping::valid_name(longest));
    failure why;
    EXPECT_TRUE(shared_mapping::open(longest.substr(0, 200) + std::to_string(getpid()), 4096, true, &why));
}

TEST(shared_mapping_reader, sees_the_whole_mapping_as_its_writer_changes_it) {
    const std::string name = unique_name("miravonlog");
    failure why;
    auto writer = shared_mapping::open(name, 8192, true, &why);
    ASSERT_TRUE(writer);
    auto reader = os::shared_mapping_reader::open(name, &why);
    ASSERT_TRUE(reader);
    EXPECT_EQ(why, failure::none);
    EXPECT_EQ(reader->size(), 8192u);
    writer->data()[8191] = 0x5a;
    EXPECT_EQ(reader->data()[8191], 0x5a);
    writer.reset();
    EXPECT_FALSE(os::shared_mapping_reader::open(name, &why));
    EXPECT_EQ(why, failure::unavailable);
    EXPECT_FALSE(os::shared_mapping_reader::open("a/b", &why));
}

TEST(shared_mapping_names, lists_the_users_mappings_by_prefix) {
    const std::string prefix = unique_name("miravontestlist") + "_";
    failure why;
    auto b = shared_mapping::open(prefix + "b", 4096, true, &why);
    auto a = shared_mapping::open(prefix + "a", 4096, true, &why);
    auto other = shared_mapping::open(unique_name("miravontestother"), 4096, true, &why);
    ASSERT_TRUE(a && b && other);
    EXPECT_EQ(os::shared_mapping_names(prefix), (std::vector<std::string>{prefix + "a", prefix + "b"}));
    a.reset();
    EXPECT_EQ(os::shared_mapping_names(prefix), (std::vector<std::string>{prefix + "b"}));
}

// Another user's mapping: only root can make one here, by handing a mapping of its own over.
TEST(shared_mapping_reader, refuses_a_mapping_another_user_owns) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a mapping to another user needs root";
    const std::string name = unique_name("miravonlog");
    const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);
    failure why = failure::none;
    EXPECT_FALSE(os::shared_mapping_reader::open(name, &why));
    EXPECT_EQ(why, failure::foreign);
    EXPECT_FALSE(shared_mapping::open(name, 4096, true, &why));
    EXPECT_EQ(why, failure::foreign);
    EXPECT_TRUE(os::shared_mapping_names(name).empty()) << "not listed as the user's";
    shm_unlink(("/" + name).c_str());
}

}  // namespace
