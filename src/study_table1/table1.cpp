/*
 * Builds a descriptive table by group: means, spreads and quartiles for continuous columns, counts
 * and proportions for categorical ones, each with a standardised difference against a reference
 * group. Input is validated first, and the later steps index columns and weights by row without
 * further checks, relying on that. Group labels are then sorted and each row gets the position of
 * its group, which serves as index into the per-group buffers and fixes the order of the output
 * rows. Figures that cannot be computed stay empty optionals, while invalid input or an unknown
 * reference group ends the build with an error.
 */
#include "study_table1/table1.hpp"

#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace study_table1 {

namespace {

// Shortest plain decimal that reads back to the same double, never with an exponent.
std::string plain_decimal(double v) {
  // Fixed notation needs 309 digits for the largest double and under 350 characters for the
  // tiniest ones, so 400 is enough.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", v);
  return std::string(buf, end);
}

// Orders doubles as the IEEE total order does: -NaN, -inf .. -0, +0 .. +inf, +NaN.
std::int64_t total_order_key(double v) noexcept {
  // Positive bit patterns already sort as integers. For negative ones the lower 63 bits are
  // flipped so that a larger magnitude gives a smaller key: -0.0 becomes -1, just below +0.0 at 0.
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// The flip keeps the sign bit and undoes itself, so the same XOR restores the exact double, NaN
// payload included.
double from_total_order_key(std::int64_t key) noexcept {
  return std::bit_cast<double>(key < 0 ? key ^ std::numeric_limits<std::int64_t>::max() : key);
}

// labels[of_row[i]] is the label of row i.
struct GroupIndex {
  std::vector<std::string> labels;    // ascending bytes
  std::vector<std::uint32_t> of_row;  // group position of each row
};

// Numbers groups as they are first seen, then renumbers them by sorted label. Rows b, a, b get
// provisional ids 0, 1, 0; sorting gives order {1, 0} and rank {1, 0}, so of_row ends as 1, 0, 1
// with labels a, b.
GroupIndex index_groups(const std::vector<std::string_view>& groups) {
  std::unordered_map<std::string_view, std::uint32_t> first_seen;
  std::vector<std::string_view> distinct;
  std::vector<std::uint32_t> provisional(groups.size());
  std::string_view last_label;
  std::uint32_t last_id = 0;
  bool have_last = false;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::string_view g = groups[i];
    // Rows of one group usually share one label object: compare the view before hashing.
    if (have_last && g.data() == last_label.data() && g.size() == last_label.size()) {
      provisional[i] = last_id;
      continue;
    }
    // Equal text at another address misses the shortcut but finds the same id here, so the
    // shortcut affects speed, not grouping.
    auto [it, inserted] = first_seen.try_emplace(g, static_cast<std::uint32_t>(distinct.size()));
    if (inserted) distinct.push_back(g);
    provisional[i] = it->second;
    last_label = g;
    last_id = it->second;
    have_last = true;
  }
  std::vector<std::uint32_t> order(distinct.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return distinct[a] < distinct[b]; });
  std::vector<std::uint32_t> rank(distinct.size());
  GroupIndex index;
  for (std::uint32_t r = 0; r < order.size(); ++r) {
    // rank is the inverse of order: order maps a sorted position to a provisional id, rank maps
    // the id back.
    rank[order[r]] = r;
    index.labels.emplace_back(distinct[order[r]]);
  }
  index.of_row.resize(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) index.of_row[i] = rank[provisional[i]];
  return index;
}

struct Quartiles {
  std::optional<double> q1, median, q3;
};

