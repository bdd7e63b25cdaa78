#include "pipeline_runner/release/stage_screen.hpp"

#include "pipeline_runner/release/audit.hpp"
#include "pipeline_runner/release/children.hpp"
#include "pipeline_runner/release/export_classify.hpp"
#include "pipeline_runner/release/export_files.hpp"
#include "pipeline_runner/release/person_years.hpp"
#include "platform/digest/digest.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace pipeline_runner {

namespace fs = std::filesystem;

namespace {

fs::path key_of(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

// The output folder and variant a table belongs to: the folder holding its layout folder
// ("exports", "supplemental", "diagnostics"), and the variant folder below that, if any.
std::string scope_of(const fs::path& key) {
  const auto layout = [](const fs::path& p) {
    const std::string name = p.filename().string();
    return name == "exports" || name == "supplemental" || name == "diagnostics";
  };
  const fs::path parent = key.parent_path();
  if (layout(parent)) return parent.parent_path().string() + '\n';
  if (layout(parent.parent_path())) {
    return parent.parent_path().parent_path().string() + '\n' + parent.filename().string();
  }
  return parent.string();
}

// The data records of a released copy, as text; none when it cannot be read.
std::optional<std::vector<std::vector<std::string>>> read_records(const fs::path& path) {
  constexpr std::uint64_t kLargestTable = 64u << 20;
  auto table = ScreenedTable::open(path, kLargestTable);
  if (!table) return std::nullopt;
  platform::csv::Record record;
  auto got = (*table)->next(record);
  if (!got || !*got) return std::nullopt;
  std::vector<std::vector<std::string>> out;
  while (true) {
    auto more = (*table)->next(record);
    if (!more) return std::nullopt;
    if (!*more) break;
    auto& row = out.emplace_back();
    for (std::size_t i = 0; i < record.size(); ++i) row.emplace_back(record[i]);
  }
  return out;
}

std::unique_ptr<DeclaredScreen> read_table(const fs::path& path, std::uint64_t min_cell) {
  // Our tables are small: one far larger is not ours, and is left to its own screening.
  constexpr std::uint64_t kLargestTable = 64u << 20;
  auto table = ScreenedTable::open(path, kLargestTable);
  if (!table) return nullptr;
  platform::csv::Record record;
  auto got = (*table)->next(record);
  if (!got || !*got) return nullptr;
  std::vector<std::string> header;
  for (std::size_t i = 0; i < record.size(); ++i) header.push_back(platform::text::utf8_lossy(record[i]));
  const auto declared = known_release_table(path.filename().string(), header);
  if (!declared) return nullptr;
  auto screen = std::make_unique<DeclaredScreen>(*declared, header, min_cell);
  while (true) {
    auto more = (*table)->next(record);
    if (!more || (*more && record.size() != header.size())) return nullptr;
    if (!*more) break;
    screen->add(record);
  }
  return screen;
}

struct Table {
  fs::path key;
  std::string scope;
  std::unique_ptr<DeclaredScreen> screen;
  bool touched = false;
  // The other stage's released copy: shown as it is, never masked further.
  bool fixed = false;
};

struct Ref {
  std::size_t table;
  std::size_t cell;
  bool operator==(const Ref&) const = default;
};

struct Equation {
  Ref total;
  std::vector<Ref> parts;
};

// A label's text against a pattern whose '%' binds, and whose '?' passes over, the text up to the
// next literal part: "sex=?|municipality=%" binds a stratum key's municipality.
bool match_parts(std::string_view value, std::string_view pattern, std::string& bound) {
  std::size_t at = 0;
  for (std::size_t p = 0; p < pattern.size();) {
    const char c = pattern[p];
    if (c != '%' && c != '?') {
      const std::size_t end = std::min(pattern.find_first_of("%?", p), pattern.size());
      const std::string_view literal = pattern.substr(p, end - p);
      if (value.substr(at, literal.size()) != literal) return false;
      at += literal.size();
      p = end;
      continue;
    }
    const std::size_t next = std::min(pattern.find_first_of("%?", p + 1), pattern.size());
    const std::string_view literal = pattern.substr(p + 1, next - p - 1);
    const std::size_t end = literal.empty() ? value.size() : value.find(literal, at);
    if (end == std::string_view::npos) return false;
    if (c == '%') {
      bound.append(value.substr(at, end - at));
      bound.push_back('\x1f');
    }
    at = end;
    p += 1;
  }
  return at == value.size();
}

// The values the "*" labels of `counts` bind in a record (`label`: the record's cell of a label
// column); none when another label does not match.
template <class Label>
std::optional<std::string> bound_labels(const StageCounts& counts, Label&& label) {
  std::string bound;
  for (std::string_view rest = counts.labels; !rest.empty();) {
    const std::size_t end = std::min(rest.find(';'), rest.size());
    const std::string_view pair = rest.substr(0, end);
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
    const std::size_t eq = pair.find('=');
    const std::string_view value = label(pair.substr(0, eq));
    const std::string_view wanted = pair.substr(eq + 1);
    if (wanted == "*") {
      bound.append(value);
      bound.push_back('\x1f');
    } else if (wanted.find_first_of("%?") != std::string_view::npos) {
      if (!match_parts(value, wanted, bound)) return std::nullopt;
    } else if (wanted.size() > 1 && wanted.ends_with('*')) {
      if (!value.starts_with(wanted.substr(0, wanted.size() - 1))) return std::nullopt;
    } else if (value != wanted) {
      return std::nullopt;
    }
  }
  return bound;
}

// The count cells of `counts` in a table, each with the values its "*" labels bind.
std::vector<std::pair<std::size_t, std::string>> matching_counts(DeclaredScreen& screen, const StageCounts& counts) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t cell : screen.counts_in(counts.column)) {
    auto bound = bound_labels(counts, [&](std::string_view column) { return screen.label_of(cell, column); });
    if (bound) out.emplace_back(cell, std::move(*bound));
  }
  return out;
}

// The rows of a table whose labels match `counts`, likewise.
std::vector<std::pair<std::size_t, std::string>> matching_rows(const DeclaredScreen& screen,
                                                               const StageCounts& counts) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t row = 0; row < screen.rows(); ++row) {
    auto bound = bound_labels(counts, [&](std::string_view column) { return screen.label_in(row, column); });
    if (bound) out.emplace_back(row, std::move(*bound));
  }
  return out;
}

// The relations the audit of the released counts solves, over the count cells of every linked
// table numbered one after another.
struct AuditFrame {
  std::vector<std::pair<std::size_t, std::size_t>> cells;  // (table, cell) by number
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> number;
  std::vector<AuditRelation> relations;
  // Per relation: the cells whose printed digits make it (a share, a mean beside its total), if
  // any. Hiding them opens the relation at the smallest cost to a reader of the tables.
  std::vector<std::vector<Ref>> printed_by;
  std::vector<AuditDerived> derived;
  // Per derived count: the cell where the audit reports it, and the shown counts it is worked out
  // from (the first to mask with it).
  std::vector<std::size_t> derived_at;
  std::vector<std::vector<std::size_t>> derived_sources;
  // The cells of the person-years' cross-classification follow the tables' cells: unknowns of
  // the audit's own, shown by no table, numbered from `first_cross` on.
  std::size_t first_cross = 0;
  bool cross(std::size_t cell) const { return cell >= first_cross; }
  // Counts a released table shows only as a share of a group's size: unknown to a reader even where
  // the share shows.
  std::set<std::size_t> read_as_shares;
};

constexpr std::string_view kAcrossTables = "a count of one table adding up from another's";
// How far from a count given back the audit looks for the cell to mask with it, and how many of
// those it tries, cheapest first, for one that opens the count again.
constexpr std::size_t kCandidateLevels = 4;
constexpr std::size_t kCandidatesTried = 16;
// Of how many of the cheapest a pair is tried when no single cell widens the count's range.
constexpr std::size_t kPairCandidates = 8;
// How many times a count that no cell or pair widens gets the cheapest nearest count masked before
// it is taken as one the masking cannot protect, and how many places such a count may show in.
constexpr std::size_t kBlindPicks = 4;
// How many cells are masked together at most when neither one nor a pair opens a count.
constexpr std::size_t kGrowSteps = 24;
constexpr std::size_t kBlindPlaces = 10;
// Branch-and-bound nodes the audit's searches may open in all, per masked count: a masking whose
// questions the solver finds hard gives them up sooner (each count taken as given back, each
// range side the continuous bound), instead of searching for minutes.
constexpr std::size_t kSearchNodesPerMaskedCount = 20;
constexpr std::string_view kPrintedShare = "a printed share within its rounding";
constexpr std::string_view kSharesOfTheGroup = "a variable's categories share out the group";

