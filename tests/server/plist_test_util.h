// Helpers of the property-list tests: byte strings written out as lists of integers, binary
// lists assembled object by object, and a deep comparison of two values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "server/plist.h"

namespace plist_test {

inline std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (const int b : list)
        out += static_cast<char>(b);
    return out;
}

inline std::string be(uint64_t v, int width) {
    std::string out;
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
        out += static_cast<char>(v >> shift);
    return out;
}

// "bplist00", the objects in order, an offset table of `offset_bytes` per entry and the
// trailer, as any writer lays them out.
inline std::string assemble(const std::vector<std::string>& objects, int ref_bytes = 1,
                            int offset_bytes = 1) {
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(out.size());
        out += o;
    }
    const uint64_t table = out.size();
    for (const uint64_t o : offsets)
        out += be(o, offset_bytes);
    out += std::string(6, '\0');
    out += static_cast<char>(offset_bytes);
    out += static_cast<char>(ref_bytes);
    out += be(objects.size(), 8) + be(0, 8) + be(table, 8);
    return out;
}

inline std::string to_binary(const Plist::Value& v) {
    std::vector<char> out;
    Plist::write_binary(out, v);
    return std::string(out.begin(), out.end());
}

inline Plist::Value parse(const std::string& s) {
    Plist::Value v;
    Plist::parse(s.data(), static_cast<int64_t>(s.size()), v);
    return v;
}

// The message of the Plist::Error that parsing raises, or "" when it succeeds.
inline std::string parse_error(const std::string& s) {
    try {
        parse(s);
        return "";
    } catch (const Plist::Error& e) {
        return e.what();
    }
}

inline bool same(const Plist::Value& a, const Plist::Value& b) {
    if (a.type() != b.type()) return false;
    if (const auto* x = boost::any_cast<Plist::Array>(&a)) {
        const auto& y = boost::any_cast<const Plist::Array&>(b);
        if (x->size() != y.size()) return false;
        for (size_t i = 0; i < x->size(); ++i)
            if (!same((*x)[i], y[i])) return false;
        return true;
    }
    if (const auto* x = boost::any_cast<Plist::Dictionary>(&a)) {
        const auto& y = boost::any_cast<const Plist::Dictionary&>(b);
        if (x->size() != y.size()) return false;
        for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j)
            if (i->first != j->first || !same(i->second, j->second)) return false;
        return true;
    }
    if (const auto* x = boost::any_cast<bool>(&a)) return *x == boost::any_cast<bool>(b);
    if (const auto* x = boost::any_cast<int64_t>(&a)) return *x == boost::any_cast<int64_t>(b);
    if (const auto* x = boost::any_cast<double>(&a)) return *x == boost::any_cast<double>(b);
    if (const auto* x = boost::any_cast<std::string>(&a)) return *x == boost::any_cast<std::string>(b);
    if (const auto* x = boost::any_cast<Plist::Data>(&a)) return *x == boost::any_cast<Plist::Data>(b);
    if (const auto* x = boost::any_cast<Plist::Date>(&a)) return *x == boost::any_cast<Plist::Date>(b);
    return a.empty() && b.empty();
}

}  // namespace plist_test