// The three quantiles from one sort.
Quartiles weighted_quartiles(const std::vector<double>& values, const std::vector<double>* weights) {
  Quartiles q;
  if (values.empty()) return q;
  // Without weights the keys alone are sorted, with no pairs or running sums; the answer matches
  // weighted_quantile with all weights 1.
  if (weights == nullptr) {
    std::vector<std::int64_t> keys(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) keys[i] = total_order_key(values[i]);
    std::sort(keys.begin(), keys.end());
    const double n = static_cast<double>(keys.size());
    // For 10, 20, 30, 40, 50 the positions are ceil(1.25) = 2, ceil(2.5) = 3 and ceil(3.75) = 4,
    // giving 20, 30 and 40. A value is picked from the data, not interpolated.
    auto at = [&](double p) {
      // The running count k first reaches n·p at k = ceil(n·p), and at the first value for p = 0.
      const double k = std::max(1.0, std::ceil(n * p));
      return from_total_order_key(keys[static_cast<std::size_t>(k) - 1]);
    };
    q.q1 = at(0.25);
    q.median = at(0.5);
    q.q3 = at(0.75);
    return q;
  }
  std::vector<std::pair<double, double>> pairs(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) pairs[i] = {values[i], (*weights)[i]};
  // weighted_quantile takes its pairs by value and sorts them, so the first two calls work on
  // copies and only the last may move.
  q.q1 = weighted_quantile(pairs, 0.25);
  q.median = weighted_quantile(pairs, 0.5);
  q.q3 = weighted_quantile(std::move(pairs), 0.75);
  return q;
}

}  // namespace

// Codes follow first appearance: b, absent, a, b gives codes 0, kMissing, 1, 0 and levels b, a. An
// empty string is a level of its own, not a missing value.
CategoricalColumn CategoricalColumn::from_texts(std::string name,
                                                const std::vector<std::optional<std::string>>& values) {
  CategoricalColumn c;
  c.name = std::move(name);
  std::unordered_map<std::string_view, std::uint32_t> seen;
  std::vector<std::string_view> views;
  c.codes.reserve(values.size());
  // v must be a reference, since the map and views keep pointing into these strings until the
  // levels are copied out.
  for (const auto& v : values) {
    if (!v) {
      c.codes.push_back(kMissing);
      continue;
    }
    auto [it, inserted] = seen.try_emplace(*v, static_cast<std::uint32_t>(views.size()));
    if (inserted) views.push_back(*v);
    c.codes.push_back(it->second);
  }
  for (auto v : views) c.levels.emplace_back(v);
  return c;
}

// Which fields are read depends on the kind, so whoever creates an error must fill those its
// message uses. Row numbers count from 0.
std::string table1_error_message(const Table1Error& e) {
  using K = Table1Error::Kind;
  switch (e.kind) {
    case K::EmptyInput:
      return "input has no rows";
    case K::EmptyGroup:
      return fmt::format("group at row {} is empty", e.row);
    case K::WeightsLengthMismatch:
      return fmt::format("weights length {} does not match groups length {}", e.length, e.rows);
    case K::NegativeWeight:
      return fmt::format("weights contain negative value {} at row {}", plain_decimal(e.weight), e.row);
    case K::ContinuousLengthMismatch:
      return fmt::format("continuous column '{}' length {} does not match groups length {}", e.name, e.length, e.rows);
    case K::CategoricalLengthMismatch:
      return fmt::format("categorical column '{}' length {} does not match groups length {}", e.name, e.length, e.rows);
    case K::ReferenceGroupNotFound:
      return fmt::format("requested reference group '{}' does not exist in input groups", e.name);
    case K::Csv:
      return "CSV error: " + e.detail;
    case K::Io:
      return "I/O error: " + e.detail;
  }
  return {};
}

namespace {

Table1Error row_error(Table1Error::Kind kind, std::uint64_t row) {
  Table1Error e = Table1Error::of(kind);
  e.row = row;
  return e;
}

// length is the size found and rows the size wanted; name stays empty for weights, whose message
// does not use it.
Table1Error length_error(Table1Error::Kind kind, std::uint64_t length, std::uint64_t rows, std::string name = {}) {
  Table1Error e = Table1Error::of(kind);
  e.length = length;
  e.rows = rows;
  e.name = std::move(name);
  return e;
}

}  // namespace

