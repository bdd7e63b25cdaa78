// One full attempt of the Bayesian two-part fit as the analysis engine makes its first one
// (160 iterations, burn-in 40, thinning 4, family layer on) on 10,000 rows of 2,000 subjects.
// MTP_BENCH_SUBJECTS, MTP_BENCH_ROWS (rows per subject) and MTP_BENCH_COLS (design columns per
// part) change the size: 300000, 8 and 36 are about the one-million-person run's first attempt.
#include "platform/chacha/chacha.hpp"
#include "semicontinuous_models/models/mtp/sampler.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>

using namespace semicontinuous_models;

namespace {

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<std::size_t>(std::stoull(v)) : fallback;
}

const LongitudinalInput& input() {
  static const LongitudinalInput in = [] {
    const std::size_t subjects = env_size("MTP_BENCH_SUBJECTS", 2000);
    const std::size_t rows_per_subject = env_size("MTP_BENCH_ROWS", 5);
    const std::size_t p = env_size("MTP_BENCH_COLS", 6);
    auto rng = platform::chacha::chacha12_from_seed(2026);
    auto normal = [&] {
      const double u1 = rng.next_f64(), u2 = rng.next_f64();
      return std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(std::fmax(1.0 - u1, 1e-300)));
    };
    const std::size_t n = subjects * rows_per_subject;
    LongitudinalInput d;
    d.binary_design = Matrix(n, p);
    d.mean_design = Matrix(n, p);
    d.outcome = Matrix(n, 1);
    d.family_ids = std::vector<std::uint64_t>(n);
    std::size_t r = 0;
    for (std::size_t s = 0; s < subjects; ++s) {
      const double b0 = 0.8 * normal(), b1 = 0.6 * normal();
      for (std::size_t t = 0; t < rows_per_subject; ++t, ++r) {
        double eta1 = 0.8 + b0, eta2 = 8.0 + b1;
        for (std::size_t c = 0; c < p; ++c) {
          const double v = c == 0 ? 1.0 : normal();
          d.binary_design(r, c) = v;
          d.mean_design(r, c) = v;
          if (c > 0) {
            eta1 += 0.2 * v;
            eta2 += 0.1 * v;
          }
        }
        d.subject_ids.push_back(s);
        d.time.push_back(static_cast<double>(t));
        (*d.family_ids)[r] = s / 2;
        const double prob = 1.0 / (1.0 + std::exp(-eta1));
        if (rng.next_f64() < prob) d.outcome[r] = std::exp(eta2 - std::log(prob) - 0.5 + normal());
      }
    }
    return d;
  }();
  return in;
}

void BM_MtpFirstAttempt(benchmark::State& state) {
  const LongitudinalInput& in = input();
  MtpSettings settings;  // the engine's first attempt: 160 / 40 / 4, seed 20260222
  for (auto _ : state) {
    auto fit = fit_mtp_model(settings, in);
    if (!fit) state.SkipWithError(fit.error().to_string().c_str());
    benchmark::DoNotOptimize(fit);
  }
  state.counters["rows"] = static_cast<double>(in.outcome.rows());
}

}  // namespace

BENCHMARK(BM_MtpFirstAttempt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
