// Named shared memory, reachable by another process of the same user by its name
// ("miravonasshm4242", with no leading '/').
//
// An existing mapping is sized with fstat before anything is mapped, so a view never reaches
// past its end (touching it can never raise SIGBUS); a caller that needs more than size()
// gives did not get it and says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace os {

class shared_mapping {
public:
    // unavailable: no such mapping (or a name valid_name() refuses); foreign: another user owns
    // it; unmappable: it cannot be mapped (an empty one, for one).
    enum class failure { none, unavailable, unmappable, foreign };

    // Opens the mapping called `name`; when there is none and `create` is set, creates it
    // `bytes` long and zero-filled. The view covers `bytes`, or the whole mapping when an
    // existing one is smaller: size() tells which, and callers that need `bytes` check it.
    // A mapping owned by another user is refused (foreign). Null on failure, with the reason
    // in *why.
    static std::unique_ptr<shared_mapping> open(std::string_view name, size_t bytes, bool create,
                                                failure* why);

    // 1 to 250 bytes, no '/', no control character, not starting with '.'.
    static bool valid_name(std::string_view name);

    // Unmaps; the creator also removes the name (at the latest when the process exits).
    ~shared_mapping();
    shared_mapping(const shared_mapping&) = delete;
    shared_mapping& operator=(const shared_mapping&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool created() const { return created_; }

    struct key {  // only open() makes mappings
    private:
        key() = default;
        friend class shared_mapping;
    };
    shared_mapping(key, std::string path, uint8_t* data, size_t size, bool created);

private:
    std::string path_;  // the system's name of the object
    uint8_t* data_;
    size_t size_;
    bool created_;
};

// A mapping that another process of this user writes, viewed whole and for reading only: what
// a reader of a log ring maps. The view may change under the reader at any time.
class shared_mapping_reader {
public:
    // Null when there is no mapping `name`, when another user owns it (foreign), or when it
    // cannot be mapped; the reason in *why.
    static std::unique_ptr<shared_mapping_reader> open(std::string_view name, shared_mapping::failure* why);
    ~shared_mapping_reader();
    shared_mapping_reader(const shared_mapping_reader&) = delete;
    shared_mapping_reader& operator=(const shared_mapping_reader&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

    struct key {  // only open() makes readers
    private:
        key() = default;
        friend class shared_mapping_reader;
    };
    shared_mapping_reader(key, const uint8_t* data, size_t size) : data_(data), size_(size) {}

private:
    const uint8_t* data_;
    size_t size_;
};

// The names of this user's mappings that start with `prefix`, sorted.
std::vector<std::string> shared_mapping_names(std::string_view prefix);

}  // namespace os
