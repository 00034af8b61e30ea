/*
 * Keeps a small storage system in memory and answers its REST calls from there. Impl::Routes
 * receives each request and holds `mu` until the reply is built, so requests are played one at a
 * time; it answers the login calls itself and passes the rest to Api, which wants a live token.
 * CreateLun adds a LUN of size 0 and a task, and the LUN gets its size when a poll or FinishTask
 * ends that task with result 100. The public methods set up and read the same state under the same
 * lock. Apart from the 401 and 404 replies, failures travel as a code in the body, not as an HTTP
 * status.
 */
#include "test/sim/vesk_sim.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "test/sim/sim_rsa.h"

namespace lunbridge::sim {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kApi = "/open/api/v1/";
// Sent for a missing or unknown token as well as for an expired one.
constexpr const char* kExpired = "Token已过期,请重新登录";

// A creation task: it makes the LUN `name` in the storage volume `volumeId`.
struct Task {
  // A copy taken at creation, so a later SetTaskPlan does not change a task under way.
  VeskTaskPlan plan;
  std::string volumeId, name;
  // What the LUN's size becomes if the task succeeds.
  int64_t size = 0;
  int polls = 0;
  bool ended = false;
};

// The fields a client gets to see. What the create request carried besides, such as acl or
// policyId, is left out, and a test reads it through GetLun.
json LunJson(const VeskLun& l) {
  return {{"tid", l.tid},          {"name", l.name},         {"targetName", l.targetName},
          {"size", l.size},        {"volumeID", l.volumeId}, {"fileType", l.fileType}};
}

}  // namespace

struct VeskSim::Impl {
  explicit Impl(Options o) : options(o), http(o.tls) {}
  // Stops the server before any member goes away: its threads use the maps below, which are
  // destroyed before `http`.
  ~Impl() { http.Stop(); }

  Options options;
  SimServer http;
  SimRsaKey key;

  // Guards the state below. It is not recursive, so code running under Routes must not call
  // VeskSim's public methods that lock it.
  mutable std::mutex mu;
  std::map<std::string, std::string> users;   // name -> password
  std::set<std::string> nonces;               // handed out, not used yet
  std::map<std::string, bool> tokens;         // token -> expired
  // `tokens` is sorted by text, so the order of issue is kept separately.
  std::vector<std::string> tokenOrder, passwords, ciphertexts;
  int logins = 0;
  std::map<std::string, std::string> volumes, policies;  // name -> id
  std::vector<VeskLun> luns;
  int64_t nextTid = 1;
  std::map<std::string, Task> tasks;
  int nextTask = 1;
  VeskTaskPlan taskPlan;

  // ---- helpers, called with mu held ----

  VeskLun* FindLun(const std::string& volumeId, const std::string& name) {
    // The volume and the name identify a LUN together; two volumes may hold the same name. The
    // pointer returned is good only until `luns` next grows or shrinks, and only under the lock.
    for (auto& l : luns) {
      if (l.volumeId == volumeId && l.name == name) return &l;
    }
    return nullptr;
  }
  bool KnownVolumeId(const std::string& id) const {
    return std::any_of(volumes.begin(), volumes.end(), [&](const auto& v) { return v.second == id; });
  }

  static void Reply(httplib::Response& res, const json& j) { res.set_content(j.dump(), "application/json"); }
  static void Ok(httplib::Response& res, const json& data) { Reply(res, {{"code", 0}, {"message", "success"}, {"data", data}}); }
  // Leaves the HTTP status alone: a caller that wants 401 or 404 sets it first.
  static void Fail(httplib::Response& res, int code, const char* message) {
    Reply(res, {{"code", code}, {"message", message}});
  }

  // ---- login ----