// Returns the first problem found, so the order of the checks decides which error is reported when
// several apply.
std::optional<Table1Error> validate_table1_input(const Table1Input& input) {
  using K = Table1Error::Kind;
  const std::uint64_t rows = input.groups.size();
  if (rows == 0) return Table1Error::of(K::EmptyInput);
  for (std::size_t i = 0; i < input.groups.size(); ++i) {
    // Trimming is only for this test; the label itself is kept as given, so labels differing in
    // outer spaces form separate groups.
    if (platform::text::trim(input.groups[i]).empty()) return row_error(K::EmptyGroup, i);
  }
  if (input.weights) {
    if (input.weights->size() != rows) {
      return length_error(K::WeightsLengthMismatch, input.weights->size(), rows);
    }
    for (std::size_t i = 0; i < rows; ++i) {
      const double w = (*input.weights)[i];
      // Testing the sign bit also refuses -0.0, which a comparison with zero would let through.
      if (std::signbit(w)) {
        Table1Error e = row_error(K::NegativeWeight, i);
        e.weight = w;
        return e;
      }
    }
  }
  for (const auto& c : input.continuous) {
    if (c.values.size() != rows) {
      return length_error(K::ContinuousLengthMismatch, c.values.size(), rows, c.name);
    }
  }
  for (const auto& c : input.categorical) {
    if (c.codes.size() != rows) {
      return length_error(K::CategoricalLengthMismatch, c.codes.size(), rows, c.name);
    }
  }
  return std::nullopt;
}

// Averages two variances without overflow. For two values of 1.5e308 the sum would be infinite, so
// each is halved first; smaller values are summed first, because halving can lose the last bit of
// a subnormal number.
double pooled_variance_of(double a, double b) noexcept {
  constexpr double half_max = std::numeric_limits<double>::max() / 2;
  if (std::fabs(a) <= half_max && std::fabs(b) <= half_max) return (a + b) / 2;
  return a / 2 + b / 2;
}

// Returns the first value, in sorted order, at which the running weight reaches p times the total.
// For (10, 1), (20, 3), (30, 1) and p = 0.5 the threshold is 2.5; the running weight goes 1, 4, so
// the result is 20.
std::optional<double> weighted_quantile(std::vector<std::pair<double, double>> pairs, double p) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return total_order_key(a.first) < total_order_key(b.first); });
  double total = 0.0;
  for (const auto& pr : pairs) total += pr.second;
  // An empty list has total 0 and ends here as well, so back() below has an element to return.
  if (total <= 0.0 || pairs.empty()) return std::nullopt;
  const double threshold = total * p;
  double running = 0.0;
  for (const auto& pr : pairs) {
    running += pr.second;
    if (running >= threshold) return pr.first;
  }
  // Both sums add in the same order, so for p up to 1 the loop normally returns by the last pair;
  // this serves cases such as p above 1 or a NaN threshold.
  return pairs.back().first;
}

