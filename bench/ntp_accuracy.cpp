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
//        ntp_accuracy --paced [samples] [server] [rotation]   (defaults 30, 198.51.100.10, 0)
//        ntp_accuracy --paced-together [samples] [server]
// The first form makes single queries back to back (20 ms apart). The second
// takes samples 2 s apart, as the monitor does, in rounds of six per client
// taken in turn: a check of seven queries through the process's measurement
// engines (their timer queue makes the pauses), chronyd -Q polling the
// server every 2 s (minpoll/maxpoll 1, the source never selected, so that
// it keeps polling; its raw measurements log gives every sample), and
// ntpdig started every 2 s. The first sample of each is dropped: it follows
// a start (the check's submission, chronyd's start-up), not a pause. The
// third form runs our check and chronyd -Q at the same time, their queries
// about 1 s apart, so that both meet the same seconds of the machine.
// chronyd's log gives four digits, ntpdig's JSON whole microseconds.
// Prints a Markdown table. Needs the test network (testnet/testnet.sh up),
// chronyd and ntpdig; never touches the system clock (chronyd runs with -Q).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checkconfig/config.h"
#include "common/logger.h"
#include "core/context.h"
#include "core/ip_address.h"
#include "ntp/check_host.h"
#include "ntp/check_run.h"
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

// The interquartile range over 1.349: the standard deviation of a normal
// distribution with that range, which a few outliers do not move.
double RobustSpread(const std::vector<double>& v) {
  if (v.size() < 4) return NAN;
  return (Percentile(v, 0.75) - Percentile(v, 0.25)) / 1.349;
}

std::string Micro(double seconds) {
  if (std::isnan(seconds)) return "-";
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.2f", seconds * 1e6);
  return buf;
}


// One client's samples at the monitor's pacing.
struct PacedSeries {
  std::string name;
  std::string timestamps;
  std::vector<double> offsets;  // seconds
  std::vector<double> delays;   // seconds
  int failures = 0;
};

// Keeps the offset and round trip of every sample a check logs ("ntp query"
// at debug level, one record per answered query, in order).
class SampleLog final : public quorvel::log::Handler {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<std::pair<double, double>> samples;  // offset, delay (s)
    int failed = 0;
  };
  explicit SampleLog(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  bool Enabled(const quorvel::Context&, quorvel::log::Level) const override { return true; }
  quorvel::Error Handle(const quorvel::Context&, const quorvel::log::Record& r) override {
    const quorvel::log::Value* offset = nullptr;
    const quorvel::log::Value* rtt = nullptr;
    for (const auto& a : r.attrs) {
      if (a.key == "offset") offset = &a.value;
      if (a.key == "rtt") rtt = &a.value;
    }
    std::lock_guard lock(shared_->mu);
    if (r.message == "ntp query" && offset != nullptr && rtt != nullptr) {
      shared_->samples.emplace_back(static_cast<double>(offset->int_value()) * 1e-9,
                                    static_cast<double>(rtt->int_value()) * 1e-9);
    } else if (r.message == "ntp query error") {
      ++shared_->failed;
    }
    return quorvel::Error();
  }
  std::shared_ptr<Handler> WithAttrs(const std::vector<quorvel::log::Attr>&) const override {
    return std::make_shared<SampleLog>(shared_);
  }
  std::shared_ptr<Handler> WithGroup(const std::string&) const override { return std::make_shared<SampleLog>(shared_); }

 private:
  std::shared_ptr<Shared> shared_;
};