std::optional<std::size_t> table_in(const std::vector<Table>& tables, const std::string& scope, std::string_view file) {
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (tables[t].scope == scope && tables[t].key.filename() == file) return t;
  }
  return std::nullopt;
}

// A relation the audit takes, where it holds on the stage's numbers: otherwise the tables do not
// hang together so in this run.
void add_relation(AuditFrame& f, const std::vector<Table>& tables, AuditRelation r, std::vector<Ref> printed_by = {}) {
  double sum = r.constant;
  // An inequality that any counts of 0 or more meet, whichever are masked, tells a reader nothing
  // (a share printed as 0 of a count of 0, which always shows): it is left out.
  bool vacuous = r.at_least && r.constant >= 0.0;
  for (const auto& [cell, coefficient] : r.terms) {
    const double value = tables[f.cells[cell].first].screen->value_of(f.cells[cell].second);
    sum += coefficient * value;
    if (value != 0.0 && coefficient < 0.0) vacuous = false;
  }
  if (r.at_least ? sum < -1e-6 : std::fabs(sum) >= 0.5) return;
  if (vacuous) return;
  f.relations.push_back(std::move(r));
  f.printed_by.push_back(std::move(printed_by));
}

// A share between `low` and `high`: numerator - low x denominator >= 0 and high x denominator -
// numerator >= 0.
void add_share(AuditFrame& f, const std::vector<Table>& tables, const std::vector<std::size_t>& numerator,
               const std::vector<std::size_t>& denominator, double low, double high, Ref printed_by) {
  AuditRelation above{{}, kPrintedShare, true};
  AuditRelation below{{}, kPrintedShare, true};
  for (std::size_t n : numerator) {
    above.terms.emplace_back(n, 1.0);
    below.terms.emplace_back(n, -1.0);
  }
  for (std::size_t d : denominator) {
    above.terms.emplace_back(d, -low);
    below.terms.emplace_back(d, high);
  }
  add_relation(f, tables, std::move(above), {printed_by});
  add_relation(f, tables, std::move(below), {printed_by});
}

// Two inequalities per binding: the controls at least the smallest ratio in use times the matched
// exposed, and at most the largest ratio's times. A reviewer reads the ratios in use off the
// zeros the ratio counts show.
void add_ratio_bound(AuditFrame& f, std::vector<Table>& tables, const std::string& scope,
                     const StageRatioBound& bound) {
  const auto controls_table = table_in(tables, scope, bound.controls.file);
  const auto matched_table = table_in(tables, scope, bound.matched.file);
  if (!controls_table || !matched_table) return;
  std::optional<double> smallest;
  std::optional<double> largest;
  for (std::size_t k = 0; k < bound.by_ratio.size(); ++k) {
    const auto t = table_in(tables, scope, bound.by_ratio[k].file);
    if (!t) return;
    const auto cells = matching_counts(*tables[*t].screen, bound.by_ratio[k]);
    DeclaredScreen& screen = *tables[*t].screen;
    const bool unused =
        cells.size() == 1 && screen.known(cells.front().first) && screen.value_of(cells.front().first) < 0.5;
    if (unused) continue;
    const double ratio = static_cast<double>(k + 1);
    if (!smallest) smallest = ratio;
    largest = ratio;
  }
  if (!smallest) return;
  std::map<std::string, std::size_t> matched;
  for (const auto& [c, bound_labels] : matching_counts(*tables[*matched_table].screen, bound.matched)) {
    matched.emplace(bound_labels, f.number.at({*matched_table, c}));
  }
  for (const auto& [c, bound_labels] : matching_counts(*tables[*controls_table].screen, bound.controls)) {
    const auto m = matched.find(bound_labels);
    if (m == matched.end()) continue;
    const std::size_t controls = f.number.at({*controls_table, c});
    // Both sides or neither: the pair is the bound.
    const auto value = [&](std::size_t cell) {
      return tables[f.cells[cell].first].screen->value_of(f.cells[cell].second);
    };
    if (value(controls) - *smallest * value(m->second) < -0.5 || *largest * value(m->second) - value(controls) < -0.5) {
      continue;
    }
    add_relation(f, tables, {{{controls, 1.0}, {m->second, -*smallest}}, bound.route, true});
    add_relation(f, tables, {{{m->second, *largest}, {controls, -1.0}}, bound.route, true});
  }
}

// A cross (of the person-years, or of the children) of one output folder and variant, over tables
// of the stage.
struct ScopeCross {
  std::vector<std::size_t> tables;  // the stage's table of each table the cross was given
  CountCross cross;
};

constexpr std::size_t kCrossTable = std::numeric_limits<std::size_t>::max();

// The cross's relations as the release shows the tables now: each count the sum of its cells (a
// count in several places one count), the sums a released table shows as 0 by leaving their rows
// out, the satellites' sums, and the counts a shown total and mean give. The counts the tables
// imply are asked as counts no table shows.
void add_cross(AuditFrame& f, const std::vector<Table>& tables, const std::vector<bool>& released,
               const ScopeCross& sc) {
  const std::size_t base = f.cells.size();
  for (std::size_t k = 0; k < sc.cross.cells; ++k) f.cells.emplace_back(kCrossTable, k);
  const auto at = [&](CrossRef r) { return f.number.at({sc.tables[r.table], r.cell}); };
  const auto ref = [&](CrossRef r) { return Ref{sc.tables[r.table], r.cell}; };
  const auto add_sum = [&](AuditRelation& r, const std::vector<std::size_t>& cells, double coefficient) {
    for (std::size_t x : cells) r.terms.emplace_back(base + x, coefficient);
  };
  const auto push = [&](AuditRelation r, std::vector<Ref> printed_by = {}) {
    f.relations.push_back(std::move(r));
    f.printed_by.push_back(std::move(printed_by));
  };
  std::map<std::vector<std::size_t>, std::size_t> first;
  for (const CountCross::Count& count : sc.cross.counts) {
    const std::size_t cell = at(count.at);
    const auto [it, fresh] = first.try_emplace(count.sum, cell);
    if (!fresh) {
      push({{{cell, 1.0}, {it->second, -1.0}}, sc.cross.route});
      continue;
    }
    AuditRelation r{{{cell, -1.0}}, sc.cross.route};
    add_sum(r, count.sum, 1.0);
    push(std::move(r));
  }
  for (const CountCross::Zero& z : sc.cross.zeros) {
    // A reader of a table held back whole does not see which rows it leaves out.
    if (!released[sc.tables[z.table]]) continue;
    AuditRelation r{{}, sc.cross.route};
    add_sum(r, z.sum, 1.0);
    push(std::move(r));
  }
  for (const auto& [a, b] : sc.cross.equal) {
    AuditRelation r{{}, sc.cross.route};
    add_sum(r, a, 1.0);
    add_sum(r, b, -1.0);
    push(std::move(r));
  }
  // Every total and mean over one count bound it alike: one pair of inequalities, the tightest
  // the shown ones allow, which masking all their means opens.
  struct Bound {
    double low = 0.0;
    double high = platform::lp::kInfinity;
    bool shown = false;
    std::vector<Ref> means;
  };
  std::map<std::vector<std::size_t>, Bound> bounds;
  for (const CountCross::Interval& i : sc.cross.intervals) {
    Bound& b = bounds[i.sum];
    for (CrossRef m : i.means) {
      if (std::ranges::find(b.means, ref(m)) == b.means.end()) b.means.push_back(ref(m));
    }
    const bool shown = std::ranges::all_of(i.printed, [&](CrossRef r) {
      return released[sc.tables[r.table]] && !tables[sc.tables[r.table]].screen->hidden(r.cell);
    });
    if (!shown) continue;
    b.shown = true;
    b.low = std::max(b.low, i.low);
    b.high = std::min(b.high, i.high);
  }
  for (const auto& [sum, b] : bounds) {
    if (!b.shown) continue;
    // A whole count: the bounds rounded inward, which keeps the relaxation's corners whole.
    AuditRelation above{{}, kRouteTotalAndMean, true, -std::ceil(b.low - 1e-9)};
    add_sum(above, sum, 1.0);
    AuditRelation below{{}, kRouteTotalAndMean, true, std::floor(b.high + 1e-9)};
    add_sum(below, sum, -1.0);
    push(std::move(above), b.means);
    push(std::move(below), b.means);
  }
  for (const CountCross::Implied& i : sc.cross.implied) {
    AuditDerived d{{}, i.route, i.value};
    for (std::size_t x : i.sum) d.terms.emplace_back(base + x, 1.0);
    f.derived.push_back(std::move(d));
    f.derived_at.push_back(at(i.at));
    f.derived_sources.emplace_back();
    for (CrossRef source : i.sources) f.derived_sources.back().push_back(at(source));
  }
}