  void Login(const httplib::Request& req, httplib::Response& res) {
    // Parsing without exceptions: a malformed body is no object, and str then yields an empty text
    // for each field.
    const json body = json::parse(req.body, nullptr, false);
    auto str = [&](const char* k) {
      return body.is_object() && body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : std::string();
    };
    const std::string cipher = str("auth");
    // Recorded before any check, so refused logins show up too. The right password with a used
    // nonce adds one entry each to `ciphertexts` and `passwords`, gets 10002 and leaves `logins`
    // as it was.
    ciphertexts.push_back(cipher);
    AddSecret(cipher);
    const std::optional<std::string> plain = key.Decrypt(cipher);
    if (plain) passwords.push_back(*plain);
    // A nonce counts once, whether the login succeeds or not.
    if (nonces.erase(str("rand")) == 0) return Fail(res, 10002, "invalid rand");
    const auto u = users.find(str("userName"));
    // An unknown user, a wrong password and an undecryptable text get the same answer. The nonce
    // is spent by now, so another try needs a new one.
    if (!plain || u == users.end() || u->second != *plain) return Fail(res, 10001, "wrong user name or password");
    ++logins;
    const std::string token = RandomHex(24);
    AddSecret(token);
    // Earlier tokens stay valid: several sessions can be live at once.
    tokens[token] = false;
    tokenOrder.push_back(token);
    Ok(res, {{"token", token}});
  }

  bool Authorized(const httplib::Request& req) const {
    const auto it = tokens.find(req.get_header_value("Token"));
    return it != tokens.end() && !it->second;
  }

  // ---- storage calls ----

  void CreateLun(const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return Fail(res, 10400, "bad request");
    auto str = [&](const char* k) { return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : ""; };
    // Anything but a JSON integer counts as 0, so a size sent as the text "5" is refused below.
    auto num = [&](const char* k) { return body.contains(k) && body[k].is_number_integer() ? body[k].get<int64_t>() : 0; };
    VeskLun l;
    l.volumeId = str("volumeID");
    l.name = str("name");
    l.requestedSize = num("size");
    if (!KnownVolumeId(l.volumeId) || l.name.empty() || l.requestedSize < 1) {
      return Fail(res, 30002, "invalid storage volume, name or size");
    }
    VeskLun* existing = FindLun(l.volumeId, l.name);
    // Only a leftover may be replaced: size 0 and no task running. Say "a" is created with tid 1
    // and task "1": a second request gets 30005 while the task runs. If the task ends with -1, the
    // next request is accepted, keeps tid 1 and gets task "2".
    if (existing && (existing->size > 0 || TaskRunsFor(l.volumeId, l.name))) {
      return Fail(res, 30005, "target already exists");
    }
    l.tid = existing ? existing->tid : nextTid++;
    l.targetName = "iqn.2020-01.com.vesk.sim:" + l.name;
    l.description = str("description");
    l.acl = str("acl");
    l.policyId = str("policyID");
    l.isAssign = num("isAssign");
    l.isClientsAccess = num("isClientsAccess");
    l.preallocate = num("preallocate");
    if (existing) *existing = l;
    else luns.push_back(l);
    const std::string id = std::to_string(nextTask++);
    // The requested size goes to the task; the LUN itself still shows 0.
    tasks[id] = Task{taskPlan, l.volumeId, l.name, l.requestedSize};
    Ok(res, {{"taskID", id}});
  }

  // No clock is involved: a task that is neither polled to its end nor finished by the test counts
  // as running for good.
  bool TaskRunsFor(const std::string& vol, const std::string& name) const {
    return std::any_of(tasks.begin(), tasks.end(),
                       [&](const auto& t) { return !t.second.ended && t.second.volumeId == vol && t.second.name == name; });
  }

  // The task's end: a LUN made gets its size; a failed one stays at 0.
  void End(Task& t) {
    // A task takes effect once; later polls and FinishTask calls change no LUN.
    if (t.ended) return;
    t.ended = true;
    // The LUN may have been deleted while its task ran; then there is nothing to update.
    if (VeskLun* l = FindLun(t.volumeId, t.name); l && t.plan.result == 100) l->size = t.size;
  }

