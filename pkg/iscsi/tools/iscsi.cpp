// Sessions, transport, device-path waits, multipath lookup and the device
// identity functions.
#include "pkg/iscsi/tools/iscsi.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include "pkg/platform/file.h"
#include "pkg/platform/log.h"
#include "pkg/platform/path.h"
#include "pkg/platform/strings.h"

namespace lunbridge::tools {

using platform::Errorf;
using platform::Fields;
using platform::Split;
using platform::TrimSpace;

namespace {

// A decimal number in 32 bits: 0 when it is none, the nearest limit when it
// is out of range.
int32_t ParseInt32(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  int64_t v = 0;
  for (const char c : digits) {
    v = v * 10 + (c - '0');
    if (v > int64_t{INT32_MAX} + 1) break;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The kernel name a link text leads to when it reads "../../sd...".
std::string SdNameOfLink(const std::string& link) {
  const auto pieces = Split(link, "../../");
  if (pieces.size() >= 2 && pieces[1].size() >= 2 && pieces[1].starts_with("sd")) return pieces[1];
  return "";
}

// The shortest identifier of each type, in characters after the type
// digit: NAA and EUI-64 identifiers are at least 8 bytes (16 hex digits), a
// T10 one holds an 8-character vendor name and more; others are held to 8.
bool PlausibleWwid(std::string_view w) {
  if (w.empty()) return false;
  const char type = w.front();
  const std::string_view id = w.substr(1);
  const auto hex = [](std::string_view s) {
    return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  };
  switch (type) {
    case '2':
    case '3':
      return id.size() >= 16 && hex(id);
    case '1':
      return id.size() >= 9;
    case '8':
      return id.size() >= 8;
    default:
      return false;
  }
}

std::string DmNameOfLink(const std::string& link) {
  const auto pieces = Split(link, "../../");
  if (pieces.size() >= 2 && pieces[1].starts_with("dm-")) return pieces[1];
  return "";
}

}  // namespace

// ---- Sessions and transport ----------------------------------------------

std::vector<iscsiSession> parseSessions(const std::string& lines) {
  std::vector<iscsiSession> sessions;
  const std::string_view trimmed = TrimSpace(lines);
  if (trimmed.empty()) return sessions;
  for (const auto& line : Split(trimmed, "\n")) {
    const auto f = Fields(line);
    if (f.size() < 4) continue;
    iscsiSession s;
    s.Protocol = Split(f[0], ":")[0];
    std::string id;
    for (const char c : f[1]) {
      if (c != '[' && c != ']') id += c;
    }
    s.ID = ParseInt32(id);
    s.Portal = Split(f[2], ",")[0];
    s.IQN = f[3];
    const auto parts = Split(s.IQN, ":");
    if (parts.size() > 1) s.Name = parts[1];
    sessions.push_back(std::move(s));
  }
  return sessions;
}

Result<std::vector<iscsiSession>> getCurrentSessions() {
  auto [out, err] = GetSessions();
  if (err) {
    if (err.kind() == Error::Kind::kExitStatus && err.code() == 21) return {{}, Error()};
    return {{}, err};
  }
  return {parseSessions(out), Error()};
}

Result<bool> sessionExists(const std::string& tgtPortal, const std::string& tgtIQN) {
  auto [sessions, err] = getCurrentSessions();
  if (err) return {false, err};
  for (const auto& s : sessions) {
    if (s.IQN == tgtIQN && s.Portal == tgtPortal) return {true, Error()};
  }
  return {false, Error()};
}

std::string extractTransportName(const std::string& output) {
  // Over bytes: the value is any text up to the line feed, valid UTF-8 or not.
  static const RE2 re("iface.transport_name = (.*)\n", RE2::Latin1);
  std::string name;
  if (!RE2::PartialMatch(output, re, &name)) return "";
  return name.empty() ? "tcp" : name;
}

// ---- Device paths --------------------------------------------------------

Result<bool> waitForPathToExist(std::string* devicePath, int maxRetries, int intervalSeconds,
                                const std::string& deviceTransport) {
  return waitForPathToExistImpl(devicePath, maxRetries, intervalSeconds, deviceTransport, platform::HostStat,
                                platform::HostGlob);
}

Result<bool> waitForPathToExistImpl(std::string* devicePath, int maxRetries, int intervalSeconds,
                                    const std::string& deviceTransport, const platform::statFunc& osStat,
                                    const platform::globFunc& filepathGlob) {
  if (devicePath == nullptr) return {false, Error("Unable to check unspecified devicePath")};
  Error err;
  for (int i = 0; i < maxRetries; ++i) {
    if (i > 0) platform::Host().sleep(std::chrono::seconds(intervalSeconds));
    if (deviceTransport == "tcp") {
      auto [info, statErr] = osStat(*devicePath);
      if (!statErr) return {true, Error()};
      if (!platform::IsNotExist(statErr)) {
        logging::Errorf("Error attempting to stat device: %s", statErr.message());
        return {false, statErr};
      }
      logging::Errorf("Device not found for: %s", *devicePath);
      err = statErr;
    } else {
      auto [matches, globErr] = filepathGlob(*devicePath);  // its error counts as no match
      if (!matches.empty()) {
        *devicePath = matches.front();
        return {true, Error()};
      }
      err = Error("file does not exist", Error::Kind::kErrno, ENOENT);
    }
  }
  return {false, err};
}

Result<std::string> getMultipathDisk(const std::string& path) {
  logging::Infof("Checking for multipath device for path: %s", path);
  auto [link, err] = platform::HostReadlink(path);
  if (err) {
    logging::Errorf("Failed reading link for multipath disk: %s -- error: %s\n", path, err.message());
    return {"", err};
  }
  const std::string sdevice = platform::BasePath(link);
  if (sdevice.starts_with("dm-")) {
    logging::Infof("Already found multipath device: %s", sdevice);
    return {path, Error()};
  }
  for (const auto& dm : platform::HostGlob("/sys/block/dm-*").first) {
    for (const auto& slave : platform::HostGlob(platform::EscapePattern(dm) + "/slaves/*").first) {
      const std::string base = platform::BasePath(slave);
      logging::Infof("Basepath: %s", base);
      if (base == sdevice) {
        const std::string result = platform::JoinPath({"/dev", platform::BasePath(dm)});
        logging::Infof("Found matching multipath device: %s under dm-* device path %s", sdevice, dm);
        return {result, Error()};
      }
    }
  }
  const std::string text =
      platform::Sprintf("Couldn't find dm-* path for path: %s, found non dm-* path: %s", path, link);
  logging::Errorf("%s", text);
  return {"", Error(text)};
}

// ---- Devices -------------------------------------------------------------

const std::map<std::string, std::string> wwnTypes = {{"t10.", "1"}, {"eui.", "2"}, {"naa.", "3"}};
const std::string preFixByIdPath = "/dev/disk/by-id/";

platform::Value ToValue(const Device& d) {
  return platform::RecordValue("tools.Device").Field("Name", d.Name).Field("Wwn", d.Wwn);
}

Error Device::Exists() const { return platform::osStat(GetPath()).second; }

std::string Device::GetPath() const { return platform::JoinPath({"/dev", Name}); }

Error Device::WriteDeviceFile(const std::string& name, const std::string& content) const {
  return writeInSCSIDeviceFile(Name, name, content);
}

Error Device::Shutdown() const { return WriteDeviceFile("state", "offline\n"); }

Error Device::Delete() const { return WriteDeviceFile("delete", "1"); }

Result<std::string> GetDeviceByPath(const std::string& paths) {
  if (paths.empty()) return {"", Error("no path")};
  auto [link, err] = platform::HostReadlink(paths);
  if (err) {
    logging::Errorf("An error occurred while looking info about SCSI devices: %v", err);
    return {"", err};
  }
  std::string name = SdNameOfLink(link);
  if (name.empty()) return {"", Errorf("can not find dev from %s", paths)};
  return {name, Error()};
}

Result<std::string> getSYSfsWwn(const std::string& device) {
  const std::string path = platform::Sprintf("/sys/block/%s/device/wwid", device);
  auto [data, err] = platform::HostReadFile(path);
  if (err) return {"", Errorf("Read device file %s error: %v", path, err)};
  const std::string line = data.substr(0, data.find('\n'));
  if (line.size() < 4) return {"", Errorf("from file %s invalid wwid: %s", path, line)};
  const auto type = wwnTypes.find(line.substr(0, 4));
  return {(type == wwnTypes.end() ? std::string("8") : type->second) + line.substr(4), Error()};
}

Result<std::string> GetDeviceById(const std::string& tgtLunWwn) {
  // The wwid is sought as a part of the link names: one that is empty or
  // too short to be an identifier would be found in every disk's names,
  // and the disk of another volume (the node's own) would be torn down.
  if (!PlausibleWwid(tgtLunWwn)) return {"", Errorf("can not find dev from %s", tgtLunWwn)};
  // Only entries of the by-id directory itself are matched, so that no
  // stored wwid can lead the search into another directory; its pattern
  // characters are matched as themselves.
  const std::string pattern = "*" + platform::EscapePattern(tgtLunWwn) + "*";
  std::string map;
  for (const auto& name : platform::HostReadDirNames(preFixByIdPath).first) {
    if (!platform::MatchPattern(pattern, name).first) continue;
    auto [link, err] = platform::HostReadlink(preFixByIdPath + name);
    if (err) return {"", err};
    std::string sd = SdNameOfLink(link);
    if (!sd.empty()) return {sd, Error()};
    if (map.empty()) map = DmNameOfLink(link);
  }
  // Where multipathd holds the disk, udev points every by-id link that
  // carries the wwid at the map: the disk is then the map's first path.
  if (!map.empty()) {
    for (const auto& slave : platform::HostReadDirNames("/sys/block/" + map + "/slaves").first) {
      if (slave.size() >= 2 && slave.starts_with("sd")) return {slave, Error()};
    }
  }
  return {"", Errorf("can not find dev from %s", tgtLunWwn)};
}

Error writeInSCSIDeviceFile(const std::string& device, const std::string& file, const std::string& content) {
  const std::string path = platform::JoinPath({"/sys/block", device, "device", file});
  logging::Infof("Write %q in %q.\n", content, path);
  auto [fd, err] = platform::osOpenFile(path, O_WRONLY | O_TRUNC, 0200);
  if (err) {
    logging::Errorf("Error while opening file %v: %v\n", path, err);
    return err;
  }
  if (Error werr = platform::WriteAll(fd.get(), content, path)) {
    logging::Errorf("Error while writing to file %v: %v", path, werr);
    return werr;
  }
  return Error();
}

}  // namespace lunbridge::tools