// Every relation among the count cells of the linked tables as the release shows them now: a
// share hidden since the last round no longer binds, and a table held back whole shows none of
// its shares (`released`, by table).
AuditFrame audit_frame(std::vector<Table>& tables, std::span<const Equation> equations,
                       const std::vector<bool>& released, std::span<const ScopeCross> crosses) {
  AuditFrame f;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    for (std::size_t c : tables[t].screen->count_cells()) {
      f.number.emplace(std::pair(t, c), f.cells.size());
      f.cells.emplace_back(t, c);
    }
  }
  f.first_cross = f.cells.size();
  for (const ScopeCross& sc : crosses) add_cross(f, tables, released, sc);
  const auto id = [&](std::size_t t, std::size_t c) { return f.number.at({t, c}); };
  const auto ids = [&](std::size_t t, const std::vector<std::size_t>& cells) {
    std::vector<std::size_t> out;
    for (std::size_t c : cells) out.push_back(id(t, c));
    return out;
  };
  for (std::size_t t = 0; t < tables.size(); ++t) {
    for (const auto& r : tables[t].screen->relations()) {
      // A reader of a table held back whole does not see which of its records are listed.
      if (!released[t] && r.constant != 0.0) continue;
      AuditRelation relation{{}, r.route, r.at_least, r.constant};
      for (const auto& [c, coefficient] : r.terms) relation.terms.emplace_back(id(t, c), coefficient);
      add_relation(f, tables, std::move(relation));
    }
    if (!released[t]) continue;
    for (const auto& share : tables[t].screen->share_readings()) {
      add_share(f, tables, ids(t, share.numerator), ids(t, share.denominator), share.low, share.high,
                Ref{t, share.share});
    }
  }
  for (const Equation& e : equations) {
    AuditRelation relation{{{id(e.total.table, e.total.cell), -1.0}}, kAcrossTables};
    for (const Ref& p : e.parts) relation.terms.emplace_back(id(p.table, p.cell), 1.0);
    add_relation(f, tables, std::move(relation));
  }
  // The declared relations, per output folder and per binding of their "*" labels.
  std::set<std::string> scopes;
  for (const Table& t : tables) scopes.insert(t.scope);
  for (const std::string& scope : scopes) {
    for (const StageRelation& declared : stage_relations()) {
      // Per term: its cells by binding ("" for a term without "*").
      std::vector<std::map<std::string, std::vector<std::size_t>>> by_term;
      std::set<std::string> bindings;
      bool missing = false;
      for (const StageTerm& term : declared.terms) {
        auto& cells = by_term.emplace_back();
        const auto table = table_in(tables, scope, term.counts.file);
        if (!table) {
          missing = true;
          break;
        }
        for (const auto& [c, bound] : matching_counts(*tables[*table].screen, term.counts)) {
          cells[bound].push_back(id(*table, c));
          if (!bound.empty()) bindings.insert(bound);
        }
      }
      if (missing) continue;
      if (bindings.empty()) bindings.insert("");
      for (const std::string& binding : bindings) {
        std::vector<std::pair<std::size_t, double>> terms;
        bool complete = true;
        double sum = 0.0;
        for (std::size_t k = 0; k < declared.terms.size() && complete; ++k) {
          auto it = by_term[k].find(binding);
          if (it == by_term[k].end()) it = by_term[k].find("");
          complete = it != by_term[k].end() && it->second.size() == 1;
          if (!complete) break;
          const std::size_t cell = it->second.front();
          terms.emplace_back(cell, declared.terms[k].coefficient);
          const auto [t, c] = f.cells[cell];
          sum += declared.terms[k].coefficient * tables[t].screen->value_of(c);
        }
        if (!complete) continue;
        if (declared.derived) {
          // A difference below 0 on the stage's numbers counts no one: the tables do not hang
          // together as declared here.
          if (sum > -0.5) {
            f.derived_at.push_back(terms.front().first);
            f.derived_sources.emplace_back();
            for (const auto& term : terms) f.derived_sources.back().push_back(term.first);
            f.derived.push_back({std::move(terms), declared.route});
          }
        } else {
          add_relation(f, tables, {std::move(terms), declared.route, declared.at_least});
        }
      }
    }
    for (const StageRatioBound& bound : stage_ratio_bounds()) add_ratio_bound(f, tables, scope, bound);
    // A group's shares in one table over its size shown in another (Table S1's after matching over
    // Table 1's group, before matching over the index episodes of every index year): the share's
    // own count over the size.
    for (const StageGroupSize& g : stage_group_sizes()) {
      const auto shares = table_in(tables, scope, g.shares.file);
      if (!shares) continue;
      std::vector<std::size_t> denominator;
      bool complete = true;
      for (const StageCounts& term : g.size) {
        const auto size = table_in(tables, scope, term.file);
        const auto sizes =
            size ? matching_counts(*tables[*size].screen, term) : std::vector<std::pair<std::size_t, std::string>>{};
        complete = complete && !sizes.empty();
        for (const auto& [cell, bound] : sizes) {
          denominator.push_back(id(*size, cell));
          if (!g.every) break;
        }
      }
      if (!complete) continue;
      DeclaredScreen& screen = *tables[*shares].screen;
      if (g.interval) {
        // A variable's categories share out the whole group.
        std::map<std::string, std::vector<std::size_t>> by_variable;
        for (std::size_t c : screen.counts_in(g.shares.column)) {
          by_variable[std::string(screen.label_of(c, "variable"))].push_back(id(*shares, c));
        }
        for (const auto& [variable, categories] : by_variable) {
          if (categories.size() < 2) continue;
          AuditRelation r{{}, kSharesOfTheGroup};
          for (std::size_t c : categories) r.terms.emplace_back(c, 1.0);
          for (std::size_t d : denominator) r.terms.emplace_back(d, -1.0);
          add_relation(f, tables, std::move(r));
        }
      }
      for (std::size_t c : screen.counts_in(g.shares.column)) {
        // A reader has the share, not the count: only its printed digits bind it.
        if (g.interval) f.read_as_shares.insert(id(*shares, c));
        if (!released[*shares]) continue;
        const auto printed = screen.printed_share(c);
        if (!printed) continue;
        add_share(f, tables, {id(*shares, c)}, denominator, printed->first - 1e-9, printed->second + 1e-9,
                  Ref{*shares, c});
      }
    }
  }
  return f;
}

