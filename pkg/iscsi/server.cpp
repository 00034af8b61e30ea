#include "pkg/iscsi/server.h"

#include <grpc/support/log.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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

namespace {

// gRPC logs a line of its own when it cannot bind; the fatal line that
// follows says why in the system's words. gRPC is kept quiet while it
// starts, and logs as before afterwards.
class QuietGrpcLog {
 public:
  QuietGrpcLog() {
    for (const auto sev : {GPR_LOG_SEVERITY_DEBUG, GPR_LOG_SEVERITY_INFO, GPR_LOG_SEVERITY_ERROR}) {
      if (gpr_should_log(sev)) {
        previous_ = sev;
        break;
      }
    }
    gpr_set_log_verbosity(kNothing);
  }
  ~QuietGrpcLog() { gpr_set_log_verbosity(previous_); }
  QuietGrpcLog(const QuietGrpcLog&) = delete;
  QuietGrpcLog& operator=(const QuietGrpcLog&) = delete;

 private:
  // Above every severity, so that nothing is printed.
  static constexpr auto kNothing = static_cast<gpr_log_severity>(GPR_LOG_SEVERITY_ERROR + 1);
  gpr_log_severity previous_ = kNothing;
};

}  // namespace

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
  stopped_ = true;
  if (server_) server_->Shutdown();
}

void nonBlockingGRPCServer::ForceStop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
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

  auto [listen, lerr] = ResolveListen(ep.scheme, address);
  if (lerr) logging::Fatalf("Failed to listen: %v", lerr);
  // A socket file appears at the path only once it accepts: gRPC binds a
  // fresh name beside it, which is renamed onto the path below. Where no
  // such name fits, gRPC binds the path itself.
  const std::string temp = listen.network == "unix" ? TempSocketPath(address) : "";

  auto services = NewCSIServices(ids, cs, ns);
  grpc::ServerBuilder builder;
  // A port in use must fail here rather than be shared with another server.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(temp.empty() ? listen.grpc_target : UnixTarget(temp), grpc::InsecureServerCredentials(),
                           &port);
  for (auto& s : services) builder.RegisterService(s.get());
  std::unique_ptr<grpc::Server> server;
  {
    QuietGrpcLog quiet;
    server = builder.BuildAndStart();
  }
  if (!server || port == 0) {
    platform::Error why = ListenError(listen);
    if (!why) why = platform::Error("listen " + listen.network + " " + listen.name + ": the gRPC server could not bind");
    logging::Fatalf("Failed to listen: %v", why);
  }
  if (!temp.empty()) {
    if (auto perr = PublishSocket(temp, address)) logging::Fatalf("Failed to listen: %v", perr);
  }
  if (listen.network == "tcp") listen.port = port;

  // Logged before serving is announced, so that whoever waits for serving
  // finds the line already written.
  logging::Infof("Listening for connections on address: %#v", AddressRecord(listen));
  grpc::Server* running = server.get();
  {
    std::lock_guard<std::mutex> lock(mu_);
    services_ = std::move(services);
    server_ = std::move(server);
    // A stop that came while the server was starting takes effect now.
    if (stopped_) server_->Shutdown(std::chrono::system_clock::now());
  }
  cv_.notify_all();
  running->Wait();
}

std::unique_ptr<NonBlockingGRPCServer> NewNonBlockingGRPCServer() {
  return std::make_unique<nonBlockingGRPCServer>();
}

}  // namespace lunbridge::iscsi
