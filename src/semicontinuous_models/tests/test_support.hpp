#pragma once
// Small helpers shared by the cost-model tests.
#include "semicontinuous_models/input/model_input.hpp"

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace semicontinuous_models::testing {

inline std::string reference_dir() {
  return std::string(VARNAK_SOURCE_DIR) + "/src/semicontinuous_models/tests/reference";
}

inline std::vector<std::vector<std::string>> read_csv(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, ',')) fields.push_back(f);
    rows.push_back(std::move(fields));
  }
  return rows;
}

// The reference data set: intercept, x1, x2, x3; outcome y; cluster labels.
struct ReferenceData {
  ModelInput input;
  std::vector<std::uint64_t> clusters;
};

inline ReferenceData reference_data() {
  const auto rows = read_csv(reference_dir() + "/data.csv");
  const std::size_t n = rows.size();
  ReferenceData d;
  d.input.design = Matrix(n, 4);
  d.input.outcome = Matrix(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    d.clusters.push_back(std::stoull(rows[i][0]));
    d.input.design(i, 0) = 1.0;
    for (std::size_t c = 1; c <= 3; ++c) d.input.design(i, c) = std::stod(rows[i][c]);
    d.input.outcome(i, 0) = std::stod(rows[i][4]);
  }
  return d;
}

// reference.csv as model -> quantity -> values in term order.
inline std::map<std::string, std::map<std::string, std::vector<double>>> reference_values() {
  std::map<std::string, std::map<std::string, std::vector<double>>> out;
  for (const auto& r : read_csv(reference_dir() + "/reference.csv")) out[r[0]][r[1]].push_back(std::stod(r[3]));
  return out;
}

}  // namespace semicontinuous_models::testing

#include "platform/chacha/chacha.hpp"

#include <cmath>

namespace semicontinuous_models::testing {

// One standard normal draw (Box-Muller, two uniforms) for the simulated test data.
inline double standard_normal(platform::chacha::ChaCha& rng) {
  const double u1 = rng.next_f64(), u2 = rng.next_f64();
  return std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(std::fmax(1.0 - u1, 1e-300)));
}

// Synthetic two-part data: intercept plus p-1 standard normal columns; about 60 % positive
// outcomes with Gamma-like skew. Deterministic for a seed.
inline ModelInput synthetic_input(std::size_t n, std::size_t p, std::uint64_t seed) {
  auto rng = platform::chacha::chacha12_from_seed(seed);
  auto normal = [&] { return standard_normal(rng); };
  ModelInput in;
  in.design = Matrix(n, p);
  in.outcome = Matrix(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    in.design(i, 0) = 1.0;
    double eta_b = 0.4, eta_m = 1.0;
    for (std::size_t c = 1; c < p; ++c) {
      const double v = normal();
      in.design(i, c) = v;
      eta_b += (c % 2 ? 0.3 : -0.2) * v / static_cast<double>(c);
      eta_m += (c % 3 ? 0.2 : -0.1) * v / static_cast<double>(c);
    }
    const bool positive = rng.next_f64() < 1.0 / (1.0 + std::exp(-eta_b));
    const double e = normal();
    in.outcome(i, 0) = positive ? std::exp(eta_m + 0.5 * e) : 0.0;
  }
  return in;
}

// Gamma(shape, 1) (Marsaglia and Tsang; shape below 1 by the boost with U^(1/shape)).
inline double gamma_draw(platform::chacha::ChaCha& rng, double shape) {
  if (shape < 1.0) return gamma_draw(rng, shape + 1.0) * std::pow(rng.next_f64(), 1.0 / shape);
  const double d = shape - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double x = standard_normal(rng);
    double v = 1.0 + c * x;
    if (v <= 0.0) continue;
    v = v * v * v;
    const double u = rng.next_f64();
    if (std::log(u) < 0.5 * x * x + d * (1.0 - v + std::log(v))) return d * v;
  }
}

// Register-like person-year costs: intercept, exposed (a share of the rows), birth year (2005 to
// 2020, nearly collinear with the intercept), male, a normal covariate; nine rows in ten with a
// cost, Gamma with shape 0.6 around exp(5 + exposure_effect·exposed − 0.05·(birth year − 2012) +
// 0.1·male + 0.2·x). An exposure effect of 6.6 makes the exposed cost some 740 times more; with
// few exposed rows the mean cost stays near the unexposed one.
inline ModelInput skewed_cost_input(std::size_t n, std::uint64_t seed, double exposure_effect = 6.6,
                                    double exposed_share = 0.02) {
  auto rng = platform::chacha::chacha12_from_seed(seed);
  ModelInput in;
  in.design = Matrix(n, 5);
  in.outcome = Matrix(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double exposed = rng.next_f64() < exposed_share ? 1.0 : 0.0;
    const double year = 2005.0 + static_cast<double>(rng.uniform_below(16));
    const double male = rng.next_f64() < 0.5 ? 1.0 : 0.0;
    const double x = standard_normal(rng);
    in.design(i, 0) = 1.0;
    in.design(i, 1) = exposed;
    in.design(i, 2) = year;
    in.design(i, 3) = male;
    in.design(i, 4) = x;
    const double mean = std::exp(5.0 + exposure_effect * exposed - 0.05 * (year - 2012.0) + 0.1 * male + 0.2 * x);
    const bool positive = rng.next_f64() < 0.9;
    in.outcome[i] = positive ? mean * gamma_draw(rng, 0.6) / 0.6 : 0.0;
  }
  return in;
}

inline std::vector<std::uint64_t> cluster_ids(std::size_t n, std::size_t clusters) {
  std::vector<std::uint64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 1000 + (i * 7919) % clusters;
  return out;
}

}  // namespace semicontinuous_models::testing