std::expected<Table1Result, Table1Error> build_table1(const Table1Input& input, const Table1Options& options) {
  if (auto invalid = validate_table1_input(input)) return std::unexpected(std::move(*invalid));
  const GroupIndex gi = index_groups(input.groups);
  const std::size_t G = gi.labels.size();
  const std::size_t rows = input.groups.size();
  // Without a requested reference, the first label in byte order is used.
  std::size_t ref = 0;
  if (options.reference_group) {
    auto it = std::find(gi.labels.begin(), gi.labels.end(), *options.reference_group);
    if (it == gi.labels.end()) {
      Table1Error e = Table1Error::of(Table1Error::Kind::ReferenceGroupNotFound);
      e.name = *options.reference_group;
      return std::unexpected(std::move(e));
    }
    ref = static_cast<std::size_t>(it - gi.labels.begin());
  }
  const bool weighted = input.weights.has_value();
  auto weight_of = [&](std::size_t i) { return weighted ? (*input.weights)[i] : 1.0; };

  Table1Result result;
  result.groups = gi.labels;
  result.reference_group = gi.labels[ref];

  // Continuous columns.
  std::vector<std::vector<double>> values(G), weights(G);
  std::vector<std::uint64_t> missing(G);
  for (const auto& column : input.continuous) {
    // The buffers are shared by all columns and must be emptied for each one.
    for (std::size_t g = 0; g < G; ++g) {
      values[g].clear();
      weights[g].clear();
      missing[g] = 0;
    }
    for (std::size_t i = 0; i < rows; ++i) {
      const std::uint32_t g = gi.of_row[i];
      const auto& v = column.values[i];
      if (!v) {
        ++missing[g];
        continue;
      }
      values[g].push_back(*v);
      // Unweighted input leaves these vectors empty, so later code must test weighted before
      // reading them.
      if (weighted) weights[g].push_back(weight_of(i));
    }
    // The row of group g for this column lands at first + g, which the second pass below depends
    // on.
    const std::size_t first = result.continuous.size();
    for (std::size_t g = 0; g < G; ++g) {
      ContinuousSummaryRow row;
      row.variable = column.name;
      row.group = gi.labels[g];
      row.is_weighted = weighted;
      row.n_non_missing = values[g].size();
      row.n_missing = missing[g];
      if (!values[g].empty()) {
        double W = 0.0, SX = 0.0, Q = 0.0;
        for (std::size_t k = 0; k < values[g].size(); ++k) {
          const double w = weighted ? weights[g][k] : 1.0;
          W += w;
          SX += w * values[g][k];
          Q += w * w;
        }
        // A group can have values whose weights are all zero; its mean is then set to 0 instead of
        // dividing by zero.
        const double mean = W <= 0.0 ? 0.0 : SX / W;
        row.mean = mean;
        double S = 0.0;
        for (std::size_t k = 0; k < values[g].size(); ++k) {
          const double w = weighted ? weights[g][k] : 1.0;
          const double d = values[g][k] - mean;
          S += w * d * d;
        }
        // With unit weights this gives the usual n - 1 variance. For 2, 4, 6: mean 4, S = 8, W = Q
        // = 3, D = 6, variance 8 * 3 / 6 = 4. A single value has D = 0 and gets no std_dev.
        const double D = W * W - Q;
        if (!(D <= 0.0)) {
          double variance = S * (W / D);
          if (!(variance >= 0.0)) variance = 0.0;
          row.std_dev = std::sqrt(variance);
        }
        const Quartiles q = weighted_quartiles(values[g], weighted ? &weights[g] : nullptr);
        row.q1 = q.q1;
        row.median = q.median;
        row.q3 = q.q3;
      }
      result.continuous.push_back(std::move(row));
    }
    // The differences need a second pass because the reference row may come after other groups.
    // The reference r stays valid as nothing is added to the vector in this loop.
    const ContinuousSummaryRow& r = result.continuous[first + ref];
    for (std::size_t g = 0; g < G; ++g) {
      ContinuousSummaryRow& row = result.continuous[first + g];
      if (g == ref) {
        row.smd_vs_reference = 0.0;
        continue;
      }
      if (!row.mean || !row.std_dev || !r.mean || !r.std_dev) continue;
      const double pooled = pooled_variance_of(*row.std_dev * *row.std_dev, *r.std_dev * *r.std_dev);
      // The sign is group minus reference: means 6 and 4 with both deviations 2 give 2 / sqrt(4) =
      // 1. If neither group varies, the difference stays empty.
      if (pooled > 0.0) row.smd_vs_reference = (*row.mean - *r.mean) / std::sqrt(pooled);
    }
  }

  // Categorical columns.
  for (const auto& column : input.categorical) {
    // Only levels that occur in some row become categories; a level merely listed in the column
    // produces no output.
    std::vector<char> used(column.levels.size(), 0);
    bool any_missing = false;
    for (std::uint32_t code : column.codes) {
      // A code beyond the level list counts as missing, here and in the counting loop below; the
      // two tests must agree.
      if (code == CategoricalColumn::kMissing || code >= column.levels.size()) {
        any_missing = true;
      } else {
        used[code] = 1;
      }
    }
    std::vector<std::string_view> texts;
    for (std::size_t l = 0; l < column.levels.size(); ++l) {
      if (used[l]) texts.push_back(column.levels[l]);
    }
    const bool missing_category = options.include_missing_categorical && any_missing;
    if (missing_category) texts.push_back(options.missing_label);
    std::sort(texts.begin(), texts.end());
    // Equal level texts merge into one category, and so does a missing label that matches a real
    // level. The sort above is needed for this and for the binary search below.
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    // Only valid for a text that is in texts; for another one lower_bound would give the position
    // of a neighbour.
    auto category_of = [&](std::string_view t) {
      return static_cast<std::uint32_t>(std::lower_bound(texts.begin(), texts.end(), t) - texts.begin());
    };
    std::vector<std::uint32_t> level_category(column.levels.size(), CategoricalColumn::kMissing);
    for (std::size_t l = 0; l < column.levels.size(); ++l) {
      if (used[l]) level_category[l] = category_of(column.levels[l]);
    }
    const std::uint32_t missing_at =
        missing_category ? category_of(options.missing_label) : CategoricalColumn::kMissing;
    const std::size_t C = texts.size();
    // counts is a flat grid with one run of C cells per group, so category c of group g is at g *
    // C + c.
    std::vector<double> counts(G * C, 0.0), denominator(G, 0.0);
    for (std::size_t i = 0; i < rows; ++i) {
      const std::uint32_t g = gi.of_row[i];
      const std::uint32_t code = column.codes[i];
      const bool present = code != CategoricalColumn::kMissing && code < column.levels.size();
      const std::uint32_t c = present ? level_category[code] : missing_at;
      const double w = weight_of(i);
      // Missing rows enlarge the denominator only when they are included. With 4 yes among 10
      // rows, 2 of them missing, the share is 4 / 8 = 0.5 without them and 4 / 10 = 0.4 with them.
      if (present || options.include_missing_categorical) denominator[g] += w;
      if (c != CategoricalColumn::kMissing) counts[g * C + c] += w;
    }
    for (std::size_t c = 0; c < C; ++c) {
      const double ref_count = counts[ref * C + c];
      const double ref_den = denominator[ref];
      for (std::size_t g = 0; g < G; ++g) {
        CategoricalSummaryRow row;
        row.variable = column.name;
        row.category = std::string(texts[c]);
        row.group = gi.labels[g];
        row.is_weighted = weighted;
        row.count = counts[g * C + c];
        row.denominator = denominator[g];
        if (row.denominator > 0.0) row.proportion = row.count / row.denominator;
        if (g == ref) {
          row.smd_vs_reference = 0.0;
        } else if (row.denominator > 0.0 && ref_den > 0.0) {
          const double pg = *row.proportion;
          const double pr = ref_count / ref_den;
          // A share p has variance p(1 - p). Shares 0.5 and 0.2 give 0.25 and 0.16, pooled 0.205,
          // so the difference is 0.3 / sqrt(0.205), about 0.66. When both shares are 0 or 1 the
          // pooled value is 0 and no difference is set.
          const double pooled = pooled_variance_of(pg * (1 - pg), pr * (1 - pr));
          if (pooled > 0.0) row.smd_vs_reference = (pg - pr) / std::sqrt(pooled);
        }
        result.categorical.push_back(std::move(row));
      }
    }
  }
  return result;
}

}  // namespace study_table1