// One check of samples + 1 queries on the process's engines, as a batch
// runs it: the engine's timer queue spaces them kSampleSpacing apart.
PacedSeries PacedOurs(const std::string& server, int samples) {
  PacedSeries series{"quorvel (engine, CheckHost)", "kernel TX+RX", {}, {}, 0};
  auto shared = std::make_shared<SampleLog::Shared>();
  const quorvel::Context ctx = quorvel::log::NewContext(
      quorvel::Context::Background(), quorvel::log::Logger(std::make_shared<SampleLog>(shared)));
  quorvel::checkconfig::Config cfg;
  cfg.Samples = samples + 1;
  cfg.IP = *quorvel::IPAddress::Parse("198.51.100.1");  // the root side of the test link
  const quorvel::IPAddress ip = *quorvel::IPAddress::Parse(server);
  quorvel::ntp::CheckResult result = quorvel::ntp::CheckHost(ctx, ip, cfg);
  std::lock_guard lock(shared->mu);
  for (size_t i = 1; i < shared->samples.size(); ++i) {
    series.offsets.push_back(shared->samples[i].first);
    series.delays.push_back(shared->samples[i].second);
  }
  series.failures = shared->failed;
  if (result.response && (!result.response->KernelTxTimestamp || !result.response->KernelRxTimestamp)) {
    series.timestamps = "not all kernel";
  }
  return series;
}

// chronyd -Q polling every 2 s; every sample from its raw measurements log
// (offset and peer delay, columns 12 and 13; columns 19 and 20 name the
// transmit and receive stamps' source). chronyd -Q gives up on a source it
// never selects after seven polls, so one process gives at most six paced
// samples (its first follows its start-up and is dropped).
PacedSeries PacedChrony(const std::string& server, int samples) {
  PacedSeries series{"chronyd -Q (chrony 4.3, poll 1)", "", {}, {}, 0};
  char dir_template[] = "/tmp/ntp-accuracy-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) {
    series.failures = samples;
    return series;
  }
  const std::string logdir = dir;
  // chronyd may drop to its own user before it writes the log.
  ::chmod(dir, 0777);
  const std::string cmd = "chronyd -Q -t 30 'server " + server + " minpoll 1 maxpoll 1 noselect' 'logdir " + logdir +
                          "' 'log rawmeasurements' 2>&1";
  Run(cmd);  // ends with "No suitable source": exits non-zero by design
  std::ifstream log(logdir + "/measurements.log");
  std::string line;
  int seen = 0;
  while (std::getline(log, line) && static_cast<int>(series.offsets.size()) < samples) {
    if (line.empty() || line[0] < '0' || line[0] > '9') continue;
    std::istringstream in(line);
    std::vector<std::string> cols;
    for (std::string col; in >> col;) cols.push_back(col);
    if (cols.size() < 20 || cols[2] != server) continue;
    if (seen++ == 0) continue;
    series.offsets.push_back(std::strtod(cols[11].c_str(), nullptr));
    series.delays.push_back(std::strtod(cols[12].c_str(), nullptr));
    const std::string stamps = std::string(cols[18] == "K" ? "kernel TX" : "TX " + cols[18]) +
                               (cols[19] == "K" ? "+RX" : "+RX " + cols[19]);
    if (series.timestamps.empty()) series.timestamps = stamps;
    if (series.timestamps != stamps) series.timestamps = "mixed";
  }
  series.failures = samples - static_cast<int>(series.offsets.size());
  std::remove((logdir + "/measurements.log").c_str());
  ::rmdir(dir);
  return series;
}

// ntpdig started every 2 s: a fresh process per sample.
PacedSeries PacedNtpdig(const std::string& server, int samples) {
  PacedSeries series{"ntpdig -j (ntpsec), every 2 s", "user space", {}, {}, 0};
  const std::string cmd = "ntpdig -j -t 1 " + server + " 2>/dev/null";
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i <= samples; ++i) {
    std::this_thread::sleep_until(next);
    next += quorvel::ntp::kSampleSpacing;
    auto out = Run(cmd);
    if (i == 0) continue;
    // Its JSON has no delay.
    if (out && NumberAfter(*out, "\"offset\":")) {
      series.offsets.push_back(*NumberAfter(*out, "\"offset\":"));
    } else {
      ++series.failures;
    }
  }
  return series;
}

// Samples are taken in rounds of at most kPacedPerRound per client, the
// clients taking turns within a round (the order rotating from round to
// round), so that all three meet the same machine over the run.
constexpr int kPacedPerRound = 6;

