// Accuracy of our NTP client against the test network's chronyd, side by
// side with chrony's own client (chronyd -Q) and ntpsec's ntpdig, all three
// measuring the same server in the same run, interleaved round by round so
// they share the same conditions.
//
// The server runs in a network namespace on this machine and serves the very
// clock the clients read (namespaces share the system clock), so the true
// offset is exactly zero and every measured offset is measurement error.
//
// Usage: ntp_accuracy [rounds] [server]   (defaults 200, 198.51.100.10)
// Prints a Markdown table. Needs the test network (testnet/testnet.sh up),
// chronyd and ntpdig; never touches the system clock (chronyd runs with -Q).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "checkconfig/config.h"
#include "core/context.h"
#include "core/ip_address.h"
#include "ntp/check_host.h"
#include "ntp/engine.h"
#include "ntp/query.h"

namespace {

struct Series {
  std::string name;
  std::string timestamps;
  std::vector<double> offsets;  // seconds
  std::vector<double> rtts;     // seconds, where the client reports one
  int failures = 0;
};

// Output of a fixed command line (no outside input reaches it).
std::optional<std::string> Run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::optional<double> NumberAfter(const std::string& text, const std::string& marker) {
  const size_t pos = text.find(marker);
  if (pos == std::string::npos) return std::nullopt;
  const char* start = text.c_str() + pos + marker.size();
  char* end = nullptr;
  const double v = std::strtod(start, &end);
  if (end == start) return std::nullopt;
  return v;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double rank = p * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(rank));
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

double Mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? NAN : s / static_cast<double>(v.size());
}

double StdDev(const std::vector<double>& v) {
  if (v.size() < 2) return NAN;
  const double m = Mean(v);
  double s = 0;
  for (double x : v) s += (x - m) * (x - m);
  return std::sqrt(s / static_cast<double>(v.size() - 1));
}

