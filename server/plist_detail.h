// What the property-list sources share among themselves: the readers behind Plist::parse and
// the dispatch of a held value to its written kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>

#include "server/plist.h"

namespace Plist::detail {

void read_binary(const char* bytes, size_t size, Value& out);
void read_xml(const char* bytes, size_t size, Value& out);

[[noreturn]] void throw_unserializable(const std::type_info& held);
[[noreturn]] void throw_too_deep();

// Calls the matching overload of f with the held value as the writers see it: integers
// widened to int64_t and float to double; a value outside the model raises
// "Plist Error: Can't serialize type ...".
template <class F>
decltype(auto) visit_written(const Value& v, F&& f) {
    const std::type_info& t = v.type();
    if (t == typeid(std::string)) return f(*boost::unsafe_any_cast<std::string>(&v));
    if (t == typeid(int64_t)) return f(*boost::unsafe_any_cast<int64_t>(&v));
    if (t == typeid(Dictionary)) return f(*boost::unsafe_any_cast<Dictionary>(&v));
    if (t == typeid(Array)) return f(*boost::unsafe_any_cast<Array>(&v));
    if (t == typeid(bool)) return f(*boost::unsafe_any_cast<bool>(&v));
    if (t == typeid(double)) return f(*boost::unsafe_any_cast<double>(&v));
    if (t == typeid(Data)) return f(*boost::unsafe_any_cast<Data>(&v));
    if (t == typeid(Date)) return f(*boost::unsafe_any_cast<Date>(&v));
    if (t == typeid(int)) return f(int64_t{*boost::unsafe_any_cast<int>(&v)});
    if (t == typeid(short)) return f(int64_t{*boost::unsafe_any_cast<short>(&v)});
    if (t == typeid(long long)) return f(int64_t{*boost::unsafe_any_cast<long long>(&v)});
    if (t == typeid(float)) return f(double{*boost::unsafe_any_cast<float>(&v)});
    throw_unserializable(t);
}

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace Plist::detail
