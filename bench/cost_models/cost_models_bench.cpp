// The default model comparison (two-part with elastic net, Tweedie powers 1.2, 1.5 and 1.8,
// lognormal, 5-fold cross-validation) on synthetic person-year costs.
// Rows and columns: COST_BENCH_ROWS (default 1000000) and COST_BENCH_COLS (default 40).
#include "platform/chacha/chacha.hpp"
#include "semicontinuous_models/models/selection.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>

using namespace semicontinuous_models;

namespace {

// The fallback applies only when the variable is unset; a value that is set goes through
// std::stoull.
std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<std::size_t>(std::stoull(v)) : fallback;
}

const ModelInput& input() {
  // Built once, on the first call, and shared afterwards. The fixed seed makes the data repeat for
  // the same row and column counts.
  static const ModelInput in = [] {
    const std::size_t n = env_size("COST_BENCH_ROWS", 1'000'000);
    const std::size_t p = env_size("COST_BENCH_COLS", 40);
    auto rng = platform::chacha::chacha12_from_seed(2026);
    auto normal = [&] {
      const double u1 = rng.next_f64(), u2 = rng.next_f64();
      // Box-Muller: two uniform draws make one normal value. Taking 1 - u1 moves a draw of 0 away
      // from the logarithm, and the floor of 1e-300 guards the other end.
      return std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(std::fmax(1.0 - u1, 1e-300)));
    };
    ModelInput m;
    m.design = Matrix(n, p);
    m.outcome = Matrix(n, 1);
    std::vector<std::uint64_t> families(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Column 0 is the constant term, which the exclude_intercept options below refer to.
      m.design(i, 0) = 1.0;
      double eta_b = 0.3, eta_m = 7.0;
      for (std::size_t c = 1; c < p; ++c) {
        // Half the columns are 0/1 indicators, as in the engine's design.
        const double v = c % 2 ? normal() : (rng.next_f64() < 0.3 ? 1.0 : 0.0);
        m.design(i, c) = v;
        // Effects fade with the column number: column 1 weighs 0.4 here and column 4 only 0.1.
        eta_b += 0.4 * v / static_cast<double>(c);
        eta_m += 0.3 * v / static_cast<double>(c);
      }
      // With all covariates at 0 the chance of a positive cost is 1 / (1 + exp(-0.3)), about 57 %.
      // Positive costs are then lognormal around exp(eta_m), and the rest are exactly 0.
      const bool positive = rng.next_f64() < 1.0 / (1.0 + std::exp(-eta_b));
      m.outcome(i, 0) = positive ? std::exp(eta_m + 0.8 * normal()) : 0.0;
      // Three consecutive rows form one cluster: rows 0 to 2 get label 0, rows 3 to 5 label 1.
      families[i] = i / 3;
    }
    return model_input_with_cluster_labels(std::move(m), std::move(families));
  }();
  return in;
}

ModelComparisonOptions default_options() {
  ModelComparisonOptions o;
  o.tweedie_powers = {1.2, 1.5, 1.8};
  o.two_part.regularization = RegularizationKind::ElasticNet;
  o.two_part.lambda = 0.1;
  o.two_part.alpha = 0.5;
  o.two_part.exclude_intercept = true;
  o.two_part.robust_se = true;
  o.tweedie.lambda = 0.1;
  o.tweedie.exclude_intercept = true;
  o.tweedie.robust_se = true;
  o.lognormal.lambda = 0.1;
  o.lognormal.exclude_intercept = true;
  o.lognormal.robust = true;
  o.include_lognormal = true;
  o.cross_validation.folds = 5;
  o.cross_validation.seed = 42;
  return o;
}

void BM_DefaultComparison(benchmark::State& state) {
  // Fetched before the loop so that making the data is not timed.
  const ModelInput& in = input();
  const auto options = default_options();
  for (auto _ : state) {
    auto result = compare_model_families(in, options);
    if (!result) state.SkipWithError(result.error().to_string().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.counters["rows"] = static_cast<double>(in.design.rows());
  state.counters["cols"] = static_cast<double>(in.design.cols());
}

}  // namespace

// One comparison is a full measurement. Wall-clock time is used because the main thread's
// processor time would not include work done on other threads.
BENCHMARK(BM_DefaultComparison)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