std::string Micro(double seconds) {
  if (std::isnan(seconds)) return "-";
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.2f", seconds * 1e6);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::min(10000, std::atoi(argv[1]))) : 200;
  const std::string server = argc > 2 ? argv[2] : "198.51.100.10";
  // The server text goes into command lines below: accept only an address.
  if (!quorvel::IPAddress::Parse(server).ok()) {
    std::fprintf(stderr, "not an IP address: %s\n", server.c_str());
    return 2;
  }

  Series ours{"quorvel (ntp::Query)", "kernel TX+RX", {}, {}, 0};
  Series chrony{"chronyd -Q (chrony 4.3)", "kernel TX+RX", {}, {}, 0};
  Series ntpdig{"ntpdig -j (ntpsec)", "user space", {}, {}, 0};
  // The measurement engine as checks use it, on its two kinds of socket: the
  // few shared ones and a socket of the check's own.
  Series shared{"quorvel engine, shared sockets", "kernel TX+RX", {}, {}, 0};
  Series own{"quorvel engine, socket per check", "kernel TX+RX", {}, {}, 0};
  quorvel::ntp::Engine shared_engine;
  quorvel::ntp::EngineOptions own_options;
  own_options.shared_sockets = 0;
  quorvel::ntp::Engine own_engine(own_options);
  quorvel::checkconfig::Config one_sample;
  one_sample.Samples = 1;
  one_sample.IP = quorvel::IPAddress::Parse("198.51.100.1").value();
  const quorvel::IPAddress server_ip = quorvel::IPAddress::Parse(server).value();
  int kernel_tx = 0;
  int kernel_rx = 0;
  int engine_kernel = 0;

  const std::string chrony_cmd = "chronyd -Q -t 5 'server " + server + " iburst maxsamples 1' 2>&1";
  const std::string ntpdig_cmd = "ntpdig -j -t 1 " + server + " 2>/dev/null";

  auto measure_ours = [&] {
    quorvel::ntp::QueryOptions options;
    options.timeout = std::chrono::seconds(3);
    auto r = quorvel::ntp::Query(server, options);
    if (r.ok()) {
      ours.offsets.push_back(std::chrono::duration<double>(r->ClockOffset).count());
      ours.rtts.push_back(std::chrono::duration<double>(r->RTT).count());
      kernel_tx += r->KernelTxTimestamp ? 1 : 0;
      kernel_rx += r->KernelRxTimestamp ? 1 : 0;
    } else {
      ++ours.failures;
    }
  };
  auto measure_engine = [&](quorvel::ntp::Engine& engine, Series& series) {
    quorvel::ntp::CheckResult r =
        quorvel::ntp::CheckHost(quorvel::Context::Background(), server_ip, one_sample, {}, engine);
    if (r.error.ok() && r.response) {
      series.offsets.push_back(std::chrono::duration<double>(r.response->ClockOffset).count());
      series.rtts.push_back(std::chrono::duration<double>(r.response->RTT).count());
      engine_kernel += r.response->KernelTxTimestamp && r.response->KernelRxTimestamp ? 1 : 0;
    } else {
      ++series.failures;
    }
  };
  // "System clock wrong by X seconds" means our clock is X behind the
  // server's: the same sign as our ClockOffset.
  auto measure_chrony = [&] {
    if (auto out = Run(chrony_cmd); out && NumberAfter(*out, "System clock wrong by ")) {
      chrony.offsets.push_back(*NumberAfter(*out, "System clock wrong by "));
    } else {
      ++chrony.failures;
    }
  };
  auto measure_ntpdig = [&] {
    if (auto out = Run(ntpdig_cmd); out && NumberAfter(*out, "\"offset\":")) {
      ntpdig.offsets.push_back(*NumberAfter(*out, "\"offset\":"));
    } else {
      ++ntpdig.failures;
    }
  };

  std::mt19937 shuffler(20270104);
  std::vector<size_t> order = {0, 1, 2, 3, 4};
  for (int i = 0; i < rounds; ++i) {
    // A fresh order every round (the same sequence in every run): a sample
    // taken right after a client process started (chronyd -Q, ntpdig) meets
    // a machine in another state than one taken after a query of ours, so no
    // client may always follow the same other one, as it would if the order
    // only rotated.
    const std::vector<std::function<void()>> clients = {
        measure_ours, measure_chrony, measure_ntpdig, [&] { measure_engine(shared_engine, shared); },
        [&] { measure_engine(own_engine, own); }};
    std::shuffle(order.begin(), order.end(), shuffler);
    for (size_t k : order) clients[k]();
    // Keep well clear of any rate limiting at the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::printf("Server %s, %d rounds; all figures in microseconds.\n\n", server.c_str(), rounds);
  std::printf("| Client | Time stamps | Samples | Failed | Median \\|offset\\| | p95 \\|offset\\| | Mean offset | Std dev | Median RTT |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const Series* s : {&ours, &shared, &own, &chrony, &ntpdig}) {
    std::vector<double> abs;
    for (double x : s->offsets) abs.push_back(std::fabs(x));
    std::printf("| %s | %s | %zu | %d | %s | %s | %s | %s | %s |\n", s->name.c_str(), s->timestamps.c_str(),
                s->offsets.size(), s->failures, Micro(Percentile(abs, 0.5)).c_str(), Micro(Percentile(abs, 0.95)).c_str(),
                Micro(Mean(s->offsets)).c_str(), Micro(StdDev(s->offsets)).c_str(),
                s->rtts.empty() ? "-" : Micro(Percentile(s->rtts, 0.5)).c_str());
  }
  std::printf("\nOur client used the kernel's transmit time stamp in %d and its receive time stamp in %d of %zu "
              "answers.\n",
              kernel_tx, kernel_rx, ours.offsets.size());
  std::printf("The engine's checks had both kernel time stamps in %d of %zu answers.\n", engine_kernel,
              shared.offsets.size() + own.offsets.size());
  return ours.offsets.empty() ? 1 : 0;
}
