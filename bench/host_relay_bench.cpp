// Relay cost of quorval-chrome-host: frames through the real host (Chrome's pipes, the host, the loopback
// bridge) against the same frames over one direct loopback connection. Prints host/direct ratios.
//
//   build/bin/quorval_host_relay_bench [--host=PATH] [--benchmark_min_time=2]
// --host runs another build of the host (for example an earlier one, to compare two builds in turn).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_extension/peer.hpp"

namespace fx = quorval::fake_extension;
using namespace std::chrono_literals;

namespace {

const std::string kId = "abcdefghijklmnopabcdefghijklmnop";
const std::string kToken = "benchTOKENbenchTOKENbenchTOKENbenchTOKENbenchTOKENbenchTOKEN1234";
constexpr auto kWait = 30s;
constexpr int kFramesPerBatch = 32;
std::string host_program = QUORVAL_CHROME_HOST_BIN;

std::string body_of(std::size_t size) {
  return "\"" + std::string(size - 2, 'x') + "\"";
}

template <typename T>
T must(std::expected<T, fx::PeerError> v, const char* what) {
  if (!v) throw std::runtime_error(std::string(what) + ": " + std::string(fx::describe(v.error())));
  return std::move(*v);
}
void must(std::expected<void, fx::PeerError> v, const char* what) {
  if (!v) throw std::runtime_error(std::string(what) + ": " + std::string(fx::describe(v.error())));
}

// Counts the frames one side receives, so a batch can wait until all of it has arrived.
class Sink {
 public:
  explicit Sink(fx::FramedStream& from)
      : thread_([this, &from] {
          while (from.read_frame(fx::deadline_in(kWait))) {
            std::lock_guard lock(mutex_);
            ++count_;
            cv_.notify_all();
          }
        }) {}
  ~Sink() { thread_.join(); }
  void wait_for(std::uint64_t total) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kWait, [&] { return count_ >= total; }))
      throw std::runtime_error("sink timed out");
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
  std::thread thread_;
};

// Writes back every frame it reads.
std::thread echo(fx::FramedStream& conn) {
  return std::thread([&conn] {
    while (auto frame = conn.read_frame(fx::deadline_in(kWait))) {
      if (!conn.write_frame(*frame)) break;
    }
  });
}

// A direct loopback connection: the client end and the accepted end.
struct DirectLink {
  fx::StandInBridge listener = must(fx::StandInBridge::listen(), "listen");
  fx::FramedStream client;
  fx::FramedStream server;
  DirectLink() {
    client = fx::FramedStream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener.port());
    if (::connect(client.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect");
    }
    const int one = 1;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    server = must(listener.accept(fx::deadline_in(kWait)), "accept");
    ::setsockopt(server.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
};

// The real host between a bridge connection and Chrome's pipes.
struct HostLink {
  std::filesystem::path data_home;
  fx::StandInBridge bridge = must(fx::StandInBridge::listen(), "listen");
  std::optional<fx::HostProcess> host;
  fx::FramedStream conn;
  HostLink() {
    char pattern[] = "/tmp/quorval-host-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    data_home = pattern;
    must(fx::write_connection_file(data_home, fx::connection_file_json(bridge.address(), kId, kToken)),
         "file");
    auto env = fx::sanitizer_environment();
    env.push_back("XDG_DATA_HOME=" + data_home.string());
    host.emplace(
        must(fx::HostProcess::start({host_program, {"chrome-extension://" + kId + "/"}, env}), "start host"));
    conn = must(bridge.accept_host(kId, kToken, fx::deadline_in(kWait)), "hello");
    must(host->out().read_frame(fx::deadline_in(kWait)), "ready");
  }
  ~HostLink() {
    host->in().close();
    conn.close();
    (void)host->wait(fx::deadline_in(kWait));
    std::filesystem::remove_all(data_home);
  }
};

void round_trips(benchmark::State& state, fx::FramedStream& out, fx::FramedStream& in) {
  const std::string body = body_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!out.write_frame(body)) throw std::runtime_error("write");
    auto back = in.read_frame(fx::deadline_in(kWait));
    if (!back || back->size() != body.size()) throw std::runtime_error("read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}

void stream(benchmark::State& state, fx::FramedStream& out, Sink& sink) {
  const std::string body = body_of(static_cast<std::size_t>(state.range(0)));
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFramesPerBatch; ++i) {
      if (!out.write_frame(body)) throw std::runtime_error("write");
    }
    sent += kFramesPerBatch;
    sink.wait_for(sent);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sent) * state.range(0));
}

void BM_Latency_Direct(benchmark::State& state) {
  DirectLink link;
  auto peer = echo(link.server);
  round_trips(state, link.client, link.client);
  link.client.shutdown_write();
  peer.join();
}

void BM_Latency_Host(benchmark::State& state) {
  HostLink link;
  auto peer = echo(link.conn);
  round_trips(state, link.host->in(), link.host->out());
  link.host->in().close();
  peer.join();
}

void BM_Throughput_Direct(benchmark::State& state) {
  DirectLink link;
  {
    Sink sink(link.server);
    stream(state, link.client, sink);
    link.client.shutdown_write();
  }
}

void BM_Throughput_HostToBridge(benchmark::State& state) {
  HostLink link;
  {
    Sink sink(link.conn);
    stream(state, link.host->in(), sink);
    link.host->in().close();
  }
}

void BM_Throughput_HostToChrome(benchmark::State& state) {
  HostLink link;
  {
    Sink sink(link.host->out());
    stream(state, link.conn, sink);
    link.conn.shutdown_write();
  }
}

BENCHMARK(BM_Latency_Direct)->Arg(256)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_Latency_Host)->Arg(256)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_Throughput_Direct)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_Throughput_HostToBridge)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_Throughput_HostToChrome)->Arg(64 << 10)->UseRealTime();

// Keeps every repetition's real time per iteration, by benchmark, so main can print the ratio of
// the medians (the last repetition alone would be one sample of a scattered set).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times_[without_repeats(run.benchmark_name())].push_back(run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const std::string& label, const std::string& host, const std::string& direct) const {
    const auto h = median(host);
    const auto d = median(direct);
    if (!h || !d || *d <= 0) return;
    std::printf("%-44s %6.2fx the direct loopback time (medians of %zu and %zu runs)\n", label.c_str(), *h / *d,
                times_.at(host).size(), times_.at(direct).size());
  }

 private:
  // "BM_X/256/repeats:5/real_time" and "BM_X/256/real_time" name one benchmark.
  static std::string without_repeats(std::string name) {
    if (auto at = name.find("/repeats:"); at != std::string::npos) {
      auto end = name.find('/', at + 1);
      name.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return name;
  }
  std::optional<double> median(const std::string& name) const {
    const auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return std::nullopt;
    auto v = it->second;
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--host=")) {
      host_program = arg.substr(7);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nthrough the host / direct (lower is better):\n");
  reporter.print_ratio("round trip, 256 B", "BM_Latency_Host/256/real_time",
                       "BM_Latency_Direct/256/real_time");
  reporter.print_ratio("round trip, 64 KiB", "BM_Latency_Host/65536/real_time",
                       "BM_Latency_Direct/65536/real_time");
  reporter.print_ratio("stream Chrome to bridge, 64 KiB frames", "BM_Throughput_HostToBridge/65536/real_time",
                       "BM_Throughput_Direct/65536/real_time");
  reporter.print_ratio("stream bridge to Chrome, 64 KiB frames", "BM_Throughput_HostToChrome/65536/real_time",
                       "BM_Throughput_Direct/65536/real_time");
  benchmark::Shutdown();
  return 0;
}