// The declared links that hold on the stage's numbers, followed until nothing changes: a count a
// link gives back takes the smallest shown count of the link with it; with none left, the hidden
// ones are pinned (given back whatever is hidden).
void follow_links(std::vector<Table>& tables, std::span<const Equation> equations) {
  const auto screen_of = [&](Ref r) -> DeclaredScreen& { return *tables[r.table].screen; };
  const auto known = [&](Ref r) { return screen_of(r).known(r.cell); };
  for (bool changed = true; changed;) {
    changed = false;
    for (const Equation& e : equations) {
      std::size_t unknown = 0;
      double rest = screen_of(e.total).value_of(e.total.cell);
      for (const Ref& r : e.parts) {
        if (known(r)) {
          rest -= screen_of(r).value_of(r.cell);
        } else {
          ++unknown;
        }
      }
      const bool determined = known(e.total) ? unknown == 1 || (unknown >= 2 && std::fabs(rest) < 0.5) : unknown == 0;
      // Counts hidden only for the missing counts beside them: their sum, shown, would give the
      // sum of the missing counts back (with the groups' sizes), so it goes the same way.
      if (!determined && !screen_of(e.total).hidden(e.total.cell) && !e.parts.empty() &&
          std::ranges::all_of(
              e.parts, [&](Ref r) { return screen_of(r).hidden(r.cell) && screen_of(r).keeps_statistics(r.cell); })) {
        screen_of(e.total).hide(e.total.cell, true);
        tables[e.total.table].touched = true;
        changed = true;
        continue;
      }
      if (!determined) continue;
      // The smallest shown count of the link goes; with none, the hidden ones are given back.
      std::optional<Ref> next;
      const auto consider = [&](Ref r) {
        // A zero counts no one: hiding it protects nothing.
        if (tables[r.table].fixed || screen_of(r).hidden(r.cell) || screen_of(r).value_of(r.cell) < 0.5) return;
        if (!next || screen_of(r).value_of(r.cell) < screen_of(*next).value_of(next->cell)) next = r;
      };
      for (const Ref& r : e.parts) consider(r);
      consider(e.total);
      if (next) {
        // The same count as one hidden only for a missing count beside it: its statistics stay.
        const Ref other = next->table == e.total.table && next->cell == e.total.cell ? e.parts.front() : e.total;
        const bool keeps =
            e.parts.size() == 1 && screen_of(other).hidden(other.cell) && screen_of(other).keeps_statistics(other.cell);
        screen_of(*next).hide(next->cell, keeps);
        tables[next->table].touched = true;
        changed = true;
        continue;
      }
      for (const Ref& r : e.parts) {
        if (known(r)) continue;
        screen_of(r).pin(r.cell);
        tables[r.table].touched = true;
        changed = true;
      }
      if (!known(e.total)) {
        screen_of(e.total).pin(e.total.cell);
        tables[e.total.table].touched = true;
        changed = true;
      }
    }
  }
}

