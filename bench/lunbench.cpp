// lunbench: measures lunbridge against a bare gRPC server built from the
// same proto (linked shared and static), all in one run, and prints each
// figure with its ratio. Servers are started in turn within every round, so
// that a drift of the machine's speed touches all of them alike; ratios are
// the median of the per-round ratios. Nothing here judges a figure.
//
//   lunbench --lunbridge PATH --bare-dynamic PATH --bare-static PATH [--before PATH]
//            [--rounds N] [--starts N] [--burst N] [--bursts N] [--burst-rounds N]
//            [--no-callgrind] [--keep]
//
// --before adds an earlier lunbridge binary as one more server of every
// round and of the controller burst, so that a change is measured before and
// after in one run. --help says what each option sets.
//
// The controller burst runs lunbridge against the Zarn simulator over HTTPS.
// It needs root: the program runs in a mount namespace of its own whose /etc
// is the host's seen through an overlay, where the simulator's CA joins the
// trusted authorities and /etc/zarn is a directory of the benchmark.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "csi.grpc.pb.h"
#include "test/sim/test_certs.h"
#include "test/sim/zarn_sim.h"

// Parses the command line into Options, then a single Bench runs its sections in turn: sizes on
// disk, per-round memory and latency, start times, instruction counts and the controller burst.
// Each section starts a server through Proc, waits on its Unix socket, drives it with gRPC calls
// and collects numbers in maps keyed by server name, which Row turns into medians and ratios. The
// servers share one socket path and one log in a temporary directory, so one server must be dead
// before the next starts; Proc's destructor sees to that at the end of each loop pass. Values are
// appended in the same order for each server, because the ratios pair them by index.
extern char** environ;

namespace {

namespace v1 = csi::v1;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

double Ms(Clock::duration d) { return duration<double, std::milli>(d).count(); }
double Us(Clock::duration d) { return duration<double, std::micro>(d).count(); }

// Takes the vector by value so that sorting leaves the caller's round order alone, which Row needs
// for pairing. {3, 1, 2} gives 2, {4, 1, 3, 2} gives 2.5, and an empty vector gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Picks an element of the sorted copy without interpolating: with 2000 samples, q = 0.5 takes
// index 1000 and q = 0.99 index 1980. The min keeps q = 1 inside the vector.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Fields of /proc/PID/status in kB (and Threads as a count).
std::map<std::string, double> Status(pid_t pid) {
  std::map<std::string, double> out;
  // If the process is gone the file does not open and the map stays empty, so a caller that may
  // outlive the process checks count() before at().
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // atof skips the blanks after the colon and stops at the unit: "VmRSS:  5120 kB" is stored as
    // 5120. Fields that are text, such as Name, become 0 or whatever number they start with.
    out[line.substr(0, colon)] = std::atof(line.c_str() + colon + 1);
  }
  return out;
}

// The name is more than a label: it is the key of the figure maps and Header compares it to
// shorten the column title, so names must stay distinct.
struct Server {
  std::string name;
  std::string path;
  bool lunbridge = false;
};

// A server process on a socket of its own; killed at the end.
class Proc {
 public:
  Proc() = default;
  // Not copyable, since two owners of one pid would both kill and reap it.
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() { Kill(); }

  // Starts `argv` with its output in `log`. With `etc_upper`, the program
  // runs in a mount namespace whose /etc is an overlay with that upper
  // directory and whose /etc/zarn is `zarn_dir`.
  bool Start(const std::vector<std::string>& argv, const std::string& log, const std::string& etc_upper = "",
             const std::string& etc_work = "", const std::string& zarn_dir = "") {
    // The array points into the strings of `argv` and is built before any fork, because the child
    // of a threaded process must not allocate memory.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before the process is created, so start times measured from started() include the fork
    // and exec.
    started_ = Clock::now();
    if (etc_upper.empty()) {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      // Appending lets the output of successive servers gather in the same log instead of each
      // start wiping the last.
      posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      // After a failed spawn the content of pid_ is unspecified; -1 keeps Kill from signalling a
      // process that is not ours.
      if (rc != 0) pid_ = -1;
      return pid_ > 0;
    }
    const std::string opts = "lowerdir=/etc,upperdir=" + etc_upper + ",workdir=" + etc_work;
    // A plain fork, because the mounts must be made in the child between fork and exec, which
    // posix_spawn has no action for. Failures in the child show up only later, as an exit that
    // Alive reports.
    pid_ = fork();
    if (pid_ == 0) {
      // Only system calls from here on: the parent has threads.
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int in = ::open("/dev/null", O_RDONLY);
      // Each step of the setup has an exit code of its own, 120 to 124, and 127 stands for a
      // failed exec. Alive prints the raw wait status, so code 123 (the overlay mount) appears as
      // 123 * 256 = 31488.
      if (out < 0 || in < 0) _exit(120);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      // Needs CAP_SYS_ADMIN, which is why Controllers asks for root first.
      if (::unshare(CLONE_NEWNS) != 0) _exit(121);
      // Makes all mounts private before anything is mounted. With shared propagation the overlay
      // on /etc would also appear in the host's namespace.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(122);
      if (::mount("lunbench-etc", "/etc", "overlay", 0, opts.c_str()) != 0) _exit(123);
      ::mkdir("/etc/zarn", 0755);
      // Comes after the overlay, which would otherwise hide it. The mkdir result is ignored
      // because the directory lives on in the upper layer and already exists on later starts.
      // Being a bind mount, the directory can be changed from outside while the server runs.
      if (::mount(zarn_dir.c_str(), "/etc/zarn", nullptr, MS_BIND, nullptr) != 0) _exit(124);
      ::execv(args[0], args.data());
      // _exit rather than exit, so that the child neither runs the parent's exit handlers nor
      // flushes its copied stdio buffers a second time.
      _exit(127);
    }
    return pid_ > 0;
  }

