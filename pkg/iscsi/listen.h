// Where the gRPC server listens, and how a failure to listen is told.
//
// ResolveListen checks the endpoint's address without binding anything: a
// Unix socket path as built, or a TCP "host:port" whose port is 0..65535 (or
// a service name), resolved to one numeric address. gRPC binds that address
// itself, so there is never a second bind that leaves a socket file nobody
// serves. A Unix socket is bound under a fresh name beside its path and
// renamed onto the path once it accepts (PublishSocket), so a client never
// finds a socket file that refuses it.
//
// ListenError binds the address once more to learn why gRPC could not, so
// that the fatal line reads like the system: "listen unix /p: bind: address
// already in use", "listen Unix: unknown network Unix".
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/error.h"
#include "pkg/platform/format.h"

namespace lunbridge::iscsi {

struct ListenAddress {
  std::string network;      // "unix" or "tcp"
  std::string name;         // unix: the path as built; tcp: the address as errors show it
  std::string grpc_target;  // tcp: numeric "127.0.0.1:10000" or "[::]:10000"; unix: UnixTarget(name)
  std::vector<uint8_t> ip;  // tcp: 4 or 16 bytes
  int port = 0;             // tcp: 0 until the server has chosen one
  sockaddr_storage addr{};  // tcp: what gRPC binds
  socklen_t addr_len = 0;
};

platform::Result<ListenAddress> ResolveListen(const std::string& network, const std::string& address);

// Why the address cannot be listened on, found by binding it once (nothing
// is left behind); empty when it can be after all.
platform::Error ListenError(const ListenAddress& a);

// Host and port of "host:port", "[v6]:port" or ":port". The port must be a
// decimal number up to 65535 or a service name: anything else (a sign,
// blanks, a larger number) would be wrapped or read loosely by the resolver.
struct HostPort {
  std::string host;
  std::string port;
};
platform::Result<HostPort> SplitHostPort(const std::string& hostport);

// gRPC's target for a socket path: "unix:" and the cleaned path with "%"
// escaped, since gRPC decodes %XX sequences in it.
std::string UnixTarget(std::string_view path);

// A name that does not exist yet in the directory of `path`, short enough
// to bind, or "" when there is none.
std::string TempSocketPath(const std::string& path);
// Moves the listening socket bound at `temp` onto `path`.
platform::Error PublishSocket(const std::string& temp, const std::string& path);

// &net.UnixAddr{Name:"//tmp/csi.sock", Net:"unix"} or
// &net.TCPAddr{IP:net.IP{0x7f, 0x0, 0x0, 0x1}, Port:10000, Zone:""} under %#v.
platform::Value AddressRecord(const ListenAddress& a);

}  // namespace lunbridge::iscsi