  void Poll(const std::string& id, httplib::Response& res) {
    const auto it = tasks.find(id);
    if (it == tasks.end()) return Fail(res, 40004, "task not found");
    Task& t = it->second;
    // Counts this poll before comparing. With pollsBeforeDone 3, running 50 and result 100, polls
    // one and two report 50 and the third reports 100, as do all later ones. After FinishTask the
    // very next poll reports the result.
    ++t.polls;
    const bool done = t.ended || t.polls >= t.plan.pollsBeforeDone;
    if (done) End(t);
    Ok(res, {{"progress", done ? t.plan.result : t.plan.running}, {"message", done ? t.plan.message : "running"}});
  }

  void Api(const httplib::Request& req, httplib::Response& res) {
    // Routes has checked the prefix, so cutting it off by length is valid: "/open/api/v1/logs/7"
    // becomes "logs/7".
    const std::string p = req.path.substr(std::string_view(kApi).size());
    // Comes before the path is looked at, so an unknown call without a live token gets 401, not
    // 404.
    if (!Authorized(req)) {
      res.status = 401;
      return Fail(res, 10003, kExpired);
    }
    if (req.method == "GET" && p == "storage/kt/policy/volumepolicy") {
      const auto v = volumes.find(req.get_param_value("volumeName"));
      if (v == volumes.end()) return Fail(res, 30001, "storage volume not found");
      std::string policyId;
      // The policy is optional: without a name the reply carries an empty policyID. The volume is
      // checked first, so its error wins when both are unknown.
      if (const std::string policy = req.get_param_value("policyName"); !policy.empty()) {
        const auto po = policies.find(policy);
        if (po == policies.end()) return Fail(res, 30003, "storage policy not found");
        policyId = po->second;
      }
      return Ok(res, {{"policyID", policyId}, {"volumeID", v->second}});
    }
    if (p == "storage/kt/iscsi/target" || p == "storage/kt/iscsi/findtarget") {
      if (req.method == "POST" && p == "storage/kt/iscsi/target") return CreateLun(req, res);
      if (req.method == "DELETE" && p == "storage/kt/iscsi/target") {
        const json body = json::parse(req.body, nullptr, false);
        const std::string vol = body.is_object() ? body.value("volumeID", "") : "";
        const std::string name = body.is_object() ? body.value("name", "") : "";
        if (!FindLun(vol, name)) return Fail(res, 30004, "target not found");
        // Tasks are left in place, so the task of a deleted LUN can still be polled.
        luns.erase(std::remove_if(luns.begin(), luns.end(),
                                  [&](const VeskLun& l) { return l.volumeId == vol && l.name == name; }),
                   luns.end());
        return Ok(res, 1);
      }
      if (req.method == "GET") {
        const VeskLun* l = FindLun(req.get_param_value("volumeID"), req.get_param_value("name"));
        // The two lookups differ on a missing LUN: findtarget replies with code 0 and errno "5",
        // while target fails with 30004.
        if (p == "storage/kt/iscsi/findtarget") {
          json data = l ? LunJson(*l) : json::object();
          data["errno"] = l ? "0" : "5";
          return Ok(res, data);
        }
        if (!l) return Fail(res, 30004, "target not found");
        return Ok(res, LunJson(*l));
      }
    }
    if (req.method == "GET" && p.rfind("logs/", 0) == 0) return Poll(p.substr(5), res);
    res.status = 404;
    Fail(res, 404, "not found");
  }

  void Routes(const httplib::Request& req, httplib::Response& res) {
    // Held for the whole request, as the helpers expect. A fault's delay has passed before this
    // point, so it does not block other calls.
    std::lock_guard<std::mutex> lock(mu);
    if (req.path.rfind(kApi, 0) != 0) {
      res.status = 404;
      return Fail(res, 404, "not found");
    }
    const std::string p = req.path.substr(std::string_view(kApi).size());
    // The login calls are matched before Api, because a client has no token yet when it makes
    // them.
    if (req.method == "GET" && p == "auth/publickey") return Ok(res, {{"publickey", key.PublicPem()}});
    if (req.method == "GET" && p == "auth/rand") {
      const std::string nonce = RandomHex(16);
      AddSecret(nonce);
      nonces.insert(nonce);
      return Ok(res, {{"rand", nonce}});
    }
    if (req.method == "POST" && p == "auth/login") return Login(req, res);
    Api(req, res);
  }
};