// Masks further counts (or the share that ties them), the fewest persons first, until the audit
// finds no masked count of 1 to the threshold (nor a count no table shows) given back; what cannot
// be protected is at risk. After each, the declared links are followed again, so a count is masked
// in every place it shows or in none.
std::vector<AuditedCount> audit_tables(std::vector<Table>& tables, std::span<const Equation> equations,
                                       std::span<const ScopeCross> crosses, std::uint64_t min_cell) {
  std::set<std::pair<bool, std::size_t>> unprotectable;
  // Tables held back whole because no masking protects a count their shown values give back, by
  // that count: the audit goes on as a reader without them would.
  std::set<std::size_t> withheld;
  std::map<std::pair<bool, std::size_t>, std::set<std::size_t>> withheld_for;
  // Counts a round found protected: masking more keeps them so, unless a count was pinned since.
  std::set<std::pair<bool, std::size_t>> protected_counts;
  const auto pins = [&] {
    std::size_t n = 0;
    for (const Table& t : tables) n += std::ranges::count_if(t.screen->stage_steps().steps, &StageHide::pin);
    return n;
  };
  std::size_t pinned = pins();
  std::optional<std::pair<bool, std::size_t>> last_target;
  std::map<std::pair<bool, std::size_t>, std::size_t> blind_picks;
  std::vector<AuditFinding> findings;
  std::vector<AuditCell> cells;
  AuditFrame f;
  std::vector<std::vector<std::size_t>> relations_of;
  const auto screen_of = [&](std::size_t cell) -> DeclaredScreen& { return *tables[f.cells[cell].first].screen; };
  // The searches of the whole masking grow with the counts it masks.
  platform::lp::SearchBudget budget(0);
  // Each round masks one cell more; a stage has far fewer.
  for (std::size_t round = 0;; ++round) {
    // A table masked for the most part goes to review whole: a reader sees none of its cells.
    std::vector<bool> released(tables.size());
    for (std::size_t t = 0; t < tables.size(); ++t) {
      released[t] = tables[t].fixed || (!withheld.contains(t) && !tables[t].screen->sparse());
    }
    f = audit_frame(tables, equations, released, crosses);
    relations_of.assign(f.cells.size(), {});
    for (std::size_t r = 0; r < f.relations.size(); ++r) {
      for (const auto& [c, coefficient] : f.relations[r].terms) relations_of[c].push_back(r);
    }
    // The places each count shows in: its twins and itself, in cell order.
    const std::vector<std::size_t> count_of = counts_of_cells(f.cells.size(), f.relations);
    // A cell of the person-years' cross is no place a reader sees.
    std::vector<std::vector<std::size_t>> places_of(f.cells.size());
    for (std::size_t c = 0; c < f.cells.size(); ++c) {
      if (!f.cross(c)) places_of[count_of[c]].push_back(c);
    }
    const auto places = [&](std::size_t c) -> const std::vector<std::size_t>& { return places_of[count_of[c]]; };
    // A place that shows the count of `c` in `state`: c itself, else one of its twins; none for a
    // count no place shows.
    const auto shown_place = [&](std::size_t c, const std::vector<AuditCell>& state) -> std::optional<std::size_t> {
      if (!f.cross(c) && !state[c].masked) return c;
      for (std::size_t p : places(c)) {
        if (!state[p].masked) return p;
      }
      return std::nullopt;
    };
    cells.assign(f.cells.size(), {});
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (f.cross(i)) {
        cells[i] = {std::numeric_limits<double>::quiet_NaN(), true, false, false};
        continue;
      }
      const bool shown = released[f.cells[i].first];
      const bool hidden = !screen_of(i).known(f.cells[i].second);
      if (f.read_as_shares.contains(i)) {
        cells[i] = {screen_of(i).value_of(f.cells[i].second), true, hidden && shown, shown};
        continue;
      }
      const bool masked = hidden || !shown;
      // Our tables show every zero: a masked count of a released one is at least 1.
      cells[i] = {screen_of(i).value_of(f.cells[i].second), masked, masked && shown, shown};
    }
    const auto masked = std::ranges::count_if(cells, [](const AuditCell& c) { return c.masked && c.value >= 0.5; });
    budget.allow(kSearchNodesPerMaskedCount * static_cast<std::size_t>(masked));
    if (round > f.cells.size() + f.relations.size()) {
      // Far more rounds than cells to mask: what is still given back cannot be protected.
      for (const AuditFinding& a : findings) {
        if (a.given_back) unprotectable.insert({a.derived, a.index});
      }
      break;
    }
    // The count the last round masked for is asked first: it often needs more than one cell.
    if (const std::size_t now = pins(); now != pinned) {
      pinned = now;
      protected_counts.clear();
    }
    auto found =
        audit_counts(cells, f.relations, f.derived, min_cell, true, &unprotectable, last_target, &protected_counts);
    if (!found) {
      // No answer is no proof: every masked small count is taken as at risk.
      findings.clear();
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].masked && cells[i].target && cells[i].value >= 1 &&
            cells[i].value <= static_cast<double>(min_cell)) {
          findings.push_back({false, i, cells[i].value, cells[i].value, cells[i].value, true});
          unprotectable.insert({false, i});
        }
      }
      break;
    }
    findings = std::move(*found);
    const auto target = std::ranges::find_if(findings, [&](const AuditFinding& a) {
      return a.given_back && !unprotectable.contains({a.derived, a.index});
    });
    if (target != findings.end()) last_target = std::pair(target->derived, target->index);
    if (target == findings.end()) {
      // Settled: the ranges of every count for the reasons and the report.
      auto all = audit_counts(cells, f.relations, f.derived, min_cell);
      if (all) findings = std::move(*all);
      break;
    }
    // The printed shares and shown counts of the relations that hold it where it is first; then
    // those tied to it through the relations (through masked counts only: a shown one is a
    // constant), a few levels deep.
    std::vector<std::size_t> start;
    if (target->derived) {
      for (const auto& [c, coefficient] : f.derived[target->index].terms) start.push_back(c);
    } else {
      start.push_back(target->index);
    }
    struct Candidate {
      std::size_t level = 0;
      double cost = 0.0;  // a share costs a reader no count; a count, its persons times its places
      std::vector<Ref> shares;  // printed figures (a share, the means beside a total), or a count
      std::size_t cell = 0;
      bool source = false;  // a count the target, or another count over its persons, is worked out from
    };
    std::vector<Candidate> candidates;
    // Printed figures this stage may still mask: none of the other stage's released copies.
    const auto maskable = [&](const std::vector<Ref>& by) {
      return !by.empty() && std::ranges::none_of(by, [&](const Ref& r) { return tables[r.table].fixed; });
    };
    std::set<std::size_t> seen(start.begin(), start.end());
    std::set<std::pair<std::size_t, std::size_t>> shares_seen;
    const auto consider_cell = [&](std::size_t c, std::size_t level, bool source) {
      if (f.cross(c) || tables[f.cells[c].first].fixed || cells[c].masked || cells[c].value < 0.5 ||
          screen_of(c).hidden(f.cells[c].second)) {
        return;
      }
      // Shown in the other stage's released copy: masking it here protects nothing.
      if (std::ranges::any_of(places(c), [&](std::size_t p) { return tables[f.cells[p].first].fixed; })) return;
      candidates.push_back({level, cells[c].value * static_cast<double>(places(c).size()), {}, c, source});
    };
    // A cell of the cross, or a place that does not show its count, is as near as the places that
    // show it: masking the count there masks it in every place.
    const auto consider = [&](std::size_t c, std::size_t level, bool source = false) {
      if (!f.cross(c) && !cells[c].masked) return consider_cell(c, level, source);
      if (const auto shown = shown_place(c, cells); shown && seen.insert(*shown).second) {
        consider_cell(*shown, level, source);
      }
    };
    if (target->derived) {
      // What it is worked out from, and what every count over some of its persons is: one route
      // closed often leaves another, so these come first, alone and in pairs.
      const std::set<std::size_t> own(start.begin(), start.end());
      for (std::size_t d = 0; d < f.derived.size(); ++d) {
        const bool shares_persons = d == target->index || std::ranges::any_of(f.derived[d].terms, [&](const auto& t) {
                                      return f.cross(t.first) && own.contains(t.first);
                                    });
        if (!shares_persons) continue;
        for (std::size_t c : f.derived_sources[d]) {
          if (seen.insert(c).second) consider(c, 0, true);
        }
      }
    }
    if (!target->derived) {
      // The counts of the links it takes part in, and of theirs: a hidden part whose link's total
      // shows is held by it even when each part alone is not.
      std::set<std::size_t> near = {target->index};
      for (std::size_t step = 0; step < 2; ++step) {
        std::set<std::size_t> next;
        for (const Equation& e : equations) {
          const std::size_t total = f.number.at({e.total.table, e.total.cell});
          std::vector<std::size_t> members = {total};
          for (const Ref& p : e.parts) members.push_back(f.number.at({p.table, p.cell}));
          const bool linked = std::ranges::any_of(members, [&](std::size_t m) {
            return std::ranges::any_of(places(m), [&](std::size_t p) { return near.contains(p); }) || near.contains(m);
          });
          if (!linked) continue;
          for (std::size_t m : members) {
            if (!near.contains(m)) next.insert(m);
          }
        }
        for (std::size_t m : next) {
          near.insert(m);
          if (seen.insert(m).second) consider(m, 0, true);
        }
      }
    }
    for (std::size_t c : start) consider(c, 0);
    if (const auto held = holding_relations(cells, f.relations, f.derived, target->derived, target->index)) {
      for (std::size_t r : *held) {
        if (const auto& by = f.printed_by[r]; maskable(by) && shares_seen.insert({by[0].table, by[0].cell}).second) {
          candidates.push_back({0, 0.0, by, 0});
        }
        for (const auto& [c, coefficient] : f.relations[r].terms) {
          if (seen.insert(c).second) consider(c, 0);
        }
      }
    }
    std::vector<std::size_t> level_cells = start;
    for (std::size_t level = 1; level <= kCandidateLevels && !level_cells.empty(); ++level) {
      std::vector<std::size_t> next;
      for (std::size_t c : level_cells) {
        if (!cells[c].masked && std::ranges::find(start, c) == start.end()) continue;
        for (std::size_t r : relations_of[c]) {
          if (const auto& by = f.printed_by[r]; maskable(by) && shares_seen.insert({by[0].table, by[0].cell}).second) {
            candidates.push_back({level, 0.0, by, 0});
          }
          for (const auto& [other, coefficient] : f.relations[r].terms) {
            if (!seen.insert(other).second) continue;
            consider(other, level);
            next.push_back(other);
          }
        }
      }
      level_cells = std::move(next);
    }
    // The cheapest first, the nearest of equal cost; the first whose masking lets the count reach
    // 0 or pass the threshold is masked. Without one, the cheapest nearest is, and the next round
    // goes on from there.
    const auto rank = [](const Candidate& c) { return !c.shares.empty() ? 0 : c.source ? 1 : 2; };
    std::ranges::stable_sort(candidates, [&](const Candidate& x, const Candidate& y) {
      return std::tuple(x.level > 0, rank(x), x.cost, x.level) < std::tuple(y.level > 0, rank(y), y.cost, y.level);
    });
    // The release with these candidates masked too: a count goes in every place it shows, a
    // printed figure takes its relations with it.
    struct Trial {
      std::vector<AuditCell> cells;
      std::vector<AuditRelation> relations;
      std::vector<std::size_t> relation_of;  // per relation kept, its place in the frame's
    };
    const auto try_masking = [&](std::span<const Candidate* const> tried) {
      Trial trial{cells, {}, {}};
      for (std::size_t r = 0; r < f.relations.size(); ++r) {
        const bool printed_by_tried = std::ranges::any_of(
            tried, [&](const Candidate* c) { return !c->shares.empty() && f.printed_by[r] == c->shares; });
        if (printed_by_tried) continue;
        trial.relations.push_back(f.relations[r]);
        trial.relation_of.push_back(r);
      }
      for (const Candidate* candidate : tried) {
        if (!candidate->shares.empty()) continue;
        for (std::size_t c : places(candidate->cell)) {
          if (f.cross(c) || tables[f.cells[c].first].fixed) continue;
          trial.cells[c].masked = true;
          trial.cells[c].at_least_one = released[f.cells[c].first];
        }
      }
      return trial;
    };
    // Whether masking these candidates together lets the count leave `range`.
    const auto leaves = [&](std::span<const Candidate* const> tried, platform::lp::Range range) {
      const Trial trial = try_masking(tried);
      const auto left = reaches_beyond(trial.cells, trial.relations, f.derived, target->derived, target->index, range);
      return left && left->value_or(false);
    };
    // The cheapest cell whose masking lets the count reach 0 or pass the threshold. Without one,
    // the cheapest that widens its range at all (the next round goes on from there), a set grown
    // along what holds it, or the cheapest pair of the cheapest few that widens it.
    std::vector<const Candidate*> pick;
    std::deque<Candidate> grown_picks;  // candidates found by growing a set, which `pick` may point at
    const auto first_single = [&](platform::lp::Range range) {
      for (std::size_t k = 0; k < candidates.size() && k < kCandidatesTried && pick.empty(); ++k) {
        const Candidate* one[] = {&candidates[k]};
        if (leaves(one, range)) pick.assign(std::begin(one), std::end(one));
      }
    };
    first_single({1.0, static_cast<double>(min_cell)});
    // Its range now: one value when every term is shown.
    std::optional<platform::lp::Range> now;
    if (pick.empty()) {
      const auto range = count_range(cells, f.relations, f.derived, target->derived, target->index);
      if (range) now = range->value_or(platform::lp::Range{target->value, target->value});
    }
    if (pick.empty() && now) first_single(*now);
    // Several routes pin it (a count, its means, the sums of its breakdowns): one after another,
    // the cheapest shown count or printed figure of the relations that hold it where it is with
    // those chosen so far masked, until together they open it; then those it does not need are
    // left out again. Never a count shown in many places (a group's size), which would take whole
    // tables with it.
    if (pick.empty() && now) {
      std::deque<Candidate> grown;
      std::vector<const Candidate*> together;
      bool opened = false;
      for (std::size_t step = 0; step < kGrowSteps && !opened; ++step) {
        const Trial trial = try_masking(together);
        const auto held = holding_relations(trial.cells, trial.relations, f.derived, target->derived, target->index);
        if (!held) break;
        std::optional<Candidate> next;
        const auto better = [&](const Candidate& c) {
          return !next || std::tuple(c.shares.empty(), c.cost) < std::tuple(next->shares.empty(), next->cost);
        };
        const auto chosen = [&](const Candidate& c) {
          return std::ranges::any_of(together, [&](const Candidate* t) {
            return t->shares == c.shares && (!c.shares.empty() || t->cell == c.cell);
          });
        };
        for (std::size_t row : *held) {
          const std::size_t r = trial.relation_of[row];
          if (maskable(f.printed_by[r])) {
            Candidate c{0, 0.0, f.printed_by[r], 0};
            if (!chosen(c) && better(c)) next = c;
          }
          for (const auto& [c, coefficient] : f.relations[r].terms) {
            if (f.cross(c) || trial.cells[c].masked || tables[f.cells[c].first].fixed || cells[c].value < 0.5 ||
                screen_of(c).hidden(f.cells[c].second) || places(c).size() > kBlindPlaces ||
                std::ranges::any_of(places(c), [&](std::size_t p) { return tables[f.cells[p].first].fixed; })) {
              continue;
            }
            Candidate count{0, cells[c].value * static_cast<double>(places(c).size()), {}, c};
            if (!chosen(count) && better(count)) next = count;
          }
        }
        if (!next) break;
        together.push_back(&grown.emplace_back(*next));
        opened = leaves(together, *now);
      }
      if (opened) {
        for (std::size_t k = together.size(); k-- > 0;) {
          std::vector<const Candidate*> fewer = together;
          fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(k));
          if (!fewer.empty() && leaves(fewer, *now)) together = std::move(fewer);
        }
        // Kept in `grown`, beside the candidates the picks below point at.
        for (const Candidate* c : together) pick.push_back(c);
      }
      grown_picks = std::move(grown);
    }
    // Nor the growing set: the cheapest pair of the cheapest few that does.
    if (pick.empty() && now) {
      std::vector<std::pair<std::size_t, std::size_t>> pairs;
      const std::size_t few = std::min(candidates.size(), kPairCandidates);
      for (std::size_t i = 0; i < few; ++i) {
        for (std::size_t j = i + 1; j < few; ++j) pairs.emplace_back(i, j);
      }
      std::ranges::stable_sort(pairs, {}, [&](const std::pair<std::size_t, std::size_t>& p) {
        return candidates[p.first].cost + candidates[p.second].cost;
      });
      for (const auto& [i, j] : pairs) {
        const Candidate* two[] = {&candidates[i], &candidates[j]};
        if (!leaves(two, *now)) continue;
        pick.assign(std::begin(two), std::end(two));
        break;
      }
    }
    // Nothing opens it yet: the cheapest count of the nearest, a few times at most, so that the
    // next round goes on from there.
    if (pick.empty() && blind_picks[{target->derived, target->index}]++ < kBlindPicks) {
      for (const Candidate& candidate : candidates) {
        if (!candidate.shares.empty() || places(candidate.cell).size() > kBlindPlaces) continue;
        if (pick.empty() ||
            std::tie(candidate.level, candidate.cost) < std::tie(pick.front()->level, pick.front()->cost)) {
          pick = {&candidate};
        }
      }
    }
    if (pick.empty()) {
      // No masking opens it: the tables whose shown values hold it where it is go to review whole,
      // and the audit goes on as a reader without them would.
      std::set<std::size_t> holding;
      if (const auto held = holding_relations(cells, f.relations, f.derived, target->derived, target->index)) {
        const auto hold = [&](std::size_t t) {
          if (!tables[t].fixed && !withheld.contains(t)) holding.insert(t);
        };
        for (std::size_t r : *held) {
          for (const Ref& by : f.printed_by[r]) hold(by.table);
          for (const auto& [c, coefficient] : f.relations[r].terms) {
            if (const auto shown = shown_place(c, cells)) hold(f.cells[*shown].first);
          }
        }
      }
      if (!holding.empty()) {
        withheld.insert(holding.begin(), holding.end());
        withheld_for[{target->derived, target->index}].insert(holding.begin(), holding.end());
        continue;
      }
      // Nothing left to hold back: its tables go to review whole. Nor do the other places of the
      // same count open.
      unprotectable.insert({target->derived, target->index});
      if (!target->derived) {
        for (std::size_t c : places(target->index)) unprotectable.insert({false, c});
      }
      continue;
    }
    for (const Candidate* chosen : pick) {
      if (!chosen->shares.empty()) {
        for (const Ref& share : chosen->shares) {
          tables[share.table].screen->hide(share.cell);
          tables[share.table].touched = true;
        }
        continue;
      }
      // The same count shown again elsewhere goes with it: one of two twins masked protects
      // nothing.
      for (std::size_t c : places(chosen->cell)) {
        if (f.cross(c) || tables[f.cells[c].first].fixed || screen_of(c).hidden(f.cells[c].second)) continue;
        screen_of(c).hide(f.cells[c].second);
        tables[f.cells[c].first].touched = true;
      }
    }
    // What the table's own rules hide with it goes to the other places it shows.
    follow_links(tables, equations);
  }
  std::vector<AuditedCount> out;
  const std::vector<std::size_t> count_of = counts_of_cells(f.cells.size(), f.relations);
  const auto places = [&](std::size_t cell) {
    std::vector<std::size_t> same;
    for (std::size_t c = 0; c < f.first_cross; ++c) {
      if (count_of[c] == count_of[cell]) same.push_back(c);
    }
    return same;
  };
  for (const AuditFinding& a : findings) {
    const std::size_t cell = a.derived ? f.derived_at[a.index] : a.index;
    const auto [t, c] = f.cells[cell];
    const StagePosition at = tables[t].screen->position(c);
    AuditedCount audited{tables[t].key,
                         at.record,
                         tables[t].screen->header()[at.column],
                         a.derived ? f.derived[a.index].route : std::string_view(),
                         a.low,
                         a.high,
                         unprotectable.contains({a.derived, a.index}),
                         {}};
    if (audited.at_risk) {
      // Given back whatever is masked: its places' tables go to review whole.
      for (std::size_t p : a.derived ? std::vector<std::size_t>{cell} : places(a.index)) {
        if (std::ranges::find(audited.family, tables[f.cells[p].first].key) == audited.family.end()) {
          audited.family.push_back(tables[f.cells[p].first].key);
        }
      }
    }
    if (const auto w = withheld_for.find({a.derived, a.index}); w != withheld_for.end()) {
      audited.at_risk = true;
      audited.withheld = !unprotectable.contains({a.derived, a.index});
      for (std::size_t member : w->second) audited.family.push_back(tables[member].key);
      withheld_for.erase(w);
    }
    out.push_back(std::move(audited));
  }
  // Counts whose tables were held back and that the audit no longer asks (their own table held back
  // with them): reported where they stand.
  for (const auto& [key, members] : withheld_for) {
    const auto& [is_derived, index] = key;
    const std::size_t cell = is_derived ? f.derived_at[index] : index;
    const auto [t, c] = f.cells[cell];
    const StagePosition at = tables[t].screen->position(c);
    const double value = is_derived ? f.derived[index].value.value_or(0.0) : tables[t].screen->value_of(c);
    AuditedCount audited{tables[t].key,
                         at.record,
                         tables[t].screen->header()[at.column],
                         is_derived ? f.derived[index].route : std::string_view(),
                         value,
                         value,
                         true,
                         {},
                         true};
    for (std::size_t member : members) audited.family.push_back(tables[member].key);
    out.push_back(std::move(audited));
  }
  return out;
}

