#include "pkg/iscsi/libs/record_codec.h"

#include <charconv>
#include <cmath>

#include "pkg/platform/format.h"
#include "pkg/platform/log.h"

namespace lunbridge::libs {

std::string EscapeHtmlInJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

namespace codec {

std::string QuoteJson(std::string_view s) {
  // Bytes that are no valid UTF-8 become U+FFFD rather than failing the body.
  return EscapeHtmlInJson(nlohmann::ordered_json(std::string(s)).dump(-1, ' ', false,
                                                                       nlohmann::ordered_json::error_handler_t::replace));
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const double a = std::fabs(v);
  // Plain digits for ordinary magnitudes, an exponent for very large or
  // very small ones; always the shortest text that reads back the same.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, end);
  if (exp) {
    // "1e-07" -> "1e-7": no leading zero in a one-digit exponent.
    const size_t e = s.find('e');
    if (e != std::string::npos && s.size() - e == 4 && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  return s;
}

std::string EscapeQueryComponent(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string JsonKind(const nlohmann::ordered_json& j) {
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

platform::Error Mismatch(const nlohmann::ordered_json& j, std::string_view path, const std::string& type) {
  if (path.empty()) return platform::Errorf("json: cannot unmarshal %s into a value of type %s", JsonKind(j), type);
  return platform::Errorf("json: cannot unmarshal %s into member %q of type %s", JsonKind(j), std::string(path), type);
}

void WarnInvalidType(const std::string& type) { logging::Warningf("invalidType: %s", type); }

}  // namespace codec
}  // namespace lunbridge::libs