VeskSim::VeskSim() : VeskSim(Options{}) {}
VeskSim::VeskSim(Options options) : impl_(std::make_unique<Impl>(options)) {}
VeskSim::~VeskSim() { Stop(); }

platform::Error VeskSim::Start(int port) {
  // The key must exist before the listener runs, since the first request may ask for it. It is not
  // changed while serving, so PublicKeyPem reads it without the lock.
  if (platform::Error err = impl_->key.Generate(impl_->options.rsaBits)) return err;
  return impl_->http.Start(port, "vesk-sim",
                           [this](const httplib::Request& req, httplib::Response& res) { impl_->Routes(req, res); },
                           nullptr);
}
void VeskSim::Stop() { impl_->http.Stop(); }
std::string VeskSim::BaseUrl() const { return impl_->http.BaseUrl(); }
int VeskSim::Port() const { return impl_->http.Port(); }
std::string VeskSim::CaFile() const { return impl_->http.CaFile(); }

void VeskSim::AddUser(const std::string& name, const std::string& password) {
  AddSecret(password);
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->users[name] = password;
}
void VeskSim::ExpireTokens() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Marks the tokens instead of dropping them. A login after this gets a live token again.
  for (auto& [t, expired] : impl_->tokens) expired = true;
}
std::string VeskSim::PublicKeyPem() const { return impl_->key.PublicPem(); }
std::vector<std::string> VeskSim::LoginPasswords() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->passwords;
}
std::vector<std::string> VeskSim::LoginCiphertexts() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->ciphertexts;
}
std::vector<std::string> VeskSim::Tokens() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->tokenOrder;
}
int VeskSim::Logins() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->logins;
}

void VeskSim::AddVolume(const std::string& name, const std::string& id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->volumes[name] = id;
}
void VeskSim::AddPolicy(const std::string& name, const std::string& id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->policies[name] = id;
}
void VeskSim::PutLun(const VeskLun& lun) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Takes the LUN as given, with no task: a size above 0 is visible at once. A LUN of the same
  // volume and name is overwritten.
  if (VeskLun* l = impl_->FindLun(lun.volumeId, lun.name)) {
    *l = lun;
  } else {
    impl_->luns.push_back(lun);
  }
  // Keeps new tids clear of the one put here: after a LUN with tid 7, the next one created gets at
  // least 8.
  impl_->nextTid = std::max(impl_->nextTid, lun.tid + 1);
}
std::optional<VeskLun> VeskSim::GetLun(const std::string& volumeId, const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (const VeskLun* l = impl_->FindLun(volumeId, name)) return *l;
  return std::nullopt;
}
std::vector<VeskLun> VeskSim::Luns() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->luns;
}
void VeskSim::SetTaskPlan(const VeskTaskPlan& plan) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->taskPlan = plan;
}
int VeskSim::TaskPolls(const std::string& id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const auto it = impl_->tasks.find(id);
  // An unknown task also gives 0. Polls refused for their token are not counted here, though
  // Requests lists them.
  return it == impl_->tasks.end() ? 0 : it->second.polls;
}
void VeskSim::FinishTask(const std::string& id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const auto it = impl_->tasks.find(id);
  // Does not count as a poll; an unknown id is ignored.
  if (it != impl_->tasks.end()) impl_->End(it->second);
}

void VeskSim::SetFault(const std::string& method, const std::string& path, const Fault& fault) {
  // The path is the full one, such as "/open/api/v1/auth/login". Faults and recorded requests
  // belong to SimServer and its own mutex, so `mu` is not taken here.
  impl_->http.SetFault(method, path, fault);
}
void VeskSim::ClearFaults() { impl_->http.ClearFaults(); }
std::vector<RecordedRequest> VeskSim::Requests() const { return impl_->http.Requests(); }
std::vector<RecordedRequest> VeskSim::Requests(const std::string& path) const { return impl_->http.Requests(path); }
void VeskSim::ClearRequests() { impl_->http.ClearRequests(); }

}  // namespace lunbridge::sim