  // May be called repeatedly, as the explicit call before exit and the destructor do. The guard
  // matters: kill with pid -1 would signal every process the caller may signal. The waitpid both
  // reaps the zombie and ensures the process is gone before the next server takes the socket path.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  // Whether the process still runs; an exit is reaped and reported.
  bool Alive() {
    if (pid_ <= 0) return false;
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended. The pid
    // is then forgotten, since the system may give the number to another process.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      std::fprintf(stderr, "lunbench: process %d ended (status %d)\n", pid_, st);
      pid_ = -1;
      return false;
    }
    return true;
  }

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

 private:
  pid_t pid_ = -1;
  Clock::time_point started_;
};

// Without the local pool, gRPC shares connections between channels with the same target and
// arguments, and the 16 clients of Throughput would all ride on one.
std::shared_ptr<grpc::Channel> Channel(const std::string& socket) {
  grpc::ChannelArguments args;
  // A connection of its own, as every sidecar has.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), args);
}

// With `wait_for_ready` the call waits for a connection until the deadline; without it, a failed
// connection attempt fails the call at once. A false result covers errors and timeouts alike.
bool Probe(v1::Identity::Stub& stub, milliseconds deadline, bool wait_for_ready = false) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  ctx.set_wait_for_ready(wait_for_ready);
  v1::ProbeResponse resp;
  return stub.Probe(&ctx, v1::ProbeRequest(), &resp).ok();
}

bool NodeCaps(v1::Node::Stub& stub) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(10));
  v1::NodeGetCapabilitiesResponse resp;
  return stub.NodeGetCapabilities(&ctx, v1::NodeGetCapabilitiesRequest(), &resp).ok();
}

// Polls with short Probes until the server answers, it ends or `timeout` passes.
bool WaitServing(Proc& p, const std::string& socket, milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until && p.Alive()) {
    // The socket file is checked first, so no dial is spent on a server that has not bound yet.
    // Argv removes the old file before each start, so a socket found here belongs to the new
    // process.
    struct stat st{};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // A new channel per try, so that the reconnect backoff of a failed one does not delay the
      // next. A try may run 500 ms past the timeout, as the clock is read only between tries.
      auto ch = Channel(socket);
      auto stub = v1::Identity::NewStub(ch);
      if (Probe(*stub, milliseconds(500), true)) return true;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return false;
}

// The defaults are repeated by hand in kUsage, so change both together. main raises the counts it
// parses to at least 1, which the later divisions and front()/back() calls rely on.
struct Options {
  Server lunbridge{"lunbridge", "", true};
  Server before{"before", "", true};
  Server dynamic{"bare, dynamic", ""};
  Server static_{"bare, static", ""};
  int rounds = 5;
  int starts = 20;
  int burst = 200;
  int bursts = 24;
  int burst_rounds = 3;
  bool callgrind = true;
  bool keep = false;  // keep the working directory with the servers' output
};

// Owns the temporary directory and the list of servers, and holds one method per section of the
// report. It expects to have just one server running at a time.
class Bench {
 public:
  explicit Bench(Options o) : o_(std::move(o)) {
    dir_ = lunbridge::sim::MakeTempDir("lunbench-");
    // The order here is both the running order within a round and the column order of the tables.
    // `before` takes part only when its path was given.
    servers_ = {o_.lunbridge};
    if (!o_.before.path.empty()) servers_.push_back(o_.before);
    servers_.push_back(o_.dynamic);
    servers_.push_back(o_.static_);
  }
  // std::exit in Rounds and Starts skips this destructor, so the directory and the log named in
  // the error message are still there after such a failure.
  ~Bench() {
    if (o_.keep) std::printf("\nlunbench: the servers' output is in %s/server.log\n", dir_.c_str());
    else fs::remove_all(dir_);
  }

