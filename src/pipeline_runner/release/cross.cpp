#include "pipeline_runner/release/cross.hpp"

#include "platform/lp/lp.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace pipeline_runner {

namespace {

// Whether some cross of real numbers of at least 0 meets the kept counts, zeros and equal sums.
TruthFit fits(std::size_t cells, std::span<const CrossCount> counts, std::span<const CrossZero> zeros,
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
  return fit_at_truth(p);
}

// The program with each sum bounded once: figures that bound the same sum (a total and its mean
// over a count the tables show, a gap table's total that the annual table shows too) make one row
// with the bounds they share. Rows alike but for their last digits leave the simplex bases it
// cannot factor reliably. None when the bounds of one sum do not meet: the figures give it two
// values.
std::optional<platform::lp::Problem> one_row_per_sum(const platform::lp::Problem& program) {
  platform::lp::Problem out = program;
  out.constraints.clear();
  std::map<std::vector<std::pair<std::size_t, double>>, std::size_t> rows;
  std::vector<std::pair<std::size_t, double>> sum;
  for (const platform::lp::Constraint& c : program.constraints) {
    sum.clear();
    for (const platform::lp::Term& t : c.terms) sum.emplace_back(t.variable, t.coefficient);
    std::ranges::sort(sum, {}, &std::pair<std::size_t, double>::first);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < sum.size(); ++i) {
      if (kept > 0 && sum[kept - 1].first == sum[i].first) {
        sum[kept - 1].second += sum[i].second;
      } else {
        sum[kept++] = sum[i];
      }
    }
    sum.resize(kept);
    std::erase_if(sum, [](const auto& term) { return term.second == 0.0; });
    const auto [at, fresh] = rows.try_emplace(sum, out.constraints.size());
    if (fresh) {
      out.constraints.push_back(c);
      continue;
    }
    platform::lp::Constraint& row = out.constraints[at->second];
    row.lower = std::max(row.lower, c.lower);
    row.upper = std::min(row.upper, c.upper);
    if (row.lower > row.upper) return std::nullopt;
  }
  return out;
}

}  // namespace

TruthFit fit_at_truth(const platform::lp::Problem& program) {
  using platform::lp::LpError;
  std::optional<platform::lp::Problem> merged = one_row_per_sum(program);
  if (!merged) return TruthFit::does_not_fit;
  const auto first = platform::lp::maximum(*merged, {});
  if (first) return TruthFit::fits;
  if (first.error().kind != LpError::Kind::infeasible) return TruthFit::no_answer;
  merged->scale = !merged->scale;
  const auto second = platform::lp::maximum(*merged, {});
  if (second) return TruthFit::fits;
  return second.error().kind == LpError::Kind::infeasible ? TruthFit::does_not_fit : TruthFit::no_answer;
}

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
    if (const TruthFit fit = fits(cells, counts, zeros, equal, out.kept); fit != TruthFit::fits) {
      out.kept[link] = false;
      out.unsolved[link] = fit == TruthFit::no_answer;
    }
  }
  return out;
}

}  // namespace pipeline_runner
