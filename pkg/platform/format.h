// Printf-style message texts with the verbs the driver's messages use.
//
//   %s %v   plain form (an error prints its message, an absent value <nil>)
//   %d      integer in decimal
//   %t      true / false
//   %q      double-quoted string with C-style escapes
//   %+v     a record with its field names: {Name:value Other:value}
//   %#v     detailed form: TypeName{Name:"x", Net:"unix"}; unsigned numbers in hex
//   %%      a percent sign
//
// Arguments are turned into a Value tree by ToValue. Records opt in with an
// ADL-visible `Value ToValue(const T&)` built with RecordValue; a field that
// refers to another record is given as RefValue(ptr) so that only its
// address is printed, never its contents.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "pkg/platform/error.h"

namespace lunbridge::platform {

struct Value {
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kList, kMap, kRecord, kRef, kError };
  Kind kind = Kind::kNil;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;  // also the address of a kRef
  double f = 0;
  std::string s;                  // string text, error text
  std::string type;               // type name for %#v ("[]string", "libs.IscsiDisk", "*tools.Connector")
  std::vector<Value> items;       // list items, map values, record field values
  std::vector<Value> keys;        // map keys (sorted)
  std::vector<std::string> names; // record field names
};

// A record value: RecordValue("libs.IscsiDisk").Field("Portals", d.Portals)...
class RecordValue {
 public:
  explicit RecordValue(std::string type_name);
  template <class T>
  RecordValue& Field(std::string name, const T& v);
  operator Value() const { return v_; }  // NOLINT: implicit by design

 private:
  Value v_;
};

// A reference to another record: prints as its address (or <nil>).
Value RefValue(const void* p, std::string type_name);

// The type name %#v prints for an integer type: "int8" ... "int64", "uint8" ... "uint64".
template <class T>
constexpr const char* IntTypeName() {
  if constexpr (std::is_same_v<T, char>) return "int8";
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

Value ToValue(const Value& v);
Value ToValue(bool v);
Value ToValue(const char* v);
Value ToValue(std::string_view v);
Value ToValue(const std::string& v);
Value ToValue(const Error& e);
Value ToValue(std::nullptr_t);

template <class T>
Value ToValue(const T& v) requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) {
  Value out;
  if constexpr (std::is_signed_v<T>) {
    out.kind = Value::Kind::kInt;
    out.i = static_cast<int64_t>(v);
  } else {
    out.kind = Value::Kind::kUint;
    out.u = static_cast<uint64_t>(v);
  }
  out.type = IntTypeName<T>();
  return out;
}

template <class T>
Value ToValue(const T& v) requires std::is_floating_point_v<T> {
  Value out;
  out.kind = Value::Kind::kFloat;
  out.f = static_cast<double>(v);
  out.type = "float64";
  return out;
}

template <class T>
Value ToValue(const std::vector<T>& v);
template <class K, class V, class C>
Value ToValue(const std::map<K, V, C>& m);
template <class K, class V, class H, class E>
Value ToValue(const std::unordered_map<K, V, H, E>& m);
template <class T>
Value ToValue(const std::optional<T>& v);

namespace detail {
void SortMap(Value& m);
}

template <class T>
Value ToValue(const std::vector<T>& v) {
  Value out;
  out.kind = Value::Kind::kList;
  for (const auto& e : v) out.items.push_back(ToValue(e));
  out.type = "[]" + (out.items.empty() ? std::string() : out.items.front().type);
  if constexpr (std::is_same_v<T, std::string>) out.type = "[]string";
  return out;
}

namespace detail {
// Either kind of map: its entries in key order, whatever order it holds them in.
template <class M>
Value MapValue(const M& m) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  Value out;
  out.kind = Value::Kind::kMap;
  for (const auto& [k, v] : m) {
    out.keys.push_back(ToValue(k));
    out.items.push_back(ToValue(v));
  }
  if constexpr (std::is_same_v<K, std::string> && std::is_same_v<V, std::string>) out.type = "map[string]string";
  SortMap(out);
  return out;
}
}  // namespace detail

template <class K, class V, class C>
Value ToValue(const std::map<K, V, C>& m) {
  return detail::MapValue(m);
}

template <class K, class V, class H, class E>
Value ToValue(const std::unordered_map<K, V, H, E>& m) {
  return detail::MapValue(m);
}

template <class T>
Value ToValue(const std::optional<T>& v) {
  if (!v) return Value{};
  return ToValue(*v);
}

template <class T>
RecordValue& RecordValue::Field(std::string name, const T& v) {
  v_.names.push_back(std::move(name));
  v_.items.push_back(ToValue(v));
  return *this;
}

// Formats `format` with already converted arguments.
std::string FormatValues(std::string_view format, const std::vector<Value>& args);

// Fills the verbs of `format` (listed at the top) with the arguments in order:
// Sprintf("Driver: %v version: %v", name, version).
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return FormatValues(format, std::vector<Value>{ToValue(args)...});
}

// An Error whose message is Sprintf of the arguments.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return Error(Sprintf(format, args...));
}

// Single-verb renderers, also used by the logger and tests.
std::string FormatPlain(const Value& v);     // %v
std::string FormatFields(const Value& v);    // %+v
std::string FormatDetailed(const Value& v);  // %#v
std::string Quote(std::string_view s);       // %q of a string

}  // namespace lunbridge::platform
