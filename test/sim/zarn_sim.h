// ZarnSim: a stand-in for the Zarn storage system's management API, for
// tests. It serves HTTP or HTTPS (with a CA made at start, see CaFile) on a
// loopback port and plays the calls the Zarn backend makes:
//
//   GET  /login                                  page with window.RSAModulus = '<hex>'
//   POST /token                                  {"username","password"}: the password
//                                                decrypted with the simulator's RSA key
//   GET  /api/pools/kt_get_pool_and_policy_id    ?policy_name=&pool_name=
//   GET  /api/luns/kt_get_lun_info               ?lun_name=&pool_id=
//   POST /api/luns/kt_create_lun_for_csi         creates a LUN through a task
//   POST /api/luns/kt_delete_lun_for_csi         deletes one ("data" "" when absent)
//   POST /api/luns/kt_expand_lun_for_csi         grows one through a task
//   GET  /api/kt_tasks/<id>, /api/tasks/<id>     task state: "running" until done
//   GET  /api/luns/kt_lun_get_all_clients/<tid>  the LUN's client connections
//
// Sessions: a login answers one Set-Cookie value (session cookie), two (session
// cookie and CSRF cookie; later requests must send "X-Csrf-Token") or three,
// as set. Requests with an unknown or expired session get HTTP 401.
// Faults can be set per method and path (status, body, delay, body cut off
// after the headers). Every request but the control calls is recorded.
//
// Control calls for scripted use (the standalone zarn_sim_server):
//   POST /_sim/scenario  a scenario (ApplyScenario), POST /_sim/expire,
//   GET /_sim/requests   the record, GET /_sim/state   pools, LUNs, tasks.
// Thread-safe; the simulator never logs through the driver's logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/platform/error.h"
#include "test/sim/sim_server.h"

namespace lunbridge::sim {

struct SimLun {
  std::string poolId;
  std::string name;
  int64_t tid = 0;
  double size = 0;  // GiB
  std::string status = "available";
  std::string desc;
  std::vector<std::string> acl;
  int64_t type = 0;
  int64_t cluster = 0;
  std::string policyId;

  // A LUN as a test puts it on the simulator, the rest left at the defaults.
  static SimLun Of(std::string poolId, std::string name, int64_t tid, double size,
                   std::string status = "available") {
    SimLun l;
    l.poolId = std::move(poolId);
    l.name = std::move(name);
    l.tid = tid;
    l.size = size;
    l.status = std::move(status);
    return l;
  }
};

// How a task goes: "running" (or `running`) for the first polls, then `result`.
struct TaskPlan {
  int pollsBeforeDone = 1;  // the poll that reports the result: 1 = the first
  std::string result = "success";
  std::string running = "running";
};

class ZarnSim {
 public:
  struct Options {
    bool tls = false;
    int rsaBits = 2048;
    SimCapacity capacity{};
  };
  ZarnSim();
  explicit ZarnSim(Options options);
  ~ZarnSim();
  ZarnSim(const ZarnSim&) = delete;
  ZarnSim& operator=(const ZarnSim&) = delete;

  // Serves on 127.0.0.1:`port` (0: any free port) until Stop.
  platform::Error Start(int port = 0);
  void Stop();
  std::string BaseUrl() const;  // "http(s)://127.0.0.1:<port>"
  int Port() const;
  std::string CaFile() const;   // the CA certificate to trust (TLS only)

  // Accounts and login.
  void AddUser(const std::string& name, const std::string& password);
  void SetCookieValues(int n);  // 1 (default), 2 or 3 Set-Cookie values per login
  void SetLoginCookies(std::vector<std::string> raw);  // exact values instead
  void ExpireTokens();          // every session issued so far answers 401
  void SetUnauthorizedBody(std::string body);  // body of those 401 replies
  std::string ModulusHex() const;
  std::vector<std::string> LoginPasswords() const;    // decrypted, in order
  std::vector<std::string> LoginCiphertexts() const;  // as received
  int Logins() const;                                 // successful ones

  // Storage.
  void AddPool(const std::string& name, const std::string& id);
  void AddPolicy(const std::string& name, const std::string& id);
  void PutLun(const SimLun& lun);
  std::optional<SimLun> GetLun(const std::string& poolId, const std::string& name) const;
  std::vector<SimLun> Luns() const;
  std::string AddTask(const TaskPlan& plan);  // returns the new task's id
  void SetTaskPlan(const TaskPlan& plan);     // for tasks of later create/delete/expand calls
  int TaskPolls(const std::string& id) const;
  // Ends a task now with its plan's result, as the storage system does
  // whether anyone polls or not; later polls report that result.
  void FinishTask(const std::string& id);
  void SetConnections(int64_t tid, std::vector<std::pair<std::string, int64_t>> conns);

  // Faults for requests of `method` to `path` (exact, without query).
  void SetFault(const std::string& method, const std::string& path, const Fault& fault);
  void ClearFaults();

  // The record of requests.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& path) const;
  void ClearRequests();
  size_t Connections() const;  // connections the recorded requests came on

  // A scenario as JSON (see zarn_sim_server.cpp for the format).
  platform::Error ApplyScenario(const nlohmann::json& scenario);
  nlohmann::json StateJson() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lunbridge::sim
