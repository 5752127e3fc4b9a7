// The observer list of objects that tell others, on the others' own threads, that something
// happened. Each registration holds one reference to its observer until it is notified,
// removed, or the holder goes away.
#pragma once

#include <cstdint>
#include <vector>

#include "common/platform/util/lock.h"
#include "common/platform/util/ref_count.h"

namespace tvn {

class observer_it;
class thread_wrapper_t;

class observer_holder_t : public safe_obj<observer_holder_t, thread_mutex_recursive> {
public:
    struct observer_entry_t {
        observer_it* observer;
        ref_count_it* ref;  // the observer's count, one reference held
        int32_t value;
        const char* name;  // a constant such as "AUTH_SET", not copied
        thread_wrapper_t* thread;
    };

    observer_holder_t() = default;
    // Releases the references of the observers still registered.
    ~observer_holder_t() override;

protected:
    std::vector<observer_entry_t> observers_;  // in registration order
};

}  // namespace tvn
