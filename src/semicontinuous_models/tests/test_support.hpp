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

inline std::string reference_dir() { return std::string(VARNAK_SOURCE_DIR) + "/src/semicontinuous_models/tests/reference"; }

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

inline std::vector<std::uint64_t> cluster_ids(std::size_t n, std::size_t clusters) {
    std::vector<std::uint64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = 1000 + (i * 7919) % clusters;
    return out;
}

}  // namespace semicontinuous_models::testing
