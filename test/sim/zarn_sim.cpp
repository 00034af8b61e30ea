/*
 * Answers storage management calls from in-memory tables and turns slow operations into tasks that
 * move on only when polled or finished by hand. Start generates the RSA key and then serves;
 * requests reach Routes, which takes the mutex mu and passes them to the login page, Login or Api.
 * Login stores a session under its cookie text, and Api looks that session up before it considers
 * the path. Create, delete and expand register a Task whose callback changes the LUN table later,
 * at the completing poll or in FinishTask. Control calls use the public methods, which lock mu
 * themselves where they touch the tables, so those must not be called with mu held.
 */
#include "test/sim/zarn_sim.h"

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "test/sim/sim_rsa.h"

namespace lunbridge::sim {
namespace {

using json = nlohmann::ordered_json;

struct Session {
  std::string user;
  std::string csrf;  // empty for one-value logins
  // Set by ExpireTokens. The entry stays in the map and Authorized passes over it, so an expired
  // cookie is answered just like an unknown one.
  bool expired = false;
};

struct Task {
  // Copied when the task is made, so a later SetTaskPlan does not change a task already under way.
  TaskPlan plan;
  int polls = 0;
  // Guards onDone: a poll and FinishTask can both complete a task, and whichever comes first sets
  // this before it runs the callback.
  bool applied = false;
  std::function<void(bool success)> onDone;  // runs once, under the lock
};

// Holds just the fields the LUN info call returns; the description, ACL, cluster and policy can be
// seen through StateJson instead.
json LunJson(const SimLun& l) {
  return {{"tid", l.tid}, {"name", l.name}, {"size", l.size}, {"status", l.status}};
}

}  // namespace

struct ZarnSim::Impl {
  explicit Impl(Options o) : options(o), http(o.tls, o.capacity) {}
  Options options;
  SimServer http;

  SimRsaKey key;
  // Written by Start before serving begins, then read by the login page.
  std::string modulus;

  // Guards the tables and settings below. It is not recursive, so code that runs under it, task
  // callbacks included, must use the Impl helpers and not the locking methods of ZarnSim.
  mutable std::mutex mu;
  std::map<std::string, std::string> users;
  int cookieValues = 1;
  // When set, takes precedence over cookieValues until SetCookieValues clears it.
  std::optional<std::vector<std::string>> rawCookies;
  std::map<std::string, Session> sessions;  // session cookie value -> session
  std::string unauthorizedBody = "Unauthorized";
  std::vector<std::string> passwords, ciphertexts;
  int logins = 0;
  std::map<std::string, std::string> pools, policies;  // name -> id
  std::vector<SimLun> luns;
  // The tid for the next new LUN. PutLun pushes it past the tids that tests choose, so that
  // created LUNs do not reuse them.
  int64_t nextTid = 1;
  std::map<std::string, Task> tasks;
  // NewTask and AddTask both draw from this counter, so their ids never collide.
  int nextTask = 1;
  TaskPlan taskPlan;
  std::map<int64_t, std::vector<std::pair<std::string, int64_t>>> connections;

  // Members are destroyed in reverse order, so http would outlive mu and the tables. Stopping it
  // here comes first, while the state its handlers use still exists.
  ~Impl() { http.Stop(); }

  // ---- helpers, called with mu held ----

  SimLun* FindLun(const std::string& poolId, const std::string& name) {
    for (auto& l : luns) {
      if (l.poolId == poolId && l.name == name) return &l;
    }
    return nullptr;
  }

  // Registers a task under the current taskPlan and returns its id for the reply. Nothing is
  // changed in the LUN table until the callback runs with true for the result "success" and false
  // for any other.
  std::string NewTask(std::function<void(bool)> onDone) {
    const std::string id = std::to_string(nextTask++);
    tasks[id] = Task{taskPlan, 0, false, std::move(onDone)};
    return id;
  }

