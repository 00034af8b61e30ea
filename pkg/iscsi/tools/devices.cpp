// Devices: a disk's name behind a link, its wwid, the disk found again by
// wwid, and its sysfs control files.
#include "pkg/iscsi/tools/devices.h"

#include <fcntl.h>

#include <cerrno>

#include "pkg/platform/file.h"
#include "pkg/platform/host.h"
#include "pkg/platform/log.h"
#include "pkg/platform/path.h"
#include "pkg/platform/strings.h"

namespace lunbridge::tools {

using platform::Errorf;
using platform::Split;

namespace {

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

Error Device::InUse() const {
  auto [fd, err] = platform::osOpenFile(GetPath(), O_RDONLY | O_EXCL | O_CLOEXEC, 0);
  if (err.kind() == Error::Kind::kErrno && err.code() == EBUSY) {
    return Errorf("disk %s is in use (mounted, or held by another device): unmount it first", GetPath());
  }
  return Error();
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
  return WriteControlFile(path, content);
}

Error WriteControlFile(const std::string& path, const std::string& content) {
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

bool IsMultipathMap(const std::string& dm) {
  return platform::TrimSpace(platform::HostReadFile("/sys/block/" + dm + "/dm/uuid").first).starts_with("mpath-");
}

Result<std::string> MapName(const std::string& dm) {
  auto [name, err] = platform::HostReadFile("/sys/block/" + dm + "/dm/name");
  if (err) return {"", err};
  return {std::string(platform::TrimSpace(name)), Error()};
}

}  // namespace lunbridge::tools
