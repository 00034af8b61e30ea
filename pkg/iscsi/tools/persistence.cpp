// The persistence file: the Connector's JSON form, its atomic write and its
// read-back with the disks found again by wwid.
#include <limits>
#include <nlohmann/json.hpp>

#include "pkg/iscsi/tools/connector.h"
#include "pkg/platform/atomic_file.h"
#include "pkg/platform/file.h"
#include "pkg/platform/json.h"
#include "pkg/platform/log.h"

namespace lunbridge::tools {

using platform::Errorf;
using platform::Sprintf;
using Json = nlohmann::ordered_json;

namespace {

// SecretsType is kept, so the file still tells whether CHAP was on.
void DropCredentials(Secrets& s) {
  s.UserName.clear();
  s.Password.clear();
  s.UserNameIn.clear();
  s.PasswordIn.clear();
}

// The user name and password keys are written even when empty, the other three only when filled.
// After DropCredentials a CHAP record becomes {"secretsType":"chap","userName":"","password":""}.
Json SecretsJson(const Secrets& s) {
  Json j = Json::object();
  if (!s.SecretsType.empty()) j["secretsType"] = s.SecretsType;
  j["userName"] = s.UserName;
  j["password"] = s.Password;
  if (!s.UserNameIn.empty()) j["userNameIn"] = s.UserNameIn;
  if (!s.PasswordIn.empty()) j["passwordIn"] = s.PasswordIn;
  return j;
}

// "<", ">" and "&" can only stand inside strings in JSON text, so escaping
// them over the whole text is escaping them inside strings.
std::string EscapeHtmlCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Decoding: fills what is present and of the right type; remembers the
// first member of a wrong type.
class Decoder {
 public:
  // The key is what gets looked up; the field name serves only the error text. On a wrong type the
  // output keeps its earlier value and decoding goes on with the next member.
  void String(const Json& obj, const char* key, const char* field, std::string& out) {
    const Json* v = Member(obj, key);
    if (!v) return;
    if (v->is_string())
      out = v->get<std::string>();
    else
      Mismatch(*v, field, "string");
  }
  void Int32(const Json& obj, const char* key, const char* field, int32_t& out) {
    const Json* v = Member(obj, key);
    if (!v) return;
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each
    // form has its own range check before the cast. 2147483647 is accepted here; 2147483648 falls
    // through to the mismatch.
    if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(hi)) {
      out = static_cast<int32_t>(v->get<uint64_t>());
    } else if (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() >= lo &&
               v->get<int64_t>() <= hi) {
      out = static_cast<int32_t>(v->get<int64_t>());
    } else {
      // Fractions end up here too, even 1.0, because the parser stores them as floating point,
      // which neither branch accepts.
      Mismatch(*v, field, "int32");
    }
  }
  void Bool(const Json& obj, const char* key, const char* field, bool& out) {
    const Json* v = Member(obj, key);
    if (!v) return;
    if (v->is_boolean())
      out = v->get<bool>();
    else
      Mismatch(*v, field, "bool");
  }
  void Strings(const Json& obj, const char* key, const char* field, std::vector<std::string>& out) {
    const Json* v = Member(obj, key);
    if (!v) return;
    if (!v->is_array()) return Mismatch(*v, field, "[]string");
    // From here the array replaces whatever the list held; an absent, null or mistyped member has
    // returned earlier and left the list alone.
    out.clear();
    for (const auto& e : *v) {
      // The element is added before its type is known, so positions are kept: ["a", null, "b"]
      // gives "a", "" and "b". A number in the middle would also leave "", but records a mismatch.
      out.emplace_back();
      if (e.is_string())
        out.back() = e.get<std::string>();
      else if (!e.is_null())
        Mismatch(e, field, "string");
    }
  }
  void SecretsMember(const Json& obj, const char* key, const char* field, Secrets& out) {
    const Json* v = Member(obj, key);
    if (!v) return;
    // A value that is not an object leaves the whole record untouched. Inside an object each
    // member is handled by itself, so one wrong type does not lose the others.
    if (!v->is_object()) return Mismatch(*v, field, "tools.Secrets");
    String(*v, "secretsType", "Secrets.secretsType", out.SecretsType);
    String(*v, "userName", "Secrets.userName", out.UserName);
    String(*v, "password", "Secrets.password", out.Password);
    String(*v, "userNameIn", "Secrets.userNameIn", out.UserNameIn);
    String(*v, "passwordIn", "Secrets.passwordIn", out.PasswordIn);
  }
  void Devices(const Json& obj, const char* key, const char* field, std::vector<Device>& out) {
    const Json* v = Member(obj, key);
    if (!v) return;
    if (!v->is_array()) return Mismatch(*v, field, "[]tools.Device");
    out.clear();
    for (const auto& e : *v) {
      // As in Strings, a null or mistyped element still yields an entry, here a Device with empty
      // name and wwn.
      out.emplace_back();
      if (e.is_object()) {
        String(e, "name", "Device.name", out.back().Name);
        String(e, "wwn", "Device.wwn", out.back().Wwn);
      } else if (!e.is_null()) {
        Mismatch(e, field, "tools.Device");
      }
    }
  }
  const Error& error() const { return first_; }