  // The session a request carries, when it is valid.
  bool Authorized(const httplib::Request& req) {
    const std::string cookie = req.get_header_value("Cookie");
    size_t pos = 0;
    while (pos < cookie.size()) {
      size_t end = cookie.find(';', pos);
      if (end == std::string::npos) end = cookie.size();
      std::string pair = cookie.substr(pos, end - pos);
      // For a pair of blanks only, find_first_not_of gives npos and the whole text goes; the next
      // line then computes npos + 1 = 0 and erases from the start of an empty string, which is
      // allowed.
      pair.erase(0, pair.find_first_not_of(' '));
      pair.erase(pair.find_last_not_of(' ') + 1);
      pos = end + 1;
      const auto it = sessions.find(pair);
      if (it == sessions.end() || it->second.expired) continue;
      // Sessions from one-value logins have an empty csrf and skip this check. For the others a
      // right cookie with a missing or different X-Csrf-Token does not count.
      if (!it->second.csrf.empty() && req.get_header_value("X-Csrf-Token") != it->second.csrf) continue;
      return true;
    }
    return false;
  }

  // ---- routes, called with mu held; fill status and body ----

  void Login(const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object and
    // so ends in the "bad request" reply.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("username") || !body.contains("password") ||
        !body["username"].is_string() || !body["password"].is_string()) {
      res.set_content(R"({"success":0,"msg":"bad request"})", "application/json");
      return;
    }
    const std::string user = body["username"].get<std::string>();
    const std::string cipher = body["password"].get<std::string>();
    // Recorded before decryption, while passwords takes only what decrypts, right or wrong. Three
    // well-formed attempts, one of them undecryptable, leave three ciphertexts, two passwords and
    // at most two logins.
    ciphertexts.push_back(cipher);
    AddSecret(cipher);
    const std::optional<std::string> plain = key.Decrypt(cipher);
    if (plain) passwords.push_back(*plain);
    const auto u = users.find(user);
    if (!plain || u == users.end() || u->second != *plain) {
      res.set_content(R"({"success":0,"msg":"wrong user name or password"})", "application/json");
      return;
    }
    ++logins;
    // Raw cookies are sent exactly as given and no session is stored for them, so they do not by
    // themselves open the API.
    if (rawCookies) {
      for (const auto& c : *rawCookies) res.set_header("Set-Cookie", c);
    } else {
      const std::string sid = RandomHex(16), csrf = RandomHex(16);
      AddSecret(sid);
      // The token is kept only when it is also sent as a cookie; the empty string tells Authorized
      // not to ask for it.
      Session s{user, cookieValues >= 2 ? csrf : "", false};
      if (cookieValues == 1) {
        // The key must equal the text the client sends back in its Cookie header, so it has the
        // name and value but not the attributes such as Path.
        sessions["QVSESSID=" + sid] = s;
        res.set_header("Set-Cookie", "QVSESSID=" + sid + "; Path=/; HttpOnly");
      } else {
        AddSecret(csrf);
        sessions["quorvel_sid=" + sid] = s;
        res.set_header("Set-Cookie", "quorvel_sid=" + sid + "; Path=/; HttpOnly");
        res.set_header("Set-Cookie", "csrftoken=" + csrf + "; Path=/");
        // The third cookie belongs to no session; Authorized passes over it when a client returns
        // it.
        if (cookieValues >= 3) res.set_header("Set-Cookie", "extra=" + RandomHex(4) + "; Path=/");
      }
    }
    res.set_content(R"({"success":1,"msg":"ok"})", "application/json");
  }

  void Reply(httplib::Response& res, const json& j) { res.set_content(j.dump(), "application/json"); }