  // The order matters for the output: Starts and Instructions print rows without a header of their
  // own, under the columns that Rounds has set up.
  void Run() {
    Machine();
    Rounds();
    Starts();
    if (o_.callgrind) Instructions();
    Controllers();
  }

 private:
  // The same path for all servers, so two of them cannot serve at once.
  std::string Socket() const { return dir_ + "/csi.sock"; }
  std::string Log() const { return dir_ + "/server.log"; }

  // The command line of `s`, with no socket file left from an earlier start.
  std::vector<std::string> Argv(const Server& s) const {
    ::unlink(Socket().c_str());
    // All servers get the same command line; the bare one picks out --endpoint and skips the rest.
    return {s.path, "--nodeid=bench-node", "--endpoint=unix://" + Socket(), "--drivername=bench.csi"};
  }

  void Machine() {
    std::printf("lunbench: %u cores; %d rounds, servers interleaved in each; %d starts each\n",
                std::thread::hardware_concurrency(), o_.rounds, o_.starts);
    for (const auto& s : servers_) {
      // The error_code overload keeps a path that cannot be read from throwing here.
      std::error_code ec;
      std::printf("  %-14s %s (%.1f MB on disk)\n", s.name.c_str(), s.path.c_str(),
                  static_cast<double>(fs::file_size(s.path, ec)) / 1e6);
    }
  }

  // One table row: each server's median, then lunbridge's ratio to each bare
  // server, and the earlier binary's to the static one (medians of the
  // per-round ratios).
  void Row(const std::string& figure, const std::map<std::string, std::vector<double>>& v, const char* fmt = "%10.1f") {
    // `fmt` must print ten characters, and the ratios take nine, to line up with Header.
    std::printf("%-44s", figure.c_str());
    for (const auto& s : servers_) {
      const auto it = v.find(s.name);
      if (it == v.end() || it->second.empty()) std::printf("%10s", "n/a");
      else std::printf(fmt, Median(it->second));
    }
    std::vector<std::pair<const Server*, const Server*>> pairs = {{&o_.lunbridge, &o_.dynamic}, {&o_.lunbridge, &o_.static_}};
    if (!o_.before.path.empty()) pairs.emplace_back(&o_.before, &o_.static_);
    for (const auto& [ours, bare] : pairs) {
      const auto a = v.find(ours->name), b = v.find(bare->name);
      // Entry i of both vectors must come from the same round. If one server lacks a value, the
      // pairing is lost and the ratio is shown as n/a.
      if (a == v.end() || b == v.end() || a->second.size() != b->second.size() || a->second.empty()) {
        std::printf("%9s", "n/a");
        continue;
      }
      // Ratios first, median second: {10, 30} against {5, 10} gives 2 and 3, so 2.50x, whereas the
      // ratio of the medians would be 20 / 7.5 = 2.67x. Rounds with a zero divisor are left out.
      std::vector<double> r;
      for (size_t i = 0; i < a->second.size(); ++i) {
        if (b->second[i] != 0) r.push_back(a->second[i] / b->second[i]);
      }
      if (r.empty()) std::printf("%9s", "n/a");
      else std::printf("%8.2fx", Median(r));
    }
    std::printf("\n");
  }

  void Header(const std::string& title) {
    std::printf("\n%-44s", title.c_str());
    for (const auto& s : servers_) {
      std::printf("%10s", s.name == "bare, dynamic" ? "bare-dyn" : s.name == "bare, static" ? "bare-stat" : s.name.c_str());
    }
    std::printf("%9s%9s%s\n", "/dyn", "/stat", o_.before.path.empty() ? "" : "  before/stat");
  }

