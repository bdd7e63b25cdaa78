#pragma once
// Time and memory figures the benchmark programs print: wall seconds, processor seconds and the
// process's peak resident memory, and a step timer that prints one line per finished step.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace bench_support {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// User plus system time of the whole process.
inline double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Resident memory now, from /proc/self/statm (pages).
inline double rss_mb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0.0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0 : 0.0;
}

inline double peak_rss_gb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / (1024.0 * 1024.0);
}

// Prints "what  seconds  peak RSS  detail" when a step ends and starts timing the next one.
struct StepTimer {
  Clock::time_point started = Clock::now();
  void done(const char* what, const std::string& detail = "") {
    fmt::print("{:<30} {:>8.2f} s   peak RSS {:>6.2f} GB   {}\n", what, seconds_since(started), peak_rss_gb(), detail);
    std::fflush(stdout);
    started = Clock::now();
  }
};

}  // namespace bench_support