  void Api(const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    // Comes before the path is looked at, so an unknown path without a valid session gets 401 and
    // not 404.
    if (!Authorized(req)) {
      res.status = 401;
      res.set_content(unauthorizedBody, "text/plain");
      return;
    }
    json body = req.method == "POST" ? json::parse(req.body, nullptr, false) : json();
    // Gives an empty string for a missing key, a value of another type or a body that is no
    // object, so the routes need to test only for empty.
    auto str = [&](const char* k) {
      return body.is_object() && body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : std::string();
    };
    auto fail = [&](const char* msg) { Reply(res, {{"success", 0}, {"message", msg}}); };

    if (req.method == "GET" && p == "/api/pools/kt_get_pool_and_policy_id") {
      const std::string pool = req.get_param_value("pool_name"), policy = req.get_param_value("policy_name");
      const auto pi = pools.find(pool);
      // The pool is checked first: when both names are unknown, the reply names the pool. An empty
      // policy name is accepted and gives an empty policy_id.
      if (pi == pools.end()) return fail("pool not found");
      std::string policyId;
      if (!policy.empty()) {
        const auto po = policies.find(policy);
        if (po == policies.end()) return fail("policy not found");
        policyId = po->second;
      }
      return Reply(res, {{"success", 1}, {"message", ""}, {"data", {{"policy_id", policyId}, {"volume_id", pi->second}}}});
    }
    if (req.method == "GET" && p == "/api/luns/kt_get_lun_info") {
      const SimLun* l = FindLun(req.get_param_value("pool_id"), req.get_param_value("lun_name"));
      if (!l) return fail("lun not found");
      return Reply(res, {{"success", 1}, {"message", ""}, {"data", LunJson(*l)}});
    }
    if (req.method == "POST" && p == "/api/luns/kt_create_lun_for_csi") {
      // Despite its key, "vol_name" carries the pool's id, the "volume_id" from the pool lookup,
      // and is compared with the ids below rather than with the names.
      const std::string pool = str("vol_name"), name = str("name");
      bool knownPool = false;
      for (const auto& [n, id] : pools) knownPool = knownPool || id == pool;
      // A name that is not empty also proves that the body is an object, which body.value and
      // body.contains below rely on.
      if (!knownPool || name.empty()) return fail("invalid pool or name");
      SimLun* existing = FindLun(pool, name);
      // Only a LUN whose creation failed can be created again. One still "creating" or already
      // "available" is refused.
      if (existing && existing->status != "create_fail") return fail("lun exists");
      SimLun l;
      l.poolId = pool;
      l.name = name;
      // A retry keeps the tid of the failed LUN and overwrites its entry in place, so no number is
      // used up and the pool does not get two LUNs of one name.
      l.tid = existing ? existing->tid : nextTid++;
      l.size = body.value("size", 0.0);
      // The LUN can be found from now on with this status; the task's callback moves it to
      // "available" or "create_fail".
      l.status = "creating";
      l.desc = str("desc");
      l.type = body.value("type", int64_t{0});
      l.cluster = body.value("cluster", int64_t{0});
      l.policyId = str("policy_id");
      if (body.contains("acl_ip") && body["acl_ip"].is_array()) {
        for (const auto& a : body["acl_ip"]) l.acl.push_back(a.is_string() ? a.get<std::string>() : "");
      }
      if (existing) *existing = l;
      else luns.push_back(l);
      // Captures pool and name, not a pointer: by the time the task ends, the vector may have
      // moved its elements or the LUN may be gone, in which case nothing happens.
      const std::string id = NewTask([this, pool, name](bool ok) {
        if (SimLun* x = FindLun(pool, name)) x->status = ok ? "available" : "create_fail";
      });
      return Reply(res, {{"success", 1}, {"message", ""}, {"data", id}});
    }
    if (req.method == "POST" && p == "/api/luns/kt_delete_lun_for_csi") {
      const std::string pool = str("pool_id"), name = str("lun_name");
      // A missing LUN counts as deleted: success with an empty task id, so there is nothing to
      // poll.
      if (!FindLun(pool, name)) return Reply(res, {{"success", 1}, {"message", ""}, {"data", ""}});
      // The LUN stays visible until the task succeeds, and a failed task leaves it as it was.
      const std::string id = NewTask([this, pool, name](bool ok) {
        if (!ok) return;
        luns.erase(std::remove_if(luns.begin(), luns.end(),
                                  [&](const SimLun& l) { return l.poolId == pool && l.name == name; }),
                   luns.end());
      });
      return Reply(res, {{"success", 1}, {"message", ""}, {"data", id}});
    }
    if (req.method == "POST" && p == "/api/luns/kt_expand_lun_for_csi") {
      const std::string name = str("lun_name");
      const double size = body.is_object() && body.contains("expand_size") && body["expand_size"].is_number()
                              ? body["expand_size"].get<double>()
                              : 0;
      // The request carries no pool, so the first LUN of that name is taken. Its pool is then
      // captured so that the callback finds the same one.
      const auto it = std::find_if(luns.begin(), luns.end(), [&](const SimLun& l) { return l.name == name; });
      if (it == luns.end()) return fail("lun not found");
      const std::string pool = it->poolId;
      const std::string id = NewTask([this, pool, name, size](bool ok) {
        // The size given is the new total, not an increment: a LUN of 10 expanded with expand_size
        // 20 ends at 20. A failed task leaves the old size.
        if (SimLun* x = FindLun(pool, name); x && ok) x->size = size;
      });
      return Reply(res, {{"success", 1}, {"message", ""}, {"data", id}});
    }
    // Both prefixes read the same task table, so "/api/tasks/7" and "/api/kt_tasks/7" advance the
    // same poll count.
    for (const char* prefix : {"/api/kt_tasks/", "/api/tasks/"}) {
      if (req.method == "GET" && p.rfind(prefix, 0) == 0) {
        const auto it = tasks.find(p.substr(std::string_view(prefix).size()));
        if (it == tasks.end()) return fail("task not found");
        Task& t = it->second;
        ++t.polls;
        // The current poll is already counted. With pollsBeforeDone 3, polls one and two report
        // progress 33 and 66 with the running text, and the third reports 100 with the result; 0
        // or 1 finishes at the first poll.
        const bool done = t.polls >= t.plan.pollsBeforeDone;
        // The effect is applied before this reply is built, so a client that sees the final status
        // also finds the LUN table changed.
        if (done && !t.applied) {
          t.applied = true;
          if (t.onDone) t.onDone(t.plan.result == "success");
        }
        const int64_t progress = done ? 100 : 100 * t.polls / std::max(1, t.plan.pollsBeforeDone);
        return Reply(res, {{"success", 1},
                           {"message", ""},
                           {"data", {{"progress", progress}, {"status", done ? t.plan.result : t.plan.running}}}});
      }
    }
    if (req.method == "GET" && p.rfind("/api/luns/kt_lun_get_all_clients/", 0) == 0) {
      json list = json::array();
      const std::string tid = p.substr(std::string_view("/api/luns/kt_lun_get_all_clients/").size());
      // A tid without connections gives an empty list. The lookup by [] may add an empty entry to
      // the map, so it needs mu held like any write.
      for (const auto& [ip, st] : connections[std::atoll(tid.c_str())]) list.push_back({{"acl_ip", ip}, {"link_status", st}});
      return Reply(res, {{"success", 1}, {"message", ""}, {"data", list}});
    }
    res.status = 404;
    res.set_content("not found", "text/plain");
  }