  void Rounds() {
    std::map<std::string, std::map<std::string, std::vector<double>>> fig;  // figure -> server -> per round
    for (int r = 0; r < o_.rounds; ++r) {
      for (const auto& s : servers_) {
        // Declared inside the loop, so the server is killed before the next one starts on the same
        // socket.
        Proc p;
        if (!p.Start(Argv(s), Log()) || !WaitServing(p, Socket(), milliseconds(10000))) {
          std::fprintf(stderr, "lunbench: %s did not serve; see %s\n", s.name.c_str(), Log().c_str());
          p.Kill();  // exit runs no destructor: no server is left behind
          std::exit(1);
        }
        {
          // The block closes this channel before memory is read, so the client's connection is not
          // kept open through the idle second. 50 + 50 calls make the 100 of the row's title.
          auto ch = Channel(Socket());
          auto id = v1::Identity::NewStub(ch);
          auto node = v1::Node::NewStub(ch);
          for (int i = 0; i < 50; ++i) Probe(*id, seconds(10));
          for (int i = 0; i < 50; ++i) NodeCaps(*node);
        }
        std::this_thread::sleep_for(milliseconds(1000));
        const auto st = Status(p.pid());
        fig["idle VmRSS after 100 calls (MB)"][s.name].push_back(st.at("VmRSS") / 1024);
        fig["  RssAnon (MB)"][s.name].push_back(st.at("RssAnon") / 1024);
        fig["  RssFile (MB)"][s.name].push_back(st.at("RssFile") / 1024);
        fig["  threads"][s.name].push_back(st.at("Threads"));

        auto ch = Channel(Socket());
        auto id = v1::Identity::NewStub(ch);
        auto node = v1::Node::NewStub(ch);
        // The first 200 calls warm up connection and caches and are not recorded; the next 2000
        // are timed one by one, so the p99 rests on the slowest twenty or so.
        auto timed = [&](const std::function<bool()>& call) {
          std::vector<double> lat;
          for (int i = 0; i < 200; ++i) call();
          for (int i = 0; i < 2000; ++i) {
            const auto t = Clock::now();
            call();
            lat.push_back(Us(Clock::now() - t));
          }
          return lat;
        };
        const auto probe = timed([&] { return Probe(*id, seconds(10)); });
        const auto caps = timed([&] { return NodeCaps(*node); });
        fig["Probe p50, 1 client (us)"][s.name].push_back(Quantile(probe, 0.5));
        fig["Probe p99, 1 client (us)"][s.name].push_back(Quantile(probe, 0.99));
        fig["NodeGetCapabilities p50, 1 client (us)"][s.name].push_back(Quantile(caps, 0.5));
        fig["NodeGetCapabilities p99, 1 client (us)"][s.name].push_back(Quantile(caps, 0.99));
        fig["Probe throughput, 16 clients (k calls/s)"][s.name].push_back(Throughput(16) / 1000);
      }
    }
    Header("figure (median of rounds)");
    // The strings must equal the keys used above to the letter: a mistyped one would make fig[f]
    // create an empty entry and print n/a. The list also fixes the row order, since the map sorts
    // by name.
    for (const char* f : {"idle VmRSS after 100 calls (MB)", "  RssAnon (MB)", "  RssFile (MB)", "  threads",
                          "Probe p50, 1 client (us)", "Probe p99, 1 client (us)",
                          "NodeGetCapabilities p50, 1 client (us)", "NodeGetCapabilities p99, 1 client (us)",
                          "Probe throughput, 16 clients (k calls/s)"}) {
      Row(f, fig[f]);
    }
  }