void Append(PacedSeries& into, const PacedSeries& from) {
  if (into.name.empty()) into.name = from.name;
  if (into.timestamps.empty() || into.timestamps == from.timestamps) {
    into.timestamps = from.timestamps;
  } else if (!from.timestamps.empty()) {
    into.timestamps = "mixed";
  }
  into.offsets.insert(into.offsets.end(), from.offsets.begin(), from.offsets.end());
  into.delays.insert(into.delays.end(), from.delays.begin(), from.delays.end());
  into.failures += from.failures;
}

// `together`: ours and chronyd -Q take each round's samples in the same
// seconds, chronyd started 1 s after our check so that the two series
// interleave about 1 s apart; ntpdig follows alone.
int RunPaced(int samples, const std::string& server, int rotation, bool together) {
  std::vector<PacedSeries> all(3);
  for (int round = 0, have = 0; have < samples; ++round) {
    const int n = std::min(kPacedPerRound, samples - have);
    if (together) {
      PacedSeries ours;
      std::thread check([&] { ours = PacedOurs(server, n); });
      std::this_thread::sleep_for(std::chrono::seconds(1));
      Append(all[1], PacedChrony(server, n));
      check.join();
      Append(all[0], ours);
      Append(all[2], PacedNtpdig(server, n));
      have += n;
      continue;
    }
    for (int k = 0; k < 3; ++k) {
      const int which = (k + round + rotation) % 3;
      Append(all[which], which == 0   ? PacedOurs(server, n)
                         : which == 1 ? PacedChrony(server, n)
                                      : PacedNtpdig(server, n));
    }
    have += n;
  }
  const PacedSeries& chrony = all[1];
  const double chrony_sd = StdDev(chrony.offsets);
  const double chrony_delay_sd = StdDev(chrony.delays);
  const double chrony_robust = RobustSpread(chrony.offsets);
  std::printf("Server %s, %d samples 2 s apart per client; all figures in microseconds.\n\n", server.c_str(), samples);
  std::printf("| Client | Time stamps | Samples | Failed | Median \\|offset\\| | Mean offset | SD offset | "
              "Median delay | SD delay | SD offset / chronyd | SD delay / chronyd | IQR/1.349 offset | "
              "IQR/1.349 / chronyd |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const PacedSeries& s : all) {
    std::vector<double> abs;
    for (double x : s.offsets) abs.push_back(std::fabs(x));
    const double sd = StdDev(s.offsets);
    const double delay_sd = StdDev(s.delays);
    const double robust = RobustSpread(s.offsets);
    std::printf("| %s | %s | %zu | %d | %s | %s | %s | %s | %s | %.2f | %.2f | %s | %.2f |\n", s.name.c_str(),
                s.timestamps.c_str(), s.offsets.size(), s.failures, Micro(Percentile(abs, 0.5)).c_str(),
                Micro(Mean(s.offsets)).c_str(), Micro(sd).c_str(), Micro(Percentile(s.delays, 0.5)).c_str(),
                Micro(delay_sd).c_str(), sd / chrony_sd, delay_sd / chrony_delay_sd, Micro(robust).c_str(),
                robust / chrony_robust);
  }
  return all[0].offsets.empty() || chrony.offsets.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--paced" || std::string(argv[1]) == "--paced-together")) {
    const bool together = std::string(argv[1]) == "--paced-together";
    const int samples = argc > 2 ? std::max(2, std::min(1000, std::atoi(argv[2]))) : 30;
    const std::string server = argc > 3 ? argv[3] : "198.51.100.10";
    const int rotation = argc > 4 ? std::abs(std::atoi(argv[4])) % 3 : 0;
    if (!quorvel::IPAddress::Parse(server).ok()) {
      std::fprintf(stderr, "not an IP address: %s\n", server.c_str());
      return 2;
    }
    return RunPaced(samples, server, rotation, together);
  }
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
