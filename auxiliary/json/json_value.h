// The JSON value of the component library's small JSON library: one of
// object, array, string, boolean, integer (signed or unsigned 64-bit), real
// or null (a boost::variant). Objects keep their members in document order and keep repeated
// names. A value owns its content; copies are deep. A default value is null.
//
// Typed access of the wrong kind throws std::runtime_error ("get_value<
// string > called on integer Value"); an integer may be read as a real, and
// an unsigned integer as a signed 64-bit one (the same bits).
//
// Values are plain data: one thread at a time per value.
#pragma once

#include <boost/variant.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace json5_parser {

enum Value_type { obj_type = 0, array_type, str_type, bool_type, int_type, real_type, null_type };

// "Object", "Array", "string", "boolean", "integer", "real", "null"; any
// other number is "unknown type".
const char* Value_type_name(int type);

template <class Config>
class Value_impl;

template <class Config>
struct Pair_impl {
  using String_type = typename Config::String_type;
  using Value_type = typename Config::Value_type;

  Pair_impl() = default;
  Pair_impl(String_type name, Value_type value) : name_(std::move(name)), value_(std::move(value)) {}
  bool operator==(const Pair_impl& o) const { return name_ == o.name_ && value_ == o.value_; }

  String_type name_;
  Value_type value_;
};

// Wide (UTF-16) strings, objects as ordered member lists.
struct Config_vector {
  using String_type = std::u16string;
  using Value_type = Value_impl<Config_vector>;
  using Pair_type = Pair_impl<Config_vector>;
  using Object_type = std::vector<Pair_type>;
  using Array_type = std::vector<Value_type>;
};

struct Null {
  bool operator==(const Null&) const { return true; }
};

// An object or array on the heap, copied deeply and moved without
// allocating (unlike boost::recursive_wrapper), so that vectors of values
// grow by moving their elements instead of copying whole subtrees.
template <class T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  Boxed(const T& t) : p_(std::make_unique<T>(t)) {}
  Boxed(T&& t) : p_(std::make_unique<T>(std::move(t))) {}
  Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
  Boxed(Boxed&& o) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Boxed& operator=(Boxed&& o) noexcept = default;
  ~Boxed() = default;

  T& get() { return *p_; }
  const T& get() const { return *p_; }
  bool operator==(const Boxed& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;  // null only in a moved-from box, which Value_impl never leaves behind
};

template <class Config>
class Value_impl {
 public:
  using String_type = typename Config::String_type;
  using Object = typename Config::Object_type;
  using Array = typename Config::Array_type;

  Value_impl() : v_(Null{}) {}
  Value_impl(const Value_impl&) = default;
  Value_impl& operator=(const Value_impl&) = default;
  // A moved-from value is null.
  Value_impl(Value_impl&& o) noexcept : v_(std::move(o.v_)) { o.v_ = Null{}; }
  Value_impl& operator=(Value_impl&& o) noexcept {
    if (this != &o) {
      v_ = std::move(o.v_);
      o.v_ = Null{};
    }
    return *this;
  }
  Value_impl(const Object& o) : v_(o) {}
  Value_impl(Object&& o) : v_(std::move(o)) {}
  Value_impl(const Array& a) : v_(a) {}
  Value_impl(Array&& a) : v_(std::move(a)) {}
  Value_impl(String_type s) : v_(std::move(s)) {}
  Value_impl(const char16_t* s) : v_(String_type(s)) {}
  Value_impl(bool b) : v_(b) {}
  Value_impl(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value_impl(std::int64_t i) : v_(i) {}
  Value_impl(std::uint64_t u) : v_(u) {}
  Value_impl(double d) : v_(d) {}

  // The kind number of the table above (an unsigned integer is int_type).
  Value_type type() const {
    const int which = v_.which();
    return which == kUint ? int_type : static_cast<Value_type>(which);
  }
  bool is_null() const { return v_.which() == null_type; }
  bool is_uint64() const { return v_.which() == kUint; }

  const Object& get_obj() const;
  Object& get_obj();
  const Array& get_array() const;
  Array& get_array();
  const String_type& get_str() const;
  bool get_bool() const;
  std::int64_t get_int64() const;
  std::uint64_t get_uint64() const;
  double get_real() const;

  bool operator==(const Value_impl& o) const { return v_ == o.v_; }
  bool operator!=(const Value_impl& o) const { return !(*this == o); }

 private:
  static constexpr int kUint = 7;
  void Check(Value_type asked) const;

  boost::variant<Boxed<Object>, Boxed<Array>, String_type, bool, std::int64_t, double, Null, std::uint64_t> v_;
};

using Value = Value_impl<Config_vector>;
using Object = Config_vector::Object_type;
using Array = Config_vector::Array_type;
using Pair = Config_vector::Pair_type;

// Throws the runtime error of a typed access of the wrong kind.
[[noreturn]] void ThrowWrongType(int asked, int held);

template <class Config>
void Value_impl<Config>::Check(Value_type asked) const {
  if (type() != asked) ThrowWrongType(asked, type());
}

template <class Config>
const typename Value_impl<Config>::Object& Value_impl<Config>::get_obj() const {
  Check(obj_type);
  return boost::get<Boxed<Object>>(v_).get();
}
template <class Config>
typename Value_impl<Config>::Object& Value_impl<Config>::get_obj() {
  Check(obj_type);
  return boost::get<Boxed<Object>>(v_).get();
}
template <class Config>
const typename Value_impl<Config>::Array& Value_impl<Config>::get_array() const {
  Check(array_type);
  return boost::get<Boxed<Array>>(v_).get();
}
template <class Config>
typename Value_impl<Config>::Array& Value_impl<Config>::get_array() {
  Check(array_type);
  return boost::get<Boxed<Array>>(v_).get();
}
template <class Config>
const typename Value_impl<Config>::String_type& Value_impl<Config>::get_str() const {
  Check(str_type);
  return boost::get<String_type>(v_);
}
template <class Config>
bool Value_impl<Config>::get_bool() const {
  Check(bool_type);
  return boost::get<bool>(v_);
}
template <class Config>
std::int64_t Value_impl<Config>::get_int64() const {
  Check(int_type);
  return is_uint64() ? static_cast<std::int64_t>(boost::get<std::uint64_t>(v_)) : boost::get<std::int64_t>(v_);
}
template <class Config>
std::uint64_t Value_impl<Config>::get_uint64() const {
  Check(int_type);
  return is_uint64() ? boost::get<std::uint64_t>(v_) : static_cast<std::uint64_t>(boost::get<std::int64_t>(v_));
}
template <class Config>
double Value_impl<Config>::get_real() const {
  if (type() == int_type)
    return is_uint64() ? static_cast<double>(boost::get<std::uint64_t>(v_))
                       : static_cast<double>(boost::get<std::int64_t>(v_));
  Check(real_type);
  return boost::get<double>(v_);
}

}  // namespace json5_parser
