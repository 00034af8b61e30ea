#include "pkg/iscsi/server.h"

#include <arpa/inet.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "csi.grpc.pb.h"
#include "pkg/platform/log.h"

namespace lunbridge::iscsi {

namespace pb = google::protobuf;

platform::CallContext CallContextOf(grpc::ServerContext* ctx) {
  platform::CallContext cc;
  const auto deadline = ctx->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    // Carried over to the steady clock so that waits are not moved by
    // changes of the wall clock.
    const auto left = deadline - std::chrono::system_clock::now();
    cc.deadline = platform::CallContext::Clock::now() +
                  std::chrono::duration_cast<platform::CallContext::Clock::duration>(left);
  }
  cc.cancelled = [ctx] { return ctx->IsCancelled(); };
  return cc;
}

std::vector<std::string> CallLogService::Problems() const {
  std::vector<std::string> out;
  const pb::ServiceDescriptor* service = pb::DescriptorPool::generated_pool()->FindServiceByName(name_);
  if (service == nullptr) return {"no service " + name_};
  for (int i = 0; i < service->method_count(); ++i) {
    const std::string path = "/" + name_ + "/" + service->method(i)->name();
    bool found = false;
    for (const auto& m : methods_) found = found || m.path == path;
    if (!found) out.push_back(path + " is not served");
  }
  for (const auto& m : methods_) {
    const pb::MethodDescriptor* d = service->FindMethodByName(m.path.substr(name_.size() + 2));
    if (d == nullptr || d->input_type() != m.req() || d->output_type() != m.resp() || d->client_streaming() ||
        d->server_streaming()) {
      out.push_back(m.path + " is not a unary method with these message types");
    }
  }
  return out;
}

std::vector<std::unique_ptr<CallLogService>> NewCSIServices(IdentityServer* ids, ControllerServer* cs,
                                                            nodeServer* ns) {
  std::vector<std::unique_ptr<CallLogService>> out;

  auto identity = std::make_unique<CallLogService>(csi::v1::Identity::service_full_name());
  identity->Add("GetPluginInfo", ids, &IdentityServer::GetPluginInfo);
  identity->Add("GetPluginCapabilities", ids, &IdentityServer::GetPluginCapabilities);
  identity->Add("Probe", ids, &IdentityServer::Probe);
  out.push_back(std::move(identity));

  auto controller = std::make_unique<CallLogService>(csi::v1::Controller::service_full_name());
  controller->Add("CreateVolume", cs, &ControllerServer::CreateVolume);
  controller->Add("DeleteVolume", cs, &ControllerServer::DeleteVolume);
  controller->Add("ControllerPublishVolume", cs, &ControllerServer::ControllerPublishVolume);
  controller->Add("ControllerUnpublishVolume", cs, &ControllerServer::ControllerUnpublishVolume);
  controller->Add("ValidateVolumeCapabilities", cs, &ControllerServer::ValidateVolumeCapabilities);
  controller->Add("ListVolumes", cs, &ControllerServer::ListVolumes);
  controller->Add("GetCapacity", cs, &ControllerServer::GetCapacity);
  controller->Add("ControllerGetCapabilities", cs, &ControllerServer::ControllerGetCapabilities);
  controller->Add("CreateSnapshot", cs, &ControllerServer::CreateSnapshot);
  controller->Add("DeleteSnapshot", cs, &ControllerServer::DeleteSnapshot);
  controller->Add("ListSnapshots", cs, &ControllerServer::ListSnapshots);
  controller->Add("ControllerExpandVolume", cs, &ControllerServer::ControllerExpandVolume);
  out.push_back(std::move(controller));

  auto node = std::make_unique<CallLogService>(csi::v1::Node::service_full_name());
  node->Add("NodeStageVolume", ns, &nodeServer::NodeStageVolume);
  node->Add("NodeUnstageVolume", ns, &nodeServer::NodeUnstageVolume);
  node->Add("NodePublishVolume", ns, &nodeServer::NodePublishVolume);
  node->Add("NodeUnpublishVolume", ns, &nodeServer::NodeUnpublishVolume);
  node->Add("NodeGetVolumeStats", ns, &nodeServer::NodeGetVolumeStats);
  node->Add("NodeExpandVolume", ns, &nodeServer::NodeExpandVolume);
  node->Add("NodeGetCapabilities", ns, &nodeServer::NodeGetCapabilities);
  node->Add("NodeGetInfo", ns, &nodeServer::NodeGetInfo);
  out.push_back(std::move(node));
  return out;
}

