#pragma once
// What a reviewer of "handoff/dst/ready" reads, apart from the release screening: a stage's ready
// copy beside its own table (to check each deduction against), the printed numbers as the
// intervals of values that print so, and the leaks found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.hpp"
#include "platform/lp/lp.hpp"

namespace audit {

namespace fs = std::filesystem;
using Row = std::map<std::string, std::string>;
using Table = std::vector<Row>;
inline const std::string kMask = "***";

inline bool shown(const std::string& text) { return !text.empty() && text != kMask; }

inline std::optional<double> number(const std::string& text) {
  if (!shown(text)) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

inline std::optional<long> whole(const std::string& text) {
  const auto v = number(text);
  if (!v || std::fabs(*v - std::round(*v)) > 1e-9) return std::nullopt;
  return std::lround(*v);
}

struct Release {
  std::string delivery;
  fs::path out;
  long min_cell = 5;
  std::vector<std::string> leaks;

  // The ready copy and the stage's own table, record by record; none when either is missing.
  std::optional<std::pair<Table, Table>> table(const std::string& layout, const std::string& name,
                                               const std::string& stage = "analysis") const {
    const fs::path ready = out / "handoff/dst/ready" / stage / (layout + "__" + name);
    const fs::path truth = out / stage / layout / name;
    if (!fs::exists(ready) || !fs::exists(truth)) return std::nullopt;
    auto p = std::pair(e2e::csv_table(ready), e2e::csv_table(truth));
    if (p.first.size() != p.second.size()) {
      ADD_FAILURE() << delivery << " " << name << ": ready and stage tables differ in rows";
      return std::nullopt;
    }
    return p;
  }
  // The stage's own table alone: what the reviewer's deductions are checked against.
  std::optional<Table> stage_table(const std::string& layout, const std::string& name,
                                   const std::string& stage = "analysis") const {
    const fs::path truth = out / stage / layout / name;
    if (!fs::exists(truth)) return std::nullopt;
    return e2e::csv_table(truth);
  }
  void note(const std::string& text) const {
    std::cout << "release-audit-attack note | " << delivery << " | " << text << "\n";
  }
  // A deduction: kept as a leak when it is right and a count from 1 to the threshold.
  void deduced(const std::string& route, long recovered, long truth) {
    if (recovered != truth) {
      std::cout << "release-audit-attack note | " << delivery << " | " << route << " | deduced " << recovered
                << " but the stage has " << truth << "\n";
      return;
    }
    if (truth >= 1 && truth <= min_cell) leaks.push_back(route + " | " + std::to_string(truth));
  }
};

// A stage's file in ready/ is named by its path below the stage's folder: a layout folder and the
// folder below it made one ("supplemental_default", a profile's "core_tariff_unit"), the other
// folders joined with "__".
inline std::string ready_name(const fs::path& relative) {
  std::vector<std::string> parts;
  for (const auto& p : relative) parts.push_back(p.string());
  const auto sanitised = [](std::string text) {
    for (char& c : text) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
    }
    return text;
  };
  static const std::vector<std::string> layouts = {"core", "exports", "optional", "diagnostics", "supplemental"};
  if (parts.size() >= 3 && std::ranges::find(layouts, parts[0]) != layouts.end()) {
    if (parts[1] != "profiles") {
      parts[1] = parts[0] + "_" + sanitised(parts[1]);
      parts.erase(parts.begin());
    } else if (parts.size() > 3) {
      parts[2] = parts[0] + "_" + sanitised(parts[2]);
      parts.erase(parts.begin(), parts.begin() + 2);
    }
  }
  std::string name;
  for (const std::string& p : parts) name += (name.empty() ? "" : "__") + p;
  return name;
}

// Every table in ready/, beside the stage's own file it is a copy of.
struct ReadyCopy {
  std::string stage;
  std::string name;  // as ready/ names it
  fs::path ready;
  fs::path truth;
};

inline std::vector<ReadyCopy> ready_copies(const Release& r) {
  std::vector<ReadyCopy> out;
  for (const std::string stage : {"prematch", "analysis"}) {
    const fs::path ready = r.out / "handoff/dst/ready" / stage;
    const fs::path own = r.out / stage;
    if (!fs::is_directory(ready) || !fs::is_directory(own)) continue;
    std::map<std::string, fs::path> by_name;
    for (const auto& e : fs::recursive_directory_iterator(own)) {
      if (e.is_regular_file()) by_name.emplace(ready_name(fs::relative(e.path(), own)), e.path());
    }
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(ready)) {
      if (e.is_regular_file() && e.path().extension() == ".csv") copies.push_back(e.path());
    }
    std::ranges::sort(copies);
    for (const fs::path& copy : copies) {
      const auto at = by_name.find(copy.filename().string());
      if (at != by_name.end()) out.push_back({stage, at->first, copy, at->second});
    }
  }
  return out;
}

inline const Row* find_row(const Table& t, const std::string& column, const std::string& value) {
  for (const Row& r : t) {
    if (r.at(column) == value) return &r;
  }
  return nullptr;
}

// A printed statistic as the interval of values that print so, at the copy's precision: at least
// `decimals`, since the copies drop trailing zeros. Unbounded where nothing is known.
struct Span {
  double lo = -platform::lp::kInfinity;
  double hi = platform::lp::kInfinity;
  bool bounded() const { return std::isfinite(lo) && std::isfinite(hi) && lo <= hi; }
};

inline std::optional<Span> printed_span(const std::string& text, int decimals) {
  const auto v = number(text);
  if (!v || text.find_first_of("eE") != std::string::npos) return std::nullopt;
  const auto point = text.find('.');
  const int printed = point == std::string::npos ? 0 : int(text.size() - point - 1);
  const double half = 0.5 * std::pow(10.0, -double(std::max(printed, decimals)));
  return Span{*v - half - 1e-9, *v + half + 1e-9};
}

// The decimals a ready copy prints a column to: the most any of its values shows, since the
// copies drop trailing zeros.
inline int decimals_of(const Table& t, const std::string& column) {
  int most = 0;
  for (const Row& row : t) {
    const auto at = row.find(column);
    if (at == row.end() || !number(at->second)) continue;
    if (const auto point = at->second.find('.'); point != std::string::npos)
      most = std::max(most, int(at->second.size() - point - 1));
  }
  return most;
}

inline std::optional<Span> printed_span(const Table& t, const Row& row, const std::string& column) {
  return printed_span(row.at(column), decimals_of(t, column));
}

// A share, rate or proportion in a ready copy is printed to 3 decimals (trailing zeros dropped).
inline constexpr int kShareDecimals = 3;

inline std::optional<Span> printed_share(const Table& t, const Row& row, const std::string& column) {
  return printed_span(row.at(column), std::max(decimals_of(t, column), kShareDecimals));
}

inline Span plus(const Span& a, const Span& b) { return {a.lo + b.lo, a.hi + b.hi}; }
inline Span minus(const Span& a, const Span& b) { return {a.lo - b.hi, a.hi - b.lo}; }
// Products and quotients only of positive spans.
inline Span times(const Span& a, const Span& b) {
  if (!(a.lo > 0 && b.lo > 0)) return {};
  return {a.lo * b.lo, a.hi * b.hi};
}
inline Span over(const Span& a, const Span& b) {
  if (!(a.lo > 0 && b.lo > 0)) return {};
  return {a.lo / b.hi, a.hi / b.lo};
}

inline bool close(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max({1.0, std::fabs(a), std::fabs(b)}); }

}  // namespace audit
