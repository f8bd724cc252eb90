// Scale benchmark of CheckHost: N checks of N distinct servers at once, one
// thread each (as batch processing runs them), against the test network's
// chronyd, which answers for every address of 198.18.0.0/15. Prints wall
// time, CPU time, peak RSS, peak thread count and the offsets, as one line of
// key=value pairs. Run it through bench/run-ntp-scale.sh (one process per N,
// so each peak RSS is its own).
//
//   ntp_scale --count N [--samples S] [--stack-kib K]
//
// --stack-kib 0 (the default) uses std::thread (the C library's default
// stack, 8 MiB of address space); K > 0 starts the workers as pthreads with
// a K KiB stack.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "checkconfig/config.h"
#include "messages/ip.h"
#include "ntp/check_host.h"

namespace {

using Clock = std::chrono::steady_clock;

long StatusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Outcome {
  bool ok = false;
  int64_t abs_offset_ns = 0;
  std::string error;
};

struct Job {
  const quorvel::checkconfig::Config* cfg;
  quorvel::IPAddress ip;
  Outcome* out;
};

void RunJob(const Job& job) {
  auto result = quorvel::ntp::CheckHost(quorvel::Context::Background(), job.ip, *job.cfg);
  if (result.error || !result.status) {
    job.out->error = result.error ? result.error.message() : "no status";
    return;
  }
  job.out->ok = true;
  job.out->abs_offset_ns = quorvel::messages::AbsoluteOffset(*result.status).count();
}

void* PthreadEntry(void* arg) {
  RunJob(*static_cast<Job*>(arg));
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 1;
  int samples = 1;
  long stack_kib = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--count") count = std::atoi(argv[i + 1]);
    else if (flag == "--samples") samples = std::atoi(argv[i + 1]);
    else if (flag == "--stack-kib") stack_kib = std::atol(argv[i + 1]);
  }
  if (count < 1 || count > 100000) {
    std::fprintf(stderr, "--count must be 1..100000\n");
    return 2;
  }
  // One socket per check: lift the descriptor limit to what is allowed.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < static_cast<rlim_t>(count) + 64) {
    std::fprintf(stderr, "descriptor limit %llu too low for %d checks\n",
                 static_cast<unsigned long long>(nofile.rlim_cur), count);
    return 2;
  }

  quorvel::checkconfig::Config cfg;
  cfg.Samples = samples;
  cfg.IP = *quorvel::IPAddress::Parse("198.51.100.1");  // the root side of the test link

  // Distinct addresses inside 198.18.0.0/15, starting at 198.18.1.1.
  std::vector<Job> jobs(count);
  std::vector<Outcome> outcomes(count);
  for (int i = 0; i < count; ++i) {
    const uint32_t host = (198u << 24) | (18u << 16) | (1u << 8) | 1u;
    const uint32_t a = host + static_cast<uint32_t>(i);
    jobs[i] = Job{&cfg,
                  quorvel::IPAddress::V4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                          static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)}),
                  &outcomes[i]};
  }

  std::atomic<bool> sampling{true};
  std::atomic<long> peak_threads{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      long t = StatusField("Threads");
      long prev = peak_threads.load();
      while (t > prev && !peak_threads.compare_exchange_weak(prev, t)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  int start_failures = 0;
  if (stack_kib == 0) {
    std::vector<std::thread> workers;
    workers.reserve(count);
    for (auto& job : jobs) {
      try {
        workers.emplace_back(RunJob, std::cref(job));
      } catch (const std::system_error&) {
        ++start_failures;
        job.out->error = "thread start failed";
      }
    }
    for (auto& w : workers) w.join();
  } else {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, static_cast<size_t>(stack_kib) * 1024);
    std::vector<pthread_t> workers;
    workers.reserve(count);
    for (auto& job : jobs) {
      pthread_t t;
      if (pthread_create(&t, &attr, PthreadEntry, &job) != 0) {
        ++start_failures;
        job.out->error = "thread start failed";
        continue;
      }
      workers.push_back(t);
    }
    pthread_attr_destroy(&attr);
    for (auto t : workers) pthread_join(t, nullptr);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  sampling = false;
  sampler.join();

  std::vector<int64_t> offsets;
  int failed = 0;
  std::string first_error;
  for (const auto& o : outcomes) {
    if (o.ok) {
      offsets.push_back(o.abs_offset_ns);
    } else {
      ++failed;
      if (first_error.empty()) first_error = o.error;
    }
  }
  std::sort(offsets.begin(), offsets.end());
  auto pct = [&](double p) -> double {
    if (offsets.empty()) return NAN;
    size_t idx = static_cast<size_t>(std::ceil(p * static_cast<double>(offsets.size()))) - 1;
    return static_cast<double>(offsets[std::min(idx, offsets.size() - 1)]) / 1000.0;
  };
  std::printf(
      "count=%d samples=%d stack_kib=%ld wall_s=%.3f cpu_s=%.3f peak_rss_mib=%.1f peak_threads=%ld ok=%zu "
      "failed=%d start_failures=%d median_abs_offset_us=%.1f p95_abs_offset_us=%.1f max_abs_offset_us=%.1f%s%s\n",
      count, samples, stack_kib, wall, cpu, static_cast<double>(StatusField("VmHWM")) / 1024.0, peak_threads.load(),
      offsets.size(), failed, start_failures, pct(0.5), pct(0.95), offsets.empty() ? NAN : offsets.back() / 1000.0,
      first_error.empty() ? "" : " first_error=", first_error.c_str());
  return 0;
}