platform::Error RemoveStale(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int unlink_err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  const int rmdir_err = errno;
  // rmdir of a non-directory says ENOTDIR, so unlink's error is the real one
  // then; otherwise the path is a directory and rmdir's error tells why.
  const int e = rmdir_err == ENOTDIR ? unlink_err : rmdir_err;
  if (e == ENOENT) return {};
  return platform::Error::FromErrno("remove", path, e);
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

namespace {

// Closes a descriptor on every path out of the probe.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

platform::Error opError(const std::string& network, const std::string& addr, const char* call, int e) {
  return platform::Error("listen " + network + " " + addr + ": " + call + ": " + platform::Error::ErrnoText(e),
                         platform::Error::Kind::kErrno, e);
}

platform::Result<ListenAddress> prepareUnix(const std::string& path) {
  ListenAddress out;
  out.network = "unix";
  out.name = path;
  out.grpc_target = "unix:" + CleanPath(path);

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return {ListenAddress{}, opError("unix", path, "bind", EINVAL)};
  std::memcpy(sa.sun_path, path.data(), path.size());
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return {ListenAddress{}, opError("unix", path, "socket", errno)};
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return {ListenAddress{}, opError("unix", path, "bind", errno)};
  }
  // The probe made the socket file; gRPC makes its own.
  const int listen_rc = ::listen(s.fd, 1);
  const int listen_err = errno;
  ::unlink(path.c_str());
  if (listen_rc != 0) return {ListenAddress{}, opError("unix", path, "listen", listen_err)};
  return {std::move(out), {}};
}

// host and port of "host:port", "[v6]:port" or ":port".
platform::Result<std::pair<std::string, std::string>> splitHostPort(const std::string& hostport) {
  auto fail = [&](const char* why) {
    return platform::Result<std::pair<std::string, std::string>>{
        {}, platform::Error("listen tcp: address " + hostport + ": " + why)};
  };
  const size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = hostport.substr(0, colon);
  std::string port = hostport.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return fail("too many colons in address");
  }
  return {{host, port}, {}};
}

platform::Result<ListenAddress> prepareTCP(const std::string& address) {
  auto [hp, err] = splitHostPort(address);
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
    std::string why = ::gai_strerror(gai);
    for (auto& c : why) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
  const std::string shown = wildcard && host.empty() ? ":" + port : address;

  Fd s{::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return {ListenAddress{}, opError("tcp", shown, "socket", errno)};
  const int one = 1, zero = 0;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6) ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(s.fd, pick->ai_addr, pick->ai_addrlen) != 0) return {ListenAddress{}, opError("tcp", shown, "bind", errno)};
  if (::listen(s.fd, 1) != 0) return {ListenAddress{}, opError("tcp", shown, "listen", errno)};
  return {std::move(out), {}};
}

}  // namespace

platform::Result<ListenAddress> PrepareListen(const std::string& network, const std::string& address) {
  if (network == "unix") return prepareUnix(address);
  if (network == "tcp") return prepareTCP(address);
  return {ListenAddress{}, platform::Error("listen " + network + ": unknown network " + network)};
}

platform::Value AddressRecord(const ListenAddress& a) {
  if (a.network == "unix") {
    return platform::RecordValue("&net.UnixAddr").Field("Name", a.name).Field("Net", a.network);
  }
  platform::Value ip = platform::ToValue(a.ip);
  ip.type = "net.IP";
  return platform::RecordValue("&net.TCPAddr").Field("IP", ip).Field("Port", a.port).Field("Zone", "");
}

nonBlockingGRPCServer::~nonBlockingGRPCServer() {
  ForceStop();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

void nonBlockingGRPCServer::Start(const std::string& endpoint, IdentityServer* ids, ControllerServer* cs,
                                  nodeServer* ns) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++wg_;
  }
  tasks_.emplace_back([this, endpoint, ids, cs, ns] { serve(endpoint, ids, cs, ns); });
}

void nonBlockingGRPCServer::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return wg_ == 0; });
}

bool nonBlockingGRPCServer::WaitListening(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return server_ != nullptr; });
}

void nonBlockingGRPCServer::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (server_) server_->Shutdown();
}

void nonBlockingGRPCServer::ForceStop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

void nonBlockingGRPCServer::serve(std::string endpoint, IdentityServer* ids, ControllerServer* cs, nodeServer* ns) {
  auto [ep, err] = libs::ParseEndpoint(endpoint);
  if (err) logging::Fatalf("%v", err);

  std::string address = ep.address;
  if (ep.scheme == "unix") {
    address = "/" + address;
    if (auto rm = RemoveStale(address)) logging::Fatalf("Failed to remove %s, error: %s", address, rm);
  }

  auto [listen, lerr] = PrepareListen(ep.scheme, address);
  if (lerr) logging::Fatalf("Failed to listen: %v", lerr);

  auto services = NewCSIServices(ids, cs, ns);
  grpc::ServerBuilder builder;
  // A port in use must fail here rather than be shared with another server.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(listen.grpc_target, grpc::InsecureServerCredentials(), &port);
  for (auto& s : services) builder.RegisterService(s.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    logging::Fatalf("Failed to listen: %v",
                    platform::Error("listen " + listen.network + " " + address + ": the gRPC server could not bind"));
  }
  if (listen.network == "tcp") listen.port = port;

  grpc::Server* running = server.get();
  {
    std::lock_guard<std::mutex> lock(mu_);
    services_ = std::move(services);
    server_ = std::move(server);
  }
  cv_.notify_all();
  logging::Infof("Listening for connections on address: %#v", AddressRecord(listen));
  running->Wait();
}

std::unique_ptr<NonBlockingGRPCServer> NewNonBlockingGRPCServer() {
  return std::make_unique<nonBlockingGRPCServer>();
}

}  // namespace lunbridge::iscsi
