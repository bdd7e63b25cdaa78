#include "pipeline_runner/release/cross.hpp"

#include "platform/lp/lp.hpp"

#include <algorithm>
#include <expected>

namespace pipeline_runner {

namespace {

// Whether some cross of real numbers of at least 0 meets the kept counts, zeros and equal sums:
// nothing, or why not (infeasible: none does; else the solver gave no answer).
std::expected<void, platform::lp::LpError> fits(std::size_t cells, std::span<const CrossCount> counts, std::span<const CrossZero> zeros,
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
  if (auto found = platform::lp::maximum(p, {}); !found) return std::unexpected(std::move(found.error()));
  return {};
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

LinkFits fitting_links(std::size_t cells, std::span<const CrossCount> counts, std::span<const CrossZero> zeros,
                       std::span<const std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> equal,
                       std::span<const std::size_t> order, std::size_t links) {
  for (const CrossCount& c : counts) links = std::max(links, c.link + 1);
  for (const CrossZero& z : zeros) links = std::max(links, z.link + 1);
  for (std::size_t link : order) links = std::max(links, link + 1);
  LinkFits out{std::vector<bool>(links, false), std::vector<bool>(links, false)};
  for (std::size_t link : order) {
    out.kept[link] = true;
    if (auto fit = fits(cells, counts, zeros, equal, out.kept); !fit) {
      out.kept[link] = false;
      out.unsolved[link] = fit.error().kind != platform::lp::LpError::Kind::infeasible;
    }
  }
  return out;
}

}  // namespace pipeline_runner
