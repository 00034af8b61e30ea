#include "pkg/iscsi/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "pkg/platform/fd.h"
#include "pkg/platform/path.h"
#include "pkg/platform/strings.h"

namespace lunbridge::iscsi {

namespace {

platform::Error opError(const std::string& network, const std::string& addr, const char* call, int e) {
  return platform::Error("listen " + network + " " + addr + ": " + call + ": " + platform::Error::ErrnoText(e),
                         platform::Error::Kind::kErrno, e);
}

bool isDigits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

bool validPort(std::string_view port) {
  if (port.empty()) return true;  // the server picks one
  if (isDigits(port)) {
    const size_t first = port.find_first_not_of('0');
    if (first == std::string_view::npos) return true;
    const std::string_view digits = port.substr(first);
    return digits.size() < 5 || (digits.size() == 5 && digits <= "65535");
  }
  // A service name. The resolver reads anything that starts with a sign or
  // blanks as a number, wrapped to 16 bits.
  return std::isalnum(static_cast<unsigned char>(port.front())) != 0;
}

platform::Result<ListenAddress> resolveTCP(const std::string& address) {
  auto [hp, err] = SplitHostPort(address);
  if (err) return {ListenAddress{}, err};
  const auto& [host, port] = hp;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
  const int gai = ::getaddrinfo(wildcard ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (gai != 0) {
    const std::string why = platform::ToLower(::gai_strerror(gai));
    return {ListenAddress{}, platform::Error("listen tcp: lookup " + (host.empty() ? port : host) + ": " + why)};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  // IPv4 first, as a name with both kinds of address is listened on by its
  // IPv4 address; the wildcard takes the dual-stack IPv6 socket.
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (wildcard ? a->ai_family == AF_INET6 : a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  if (pick == nullptr) pick = res;

  ListenAddress out;
  out.network = "tcp";
  out.name = wildcard && host.empty() ? ":" + port : address;
  std::memcpy(&out.addr, pick->ai_addr, pick->ai_addrlen);
  out.addr_len = pick->ai_addrlen;
  char text[INET6_ADDRSTRLEN] = {};
  if (pick->ai_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    out.ip.assign(b, b + 4);
    out.port = ntohs(sin->sin_port);
    ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    out.grpc_target = std::string(text) + ":" + std::to_string(out.port);
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
    out.ip.assign(b, b + 16);
    out.port = ntohs(sin6->sin6_port);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    out.grpc_target = "[" + std::string(text) + "]:" + std::to_string(out.port);
  }
  return {std::move(out), {}};
}

platform::Error unixError(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return opError("unix", path, "bind", EINVAL);
  std::memcpy(sa.sun_path, path.data(), path.size());
  platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return opError("unix", path, "socket", errno);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return opError("unix", path, "bind", errno);
  const int listen_rc = ::listen(s.get(), 1);
  const int listen_err = errno;
  ::unlink(path.c_str());
  if (listen_rc != 0) return opError("unix", path, "listen", listen_err);
  return {};
}

platform::Error tcpError(const ListenAddress& a) {
  const int family = a.addr.ss_family;
  platform::UniqueFd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return opError("tcp", a.name, "socket", errno);
  const int one = 1, zero = 0;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.addr_len) != 0) {
    return opError("tcp", a.name, "bind", errno);
  }
  if (::listen(s.get(), 1) != 0) return opError("tcp", a.name, "listen", errno);
  return {};
}

}  // namespace

platform::Result<HostPort> SplitHostPort(const std::string& hostport) {
  auto fail = [&](const char* why) {
    return platform::Result<HostPort>{{}, platform::Error("listen tcp: address " + hostport + ": " + why)};
  };
  const size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  HostPort out{hostport.substr(0, colon), hostport.substr(colon + 1)};
  if (!out.host.empty() && out.host.front() == '[') {
    if (out.host.back() != ']') return fail("missing ']' in address");
    out.host = out.host.substr(1, out.host.size() - 2);
  } else if (out.host.find(':') != std::string::npos) {
    return fail("too many colons in address");
  }
  if (!validPort(out.port)) return fail("invalid port");
  return {std::move(out), {}};
}

platform::Result<ListenAddress> ResolveListen(const std::string& network, const std::string& address) {
  if (network == "unix") {
    ListenAddress out;
    out.network = "unix";
    out.name = address;
    out.grpc_target = UnixTarget(address);
    return {std::move(out), {}};
  }
  if (network == "tcp") return resolveTCP(address);
  return {ListenAddress{}, platform::Error("listen " + network + ": unknown network " + network)};
}

platform::Error ListenError(const ListenAddress& a) {
  return a.network == "unix" ? unixError(a.name) : tcpError(a);
}

std::string UnixTarget(std::string_view path) {
  std::string out = "unix:";
  for (const char c : platform::CleanPath(path)) {
    if (c == '%') out += "%25";
    else out += c;
  }
  return out;
}

std::string TempSocketPath(const std::string& path) {
  const std::string dir = platform::DirPath(path);
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = ".lunbridge-";
    for (int i = 0; i < 8; ++i) name += kChars[rd() % (sizeof kChars - 1)];
    std::string temp = platform::JoinPath({dir, name});
    if (temp.size() >= sizeof(sockaddr_un::sun_path)) return "";
    struct stat st {};
    // gRPC would replace a socket found there; take only a name nobody has.
    if (::lstat(temp.c_str(), &st) != 0 && errno == ENOENT) return temp;
  }
  return "";
}

platform::Error PublishSocket(const std::string& temp, const std::string& path) {
  if (::rename(temp.c_str(), path.c_str()) == 0) return {};
  const int e = errno;
  ::unlink(temp.c_str());
  return opError("unix", path, "rename", e);
}

platform::Value AddressRecord(const ListenAddress& a) {
  if (a.network == "unix") {
    return platform::RecordValue("&net.UnixAddr").Field("Name", a.name).Field("Net", a.network);
  }
  platform::Value ip = platform::ToValue(a.ip);
  ip.type = "net.IP";
  return platform::RecordValue("&net.TCPAddr").Field("IP", ip).Field("Port", a.port).Field("Zone", "");
}

}  // namespace lunbridge::iscsi
