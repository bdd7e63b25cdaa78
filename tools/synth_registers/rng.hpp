#pragma once
// Keyed random streams. Every draw of the generator comes from a stream named by what it is
// for (a domain) and by whom (a person, a year, a file), so a file's rows do not depend on the
// order in which files are written nor on the number of threads, and a generator may run twice
// over the same file (count, then write) and see the same rows.
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "platform/chacha/chacha.hpp"

namespace synth_registers {

// What a stream is for; the numbers only have to differ.
enum class Domain : std::uint64_t {
  Families = 1,
  Person,
  Migration,
  Death,
  Scd,
  Hospital,
  Prescriptions,
  HospitalDrugs,
  PrimarySector,
  LabourMarket,
  Education,
  Birth,
  Damage,
  Layout,
};

class Rng {
 public:
  explicit Rng(platform::chacha::ChaCha engine) noexcept : engine_(engine) {}

  std::uint64_t u64() noexcept { return engine_.next_u64(); }
  // Uniform in [0, 1).
  double uniform() noexcept { return engine_.next_f64(); }
  // Uniform in [0, n); n > 0.
  std::uint64_t below(std::uint64_t n) noexcept { return engine_.uniform_below(n); }
  // Uniform in [lo, hi], both inclusive; lo <= hi.
  std::int64_t between(std::int64_t lo, std::int64_t hi) noexcept {
    return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo) + 1));
  }
  bool chance(double p) noexcept { return uniform() < p; }
  // Standard normal (Box-Muller; one value per call keeps the stream easy to reason about).
  double normal() noexcept {
    const double u1 = 1.0 - uniform();  // (0, 1]
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
  double normal(double mean, double sd) noexcept { return mean + sd * normal(); }
  // Poisson count (Knuth's product method; the rates used here are small).
  int poisson(double lambda) noexcept {
    if (lambda <= 0.0) return 0;
    const double limit = std::exp(-lambda);
    int k = 0;
    double p = uniform();
    while (p > limit && k < 1000) {
      ++k;
      p *= uniform();
    }
    return k;
  }
  // Index drawn with the given non-negative weights (at least one positive).
  std::size_t weighted(std::span<const double> weights) noexcept {
    double total = 0.0;
    for (double w : weights) total += w;
    double x = uniform() * total;
    for (std::size_t i = 0; i < weights.size(); ++i) {
      if (x < weights[i]) return i;
      x -= weights[i];
    }
    return weights.size() - 1;
  }
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& values) noexcept {
    return values[below(N)];
  }
  template <class T>
  const T& pick(std::span<const T> values) noexcept {
    return values[below(values.size())];
  }

 private:
  platform::chacha::ChaCha engine_;
};

// The run's key, from which every stream is made.
class Streams {
 public:
  explicit Streams(std::uint64_t seed) noexcept : key_(platform::chacha::ChaCha::key_from_seed(seed)) {}

  Rng make(Domain domain, std::uint64_t a = 0, std::uint64_t b = 0) const noexcept {
    return Rng(platform::chacha::ChaCha(8, key_, stream_number(domain, a, b)));
  }

  // A well-mixed 64-bit stream number for (domain, a, b).
  static std::uint64_t stream_number(Domain domain, std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t h = mix(static_cast<std::uint64_t>(domain) * 0x9e3779b97f4a7c15ull);
    h = mix(h ^ (a + 0x632be59bd9b4e019ull));
    h = mix(h ^ (b + 0x85157af5ull));
    return h;
  }

 private:
  static std::uint64_t mix(std::uint64_t z) noexcept {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  std::array<std::uint8_t, 32> key_;
};

}  // namespace synth_registers