  // Runs without mu, because the methods it calls on self take it themselves; locking here would
  // deadlock.
  void Control(const httplib::Request& req, httplib::Response& res, ZarnSim& self) {
    if (req.path == "/_sim/scenario" && req.method == "POST") {
      json j = json::parse(req.body, nullptr, false);
      platform::Error err = j.is_discarded() ? platform::Error("scenario is no JSON") : self.ApplyScenario(j);
      res.status = err ? 400 : 200;
      res.set_content(err ? err.message() : "ok", "text/plain");
    } else if (req.path == "/_sim/expire" && req.method == "POST") {
      self.ExpireTokens();
      res.set_content("ok", "text/plain");
    } else if (req.path == "/_sim/requests") {
      json list = json::array();
      for (const auto& r : self.Requests()) {
        json h = json::array();
        // Headers become [name, value] arrays and not object keys, so repeated names such as
        // several cookies all survive.
        for (const auto& [k, v] : r.headers) h.push_back({k, v});
        list.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", h}, {"body", r.body}});
      }
      res.set_content(list.dump(), "application/json");
    } else if (req.path == "/_sim/state") {
      res.set_content(self.StateJson().dump(), "application/json");
    } else {
      res.status = 404;
    }
  }

  void Routes(const httplib::Request& req, httplib::Response& res) {
    // Held for the whole request, so a request sees no half-made change and task callbacks run
    // under the lock.
    std::lock_guard<std::mutex> lock(mu);
    if (req.method == "GET" && req.path == "/login") {
      res.set_content("<html><head><script>\n  window.RSAModulus = '" + modulus +
                          "';\n  window.RSAExponent = '10001';\n</script></head><body>login</body></html>",
                      "text/html");
    } else if (req.method == "POST" && req.path == "/token") {
      Login(req, res);
    } else {
      Api(req, res);
    }
  }
};

ZarnSim::ZarnSim() : ZarnSim(Options{}) {}

ZarnSim::ZarnSim(Options options) : impl_(std::make_unique<Impl>(options)) {}

ZarnSim::~ZarnSim() { Stop(); }

