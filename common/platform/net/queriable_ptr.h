// Holds an interface of a counted object with one reference, taken through the object's
// answer to query(iid_ref_count): the way sockets keep their sinks, whose interface is not
// itself the counted part of the object.
#pragma once

#include "common/platform/util/ref_count.h"

namespace tvn {

template <class T>
class queriable_ptr {
public:
    queriable_ptr() = default;
    queriable_ptr(T* p) { *this = p; }  // NOLINT(google-explicit-constructor): held like a raw pointer
    queriable_ptr(const queriable_ptr& o) { *this = o.p_; }
    ~queriable_ptr() { reset(); }

    queriable_ptr& operator=(const queriable_ptr& o) { return *this = o.p_; }
    queriable_ptr& operator=(T* p) {
        if (p == p_) return *this;
        ref_count_it* old = ref_;
        p_ = p;
        ref_ = p ? static_cast<ref_count_it*>(p->query(iid_ref_count, iid_ref_count_ver)) : nullptr;
        if (ref_) ref_->add_ref();
        if (old) old->release();
        return *this;
    }
    void reset() {
        ref_count_it* old = ref_;
        p_ = nullptr;
        ref_ = nullptr;
        if (old) old->release();
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
    ref_count_it* ref_ = nullptr;
};

}  // namespace tvn