// Whether the table of this file name enters the stage's screening: one the links or the
// person-years' cross-classification name.
bool screened_here(const std::string& name) {
  const bool linked =
      std::ranges::any_of(stage_sums(),
                          [&](const StageSum& s) { return s.total.file == name || s.parts.file == name; }) ||
      std::ranges::any_of(stage_statistics(),
                          [&](const StageStatistics& s) {
                            return s.file == name ||
                                   std::ranges::any_of(s.counts, [&](const StageCounts& c) { return c.file == name; });
                          }) ||
      std::ranges::any_of(stage_repeats(),
                          [&](const StageRepeat& r) { return r.source.file == name || r.target.file == name; }) ||
      std::ranges::any_of(stage_relations(),
                          [&](const StageRelation& r) {
                            return std::ranges::any_of(r.terms,
                                                       [&](const StageTerm& t) { return t.counts.file == name; });
                          }) ||
      std::ranges::any_of(stage_ratio_bounds(),
                          [&](const StageRatioBound& b) {
                            return b.controls.file == name || b.matched.file == name ||
                                   std::ranges::any_of(b.by_ratio,
                                                       [&](const StageCounts& c) { return c.file == name; });
                          }) ||
      std::ranges::any_of(stage_twins(),
                          [&](const StageTwins& t) {
                            return std::ranges::any_of(t.places, [&](const StageCounts& c) { return c.file == name; });
                          }) ||
      std::ranges::any_of(stage_group_statistics(), [&](const StageGroupStatistics& g) {
        return g.file == name || std::ranges::any_of(g.count, [&](const StageCounts& c) { return c.file == name; });
      });
  return linked || counts_person_years(name) || counts_children(name);
}