  double Throughput(int clients) {
    std::atomic<long> calls{0};
    // One place more than there are clients, for this thread, so that the clock starts when all
    // clients are connected and waiting.
    std::barrier start(clients + 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&] {
        auto ch = Channel(Socket());
        auto id = v1::Identity::NewStub(ch);
        // Opens the connection before the barrier, which keeps the dial out of the measured time.
        Probe(*id, seconds(10));
        start.arrive_and_wait();
        // Counted locally and added once at the end, so the clients do not contend for the atomic
        // on each call. A failed Probe adds 0.
        long n = 0;
        while (!stop) n += Probe(*id, seconds(10));
        calls += n;
      });
    }
    start.arrive_and_wait();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(milliseconds(1500));
    stop = true;
    for (auto& t : ts) t.join();
    // The clock is read after the joins, so calls still in flight at the stop count in both the
    // number and the time. 150000 calls in 1.5 s give 100000 per second, which Rounds shows as
    // 100.0.
    return static_cast<double>(calls) / duration<double>(Clock::now() - t0).count();
  }

  // Exec to the first Probe answered, as a sidecar sees it: it waits for the
  // socket file, then dials and waits until the call is answered.
  void Starts() {
    std::map<std::string, std::vector<double>> t;
    std::map<std::string, int> slow;
    for (int i = 0; i < o_.starts; ++i) {
      for (const auto& s : servers_) {
        Proc p;
        if (!p.Start(Argv(s), Log())) {
          std::fprintf(stderr, "lunbench: %s could not be started; see %s\n", s.name.c_str(), Log().c_str());
          std::exit(1);
        }
        // Polls every 100 microseconds, so the wait adds little to a start of a few milliseconds.
        // If the file never comes, the Probe below still gets its own 10 s.
        struct stat st{};
        const auto until = p.started() + seconds(10);
        while (Clock::now() < until && ::stat(Socket().c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        auto ch = Channel(Socket());
        auto id = v1::Identity::NewStub(ch);
        const bool ok = Probe(*id, seconds(10), true);
        const double ms = Ms(Clock::now() - p.started());
        if (!ok) std::fprintf(stderr, "lunbench: %s never answered its first Probe\n", s.name.c_str());
        // A start that never answered is recorded too, with the time spent waiting. This keeps the
        // vectors of all servers equally long, as Row requires.
        t[s.name].push_back(ms);
        slow[s.name] += ms > 500;
      }
    }
    Row("exec to first Probe answered, median (ms)", t);
    std::map<std::string, std::vector<double>> worst;
    // A vector of one element lets Row print the maximum as it is; its ratio is then worst against
    // worst, not a median over the starts.
    for (const auto& [name, v] : t) worst[name] = {*std::max_element(v.begin(), v.end())};
    Row("  worst of the starts (ms)", worst);
    std::printf("%-44s", "  starts over 500 ms");
    for (const auto& s : servers_) std::printf("%7d/%-2d", slow[s.name], o_.starts);
    std::printf("\n");
  }

  // Instructions per call under callgrind: counters zeroed after a warm-up,
  // then dumped after a fixed number of calls (every thread of the server).
  void Instructions() {
    // The shell returns non-zero if either tool is missing from the PATH.
    if (std::system("command -v valgrind >/dev/null && command -v callgrind_control >/dev/null") != 0) {
      std::printf("instructions per call: n/a (valgrind is not installed)\n");
      return;
    }
    std::map<std::string, std::vector<double>> probe, caps;
    constexpr int kCalls = 200;
    for (const auto& s : servers_) {
      const std::string out = dir_ + "/callgrind.out";
      std::vector<std::string> argv = {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + out};
      for (const auto& a : Argv(s)) argv.push_back(a);
      Proc p;
      // Two minutes rather than ten seconds, since a program runs many times slower under
      // callgrind.
      if (!p.Start(argv, Log()) || !WaitServing(p, Socket(), milliseconds(120000))) {
        std::printf("instructions per call: %s did not serve under valgrind\n", s.name.c_str());
        return;
      }
      auto ch = Channel(Socket());
      auto id = v1::Identity::NewStub(ch);
      auto node = v1::Node::NewStub(ch);
      for (int i = 0; i < 50; ++i) Probe(*id, seconds(30)), NodeCaps(*node);
      // Zeroes the counters, makes the calls, asks for a dump and reads its total. If a control
      // command fails or no total is found, it returns nullopt and the server's cell becomes n/a.
      auto measure = [&](const std::function<void()>& call) -> std::optional<double> {
        const std::string pid = std::to_string(p.pid());
        if (std::system(("callgrind_control -z " + pid + " >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
        for (int i = 0; i < kCalls; ++i) call();
        // Clears dumps of earlier measurements just before the new one is requested; otherwise the
        // search below could read the figures of another call or server.
        for (const auto& e : fs::directory_iterator(dir_)) {
          if (e.path().filename().string().rfind("callgrind.out", 0) == 0) fs::remove(e.path());
        }
        if (std::system(("callgrind_control -d " + pid + " >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
        for (const auto& e : fs::directory_iterator(dir_)) {
          // Matched by prefix because callgrind appends a number to the name of a dump made on
          // request.
          if (e.path().filename().string().rfind("callgrind.out", 0) != 0) continue;
          std::ifstream f(e.path());
          std::string line;
          while (std::getline(f, line)) {
            if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
              // Total over calls, in thousands: 42000000 / 200 / 1000 = 210 k instructions per
              // call.
              return std::atof(line.c_str() + line.find(':') + 1) / kCalls / 1000;
            }
          }
        }
        return std::nullopt;
      };
      const auto a = measure([&] { Probe(*id, seconds(30)); });
      const auto b = measure([&] { NodeCaps(*node); });
      if (a) probe[s.name].push_back(*a);
      if (b) caps[s.name].push_back(*b);
    }
    Row("instructions per Probe (k, callgrind)", probe);
    Row("instructions per NodeGetCapabilities (k)", caps);
  }

  // ---- the controller burst against the Zarn simulator ----

  v1::CreateVolumeRequest Create(const lunbridge::sim::ZarnSim& sim, const std::string& name) const {
    v1::CreateVolumeRequest req;
    // Names must be new for each call: CSI makes CreateVolume idempotent by name, so a repeated
    // one would stand for an existing volume and not for new work.
    req.set_name(name);
    req.mutable_capacity_range()->set_required_bytes(int64_t{1} << 30);
    (*req.mutable_parameters())["policyId"] = "Z29sZA==";  // "gold"
    req.add_volume_capabilities()->mutable_access_mode()->set_mode(
        v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER);
    // The user and the pool must match those that Controllers registers with the simulator.
    auto& s = *req.mutable_secrets();
    s["driver"] = "zarn";
    s["restfulurl"] = sim.BaseUrl();
    s["restfulusername"] = "bench";
    s["restfulpassword"] = "bench-password";
    s["restfulvolumeid"] = "pool";
    return req;
  }

  // Figures of one Fire call. The counts are totals for the whole burst; PrintController divides
  // them by the number of calls.
  struct Burst {
    double wall_ms = 0;
    int failed = 0;
    int logins = 0;
    size_t requests = 0, connections = 0;
    double peak_threads = 0, peak_rss_mb = 0;
  };

  // Sends `n` CreateVolume calls at once and measures them from three sides: wall time here,
  // requests and logins in the simulator, threads and memory through /proc. `tag` must differ
  // between calls, as it makes the volume names unique.
  Burst Fire(Proc& p, lunbridge::sim::ZarnSim& sim, int n, const std::string& tag) {
    Burst b;
    sim.ClearRequests();
    // Logins are taken as a difference from this starting value.
    const int logins0 = sim.Logins();
    {
      std::ofstream("/proc/" + std::to_string(p.pid()) + "/clear_refs") << "5";  // resets VmHWM
    }
    std::atomic<bool> sampling{true};
    // The kernel keeps a high-water mark for memory but none for threads, so these are polled. A
    // peak shorter than the 2 ms pause can be missed. `b.peak_threads` belongs to this thread
    // until the join.
    std::thread sampler([&] {
      while (sampling) {
        const auto st = Status(p.pid());
        if (st.count("Threads")) b.peak_threads = std::max(b.peak_threads, st.at("Threads"));
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
    auto ch = Channel(Socket());
    auto stub = v1::Controller::NewStub(ch);
    {
      // Connects the channel beforehand, so the burst does not include the dial. All calls then
      // share this one channel and stub, which gRPC allows from many threads.
      auto id = v1::Identity::NewStub(ch);
      Probe(*id, seconds(10));
    }
    std::atomic<int> failed{0};
    std::barrier go(n + 1);
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
      ts.emplace_back([&, i] {
        // Built before the barrier, so that the threads have nothing left to do but send.
        const auto req = Create(sim, "bench-" + tag + "-" + std::to_string(i));
        go.arrive_and_wait();
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + seconds(120));
        v1::CreateVolumeResponse resp;
        const grpc::Status st = stub->CreateVolume(&ctx, req, &resp);
        if (!st.ok()) {
          // The post-increment is 0 for just one thread, so a burst that fails throughout prints
          // one message, not hundreds.
          if (failed++ == 0) std::fprintf(stderr, "lunbench: CreateVolume: %s\n", st.error_message().c_str());
        }
      });
    }
    go.arrive_and_wait();
    const auto t0 = Clock::now();
    for (auto& t : ts) t.join();
    b.wall_ms = Ms(Clock::now() - t0);
    // The sampler is stopped and joined before `b` is returned, because it writes into this local
    // object.
    sampling = false;
    sampler.join();
    const auto st = Status(p.pid());
    // VmHWM is the peak since the reset at the top of this method, not since the process started.
    // It is 0 if the process has gone.
    b.peak_rss_mb = st.count("VmHWM") ? st.at("VmHWM") / 1024 : 0;
    b.failed = failed;
    b.logins = sim.Logins() - logins0;
    b.requests = sim.Requests().size();
    b.connections = sim.Connections();
    return b;
  }

  // The first bursts of one lunbridge binary, with a cold and a warm cache.
  struct ControllerRun {
    // The one_ members hold a single call each, the base against which the burst of the same cache
    // state is compared.
    Burst one_cold, cold, one_warm, warm;
  };

  // Starts `server` in the private /etc; false when it did not serve.
  bool StartPrivate(Proc& p, const Server& server) {
    if (!p.Start(Argv(server), Log(), dir_ + "/etc-upper", dir_ + "/etc-work", dir_ + "/zarn") ||
        !WaitServing(p, Socket(), milliseconds(10000))) {
      std::printf("  n/a: %s did not serve in a private /etc; see %s\n", server.name.c_str(), Log().c_str());
      return false;
    }
    return true;
  }

  // One call and one burst with a cold token cache, then the same warm.
  std::optional<ControllerRun> RunController(const Server& server, lunbridge::sim::ZarnSim& sim, const std::string& tag) {
    Proc p;
    if (!StartPrivate(p, server)) return std::nullopt;
    // The same file that the server sees as /etc/zarn/qv-sdk.json through the bind mount, so it
    // can be removed here while the process runs.
    const std::string cache = dir_ + "/zarn/qv-sdk.json";
    ControllerRun run;
    fs::remove(cache);
    run.one_cold = Fire(p, sim, 1, tag + "one-cold");
    // Removed again because the single call may have written it. After the cold burst it is left
    // in place, which is what makes the last two measurements warm. fs::remove does not mind a
    // file that is missing.
    fs::remove(cache);
    run.cold = Fire(p, sim, o_.burst, tag + "cold");
    run.one_warm = Fire(p, sim, 1, tag + "one-warm");
    run.warm = Fire(p, sim, o_.burst, tag + "warm");
    return run;
  }

  // VmRSS 1 s after each of --bursts warm bursts (MB), in a fresh process
  // whose first burst is the first of the series; empty when it did not serve.
  std::vector<double> RunBursts(const Server& server, lunbridge::sim::ZarnSim& sim, const std::string& tag) {
    Proc p;
    // As main allows no fewer than one burst, an empty result can only mean that the server did
    // not serve, and Controllers treats it so.
    if (!StartPrivate(p, server)) return {};
    std::vector<double> rss;
    for (int i = 0; i < o_.bursts; ++i) {
      const Burst b = Fire(p, sim, o_.burst, tag + std::to_string(i));
      if (b.failed) std::printf("  %s, burst %d: %d calls failed\n", server.name.c_str(), i + 1, b.failed);
      // Gives the process time to release what the burst used, so that the reading shows what it
      // retains.
      std::this_thread::sleep_for(milliseconds(1000));
      rss.push_back(Status(p.pid()).at("VmRSS") / 1024);
    }
    return rss;
  }

  void PrintController(const Server& server, const ControllerRun& run) {
    std::printf("\ncontroller burst: %s against the Zarn simulator over HTTPS\n", server.name.c_str());
    const Burst &one_cold = run.one_cold, &cold = run.cold, &one_warm = run.one_warm, &warm = run.warm;
    std::printf("%-44s%12s%12s\n", "", "cold cache", "warm cache");
    // A double, so that the figures per call are not cut to whole numbers: 500 requests over 200
    // calls print as 2.50.
    const double n = o_.burst;
    std::printf("%-44s%12.0f%12.0f\n", "one CreateVolume, wall (ms)", one_cold.wall_ms, one_warm.wall_ms);
    std::printf("%-44s%12.0f%12.0f\n", ("burst of " + std::to_string(o_.burst) + ", wall (ms)").c_str(), cold.wall_ms,
                warm.wall_ms);
    // Shows how well calls run side by side: a burst of 300 ms against 100 ms for one call prints
    // 3.0x, while calls handled strictly one after another would come near the burst size.
    std::printf("%-44s%11.1fx%11.1fx\n", "  burst wall / one call's wall", cold.wall_ms / one_cold.wall_ms,
                warm.wall_ms / one_warm.wall_ms);
    std::printf("%-44s%12d%12d\n", "  failed calls", cold.failed, warm.failed);
    std::printf("%-44s%12d%12d\n", "  logins", cold.logins, warm.logins);
    std::printf("%-44s%12.2f%12.2f\n", "  requests per call", static_cast<double>(cold.requests) / n,
                static_cast<double>(warm.requests) / n);
    std::printf("%-44s%12.2f%12.2f\n", "  connections per call", static_cast<double>(cold.connections) / n,
                static_cast<double>(warm.connections) / n);
    // One label for two rows: requests here, connections in the unlabelled row below.
    std::printf("%-44s%12zu%12zu\n", "  one call: requests / connections", one_cold.requests, one_warm.requests);
    std::printf("%-44s%12zu%12zu\n", "", one_cold.connections, one_warm.connections);
    std::printf("%-44s%12.0f%12.0f\n", "  peak threads", cold.peak_threads, warm.peak_threads);
    std::printf("%-44s%12.1f%12.1f\n", "  peak VmRSS (MB)", cold.peak_rss_mb, warm.peak_rss_mb);
  }

  // The controller burst of every lunbridge binary: the cold and warm
  // figures, then the memory after repeated warm bursts in a fresh process
  // per round, over --burst-rounds rounds (binaries interleaved in each),
  // judged by the worst round.
  void Controllers() {
    std::vector<const Server*> ours = {&o_.lunbridge};
    if (!o_.before.path.empty()) ours.push_back(&o_.before);
    // Checked before the simulator is set up; the rest of the report needs no root and is already
    // printed.
    if (::geteuid() != 0) {
      std::printf("\ncontroller burst: n/a: needs root for a private /etc (trusted CA, token cache)\n");
      return;
    }
    lunbridge::sim::ZarnSim::Options so;
    so.tls = true;
    so.capacity.workers = 64;  // a storage system serves many connections at once
    so.capacity.keepAliveRequests = 100;
    lunbridge::sim::ZarnSim sim(so);
    sim.AddUser("bench", "bench-password");
    sim.AddPool("pool", "pid-1");
    sim.AddPolicy("gold", "pol-1");
    sim.SetTaskPlan({1, "success", "running"});
    // Start returns an error that tests true on failure; only this section is then given up.
    if (auto err = sim.Start()) {
      std::printf("\ncontroller burst: n/a: the simulator did not start: %s\n", err.message().c_str());
      return;
    }
    const std::string upper = dir_ + "/etc-upper", work = dir_ + "/etc-work", zarn = dir_ + "/zarn";
    // The upper layer holds just what must differ from the host; all other files of /etc show
    // through from below. An overlay needs its work directory on the same filesystem as the upper
    // one, hence both lie in dir_.
    fs::create_directories(upper + "/ssl/certs");
    fs::create_directories(work);
    fs::create_directories(zarn);
    {
      std::ifstream host("/etc/ssl/certs/ca-certificates.crt"), ca(sim.CaFile());
      // A file in the upper layer hides the host's file of that name completely, so the host's
      // authorities are copied in before the simulator's is added. The newline between them keeps
      // two certificates apart if the first file ends without one. The host's own bundle is only
      // read.
      std::ofstream bundle(upper + "/ssl/certs/ca-certificates.crt");
      bundle << host.rdbuf() << "\n" << ca.rdbuf();
    }
    std::map<std::string, ControllerRun> first;
    std::map<std::string, std::vector<std::vector<double>>> series;
    for (size_t k = 0; k < ours.size(); ++k) {
      // The index goes into the tag, so two binaries never ask the one simulator for the same
      // volume: "s0-" and "s1-" here, "s0r2-" in the repeated bursts.
      auto run = RunController(*ours[k], sim, "s" + std::to_string(k) + "-");
      if (!run) return;
      first[ours[k]->name] = *run;
    }
    // The token cache is warm from here on.
    for (int r = 0; r < o_.burst_rounds; ++r) {
      for (size_t k = 0; k < ours.size(); ++k) {
        auto rss = RunBursts(*ours[k], sim, "s" + std::to_string(k) + "r" + std::to_string(r) + "-");
        // Ends the whole section before any table is printed, as the comparison would be
        // incomplete.
        if (rss.empty()) return;
        series[ours[k]->name].push_back(std::move(rss));
      }
    }
    for (const Server* s : ours) {
      PrintController(*s, first[s->name]);
      std::printf("VmRSS 1 s after each of %d warm bursts (MB), a fresh process per round:\n", o_.bursts);
      double worst = 0;
      const auto& rounds = series[s->name];
      for (size_t r = 0; r < rounds.size(); ++r) {
        std::printf("  round %zu:", r + 1);
        for (double v : rounds[r]) std::printf(" %.1f", v);
        // Growth over the series: 50 MB after the first burst and 60 MB after the last give 1.20x.
        // A value near 1 means memory has levelled off. With a single burst it is exactly 1.
        const double ratio = rounds[r].back() / rounds[r].front();
        worst = std::max(worst, ratio);
        std::printf("\n%-44s%11.2fx\n", "    after the last / after the first", ratio);
      }
      std::printf("%-44s%11.2fx\n", ("  worst of " + std::to_string(rounds.size()) + " rounds").c_str(), worst);
    }
  }

  Options o_;
  // Holds the socket, the log, the callgrind dumps and the overlay's directories.
  std::string dir_;
  std::vector<Server> servers_;
};

constexpr const char* kUsage =
    "usage: lunbench --lunbridge PATH --bare-dynamic PATH --bare-static PATH [--before PATH]\n"
    "                [--rounds N] [--starts N] [--burst N] [--bursts N] [--burst-rounds N]\n"
    "                [--no-callgrind] [--keep]\n"
    "  --before PATH       an earlier lunbridge, measured beside the new one\n"
    "  --rounds N          rounds of idle memory, latency and throughput (5)\n"
    "  --starts N          starts to the first Probe per server (20)\n"
    "  --burst N           concurrent CreateVolume calls per burst (200)\n"
    "  --bursts N          repeated warm bursts after which memory is read (24)\n"
    "  --burst-rounds N    rounds of repeated bursts, a fresh process each (3)\n"
    "  --no-callgrind      skip the instructions per call\n"
    "  --keep              keep the servers' output\n";

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own `i`, so the value is consumed and not parsed as an option: for
    // "--rounds 3" it returns "3" and the loop goes on behind it.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "lunbench: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    // atoi turns text that is no number into 0, and the max in the numeric options raises that,
    // like a negative count, to 1.
    if (a == "--lunbridge") o.lunbridge.path = next();
    else if (a == "--bare-dynamic") o.dynamic.path = next();
    else if (a == "--before") o.before.path = next();
    else if (a == "--bare-static") o.static_.path = next();
    else if (a == "--rounds") o.rounds = std::max(1, std::atoi(next().c_str()));
    else if (a == "--starts") o.starts = std::max(1, std::atoi(next().c_str()));
    else if (a == "--burst") o.burst = std::max(1, std::atoi(next().c_str()));
    else if (a == "--bursts") o.bursts = std::max(1, std::atoi(next().c_str()));
    else if (a == "--burst-rounds") o.burst_rounds = std::max(1, std::atoi(next().c_str()));
    else if (a == "--no-callgrind") o.callgrind = false;
    else if (a == "--keep") o.keep = true;
    else if (a == "--help" || a == "-h") {
      std::printf("%s", kUsage);
      return 0;
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  // Exit code 2 stands for a wrong command line, 1 for a server that failed to start or serve.
  if (o.lunbridge.path.empty() || o.dynamic.path.empty() || o.static_.path.empty()) {
    std::fprintf(stderr, "lunbench: --lunbridge, --bare-dynamic and --bare-static are required\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Line by line even into a pipe or file, so the report can be followed during a long run and
  // forked children inherit little or no unflushed text.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A temporary, so its destructor has removed the directory or printed its path before main
  // returns.
  Bench(o).Run();
  return 0;
}
