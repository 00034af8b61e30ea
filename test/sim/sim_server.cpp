/*
 * Plays an HTTP or HTTPS server inside the test process: Start binds a loopback port and runs the
 * listener on its own thread, and Stop ends both. Each GET, POST, PUT or DELETE reaches
 * Impl::Handle, which records the request, takes a matching fault, runs the simulator's routes and
 * then bends their reply as the fault says. The mutex guards the faults and the record, shared by
 * the server's worker threads and the test's own calls. Routes run outside it and must do their
 * own locking.
 */
#include "test/sim/sim_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/platform/http_conn.h"
#include "pkg/platform/strings.h"
#include "test/sim/test_certs.h"

namespace lunbridge::sim {
namespace {

// A fault as set, with the count of requests that have taken it.
struct ArmedFault {
  Fault fault;
  int used = 0;
};

}  // namespace

struct SimServer::Impl {
  bool tls = false;
  SimCapacity capacity;
  std::string dir;
  TestCerts certs;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};
  Routes routes, control;

  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, ArmedFault> faults;
  std::vector<RecordedRequest> requests;

  // Only a TLS start fills `dir`, so a plain HTTP server has nothing to remove.
  ~Impl() {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }

  // Records the request and takes the fault that applies to it, if any.
  std::optional<Fault> Record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    RecordedRequest r{req.method, req.path, "", {}, req.body, req.remote_addr + ":" + std::to_string(req.remote_port)};
    // `target` is the request target as sent, so the query keeps its percent-encoding.
    if (const size_t q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these four itself; the record keeps only what the client sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    requests.push_back(std::move(r));
    const auto f = faults.find({req.method, req.path});
    // A used-up fault stays in the map but no longer applies. With times = 2 the first two
    // requests take it and the third finds used 2 >= 2; a negative `times` never runs out, and 0
    // never applies.
    if (f == faults.end() || (f->second.fault.times >= 0 && f->second.used >= f->second.fault.times)) return std::nullopt;
    ++f->second.used;
    return f->second.fault;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/_sim/", 0) == 0) {
      if (control) control(req, res);
      return;
    }
    // The lock is released when Record returns, so a delayed request holds up neither other
    // requests nor the test's calls.
    const std::optional<Fault> fault = Record(req);
    // Waits in 5 ms slices, so that Stop need not sit out a long delay.
    if (fault && fault->delay.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + fault->delay;
      while (!stopping && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The routes run under a fault too, so their effects stand: a create request answered with
    // status 500 has still made its LUN.
    routes(req, res);
    if (!fault) return;
    if (fault->status) res.status = fault->status;
    if (fault->body) res.body = *fault->body;
    if (fault->cutBody) {
      const std::string text = res.body;
      res.body.clear();
      // Announces 100 bytes more than the body has, sends half and gives up: for a 40-byte body
      // the client is promised 140 and gets 20. The provider runs after Handle has returned, so it
      // holds its own copy of the text.
      res.set_content_provider(text.size() + 100, "application/json", [text](size_t, size_t, httplib::DataSink& sink) {
        sink.write(text.data(), text.size() / 2);
        return false;
      });
    }
  }
};

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (platform::EqualFold(k, name)) return v;
  }
  return "";
}

// Asks for the name, not the value, so a header sent empty still counts as present.
bool RecordedRequest::HasHeader(std::string_view name) const { return !HeaderName(name).empty(); }

std::string RecordedRequest::HeaderName(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (platform::EqualFold(k, name)) return k;
  }
  return "";
}

SimServer::SimServer(bool tls, SimCapacity capacity) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls;
  impl_->capacity = capacity;
}

SimServer::~SimServer() { Stop(); }

platform::Error SimServer::Start(int port, const std::string& name, Routes routes, Routes control) {
  Impl& m = *impl_;
  m.routes = std::move(routes);
  m.control = std::move(control);
  if (m.tls) {
    m.dir = MakeTempDir(name + "-");
    auto [certs, err] = MakeTestCerts(m.dir);
    if (err) return err;
    m.certs = certs;
    m.server = std::make_unique<httplib::SSLServer>(certs.server_pem.c_str(), certs.server_key.c_str());
  } else {
    m.server = std::make_unique<httplib::Server>();
  }
  // As storage systems' web servers do: no reply waits for the client's
  // delayed acknowledgement on a kept-alive connection.
  m.server->set_tcp_nodelay(true);
  if (m.capacity.workers > 0) {
    const auto n = static_cast<size_t>(m.capacity.workers);
    m.server->new_task_queue = [n] { return new httplib::ThreadPool(n); };
  }
  if (m.capacity.keepAliveRequests > 0) {
    m.server->set_keep_alive_max_count(static_cast<size_t>(m.capacity.keepAliveRequests));
  }
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); };
  m.server->Get(".*", handler);
  m.server->Post(".*", handler);
  m.server->Delete(".*", handler);
  m.server->Put(".*", handler);
  if (port == 0) {
    // Binding happens before the thread starts, so that Start can return a failure and Port is
    // known at once. Both branches give a failed bind as a port of 0 or less.
    m.port = m.server->bind_to_any_port("127.0.0.1");
  } else {
    m.port = m.server->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (m.port <= 0) return platform::Error("simulator: cannot listen on 127.0.0.1");
  // listen_after_bind blocks until the server stops, hence the thread.
  m.thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // A stop before the listener runs would be lost: wait until it runs.
  for (int i = 0; i < 10000 && !m.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!m.server->is_running()) return platform::Error("simulator: the listener did not start");
  return {};
}

void SimServer::Stop() {
  Impl& m = *impl_;
  // Set first, since joining waits for the handlers and one may be in a fault's delay. A second
  // Stop finds no thread to join, so the destructor may follow an explicit call.
  m.stopping = true;
  // The server waits for kept-alive connections to end: close this
  // process's kept ones first.
  platform::ClearConnectionsForTest();
  if (m.server) m.server->stop();
  if (m.thread.joinable()) m.thread.join();
}

std::string SimServer::BaseUrl() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
int SimServer::Port() const { return impl_->port; }
std::string SimServer::CaFile() const { return impl_->certs.ca_pem; }

void SimServer::SetFault(const std::string& method, const std::string& path, const Fault& fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Setting a fault again for the same method and path replaces the old one and restarts its
  // count.
  impl_->faults[{method, path}] = ArmedFault{fault, 0};
}
void SimServer::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

std::vector<RecordedRequest> SimServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}
size_t SimServer::Connections() const {
  // A client port is not reused while its connection is open, and the
  // kernel hands out fresh ones long before it comes back to an old one.
  std::set<std::string> peers;
  // Requests() takes the lock itself; holding it here as well would deadlock.
  for (const auto& r : Requests()) peers.insert(r.peer);
  return peers.size();
}

std::vector<RecordedRequest> SimServer::Requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}
void SimServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
}


}  // namespace lunbridge::sim