 private:
  // A member that is absent or null leaves the field as it is.
  static const Json* Member(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    // The pointer leads into the parsed document and is valid only while that document lives
    // unchanged.
    return &*it;
  }
  void Mismatch(const Json& v, const char* field, const char* type) {
    // Later mismatches are ignored, so the reported one is the first in the order of the decoding
    // calls, which need not be the order in the file.
    if (!first_.ok()) return;
    std::string what = v.type_name();
    // The library's type name is just "number" for integers and fractions alike, so the value is
    // added to show why it did not fit, as in "number 1.5".
    if (v.is_number()) what += " " + v.dump();
    first_ = Error(Sprintf("json: cannot unmarshal %s into field %s of type %s", what, field, type));
  }

  Error first_;
};

// The library's message without its "[json.exception...] " tag.
std::string ParseErrorText(const std::exception& e) {
  std::string what = e.what();
  // "[json.exception.type_error.302] type must be string" becomes "type must be string". A text
  // without the tag or without its closing "] " is returned whole.
  if (const size_t end = what.find("] "); what.starts_with("[json.exception") && end != std::string::npos) {
    what.erase(0, end + 2);
  }
  return what;
}

}  // namespace

std::string EncodeConnector(const Connector& c) {
  // The credentials are cleared on copies, because the caller's connector still needs its own
  // after the write.
  Secrets discovery = c.DiscoverySecrets;
  Secrets session = c.SessionSecrets;
  DropCredentials(discovery);
  DropCredentials(session);

  Json devices = Json::array();
  for (const auto& d : c.Devices) {
    Json o = Json::object();
    o["name"] = d.Name;
    o["wwn"] = d.Wwn;
    devices.push_back(std::move(o));
  }
  // An ordered JSON object keeps insertion order, so the sequence of these assignments is the
  // sequence of the members in the file.
  Json j = Json::object();
  j["volume_name"] = c.VolumeName;
  j["target_iqn"] = c.TargetIqn;
  // Starting from an array makes an empty portal list appear as [] and not as null.
  j["target_portals"] = Json::array();
  for (const auto& p : c.TargetPortals) j["target_portals"].push_back(p);
  j["port"] = c.Port;
  j["lun"] = c.Lun;
  j["auth_type"] = c.AuthType;
  j["discovery_secrets"] = SecretsJson(discovery);
  j["session_secrets"] = SecretsJson(session);
  j["interface"] = c.Interface;
  j["multipath"] = c.Multipath;
  j["retry_count"] = c.RetryCount;
  j["check_interval"] = c.CheckInterval;
  j["devices"] = std::move(devices);
  // Invalid UTF-8 is written as U+FFFD rather than refused.
  return EscapeHtmlCharacters(j.dump(-1, ' ', false, Json::error_handler_t::replace)) + "\n";
}

