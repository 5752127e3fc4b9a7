// The named mapping that carries frames and audio to the meeting client: created or opened,
// given a view, and never written past the end of a mapping that is smaller than asked.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/gmv_named_mapping.h"

namespace named_mapping_test {

std::string unique_name(const char* stem) {
    static int counter = 0;
    return std::string(stem) + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

constexpr size_t kAudioBytes = 262144;
constexpr size_t kVideoBytes = 67108864;

TEST(named_mapping, a_view_larger_than_the_mapping_fails_cleanly) {
    const std::string name = unique_name("miravonasshm");
    gmv_named_mapping small;
    ASSERT_TRUE(small.create(name, kAudioBytes));
    ASSERT_TRUE(small.map(kAudioBytes));
    EXPECT_EQ(small.mapped_size(), kAudioBytes);

    // Another owner asks for 64 MiB under the same name: it gets the existing 256 KiB.
    gmv_named_mapping large;
    ASSERT_TRUE(large.create(name, kVideoBytes)) << "an existing mapping is opened";
    EXPECT_FALSE(large.map(kVideoBytes));
    EXPECT_EQ(large.mapped_size(), 0u);
    EXPECT_EQ(large.view(), nullptr);
    const uint8_t byte = 1;
    EXPECT_FALSE(large.write(&byte, 1));
    EXPECT_FALSE(large.map(kAudioBytes)) << "the failed view stays until unmap";
    EXPECT_TRUE(large.unmap());
    ASSERT_TRUE(large.map(kAudioBytes));

    // Both views show the same memory.
    std::vector<uint8_t> pattern(kAudioBytes);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_TRUE(large.write(pattern.data(), pattern.size()));
    std::vector<uint8_t> seen(kAudioBytes);
    ASSERT_TRUE(small.read(seen.data(), seen.size()));
    EXPECT_EQ(seen, pattern);
    EXPECT_FALSE(small.read(seen.data(), kAudioBytes + 1)) << "never past the view";
}

TEST(named_mapping, create_and_open_act_only_while_nothing_is_open) {
    const std::string first = unique_name("miravonasshm");
    const std::string second = unique_name("miravonasshm");
    gmv_named_mapping m;
    EXPECT_FALSE(m.map(16)) << "nothing open";
    EXPECT_FALSE(m.open(first)) << "no such mapping";
    EXPECT_FALSE(m.is_open());
    ASSERT_TRUE(m.create(first, 4096));
    EXPECT_EQ(m.maximum_size(), 4096u);
    EXPECT_FALSE(m.create(second, 8192)) << "a mapping is open";
    EXPECT_EQ(m.name(), first);
    EXPECT_TRUE(m.open(second)) << "a mapping is open, and it stays the first one";
    EXPECT_EQ(m.name(), first);
    ASSERT_TRUE(m.map(4096));
    EXPECT_FALSE(m.map(16)) << "a view exists";

    // Opened by name, the view may be as large as the mapping and no larger.
    gmv_named_mapping reader;
    ASSERT_TRUE(reader.open(first));
    EXPECT_FALSE(reader.map(4097));
    reader.unmap();
    ASSERT_TRUE(reader.map(4096));
    std::memcpy(m.view() + 4000, "frame", 5);
    EXPECT_EQ(std::memcmp(reader.view() + 4000, "frame", 5), 0);

    EXPECT_TRUE(m.close());
    EXPECT_FALSE(m.is_open());
    EXPECT_EQ(m.view(), nullptr);
    EXPECT_FALSE(m.create("bad/name", 4096));
    EXPECT_FALSE(m.create(second, 0));
    EXPECT_FALSE(m.is_open());
}

}  // namespace
