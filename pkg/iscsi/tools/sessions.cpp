// Sessions and transport, device-path waits, the multipath lookup and the
// disks of a target's sessions.
#include "pkg/iscsi/tools/sessions.h"

#include <re2/re2.h>

#include <cerrno>
#include <climits>

#include "pkg/platform/file.h"
#include "pkg/platform/log.h"
#include "pkg/platform/path.h"
#include "pkg/platform/strings.h"

namespace lunbridge::tools {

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
  // A lone sign leaves no digits and gives 0, as does any text with another character in it, a
  // second sign included.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  int64_t v = 0;
  for (const char c : digits) {
    v = v * 10 + (c - '0');
    // Stopping early keeps the 64-bit value from overflowing on long input. The limit is one above
    // INT32_MAX because -2147483648 has that magnitude. For "99999999999" the loop stops at
    // 9999999999, which is then cut to 2147483647.
    if (v > int64_t{INT32_MAX} + 1) break;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The LUN of a SCSI address "H:C:T:L", or -1 when the name is none.
int64_t LunOfAddress(std::string_view hctl) {
  const auto parts = Split(hctl, ":");
  // "3:0:0:1" gives 1. Other entries in the same directory, such as "power", do not split into
  // four parts and give -1.
  if (parts.size() != 4) return -1;
  for (const auto& p : parts) {
    // Checked here because ParseInt32 returns 0 for text that is no number, which would pass for
    // LUN 0.
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return -1;
  }
  return ParseInt32(parts[3]);
}

// The entries of a sysfs directory; one that is gone has none.
Result<std::vector<std::string>> Entries(const std::string& dir) {
  auto [names, err] = platform::HostReadDirNames(dir);
  // A session may end while its directories are being walked, and an address without a disk has no
  // "block" directory. Both count as empty; other errors are passed on.
  if (platform::IsNotExist(err)) return {{}, Error()};
  return {names, err};
}

}  // namespace

// ---- Sessions and transport ----------------------------------------------

std::vector<iscsiSession> parseSessions(const std::string& lines) {
  std::vector<iscsiSession> sessions;
  const std::string_view trimmed = TrimSpace(lines);
  if (trimmed.empty()) return sessions;
  // For example "tcp: [5] host:3260,1 iqn.x:disk1 (non-flash)" gives Protocol "tcp", ID 5, Portal
  // "host:3260", IQN "iqn.x:disk1" and Name "disk1".
  for (const auto& line : Split(trimmed, "\n")) {
    const auto f = Fields(line);
    // Lines with fewer than four fields are skipped without an error; fields after the fourth are
    // ignored.
    if (f.size() < 4) continue;
    iscsiSession s;
    s.Protocol = Split(f[0], ":")[0];
    std::string id;
    for (const char c : f[1]) {
      if (c != '[' && c != ']') id += c;
    }
    s.ID = ParseInt32(id);
    // The portal group tag after the comma is cut off, because sessionExists compares the portal
    // with a plain "host:port".
    s.Portal = Split(f[2], ",")[0];
    s.IQN = f[3];
    const auto parts = Split(s.IQN, ":");
    // Only the text between the first and second colon is taken: "iqn.x:a:b" gives "a". Without a
    // colon the name stays empty.
    if (parts.size() > 1) s.Name = parts[1];
    sessions.push_back(std::move(s));
  }
  return sessions;
}

Result<std::vector<iscsiSession>> getCurrentSessions() {
  auto [out, err] = GetSessions();
  if (err) {
    // iscsiadm ends with status 21 when there are no sessions, which is a normal answer here. The
    // test works because iscsiCmd keeps the kind and code of the cause.
    if (err.kind() == Error::Kind::kExitStatus && err.code() == 21) return {{}, Error()};
    return {{}, err};
  }
  return {parseSessions(out), Error()};
}

Result<bool> sessionExists(const std::string& tgtPortal, const std::string& tgtIQN) {
  auto [sessions, err] = getCurrentSessions();
  // False together with an error means that the sessions could not be listed, not that the session
  // is absent.
  if (err) return {false, err};
  for (const auto& s : sessions) {
    // Both strings must match exactly, so the portal has to be spelled the way iscsiadm prints it,
    // port included.
    if (s.IQN == tgtIQN && s.Portal == tgtPortal) return {true, Error()};
  }
  return {false, Error()};
}

std::string extractTransportName(const std::string& output) {
  // Over bytes: the value is any text up to the line feed, valid UTF-8 or not.
  static const RE2 re("iface.transport_name = (.*)\n", RE2::Latin1);
  std::string name;
  // No matching line gives "", while a line with an empty value gives "tcp", so callers can tell
  // the two apart. The line feed is part of the pattern: a last line without one does not match.
  if (!RE2::PartialMatch(output, re, &name)) return "";
  return name.empty() ? "tcp" : name;
}

// ---- Device paths --------------------------------------------------------

Result<bool> waitForPathToExist(std::string* devicePath, int maxRetries, int intervalSeconds,
                                const std::string& deviceTransport) {
  // The file system calls are handed over as parameters, so the waiting logic can run on
  // substitutes for them.
  return waitForPathToExistImpl(devicePath, maxRetries, intervalSeconds, deviceTransport, platform::HostStat,
                                platform::HostGlob);
}

Result<bool> waitForPathToExistImpl(std::string* devicePath, int maxRetries, int intervalSeconds,
                                    const std::string& deviceTransport, const platform::statFunc& osStat,
                                    const platform::globFunc& filepathGlob) {
  if (devicePath == nullptr) return {false, Error("Unable to check unspecified devicePath")};
  Error err;
  // maxRetries counts all attempts, the first included. With 3 attempts and an interval of 2 s the
  // checks come at about 0, 2 and 4 s, with no sleep after the last. With 0 or less nothing is
  // checked and the result is false without an error.
  for (int i = 0; i < maxRetries; ++i) {
    if (i > 0) platform::Host().sleep(std::chrono::seconds(intervalSeconds));
    // For "tcp" the path is taken literally; for other transports it is a pattern, and on success
    // the caller's string is overwritten with the first match.
    if (deviceTransport == "tcp") {
      auto [info, statErr] = osStat(*devicePath);
      if (!statErr) return {true, Error()};
      // Only a missing path is worth waiting for; another stat error ends the wait at once.
      if (!platform::IsNotExist(statErr)) {
        logging::Errorf("Error attempting to stat device: %s", statErr.message());
        return {false, statErr};
      }
      logging::Errorf("Device not found for: %s", *devicePath);
      err = statErr;
    } else {
      auto [matches, globErr] = filepathGlob(*devicePath);
      platform::IgnoreError(globErr);  // counts as no match
      if (!matches.empty()) {
        *devicePath = matches.front();
        return {true, Error()};
      }
      // A glob without matches brings no error to report, so one is made that matches a missing
      // file.
      err = Error("file does not exist", Error::Kind::kErrno, ENOENT);
    }
  }
  return {false, err};
}

Result<std::string> getMultipathDisk(const std::string& path) {
  logging::Infof("Checking for multipath device for path: %s", path);
  // The path has to be a symbolic link; a plain device node fails here.
  auto [link, err] = platform::HostReadlink(path);
  if (err) {
    logging::Errorf("Failed reading link for multipath disk: %s -- error: %s\n", path, err.message());
    return {"", err};
  }
  // Only the last part counts: "../../sdb" becomes "sdb".
  const std::string sdevice = platform::BasePath(link);
  if (sdevice.starts_with("dm-")) {
    logging::Infof("Already found multipath device: %s", sdevice);
    // The link already leads to a dm device, so the caller gets its own path back, not the
    // "/dev/dm-N" form returned below.
    return {path, Error()};
  }
  for (const auto& dm : platform::HostGlob("/sys/block/dm-*").first) {
    // The directory name is escaped so that only the final "*" acts as a wildcard.
    for (const auto& slave : platform::HostGlob(platform::EscapePattern(dm) + "/slaves/*").first) {
      const std::string base = platform::BasePath(slave);
      logging::Infof("Basepath: %s", base);
      // Whole names are compared, so "sdb" does not match "sdb1". If "sdb" is listed under
      // /sys/block/dm-0/slaves, the result is "/dev/dm-0".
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

// ---- Disks of a target's sessions ----------------------------------------

Result<std::vector<SessionDisk>> TargetDisks(const std::string& tgtIQN) {
  auto [sessions, err] = getCurrentSessions();
  if (err) return {{}, err};
  std::vector<SessionDisk> disks;
  // A target reached through several portals has a session for each, so the same LUN can appear
  // more than once, with a different portal and disk name.
  for (const auto& s : sessions) {
    if (s.IQN != tgtIQN) continue;
    // The walk below follows session5/device/target3:0:0/3:0:0:1/block/sdb, which yields LUN 1 and
    // disk "sdb" for the portal of session 5.
    const std::string session = platform::Sprintf("/sys/class/iscsi_session/session%d/device", s.ID);
    auto [targets, targetsErr] = Entries(session);
    // A read error drops the disks gathered so far, so a caller never takes a partial list for the
    // full one.
    if (targetsErr) return {{}, targetsErr};
    for (const auto& target : targets) {
      if (!target.starts_with("target")) continue;
      auto [addresses, addressesErr] = Entries(session + "/" + target);
      if (addressesErr) return {{}, addressesErr};
      for (const auto& address : addresses) {
        const int64_t lun = LunOfAddress(address);
        if (lun < 0) continue;
        auto [names, namesErr] = Entries(session + "/" + target + "/" + address + "/block");
        if (namesErr) return {{}, namesErr};
        for (const auto& name : names) disks.push_back({s.Portal, static_cast<int32_t>(lun), name});
      }
    }
  }
  return {disks, Error()};
}

}  // namespace lunbridge::tools