// The key and modulus must be ready before the server listens, since the login page embeds the
// modulus. If key generation fails, nothing is served.
platform::Error ZarnSim::Start(int port) {
  Impl& m = *impl_;
  if (platform::Error err = m.key.Generate(m.options.rsaBits)) return err;
  m.modulus = m.key.ModulusHex();
  return m.http.Start(
      port, "zarn-sim", [this](const httplib::Request& req, httplib::Response& res) { impl_->Routes(req, res); },
      [this](const httplib::Request& req, httplib::Response& res) { impl_->Control(req, res, *this); });
}

void ZarnSim::Stop() { impl_->http.Stop(); }

std::string ZarnSim::BaseUrl() const { return impl_->http.BaseUrl(); }
int ZarnSim::Port() const { return impl_->http.Port(); }
std::string ZarnSim::CaFile() const { return impl_->http.CaFile(); }

void ZarnSim::AddUser(const std::string& name, const std::string& password) {
  AddSecret(password);
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->users[name] = password;
}
// Affects later logins only; sessions already issued keep the token rule they were made with.
void ZarnSim::SetCookieValues(int n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->cookieValues = n;
  impl_->rawCookies.reset();
}
void ZarnSim::SetLoginCookies(std::vector<std::string> raw) {
  for (const auto& c : raw) AddSecret(c);
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->rawCookies = std::move(raw);
}
// Logins made afterwards get new random ids and so are not affected.
void ZarnSim::ExpireTokens() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto& [k, s] : impl_->sessions) s.expired = true;
}
void ZarnSim::SetUnauthorizedBody(std::string body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->unauthorizedBody = std::move(body);
}
// Empty until Start has generated the key.
std::string ZarnSim::ModulusHex() const { return impl_->modulus; }
std::vector<std::string> ZarnSim::LoginPasswords() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->passwords;
}
std::vector<std::string> ZarnSim::LoginCiphertexts() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->ciphertexts;
}
int ZarnSim::Logins() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->logins;
}

void ZarnSim::AddPool(const std::string& name, const std::string& id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->pools[name] = id;
}
void ZarnSim::AddPolicy(const std::string& name, const std::string& id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->policies[name] = id;
}
// Replaces a LUN with the same pool and name, otherwise adds one. A tid of 5 moves nextTid to at
// least 6; a lower tid leaves it where it is.
void ZarnSim::PutLun(const SimLun& lun) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (SimLun* l = impl_->FindLun(lun.poolId, lun.name)) {
    *l = lun;
  } else {
    impl_->luns.push_back(lun);
  }
  impl_->nextTid = std::max(impl_->nextTid, lun.tid + 1);
}
std::optional<SimLun> ZarnSim::GetLun(const std::string& poolId, const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (const SimLun* l = impl_->FindLun(poolId, name)) return *l;
  return std::nullopt;
}
std::vector<SimLun> ZarnSim::Luns() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->luns;
}
// Makes a task with its own plan and no callback, so finishing it changes no LUN.
std::string ZarnSim::AddTask(const TaskPlan& plan) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const std::string id = std::to_string(impl_->nextTask++);
  impl_->tasks[id] = Task{plan, 0, false, nullptr};
  return id;
}
void ZarnSim::SetTaskPlan(const TaskPlan& plan) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->taskPlan = plan;
}
int ZarnSim::TaskPolls(const std::string& id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const auto it = impl_->tasks.find(id);
  return it == impl_->tasks.end() ? 0 : it->second.polls;
}
// Applies the effect now without counting a poll. Setting pollsBeforeDone to 0 makes the next poll
// report the result at once; a task already applied does not run its callback again.
void ZarnSim::FinishTask(const std::string& id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const auto it = impl_->tasks.find(id);
  if (it == impl_->tasks.end()) return;
  Task& t = it->second;
  t.plan.pollsBeforeDone = 0;
  if (!t.applied) {
    t.applied = true;
    if (t.onDone) t.onDone(t.plan.result == "success");
  }
}
void ZarnSim::SetConnections(int64_t tid, std::vector<std::pair<std::string, int64_t>> conns) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->connections[tid] = std::move(conns);
}

// Faults and the request record are kept by the server object, so these methods pass the call on
// without taking mu.
void ZarnSim::SetFault(const std::string& method, const std::string& path, const Fault& fault) {
  impl_->http.SetFault(method, path, fault);
}
void ZarnSim::ClearFaults() { impl_->http.ClearFaults(); }

