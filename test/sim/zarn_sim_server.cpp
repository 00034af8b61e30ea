// zarn_sim_server: the Zarn simulator as a program, for tests that run the
// driver binary beside it.
//
//   zarn_sim_server [--port N] [--tls] [--rsa-bits N] [--scenario FILE]
//
// Serves on 127.0.0.1 (port 0: any free port) until SIGTERM or SIGINT and
// prints one JSON line to standard output once it listens:
//   {"base_url":"https://127.0.0.1:40123","ca_file":"/tmp/zarn-sim-x/ca.pem"}
// A scenario (file, or later POST /_sim/scenario) is one JSON object:
//   {"users": {"admin": "secret"}, "cookieValues": 1 | 2 | 3,
//    "pools": {"pool-a": "pid-1"}, "policies": {"gold": "pol-1"},
//    "luns": [{"pool_id": "pid-1", "name": "pvc-1", "tid": 5, "size": 1.5, "status": "available"}],
//    "taskPlan": {"polls": 2, "result": "success", "running": "running"},
//    "connections": {"5": [{"acl_ip": "10.0.0.1", "link_status": 1}]},
//    "faults": [{"method": "GET", "path": "/login", "status": 500, "body": "x",
//                "delay_ms": 0, "cut_body": false, "times": -1}],
//    "expire": true}
// Control calls: POST /_sim/scenario, POST /_sim/expire, GET /_sim/requests,
// GET /_sim/state (see zarn_sim.h).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "test/sim/zarn_sim.h"

int main(int argc, char** argv) {
  lunbridge::sim::ZarnSim::Options options;
  int port = 0;
  std::string scenario;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "zarn_sim_server: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--tls") options.tls = true;
    else if (a == "--rsa-bits") options.rsaBits = std::atoi(next().c_str());
    else if (a == "--scenario") scenario = next();
    else {
      std::cerr << "usage: zarn_sim_server [--port N] [--tls] [--rsa-bits N] [--scenario FILE]\n";
      return 2;
    }
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  lunbridge::sim::ZarnSim sim(options);
  if (!scenario.empty()) {
    std::ifstream f(scenario);
    std::stringstream text;
    text << f.rdbuf();
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    if (!f || j.is_discarded()) {
      std::cerr << "zarn_sim_server: cannot read scenario " << scenario << "\n";
      return 2;
    }
    if (auto err = sim.ApplyScenario(j)) {
      std::cerr << "zarn_sim_server: " << err.message() << "\n";
      return 2;
    }
  }
  if (auto err = sim.Start(port)) {
    std::cerr << "zarn_sim_server: " << err.message() << "\n";
    return 1;
  }
  std::cout << nlohmann::json{{"base_url", sim.BaseUrl()}, {"ca_file", sim.CaFile()}}.dump() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  sim.Stop();
  return 0;
}
