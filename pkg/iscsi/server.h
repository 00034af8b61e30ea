// The gRPC server on the CSI endpoint.
//
// nonBlockingGRPCServer::Start serves the three CSI services on a background
// task; Wait blocks for the life of the process. Serving parses the endpoint,
// removes a stale Unix socket file, listens (listen.h), and registers every
// method of the three services through CallLogService, so that each call
// passes LogGRPC. Every failure before serving is a fatal log line (exit
// 255). The start-up line is logged before WaitListening returns.
#pragma once

#include <google/protobuf/descriptor.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server.h>
#include <grpcpp/server_context.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/method_handler.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/iscsi/controllerserver.h"
#include "pkg/iscsi/identityserver.h"
#include "pkg/iscsi/listen.h"
#include "pkg/iscsi/libs/utils.h"
#include "pkg/iscsi/nodeserver.h"
#include "pkg/platform/context.h"
#include "pkg/platform/error.h"
#include "pkg/platform/format.h"
#include "pkg/platform/idle_trim.h"

namespace lunbridge::iscsi {

// The call context of one gRPC call: its deadline, and whether the client
// has cancelled. Valid only while the call runs.
platform::CallContext CallContextOf(grpc::ServerContext* ctx);

// One CSI service whose methods are registered through Add, each wrapped in
// LogGRPC and counted as a call in flight (idle_trim.h: the process gives
// freed memory back once it goes idle). Serving never touches protobuf's
// descriptors: building that pool costs every process most of a megabyte for
// nothing. Problems checks the methods against the service's descriptor
// instead, for the tests.
class CallLogService final : public grpc::Service {
 public:
  // `name`: the service's full name, "csi.v1.Node".
  explicit CallLogService(std::string name) : name_(std::move(name)) {}

  template <class Impl, class Req, class Resp>
  void Add(std::string_view method, Impl* impl,
           grpc::Status (Impl::*fn)(const platform::CallContext&, const Req&, Resp*)) {
    methods_.push_back({"/" + name_ + "/" + std::string(method), &Req::descriptor, &Resp::descriptor});
    const std::string& path = methods_.back().path;
    using Handler = grpc::internal::RpcMethodHandler<CallLogService, Req, Resp, google::protobuf::MessageLite,
                                                     google::protobuf::MessageLite>;
    AddMethod(new grpc::internal::RpcServiceMethod(
        path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC,
        new Handler(
            [impl, fn, &path](CallLogService*, grpc::ServerContext* ctx, const Req* req, Resp* resp) {
              const platform::IdleCall in_flight;
              return libs::LogGRPC(path, *req, *resp,
                                   [&] { return (impl->*fn)(CallContextOf(ctx), *req, resp); });
            },
            this)));
  }

  // What differs from the service's descriptor: methods it has that were
  // not added, and added ones that are no unary method of it with these
  // message types. Empty when all is well.
  std::vector<std::string> Problems() const;

 private:
  struct Method {
    std::string path;  // "/csi.v1.Node/NodeGetInfo"; the registration refers to it
    const google::protobuf::Descriptor* (*req)();
    const google::protobuf::Descriptor* (*resp)();
  };
  const std::string name_;
  std::deque<Method> methods_;  // a deque: the paths must not move
};

// csi.v1.Identity, csi.v1.Controller and csi.v1.Node with every method.
std::vector<std::unique_ptr<CallLogService>> NewCSIServices(IdentityServer* ids, ControllerServer* cs,
                                                            nodeServer* ns);

// Removes the file at path as a stale socket would be removed (a file or an
// empty directory); a missing file is no error. Error text like
// "remove /p: directory not empty".
platform::Error RemoveStale(const std::string& path);

class NonBlockingGRPCServer {
 public:
  virtual ~NonBlockingGRPCServer() = default;
  // Stops serving at once, cancelling running calls.
  virtual void ForceStop() = 0;
  // Starts serving the three services on the endpoint, in the background.
  virtual void Start(const std::string& endpoint, IdentityServer* ids, ControllerServer* cs, nodeServer* ns) = 0;
  // Stops serving once running calls have finished; new calls are refused.
  virtual void Stop() = 0;
  // Blocks until every started serving task has been counted down, which
  // serving never does: it blocks for the life of the process.
  virtual void Wait() = 0;
};

class nonBlockingGRPCServer final : public NonBlockingGRPCServer {
 public:
  ~nonBlockingGRPCServer() override;
  void ForceStop() override;
  void Start(const std::string& endpoint, IdentityServer* ids, ControllerServer* cs, nodeServer* ns) override;
  void Stop() override;
  void Wait() override;

  // Blocks until the server is listening; false when `timeout` passes first.
  bool WaitListening(std::chrono::milliseconds timeout);

 private:
  void serve(std::string endpoint, IdentityServer* ids, ControllerServer* cs, nodeServer* ns);

  // wg: the count of started serving tasks.
  std::mutex mu_;
  std::condition_variable cv_;
  int wg_ = 0;
  bool stopped_ = false;
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::unique_ptr<CallLogService>> services_;
  std::vector<std::thread> tasks_;
};

std::unique_ptr<NonBlockingGRPCServer> NewNonBlockingGRPCServer();

}  // namespace lunbridge::iscsi
