// JSON and query codec for the storage systems' request and reply records.
//
// A record lists its members, in declared order, with their JSON keys:
//
//   struct getLunReq {
//     std::string Name;
//     std::string VolumeId;
//     template <class S, class V> static void Members(S& s, V&& v) {
//       v("lun_name", s.Name);
//       v("pool_id", s.VolumeId);
//     }
//   };
//
// Member types: std::string, bool, integers, double, std::vector of those or
// of records, and records.
//
// EncodeJson writes every member in that order (empty strings and zeros
// included), integers in decimal, floats in their shortest form ("10", not
// "10.0"), with `<`, `>` and `&` escaped as \u003c, \u003e and \u0026; a
// float that is not finite cannot be encoded.
// DecodeJson fills only the members whose keys the text carries, leaves the
// others as they were, ignores unknown keys and null values; a member of
// the wrong JSON type is reported (the first one) while the others are still
// filled. A text that is no JSON, or nested too deep (pkg/platform/json.h),
// changes nothing.
// BuildParameters gives the query of a GET: "?key=value&key=value", strings
// percent-encoded (RFC 3986 unreserved characters kept, upper-case escapes),
// 64-bit integers in decimal, booleans as true/false; any other member kind
// is logged as a warning "invalidType: <type>" and sent with an empty value.
// A record without members gives "".
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/platform/error.h"
#include "pkg/platform/json.h"

namespace lunbridge::libs {

namespace codec {

struct AnyMember {
  template <class T>
  void operator()(const char*, T&) const {}
};

template <class T>
concept Record = requires(T& t) { T::Members(t, AnyMember{}); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// "string", "int64", "float64", "[]string", "object", ... for texts.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) {
    std::string n = std::is_signed_v<T> ? "int" : "uint";
    return n + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) return sizeof(T) == 4 ? "float32" : "float64";
  else if constexpr (IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else return "object";
}

std::string QuoteJson(std::string_view s);      // a JSON string, <>& escaped
std::string FormatFloat(double v);              // shortest form, as JSON writes numbers
std::string EscapeQueryComponent(std::string_view s);
std::string JsonKind(const nlohmann::ordered_json& j);  // "string", "number", ...
platform::Error Mismatch(const nlohmann::ordered_json& j, std::string_view path, const std::string& type);
void WarnInvalidType(const std::string& type);

template <class T>
void Write(std::string& out, const T& v, platform::Error& err) {
  if constexpr (std::is_same_v<T, std::string>) {
    out += QuoteJson(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(static_cast<double>(v))) {
      if (!err) err = platform::Error("json: unsupported value: " + FormatFloat(static_cast<double>(v)));
      out += "null";
      return;
    }
    out += FormatFloat(static_cast<double>(v));
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Write(out, v[i], err);
    }
    out += ']';
  } else {
    static_assert(Record<T>, "member type has no JSON form");
    out += '{';
    bool first = true;
    T::Members(v, [&](const char* key, const auto& m) {
      if (!first) out += ',';
      first = false;
      out += QuoteJson(key);
      out += ':';
      Write(out, m, err);
    });
    out += '}';
  }
}

template <class T>
void Read(const nlohmann::ordered_json& j, T& v, const std::string& path, platform::Error& err) {
  auto fail = [&] {
    if (!err) err = Mismatch(j, path, TypeName<T>());
  };
  if (j.is_null()) {
    if constexpr (IsVector<T>::value) v.clear();
    return;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return fail();
    v = j.template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return fail();
    v = j.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      const auto u = j.template get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail();
      v = static_cast<T>(u);
    } else if (j.is_number_integer()) {
      const auto i = j.template get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return fail();
      } else {
        if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail();
      }
      v = static_cast<T>(i);
    } else {
      return fail();
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return fail();
    v = j.template get<T>();
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return fail();
    v.clear();
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type e{};
      Read(j[i], e, path + "[" + std::to_string(i) + "]", err);
      v.push_back(std::move(e));
    }
  } else {
    static_assert(Record<T>, "member type has no JSON form");
    if (!j.is_object()) return fail();
    T::Members(v, [&](const char* key, auto& m) {
      const auto it = j.find(key);
      if (it == j.end()) return;
      Read(*it, m, path.empty() ? std::string(key) : path + "." + key, err);
    });
  }
}

template <class T>
std::string QueryValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return EscapeQueryComponent(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return std::to_string(v);
  } else {
    WarnInvalidType(TypeName<T>());
    return "";
  }
}

}  // namespace codec

template <codec::Record R>
platform::Result<std::string> EncodeJson(const R& record) {
  std::string out;
  platform::Error err;
  codec::Write(out, record, err);
  if (err) return {std::string(), err};
  return {std::move(out), platform::Error()};
}

template <codec::Record R>
platform::Error DecodeJson(std::string_view text, R& record) {
  auto [j, err] = platform::ParseJson(text);
  if (err) return err;
  codec::Read(j, record, "", err);
  return err;
}

template <codec::Record R>
std::string BuildParameters(const R& request) {
  std::string out;
  R::Members(request, [&](const char* key, const auto& m) {
    out += out.empty() ? "?" : "&";
    out += key;
    out += '=';
    out += codec::QueryValue(m);
  });
  return out;
}

// A reply record seen through its header, as the transports see it: they
// read and set its status and decode the body into the whole record.
template <class Head>
class ReplyView {
 public:
  template <class R>
    requires(std::is_base_of_v<Head, R> && codec::Record<R>)
  ReplyView(R& r)  // NOLINT: implicit by design, any reply record converts
      : head_(&r.Header()), record_(&r), decode_([](void* p, std::string_view text) {
          return DecodeJson(text, *static_cast<R*>(p));
        }) {}
  Head& Header() const { return *head_; }
  platform::Error Decode(std::string_view text) const { return decode_(record_, text); }

 private:
  Head* head_;
  void* record_;
  platform::Error (*decode_)(void*, std::string_view);
};

// A request without members: a GET without query.
struct NoMembers {
  template <class S, class V>
  static void Members(S&, V&&) {}
};

// Escapes `<`, `>` and `&` in a JSON text (they occur only inside strings).
std::string EscapeHtmlInJson(std::string_view json);

}  // namespace lunbridge::libs