// What a screening was asked: the tables' exact bytes, the threshold and the other stage's copies.
struct Asked {
  std::uint64_t min_cell = 0;
  fs::path stage;
  std::vector<std::pair<fs::path, std::string>> digests;
  bool operator==(const Asked&) const = default;
};

std::optional<Asked> asked_of(std::span<const fs::path> files, std::uint64_t min_cell,
                              std::span<const ReleasedTable> released, const fs::path& stage_dir) {
  Asked asked{min_cell, key_of(stage_dir), {}};
  const auto add = [&](const fs::path& file) {
    auto digest = platform::digest::sha256_file_hex(file);
    if (!digest) return false;
    asked.digests.emplace_back(key_of(file), std::move(*digest));
    return true;
  };
  for (const fs::path& f : files) {
    if (!add(f)) return std::nullopt;
  }
  std::vector<ReleasedTable> copies(released.begin(), released.end());
  std::ranges::sort(copies, {}, [](const ReleasedTable& r) { return key_of(r.table); });
  for (const ReleasedTable& r : copies) {
    if (!add(r.table) || !add(r.copy)) return std::nullopt;
  }
  return asked;
}

// The screening and the disclosure report of a stage ask the same audit of the same tables, which
// takes a while on a large stage: the last answer is kept, by what was asked.
struct LastScreening {
  Asked asked;
  std::map<fs::path, StageHides> hides;
  std::vector<AuditedCount> audited;
};
std::mutex last_screening_mutex;
std::optional<LastScreening> last_screening;

}  // namespace

StageScreen::StageScreen(std::span<const fs::path> given, std::uint64_t min_cell,
                         std::span<const ReleasedTable> released, const fs::path& stage_dir) {
  // The same tables give the same screening, in whatever order the file system lists them.
  std::vector<fs::path> files;
  for (const fs::path& f : given) {
    if (screened_here(key_of(f).filename().string())) files.push_back(key_of(f));
  }
  std::ranges::sort(files);
  files.erase(std::unique(files.begin(), files.end()), files.end());
  const std::optional<Asked> asked = asked_of(files, min_cell, released, stage_dir);
  {
    const std::lock_guard lock(last_screening_mutex);
    if (asked && last_screening && last_screening->asked == *asked) {
      hides_ = last_screening->hides;
      audited_ = last_screening->audited;
      return;
    }
  }
  screen_tables(files, min_cell, released, stage_dir);
  if (asked) {
    const std::lock_guard lock(last_screening_mutex);
    last_screening = LastScreening{*asked, hides_, audited_};
  }
}

