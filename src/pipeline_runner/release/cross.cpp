#include "pipeline_runner/release/cross.hpp"

#include "platform/lp/lp.hpp"

#include <algorithm>

namespace pipeline_runner {

namespace {

// Whether some cross of real numbers of at least 0 meets the kept counts, zeros and equal sums.
bool fits(std::size_t cells, std::span<const CrossCount> counts, std::span<const CrossZero> zeros,
          std::span<const std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> equal,
          const std::vector<bool>& kept) {
  platform::lp::Problem p;
  p.integer = false;
  p.lower.assign(cells, 0.0);
  p.upper.assign(cells, platform::lp::kInfinity);
  for (const CrossCount& c : counts) {
    if (kept[c.link]) p.constraints.push_back({lp_terms(*c.sum, 1.0), c.value, c.value});
  }
  for (const CrossZero& z : zeros) {
    if (kept[z.link]) p.constraints.push_back({lp_terms(*z.sum, 1.0), 0.0, 0.0});
  }
  for (const auto& [a, b] : equal) {
    auto t = joined_terms(lp_terms(a, 1.0), lp_terms(b, -1.0));
    p.constraints.push_back({std::move(t), 0.0, 0.0});
  }
  return platform::lp::maximum(p, {}).has_value();
}

}  // namespace

std::vector<platform::lp::Term> lp_terms(std::span<const std::size_t> variables, double coefficient) {
  std::vector<platform::lp::Term> out;
  out.reserve(variables.size());
  for (std::size_t v : variables) out.push_back({v, coefficient});
  return out;
}

std::vector<platform::lp::Term> joined_terms(std::vector<platform::lp::Term> a, std::span<const platform::lp::Term> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<bool> fitting_links(std::size_t cells, std::span<const CrossCount> counts, std::span<const CrossZero> zeros,
                                std::span<const std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> equal,
                                std::span<const std::size_t> order) {
  std::size_t links = 0;
  for (const CrossCount& c : counts) links = std::max(links, c.link + 1);
  for (const CrossZero& z : zeros) links = std::max(links, z.link + 1);
  for (std::size_t link : order) links = std::max(links, link + 1);
  std::vector<bool> kept(links, false);
  for (std::size_t link : order) {
    kept[link] = true;
    if (!fits(cells, counts, zeros, equal, kept)) kept[link] = false;
  }
  return kept;
}

}  // namespace pipeline_runner
