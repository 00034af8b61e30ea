// bare_server: the smallest CSI endpoint that gRPC C++ makes from the same
// proto, as the yardstick the benchmark holds lunbridge against. It answers
// the Identity and Node calls the benchmark makes and nothing else: no
// logging, no call log, no configuration.
//
//   bare_server --endpoint=unix:///path/to.sock [other flags are ignored]
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "csi.grpc.pb.h"

namespace {

namespace v1 = csi::v1;

class Identity final : public v1::Identity::Service {
  grpc::Status GetPluginInfo(grpc::ServerContext*, const v1::GetPluginInfoRequest*,
                             v1::GetPluginInfoResponse* resp) override {
    resp->set_name("bare.csi");
    resp->set_vendor_version("1.0.0");
    return grpc::Status::OK;
  }
  grpc::Status Probe(grpc::ServerContext*, const v1::ProbeRequest*, v1::ProbeResponse*) override {
    return grpc::Status::OK;
  }
};

class Node final : public v1::Node::Service {
  grpc::Status NodeGetCapabilities(grpc::ServerContext*, const v1::NodeGetCapabilitiesRequest*,
                                   v1::NodeGetCapabilitiesResponse* resp) override {
    for (const auto type : {v1::NodeServiceCapability_RPC_Type_STAGE_UNSTAGE_VOLUME,
                            v1::NodeServiceCapability_RPC_Type_EXPAND_VOLUME,
                            v1::NodeServiceCapability_RPC_Type_GET_VOLUME_STATS}) {
      resp->add_capabilities()->mutable_rpc()->set_type(type);
    }
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string endpoint;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--endpoint=", 0) == 0) endpoint = a.substr(11);
  }
  const std::string prefix = "unix://";
  if (endpoint.rfind(prefix, 0) != 0) {
    std::fprintf(stderr, "bare_server: --endpoint=unix:///path is required\n");
    return 2;
  }
  const std::string path = endpoint.substr(prefix.size());
  ::unlink(path.c_str());
  Identity identity;
  Node node;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  builder.RegisterService(&identity);
  builder.RegisterService(&node);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "bare_server: cannot serve on %s\n", path.c_str());
    return 1;
  }
  server->Wait();
  return 0;
}
