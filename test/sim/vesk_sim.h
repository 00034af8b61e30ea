// VeskSim: a stand-in for the Vesk storage system's REST API, for tests. It
// serves HTTP or HTTPS (SimServer) on a loopback port and plays the calls
// the Vesk backend makes, all under "/open/api/v1/":
//
//   GET    auth/publickey                 {"publickey": PEM of the login key}
//   GET    auth/rand                      {"rand": a new one-time nonce}
//   POST   auth/login                     {"rand","userName",...,"auth"}: the nonce
//                                         must be one handed out and unused, and
//                                         "auth" must decrypt to the user's password
//   GET    storage/kt/policy/volumepolicy ?policyName=&volumeName=
//   GET    storage/kt/iscsi/target        ?name=&volumeID=   the LUN, or a code
//   GET    storage/kt/iscsi/findtarget    ?name=&volumeID=   "errno" "0" or "5"
//   POST   storage/kt/iscsi/target        creates a LUN through a task
//   GET    logs/<task id>                 the task's "progress" and "message"
//   DELETE storage/kt/iscsi/target        {"name","volumeID"} in the body
//
// Replies are {"code": 0 or a failure code, "message": text, "data": ...}.
// Every call but the first three needs a live session in the header
// "Token"; any other token (none, unknown, or expired by ExpireTokens) gets
// HTTP 401 with a message holding "Token已过期". A LUN being created shows
// "size" 0 until its task ends; a task that fails leaves it so, and a new
// create request for the name replaces it.
// Faults per method and path and the record of requests: SimServer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/platform/error.h"
#include "test/sim/sim_server.h"

namespace lunbridge::sim {

struct VeskLun {
  std::string volumeId;  // the storage volume's id
  std::string name;
  int64_t tid = 0;
  int64_t size = 0;  // whole GiB; 0 while it is being made
  std::string targetName;
  std::string fileType = "blockio";
  // What the create request carried.
  std::string description, acl, policyId;
  int64_t requestedSize = 0, isAssign = 0, isClientsAccess = 0, preallocate = 0;

  // A LUN as a test puts it on the simulator, the rest left at the defaults.
  static VeskLun Of(std::string volumeId, std::string name, int64_t tid, int64_t sizeGiB) {
    VeskLun l;
    l.volumeId = std::move(volumeId);
    l.name = std::move(name);
    l.tid = tid;
    l.size = sizeGiB;
    return l;
  }
};

// How a task goes: `running` for the first polls, then `result` with
// `message` on the poll numbered `pollsBeforeDone` (1: the first).
struct VeskTaskPlan {
  int pollsBeforeDone = 1;
  int64_t result = 100;  // 100 done, -1 failed
  int64_t running = 50;
  std::string message;
};

class VeskSim {
 public:
  struct Options {
    bool tls = false;
    int rsaBits = 2048;
  };
  VeskSim();
  explicit VeskSim(Options options);
  ~VeskSim();
  VeskSim(const VeskSim&) = delete;
  VeskSim& operator=(const VeskSim&) = delete;

  platform::Error Start(int port = 0);
  void Stop();
  std::string BaseUrl() const;
  int Port() const;
  std::string CaFile() const;

  // Accounts and login.
  void AddUser(const std::string& name, const std::string& password);
  void ExpireTokens();  // every session issued so far gets the expiry answer
  std::string PublicKeyPem() const;
  std::vector<std::string> LoginPasswords() const;    // decrypted, in order
  std::vector<std::string> LoginCiphertexts() const;  // as received
  std::vector<std::string> Tokens() const;            // handed out, in order
  int Logins() const;                                 // successful ones

  // Storage.
  void AddVolume(const std::string& name, const std::string& id);
  void AddPolicy(const std::string& name, const std::string& id);
  void PutLun(const VeskLun& lun);
  std::optional<VeskLun> GetLun(const std::string& volumeId, const std::string& name) const;
  std::vector<VeskLun> Luns() const;
  void SetTaskPlan(const VeskTaskPlan& plan);  // for tasks of later create requests
  int TaskPolls(const std::string& id) const;
  // Ends a task now with its plan's result, as the storage system does
  // whether anyone polls or not; later polls report that result.
  void FinishTask(const std::string& id);

  void SetFault(const std::string& method, const std::string& path, const Fault& fault);
  void ClearFaults();
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& path) const;
  void ClearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lunbridge::sim
