#include "pkg/platform/format.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "pkg/platform/strings.h"

namespace lunbridge::platform {

std::string Error::ErrnoText(int errnum) {
  return ToLower(std::strerror(errnum));
}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(errnum);
  return Error(std::move(msg), Kind::kErrno, errnum);
}

RecordValue::RecordValue(std::string type_name) {
  v_.kind = Value::Kind::kRecord;
  v_.type = std::move(type_name);
}

Value RefValue(const void* p, std::string type_name) {
  Value v;
  v.kind = p ? Value::Kind::kRef : Value::Kind::kNil;
  v.u = reinterpret_cast<uintptr_t>(p);
  v.type = std::move(type_name);
  return v;
}

Value ToValue(const Value& v) { return v; }
Value ToValue(bool b) {
  Value v;
  v.kind = Value::Kind::kBool;
  v.b = b;
  v.type = "bool";
  return v;
}
Value ToValue(std::string_view s) {
  Value v;
  v.kind = Value::Kind::kString;
  v.s = std::string(s);
  v.type = "string";
  return v;
}
Value ToValue(const char* s) { return ToValue(std::string_view(s ? s : "")); }
Value ToValue(const std::string& s) { return ToValue(std::string_view(s)); }
Value ToValue(std::nullptr_t) { return Value{}; }
Value ToValue(const Error& e) {
  Value v;
  if (e.ok()) return v;  // an absent error prints <nil>
  v.kind = Value::Kind::kError;
  v.s = e.message();
  v.type = "*errors.errorString";
  return v;
}

namespace detail {
void SortMap(Value& m) {
  std::vector<size_t> idx(m.keys.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  auto less = [&](size_t a, size_t b) {
    const Value& x = m.keys[a];
    const Value& y = m.keys[b];
    if (x.kind == Value::Kind::kInt && y.kind == Value::Kind::kInt) return x.i < y.i;
    if (x.kind == Value::Kind::kUint && y.kind == Value::Kind::kUint) return x.u < y.u;
    return FormatPlain(x) < FormatPlain(y);
  };
  std::stable_sort(idx.begin(), idx.end(), less);
  std::vector<Value> k, v;
  for (size_t i : idx) {
    k.push_back(std::move(m.keys[i]));
    v.push_back(std::move(m.items[i]));
  }
  m.keys = std::move(k);
  m.items = std::move(v);
}
}  // namespace detail

namespace {

std::string FormatFloat(double f) {
  // Shortest form that reads back the same, exponent only for very large or
  // small magnitudes (as %v does).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, r.ptr);
  return s;
}

std::string Hex(uint64_t u) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(u));
  return buf;
}

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 for an invalid byte.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n = 0;
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) n = 2, r = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, r = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, r = c & 0x07, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

bool IsPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xAD) return false;              // soft hyphen
  if (r >= 0x2028 && r <= 0x2029) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (IsPrintableRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", r);
          out += buf;
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", r);
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", r);
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

enum class Mode { kPlain, kFields, kDetailed, kQuote };

void Render(const Value& v, Mode mode, bool top, std::string& out);

// A list `[a b]` or map `map[k:v]`; detailed, `type{a, b}` and `type{k:v}`.
void RenderItems(const Value& v, Mode mode, std::string& out) {
  const bool map = v.kind == Value::Kind::kMap;
  const bool detailed = mode == Mode::kDetailed;
  if (detailed) {
    out += v.type.empty() ? (map ? "map" : "[]") : v.type;
    out += '{';
  } else {
    out += map ? "map[" : "[";
  }
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (i) out += detailed ? ", " : " ";
    if (map) {
      Render(v.keys[i], mode, false, out);
      out += ':';
    }
    Render(v.items[i], mode, false, out);
  }
  out += detailed ? '}' : ']';
}

void RenderRecord(const Value& v, Mode mode, std::string& out) {
  if (mode == Mode::kDetailed) out += v.type;
  out += '{';
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (i) out += mode == Mode::kDetailed ? ", " : " ";
    if (mode == Mode::kFields || mode == Mode::kDetailed) {
      out += v.names[i];
      out += ':';
    }
    Render(v.items[i], mode, false, out);
  }
  out += '}';
}

void Render(const Value& v, Mode mode, bool top, std::string& out) {
  switch (v.kind) {
    case Value::Kind::kNil:
      if (mode == Mode::kDetailed && !v.type.empty()) {
        out += "(" + v.type + ")(nil)";
      } else {
        out += "<nil>";
      }
      return;
    case Value::Kind::kBool: out += v.b ? "true" : "false"; return;
    case Value::Kind::kInt: out += std::to_string(v.i); return;
    case Value::Kind::kUint:
      // The detailed form prints unsigned numbers in hex (0x7f), bytes included.
      out += mode == Mode::kDetailed ? Hex(v.u) : std::to_string(v.u);
      return;
    case Value::Kind::kFloat: out += FormatFloat(v.f); return;
    case Value::Kind::kString:
      if (mode == Mode::kDetailed || mode == Mode::kQuote) out += Quote(v.s);
      else out += v.s;
      return;
    case Value::Kind::kError:
      if (mode == Mode::kQuote) out += Quote(v.s);
      else if (mode == Mode::kDetailed) out += "&errors.errorString{s:" + Quote(v.s) + "}";
      else out += v.s;
      return;
    case Value::Kind::kList:
    case Value::Kind::kMap: RenderItems(v, mode, out); return;
    case Value::Kind::kRecord: RenderRecord(v, mode, out); return;
    case Value::Kind::kRef:
      if (mode == Mode::kDetailed) out += "(" + v.type + ")(" + Hex(v.u) + ")";
      else out += Hex(v.u);
      return;
  }
  (void)top;
}

std::string RenderTop(const Value& v, Mode mode) {
  std::string out;
  Render(v, mode, true, out);
  return out;
}

}  // namespace

std::string FormatPlain(const Value& v) { return RenderTop(v, Mode::kPlain); }
std::string FormatFields(const Value& v) { return RenderTop(v, Mode::kFields); }
std::string FormatDetailed(const Value& v) { return RenderTop(v, Mode::kDetailed); }

std::string FormatValues(std::string_view f, const std::vector<Value>& args) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char flag = 0;
    char verb = f[++i];
    if ((verb == '+' || verb == '#') && i + 1 < f.size()) {
      flag = verb;
      verb = f[++i];
    }
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const Value& a = args[argi++];
    switch (verb) {
      case 'v':
        out += RenderTop(a, flag == '+' ? Mode::kFields : flag == '#' ? Mode::kDetailed : Mode::kPlain);
        break;
      case 's':
      case 'd':
      case 't':
        out += RenderTop(a, Mode::kPlain);
        break;
      case 'q':
        out += RenderTop(a, Mode::kQuote);
        break;
      default:
        out += std::string("%!") + verb + "(" + RenderTop(a, Mode::kPlain) + ")";
    }
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type + "=" + RenderTop(args[k], Mode::kPlain);
    }
    out += ")";
  }
  return out;
}

}  // namespace lunbridge::platform