Result<Connector> DecodeConnector(const std::string& text) {
  auto [j, parseErr] = platform::ParseJson(text);
  if (parseErr) return {Connector{}, parseErr};
  Connector c;
  // The text "null" counts as an empty connector without error, whereas any other non-object, such
  // as [], is refused below.
  if (j.is_null()) return {c, Error()};
  if (!j.is_object()) {
    return {c, Error(Sprintf("json: cannot unmarshal %s into value of type tools.Connector", j.type_name()))};
  }
  // One decoder serves all members, so that its error covers the whole connector, nested records
  // included.
  Decoder d;
  d.String(j, "volume_name", "Connector.volume_name", c.VolumeName);
  d.String(j, "target_iqn", "Connector.target_iqn", c.TargetIqn);
  d.Strings(j, "target_portals", "Connector.target_portals", c.TargetPortals);
  d.String(j, "port", "Connector.port", c.Port);
  d.Int32(j, "lun", "Connector.lun", c.Lun);
  d.String(j, "auth_type", "Connector.auth_type", c.AuthType);
  d.SecretsMember(j, "discovery_secrets", "Connector.discovery_secrets", c.DiscoverySecrets);
  d.SecretsMember(j, "session_secrets", "Connector.session_secrets", c.SessionSecrets);
  d.String(j, "interface", "Connector.interface", c.Interface);
  d.Bool(j, "multipath", "Connector.multipath", c.Multipath);
  d.Int32(j, "retry_count", "Connector.retry_count", c.RetryCount);
  d.Int32(j, "check_interval", "Connector.check_interval", c.CheckInterval);
  d.Devices(j, "devices", "Connector.devices", c.Devices);
  // Credentials that a file does contain are dropped as well. A connector read back knows its
  // SecretsType but has to be given user name and password again before a CHAP login.
  DropCredentials(c.DiscoverySecrets);
  DropCredentials(c.SessionSecrets);
  // A mismatch comes with the partly filled connector; GetConnectorFromFile discards it and
  // returns an empty one.
  return {c, d.error()};
}

Error PersistConnector(const Connector& c, const std::string& filePath) {
  // The text is made before any file is touched, so a failed encoding
  // leaves nothing to remove. The file is replaced whole: a crash or a
  // concurrent publish never leaves a torn file that would make the volume
  // impossible to unstage.
  std::string text;
  // The JSON library reports its failures by throwing; they are turned into an Error here so that
  // callers have one way to check.
  try {
    text = EncodeConnector(c);
  } catch (const Json::exception& e) {
    return Errorf("error encoding connector: %v", ParseErrorText(e));
  }
  // 0666 is the mode before the umask is taken off: a umask of 022 leaves 0644.
  if (Error err = platform::WriteFileAtomic(filePath, text, 0666, platform::FileMode::kLessUmask)) {
    return Errorf("error creating iscsi persistence file %s: %s", filePath, err.message());
  }
  return Error();
}

Result<Connector> GetConnectorFromFile(const std::string& filePath) {
  auto [text, readErr] = platform::ReadFile(filePath);
  if (readErr) return {Connector{}, readErr};

  auto [c, err] = DecodeConnector(text);
  if (err) return {Connector{}, err};

  std::vector<Device> found;
  // Names like "sdb" can change between boots or logins, so the stored name is ignored and looked
  // up again from the wwn.
  for (const auto& stored : c.Devices) {
    auto [name, lookupErr] = GetDeviceById(stored.Wwn);
    if (lookupErr) {
      logging::Infof("get device from %s failed", stored.Wwn);
      // A disk that cannot be found is left out and is no error: of three stored disks with one
      // missing, two come back. The list may end up empty while the call succeeds.
      continue;
    }
    found.push_back(Device{name, stored.Wwn});
  }
  // Replaced only after the loop, which still walks the old list.
  c.Devices = std::move(found);
  return {c, Error()};
}

}  // namespace lunbridge::tools