std::vector<RecordedRequest> ZarnSim::Requests() const { return impl_->http.Requests(); }
std::vector<RecordedRequest> ZarnSim::Requests(const std::string& path) const { return impl_->http.Requests(path); }
void ZarnSim::ClearRequests() { impl_->http.ClearRequests(); }
size_t ZarnSim::Connections() const { return impl_->http.Connections(); }

// Applies the sections in a fixed order through the public setters, each of which locks for
// itself, so this must not hold mu. A wrong type or missing required key throws and becomes the
// returned error, with the sections before it already applied.
platform::Error ZarnSim::ApplyScenario(const nlohmann::json& s) {
  if (!s.is_object()) return platform::Error("scenario: not an object");
  try {
    if (s.contains("users")) {
      for (const auto& [name, pw] : s["users"].items()) AddUser(name, pw.get<std::string>());
    }
    if (s.contains("cookieValues")) SetCookieValues(s["cookieValues"].get<int>());
    if (s.contains("pools")) {
      for (const auto& [name, id] : s["pools"].items()) AddPool(name, id.get<std::string>());
    }
    if (s.contains("policies")) {
      for (const auto& [name, id] : s["policies"].items()) AddPolicy(name, id.get<std::string>());
    }
    if (s.contains("luns")) {
      for (const auto& l : s["luns"]) {
        SimLun lun;
        lun.poolId = l.at("pool_id").get<std::string>();
        lun.name = l.at("name").get<std::string>();
        lun.tid = l.value("tid", int64_t{1});
        lun.size = l.value("size", 1.0);
        lun.status = l.value("status", std::string("available"));
        PutLun(lun);
      }
    }
    if (s.contains("taskPlan")) {
      const auto& t = s["taskPlan"];
      SetTaskPlan(TaskPlan{t.value("polls", 1), t.value("result", std::string("success")),
                           t.value("running", std::string("running"))});
    }
    if (s.contains("connections")) {
      for (const auto& [tid, list] : s["connections"].items()) {
        std::vector<std::pair<std::string, int64_t>> conns;
        for (const auto& c : list) conns.emplace_back(c.at("acl_ip").get<std::string>(), c.value("link_status", int64_t{1}));
        // JSON object keys are strings, so "5" becomes tid 5. A key that is no number makes stoll
        // throw, which the catch below reports.
        SetConnections(std::stoll(tid), conns);
      }
    }
    if (s.contains("faults")) {
      for (const auto& f : s["faults"]) {
        Fault fault;
        fault.status = f.value("status", 0);
        if (f.contains("body")) fault.body = f["body"].get<std::string>();
        fault.delay = std::chrono::milliseconds(f.value("delay_ms", 0));
        fault.cutBody = f.value("cut_body", false);
        fault.times = f.value("times", -1);
        SetFault(f.value("method", std::string("GET")), f.at("path").get<std::string>(), fault);
      }
    }
    // Comes last and marks the sessions that exist at this point, not those of logins still to
    // come.
    if (s.value("expire", false)) ExpireTokens();
  } catch (const std::exception& e) {
    return platform::Error(std::string("scenario: ") + e.what());
  }
  return {};
}

// Copies everything under one lock, so the LUNs and tasks belong to the same moment. A task is
// "done" once its result has been applied, by a poll or by FinishTask.
nlohmann::json ZarnSim::StateJson() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  nlohmann::json out;
  out["pools"] = impl_->pools;
  out["policies"] = impl_->policies;
  out["luns"] = nlohmann::json::array();
  for (const auto& l : impl_->luns) {
    out["luns"].push_back({{"pool_id", l.poolId}, {"name", l.name}, {"tid", l.tid}, {"size", l.size},
                           {"status", l.status}, {"desc", l.desc}, {"acl_ip", l.acl}, {"type", l.type},
                           {"cluster", l.cluster}, {"policy_id", l.policyId}});
  }
  out["tasks"] = nlohmann::json::object();
  for (const auto& [id, t] : impl_->tasks) out["tasks"][id] = {{"polls", t.polls}, {"done", t.applied}};
  out["logins"] = impl_->logins;
  return out;
}

}  // namespace lunbridge::sim