void StageScreen::screen_tables(std::span<const fs::path> files, std::uint64_t min_cell,
                                std::span<const ReleasedTable> released, const fs::path& stage_dir) {
  std::vector<Table> tables;
  for (const fs::path& key : files) {
    if (auto screen = read_table(key, min_cell)) tables.push_back({key, scope_of(key), std::move(screen)});
  }
  // The other stage's released copies, as every reader of the release has them.
  std::vector<ReleasedTable> copies(released.begin(), released.end());
  std::ranges::sort(copies, {}, [](const ReleasedTable& r) { return key_of(r.table); });
  const std::string stage_scope = scope_of(key_of(stage_dir / "diagnostics" / "x"));
  for (const ReleasedTable& r : copies) {
    auto screen = read_table(r.table, min_cell);
    if (!screen) continue;
    auto copy = read_records(r.copy);
    if (!copy || copy->size() != screen->rows()) continue;
    screen->show_as_released(*copy);
    tables.push_back({key_of(r.table), stage_scope, std::move(screen), false, true});
  }
  const auto find = [&](const std::string& scope, std::string_view file) { return table_in(tables, scope, file); };

  // Group sizes first: they turn shares into counts when a table is first judged.
  for (std::size_t t = 0; t < tables.size(); ++t) {
    for (const StageGroupSize& g : stage_group_sizes()) {
      if (tables[t].key.filename() != g.shares.file) continue;
      double size = 0.0;
      bool complete = true;
      for (const StageCounts& term : g.size) {
        const auto s = find(tables[t].scope, term.file);
        const auto sizes =
            s ? matching_counts(*tables[*s].screen, term) : std::vector<std::pair<std::size_t, std::string>>{};
        complete = complete && !sizes.empty();
        for (const auto& [cell, bound] : sizes) {
          size += tables[*s].screen->value_of(cell);
          if (!g.every) break;
        }
      }
      if (!complete) continue;
      tables[t].screen->set_group_size(g.shares.column, size);
      tables[t].touched = true;
    }
  }

  // The links that hold on this stage's numbers.
  std::vector<Equation> equations;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    for (const StageSum& sum : stage_sums()) {
      if (tables[t].key.filename() != sum.total.file) continue;
      const auto p = find(tables[t].scope, sum.parts.file);
      if (!p) continue;
      DeclaredScreen& total_screen = *tables[t].screen;
      DeclaredScreen& parts_screen = *tables[*p].screen;
      const auto parts = matching_counts(parts_screen, sum.parts);
      for (const auto& [total, bound] : matching_counts(total_screen, sum.total)) {
        Equation e{{t, total}, {}};
        double sum_of_parts = 0.0;
        for (const auto& [part, part_bound] : parts) {
          if (part_bound != bound) continue;
          e.parts.push_back({*p, part});
          sum_of_parts += parts_screen.value_of(part);
        }
        if (std::fabs(sum_of_parts - total_screen.value_of(total)) < 0.5) equations.push_back(std::move(e));
      }
    }
  }
  // One count in several places: each place is the first one's twin, where they agree.
  std::set<std::string> scopes;
  for (const Table& t : tables) scopes.insert(t.scope);
  for (const std::string& scope : scopes) {
    for (const StageTwins& twins : stage_twins()) {
      std::map<std::string, std::vector<Ref>> by_binding;
      for (const StageCounts& place : twins.places) {
        const auto t = find(scope, place.file);
        if (!t) continue;
        for (const auto& [cell, bound] : matching_counts(*tables[*t].screen, place)) {
          by_binding[bound].push_back({*t, cell});
        }
      }
      for (const auto& [binding, refs] : by_binding) {
        const Ref first = refs.front();
        for (std::size_t k = 1; k < refs.size(); ++k) {
          if (std::fabs(tables[refs[k].table].screen->value_of(refs[k].cell) -
                        tables[first.table].screen->value_of(first.cell)) < 0.5) {
            equations.push_back({first, {refs[k]}});
          }
        }
      }
    }
  }

  // The person-years, and the children, each output folder's tables count, each as one
  // cross-classification.
  std::vector<ScopeCross> crosses;
  const auto cross_of = [&](bool (*reads)(std::string_view),
                            CountCross (*build)(std::span<const CrossTable>, std::uint64_t)) {
    std::map<std::string, std::pair<std::vector<std::size_t>, std::vector<std::string>>> by_scope;
    for (std::size_t t = 0; t < tables.size(); ++t) {
      const std::string name = tables[t].key.filename().string();
      if (!reads(name)) continue;
      auto& [members, files] = by_scope[tables[t].scope];
      members.push_back(t);
      files.push_back(name);
    }
    for (auto& [scope, members_files] : by_scope) {
      auto& [members, files] = members_files;
      std::vector<CrossTable> given;
      for (std::size_t k = 0; k < members.size(); ++k) given.push_back({files[k], tables[members[k]].screen.get()});
      crosses.push_back({members, build(given, min_cell)});
    }
  };
  cross_of(counts_person_years, person_year_cross);
  cross_of(counts_children, child_cross);
  // A count and the rows that add up to it in a table that shows every row with someone are a
  // link like a declared one: a hidden part the others give back takes the smallest shown one with
  // it, before the audit solves the rest.
  for (const ScopeCross& sc : crosses) {
    for (const CountCross::Sum& sum : sc.cross.sums) {
      Equation e{{sc.tables[sum.total.table], sum.total.cell}, {}};
      for (const CrossRef& part : sum.parts) e.parts.push_back({sc.tables[part.table], part.cell});
      equations.push_back(std::move(e));
    }
  }
  follow_links(tables, equations);
  // The released counts taken together, as a reviewer would solve them.
  audited_ = audit_tables(tables, equations, crosses, min_cell);
  // A group less the subgroups its table lists is a few persons: their cost figures would follow
  // from the group's and the subgroups', so the smallest subgroup's go.
  for (const ScopeCross& sc : crosses) {
    for (const CountCross::SmallRest& rest : sc.cross.small_rests) {
      const std::size_t t = sc.tables[rest.group.table];
      if (tables[t].fixed || rest.listed.empty()) continue;
      DeclaredScreen& screen = *tables[t].screen;
      const auto smallest = std::ranges::min_element(
          rest.listed, {}, [&](const CrossRef& r) { return std::pair(screen.value_of(r.cell), r.cell); });
      screen.hide_statistics_of_record(smallest->cell);
      tables[t].touched = true;
    }
  }
  // Statistics of a variable with a count hidden elsewhere go with it; nothing counts them, so
  // the sums above stay as they are.
  for (std::size_t t = 0; t < tables.size(); ++t) {
    for (const StageStatistics& link : stage_statistics()) {
      if (tables[t].key.filename() != link.file) continue;
      std::set<std::string> hidden;
      for (const StageCounts& counts : link.counts) {
        const auto s = find(tables[t].scope, counts.file);
        if (!s) continue;
        for (const auto& [cell, bound] : matching_counts(*tables[*s].screen, counts)) {
          if (!tables[*s].screen->known(cell)) hidden.insert(bound);
        }
      }
      if (hidden.empty()) continue;
      DeclaredScreen& screen = *tables[t].screen;
      std::string bound;
      for (std::size_t cell : screen.statistics()) {
        bound.assign(screen.label_of(cell, link.label));
        bound.push_back('\x1f');
        if (!hidden.contains(bound) || screen.hidden(cell)) continue;
        screen.hide(cell);
        tables[t].touched = true;
      }
    }
  }
  // Statistics of a group whose count is masked and under 100 go with it: printed, a few persons'
  // statistic fits few counts (a largest difference of shares |k/x - j/y| over four children and
  // eleven controls fits no other four). Nothing counts them, so the sums above stay as they are.
  std::map<std::size_t, std::vector<std::string>> group_reasons;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (tables[t].fixed) continue;
    for (const StageGroupStatistics& g : stage_group_statistics()) {
      if (tables[t].key.filename() != g.file || (!g.unless.empty() && find(tables[t].scope, g.unless))) continue;
      std::optional<double> count;
      bool shown = false;
      for (const StageCounts& place : g.count) {
        const auto s = find(tables[t].scope, place.file);
        if (!s) continue;
        DeclaredScreen& screen = *tables[*s].screen;
        for (const auto& [cell, bound] : matching_counts(screen, place)) {
          if (!count) count = screen.value_of(cell);
          if (screen.value_of(cell) == *count && screen.known(cell)) shown = true;
        }
      }
      if (!count || shown || *count >= kCountsAnyStatisticFits) continue;
      DeclaredScreen& screen = *tables[t].screen;
      for (std::string_view column : g.columns) {
        bool masked = false;
        for (std::size_t row = 0; row < screen.rows(); ++row) {
          if (!g.label.empty() && screen.label_in(row, g.label) != g.value) continue;
          const auto cell = screen.cell_in(row, column);
          if (!cell || screen.hidden(*cell)) continue;
          screen.hide(*cell);
          masked = true;
        }
        if (!masked) continue;
        tables[t].touched = true;
        group_reasons[t].push_back(group_statistic_reason(column, g.group));
      }
    }
  }
  // A value shown again elsewhere goes where it is hidden, both ways and on through chains of
  // twins; nothing counts what this hides, so the sums above stay as they are.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t t = 0; t < tables.size(); ++t) {
      for (const StageRepeat& link : stage_repeats()) {
        if (tables[t].key.filename() != link.source.file) continue;
        const auto r = find(tables[t].scope, link.target.file);
        if (!r) continue;
        DeclaredScreen& source = *tables[t].screen;
        std::set<std::string> hidden;
        for (const auto& [row, bound] : matching_rows(source, link.source)) {
          const auto cell = source.cell_in(row, link.source.column);
          if (cell && !source.known(*cell)) hidden.insert(bound);
        }
        if (hidden.empty()) continue;
        DeclaredScreen& target = *tables[*r].screen;
        for (const auto& [row, bound] : matching_rows(target, link.target)) {
          if (!hidden.contains(bound)) continue;
          if (!link.text_group.empty()) {
            target.hide_group_in_text(row, link.target.column, link.text_group);
          } else if (const auto cell = target.cell_in(row, link.target.column); cell && !target.hidden(*cell)) {
            target.hide(*cell);
            changed = true;
          }
          tables[*r].touched = true;
        }
      }
    }
  }
  for (Table& t : tables) {
    if (t.touched) hides_.emplace(t.key, t.screen->stage_steps());
  }
  for (const auto& [t, reasons] : group_reasons) {
    auto& listed = hides_.try_emplace(tables[t].key, tables[t].screen->stage_steps()).first->second.group_statistics;
    listed.insert(listed.end(), reasons.begin(), reasons.end());
  }
  // The ranges of the counts the audit leaves protected, for the reviewer of the table.
  for (const AuditedCount& a : audited_) {
    if (a.at_risk) continue;
    const std::string line =
        a.route.empty()
            ? fmt::format("{} column '{}', record {}: between {} and {} given {}", kAuditedPrefix, a.column, a.record,
                          std::round(a.low), std::round(a.high), "the released tables taken together")
            : fmt::format("{} {} (column '{}', record {}): between {} and {}", kAuditedPrefix, a.route, a.column,
                          a.record, std::round(a.low), std::round(a.high));
    for (const Table& t : tables) {
      if (t.key != a.file) continue;
      hides_.try_emplace(t.key, t.screen->stage_steps()).first->second.audited.push_back(line);
    }
  }
  // A count still given back puts its table before a person whole: the reason names the route.
  for (const AuditedCount& a : audited_) {
    if (!a.at_risk) continue;
    const std::string reason =
        a.route.empty() ? fmt::format(
                              "{} in column '{}', record {}: the audit finds it between "
                              "{} and {} from {}",
                              kReasonAtRisk, a.column, a.record, a.low, a.high, "the released tables taken together")
                        : fmt::format("{}: {} (column '{}', record {}) lies between {} and {}", kReasonAtRisk, a.route,
                                      a.column, a.record, a.low, a.high);
    for (const Table& t : tables) {
      const bool in_family = std::ranges::find(a.family, t.key) != a.family.end();
      if (!in_family && (t.key != a.file || a.withheld)) continue;
      StageHides& h = hides_.try_emplace(t.key, t.screen->stage_steps()).first->second;
      h.at_risk.push_back(t.key == a.file ? reason : fmt::format("{} (in {})", reason, a.file.filename().string()));
    }
  }
}

std::string StageScreen::audited_ranges_of(const fs::path& file) const {
  const fs::path key = key_of(file);
  std::vector<std::string> ranges;
  for (const AuditedCount& a : audited_) {
    if (a.file != key) continue;
    const std::string what = a.route.empty() ? fmt::format("column '{}', record {}", a.column, a.record)
                                             : fmt::format("{} (column '{}', record {})", a.route, a.column, a.record);
    ranges.push_back(
        fmt::format("{}: {} to {}{}", what, std::round(a.low), std::round(a.high), a.at_risk ? " (at risk)" : ""));
  }
  return fmt::format("{}", fmt::join(ranges, "; "));
}

const StageHides* StageScreen::hides_of(const fs::path& file) const {
  const auto it = hides_.find(key_of(file));
  return it == hides_.end() ? nullptr : &it->second;
}

}  // namespace pipeline_runner
