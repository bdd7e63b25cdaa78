#include "pipeline_runner/release/stage_screen.hpp"

#include "artifact_registry/artifact_names.hpp"
#include "pipeline_runner/analysis/table1_variables.hpp"
#include "study_config/config.hpp"

#include "pipeline_runner/release/children.hpp"
#include "pipeline_runner/release/count_masking.hpp"
#include "pipeline_runner/release/export_classify.hpp"
#include "pipeline_runner/release/export_files.hpp"
#include "pipeline_runner/release/money_audit.hpp"
#include "pipeline_runner/release/person_years.hpp"
#include "pipeline_runner/release/stage_tables.hpp"
#include "platform/digest/digest.hpp"
#include "platform/interrupt/interrupt.hpp"
#include "platform/logging/logging.hpp"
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
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace pipeline_runner {

namespace fs = std::filesystem;
namespace names = artifact_registry::names;

namespace {

constexpr std::string_view kLogTarget = "pipeline_runner::release_screening";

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

// The stage's tables, each of ours read with its declaration, and the other stage's released
// copies as every reader of the release has them.
std::vector<StageTable> read_stage_tables(std::span<const fs::path> files, std::uint64_t min_cell,
                                          std::span<const ReleasedTable> released, const fs::path& stage_dir) {
  std::vector<StageTable> tables;
  for (const fs::path& key : files) {
    if (auto screen = read_table(key, min_cell)) tables.push_back({key, scope_of(key), std::move(screen)});
  }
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
  return tables;
}

// Group sizes first: they turn shares into counts when a table is first judged.
void set_group_sizes(std::vector<StageTable>& tables) {
  for (StageTable& table : tables) {
    for (const StageGroupSize& g : stage_group_sizes()) {
      if (table.key.filename() != g.shares.file) continue;
      double size = 0.0;
      bool complete = true;
      for (const StageCounts& term : g.size) {
        const auto s = table_in(tables, table.scope, term.file);
        const auto sizes =
            s ? matching_counts(*tables[*s].screen, term) : std::vector<std::pair<std::size_t, std::string>>{};
        complete = complete && !sizes.empty();
        for (const auto& [cell, bound] : sizes) {
          size += tables[*s].screen->value_of(cell);
          if (!g.every) break;
        }
      }
      if (!complete) continue;
      table.screen->set_group_size(g.shares.column, size);
      table.touched = true;
    }
  }
}

// The declared links that hold on this stage's numbers: a total and the counts adding up to it,
// and one count in several places (each place the first one's twin, where they agree).
std::vector<StageLink> declared_links(std::vector<StageTable>& tables) {
  std::vector<StageLink> links;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    for (const StageSum& sum : stage_sums()) {
      if (tables[t].key.filename() != sum.total.file) continue;
      const auto p = table_in(tables, tables[t].scope, sum.parts.file);
      if (!p) continue;
      DeclaredScreen& total_screen = *tables[t].screen;
      DeclaredScreen& parts_screen = *tables[*p].screen;
      const auto parts = matching_counts(parts_screen, sum.parts);
      for (const auto& [total, bound] : matching_counts(total_screen, sum.total)) {
        StageLink e{{t, total}, {}};
        double sum_of_parts = 0.0;
        for (const auto& [part, part_bound] : parts) {
          if (part_bound != bound) continue;
          e.parts.push_back({*p, part});
          sum_of_parts += parts_screen.value_of(part);
        }
        if (std::fabs(sum_of_parts - total_screen.value_of(total)) < 0.5) links.push_back(std::move(e));
      }
    }
  }
  std::set<std::string> scopes;
  for (const StageTable& t : tables) scopes.insert(t.scope);
  for (const std::string& scope : scopes) {
    for (const StageTwins& twins : stage_twins()) {
      std::map<std::string, std::vector<StageRef>> by_binding;
      for (const StageCounts& place : twins.places) {
        const auto t = table_in(tables, scope, place.file);
        if (!t) continue;
        for (const auto& [cell, bound] : matching_counts(*tables[*t].screen, place)) {
          by_binding[bound].push_back({*t, cell});
        }
      }
      for (const auto& [binding, refs] : by_binding) {
        const StageRef first = refs.front();
        for (std::size_t k = 1; k < refs.size(); ++k) {
          if (std::fabs(tables[refs[k].table].screen->value_of(refs[k].cell) -
                        tables[first.table].screen->value_of(first.cell)) < 0.5) {
            links.push_back({first, {refs[k]}});
          }
        }
      }
    }
  }
  return links;
}

// A variable and the variables the same children have a value of (taken from one field, or one a
// band of the other, as the Table 1 catalogue derives them) are one variable: their persons
// without a value are one count, and a categorical form's categories but the missing one add up to
// the persons with a value. Links where that holds on the stage's numbers; a missing category is
// the one under the default missing label, else each whose count is the missing count.
void add_same_children_links(std::vector<StageTable>& tables, std::vector<StageLink>& links) {
  const std::string missing_label = study_config::Table1Config{}.missing_label;
  std::set<std::string> scopes;
  for (const StageTable& t : tables) scopes.insert(t.scope);
  for (const std::string& scope : scopes) {
    const auto continuous = table_in(tables, scope, names::kTable1ContinuousCsv);
    const auto categorical = table_in(tables, scope, names::kTable1CategoricalCsv);
    // By variable and group: a continuous form's persons with and without a value, a categorical
    // form's categories.
    using Key = std::pair<std::string, std::string>;
    std::map<Key, std::pair<std::optional<StageRef>, std::optional<StageRef>>> with_and_without;
    std::map<Key, std::vector<std::pair<std::string, StageRef>>> categories;
    if (continuous) {
      DeclaredScreen& screen = *tables[*continuous].screen;
      for (const char* column : {"n_non_missing", "n_missing"}) {
        for (std::size_t cell : screen.counts_in(column)) {
          auto& entry = with_and_without[{std::string(screen.label_of(cell, "variable")),
                                          std::string(screen.label_of(cell, "group"))}];
          (std::string_view(column) == "n_missing" ? entry.second : entry.first) = StageRef{*continuous, cell};
        }
      }
    }
    if (categorical) {
      DeclaredScreen& screen = *tables[*categorical].screen;
      for (std::size_t cell : screen.counts_in("count")) {
        categories[{std::string(screen.label_of(cell, "variable")), std::string(screen.label_of(cell, "group"))}]
            .emplace_back(std::string(screen.label_of(cell, "category")), StageRef{*categorical, cell});
      }
    }
    const auto value = [&](StageRef r) { return tables[r.table].screen->value_of(r.cell); };
    const auto link = [&](StageRef total, std::vector<StageRef> parts) {
      double sum = 0.0;
      for (StageRef p : parts) sum += value(p);
      if (std::fabs(sum - value(total)) < 0.5) links.push_back({total, std::move(parts)});
    };
    const auto missing_of = [&](const std::vector<std::pair<std::string, StageRef>>& cats,
                                std::optional<double> count) {
      std::vector<StageRef> out;
      for (const auto& [category, ref] : cats) {
        if (category == missing_label) return std::vector<StageRef>{ref};
      }
      for (const auto& [category, ref] : cats) {
        if (count && value(ref) == *count && *count > 0.0) out.push_back(ref);
      }
      return out;
    };
    auto pairs = analysis::table1_variables_of_same_children();
    for (const auto& [key, counts] : with_and_without) {
      if (categories.contains(key)) pairs.emplace_back(key.first, key.first);
    }
    std::ranges::sort(pairs);
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    std::set<std::string> groups;
    for (const auto& [key, counts] : with_and_without) groups.insert(key.second);
    for (const auto& [key, cats] : categories) groups.insert(key.second);
    for (const auto& [one, other] : pairs) {
      for (const std::string& group : groups) {
        const std::vector<std::pair<std::string_view, std::string_view>> orientations =
            one == other ? std::vector{std::pair(one, other)}
                         : std::vector{std::pair(one, other), std::pair(other, one)};
        for (const auto& [a, b] : orientations) {
          const auto values_a = with_and_without.find({std::string(a), group});
          if (values_a == with_and_without.end()) continue;
          const auto& [with_a, without_a] = values_a->second;
          if (const auto values_b = with_and_without.find({std::string(b), group});
              a < b && values_b != with_and_without.end()) {
            const auto& [with_b, without_b] = values_b->second;
            if (with_a && with_b) link(*with_a, {*with_b});
            if (without_a && without_b) link(*without_a, {*without_b});
          }
          const auto cats = categories.find({std::string(b), group});
          if (cats == categories.end() || !with_a) continue;
          const std::vector<StageRef> missing =
              missing_of(cats->second, without_a ? std::optional<double>(value(*without_a)) : std::nullopt);
          if (missing.empty()) {
            std::vector<StageRef> all;
            for (const auto& [category, ref] : cats->second) all.push_back(ref);
            link(*with_a, std::move(all));
          }
          for (const StageRef m : missing) {
            if (without_a) link(*without_a, {m});
            std::vector<StageRef> rest;
            for (const auto& [category, ref] : cats->second) {
              if (ref != m) rest.push_back(ref);
            }
            link(*with_a, std::move(rest));
          }
        }
      }
    }
    // Two categorical forms of the same children: their missing categories.
    for (const auto& [one, other] : pairs) {
      if (one == other) continue;
      for (const std::string& group : groups) {
        const auto a = categories.find({std::string(one), group});
        const auto b = categories.find({std::string(other), group});
        if (a == categories.end() || b == categories.end()) continue;
        const auto ma = missing_of(a->second, std::nullopt);
        const auto mb = missing_of(b->second, std::nullopt);
        if (ma.size() == 1 && mb.size() == 1) link(ma.front(), {mb.front()});
      }
    }
  }
}

// The tables the person-years' cross reads: those that count them, and those that show their costs.
bool reads_person_years(std::string_view name) { return counts_person_years(name) || shows_person_year_costs(name); }

// The person-years, and the children, each output folder's tables count, each as one
// cross-classification.
std::vector<ScopeCross> scope_crosses(const std::vector<StageTable>& tables, std::uint64_t min_cell) {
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
  cross_of(reads_person_years, person_year_cross);
  cross_of(counts_children, child_cross);
  return crosses;
}

// The relations a cross adds hold on the true figures of a true model: a table whose figures do not
// fit is a fault of the audit's model, not of the run. Its cost figures are not released
// (unrelated_figures), its counts are judged without the cross; the log names the figure the fit
// failed at.
void warn_of_misfits(const std::vector<StageTable>& tables, std::span<const ScopeCross> crosses) {
  const auto warn = [&](const ScopeCross& sc, const CrossRef& misfit, std::string_view what, std::string_view then) {
    const StageTable& t = tables[sc.tables[misfit.table]];
    const StagePosition at = t.screen->position(misfit.cell);
    platform::logging::warn(kLogTarget,
                            "The release audit's model does not fit the run's figures: {} (column '{}', record {}): "
                            "its {} do not fit the other tables'; {}",
                            t.key.string(), t.screen->header()[at.column], at.record, what, then);
  };
  for (const ScopeCross& sc : crosses) {
    for (const CrossRef& m : sc.cross.misfits) warn(sc, m, "counts", "they are judged without them");
    for (const CrossRef& m : sc.cross.money.misfits) warn(sc, m, "costs", "its cost figures are not released");
  }
}

// A count and the rows that add up to it in a table that shows every row with someone are a link
// like a declared one: a hidden part the others give back takes the smallest shown one with it,
// before the audit solves the rest.
void add_cross_sums(std::vector<StageLink>& links, std::span<const ScopeCross> crosses) {
  for (const ScopeCross& sc : crosses) {
    for (const CountCross::Sum& sum : sc.cross.sums) {
      StageLink e{{sc.tables[sum.total.table], sum.total.cell}, {}};
      for (const CrossRef& part : sum.parts) e.parts.push_back({sc.tables[part.table], part.cell});
      links.push_back(std::move(e));
    }
  }
}

// A group less the subgroups its table lists is a few persons: their cost figures would follow
// from the group's and the subgroups', so the smallest subgroup's go.
void hide_small_rests(std::vector<StageTable>& tables, std::span<const ScopeCross> crosses) {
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
}

// Statistics of a variable with a count hidden elsewhere go with it; nothing counts them, so the
// sums the audit solved stay as they are.
void hide_statistics_of_hidden_counts(std::vector<StageTable>& tables) {
  for (StageTable& table : tables) {
    for (const StageStatistics& link : stage_statistics()) {
      if (table.key.filename() != link.file) continue;
      std::set<std::string> hidden;
      for (const StageCounts& counts : link.counts) {
        const auto s = table_in(tables, table.scope, counts.file);
        if (!s) continue;
        for (const auto& [cell, bound] : matching_counts(*tables[*s].screen, counts)) {
          if (!tables[*s].screen->known(cell)) hidden.insert(bound);
        }
      }
      if (hidden.empty()) continue;
      DeclaredScreen& screen = *table.screen;
      std::string bound;
      for (std::size_t cell : screen.statistics()) {
        bound.assign(screen.label_of(cell, link.label));
        bound.push_back('\x1f');
        if (!hidden.contains(bound) || screen.hidden(cell)) continue;
        screen.hide(cell);
        table.touched = true;
      }
    }
  }
}

// Statistics of a group whose count is masked and under 100 go with it: printed, a few persons'
// statistic fits few counts (a largest difference of shares |k/x - j/y| over four children and
// eleven controls fits no other four). Nothing counts them, so the sums the audit solved stay as
// they are. The reasons, by table.
std::map<std::size_t, std::vector<std::string>> hide_statistics_of_small_groups(std::vector<StageTable>& tables,
                                                                                const std::vector<bool>& released) {
  std::map<std::size_t, std::vector<std::string>> reasons;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (tables[t].fixed) continue;
    for (const StageGroupStatistics& g : stage_group_statistics()) {
      if (tables[t].key.filename() != g.file || (!g.unless.empty() && table_in(tables, tables[t].scope, g.unless))) {
        continue;
      }
      std::optional<double> count;
      bool shown = false;
      for (const StageCounts& place : g.count) {
        const auto s = table_in(tables, tables[t].scope, place.file);
        if (!s) continue;
        DeclaredScreen& screen = *tables[*s].screen;
        // A place in a table that goes to review whole shows a reader nothing.
        for (const auto& [cell, bound] : matching_counts(screen, place)) {
          if (!count) count = screen.value_of(cell);
          if (screen.value_of(cell) == *count && screen.known(cell) && released[*s]) shown = true;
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
        reasons[t].push_back(group_statistic_reason(column, g.group));
      }
    }
  }
  return reasons;
}

// A value shown again elsewhere goes where it is hidden, both ways and on through chains of twins;
// nothing counts what this hides, so the sums the audit solved stay as they are.
void repeat_hidden_values(std::vector<StageTable>& tables) {
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t t = 0; t < tables.size(); ++t) {
      for (const StageRepeat& link : stage_repeats()) {
        if (tables[t].key.filename() != link.source.file) continue;
        const auto r = table_in(tables, tables[t].scope, link.target.file);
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
}

// The line a table's reasons give for a count the audit leaves protected, and for one still given
// back.
std::string audited_line(const AuditedCount& a) {
  return a.route.empty()
             ? fmt::format("{} column '{}', record {}: between {} and {} given {}", kAuditedPrefix, a.column, a.record,
                           std::round(a.low), std::round(a.high), "the released tables taken together")
             : fmt::format("{} {} (column '{}', record {}): between {} and {}", kAuditedPrefix, a.route, a.column,
                           a.record, std::round(a.low), std::round(a.high));
}
// The lines for a masked cost the audit of the costs leaves protected, and for one still held.
// A range's ends to the crown, never "-0".
double crowns(double v) { return std::round(v) + 0.0; }
std::string audited_cost_line(const AuditedCost& c) {
  return fmt::format("{} {} (column '{}', {}): between {} and {}", kAuditedCostPrefix, cost_phrase(c.route, c.persons),
                     c.column, records_text(c.record, c.with_records), crowns(c.low), crowns(c.high));
}
std::string cost_at_risk_line(const AuditedCost& c) {
  if (c.route == kRouteCostLineUnchecked) {
    return fmt::format("{}: {} (column '{}', {}): the audit could not ask every sum of it within its bound of work",
                       kReasonCostAtRisk, cost_phrase(c.route, c.persons), c.column,
                       records_text(c.record, c.with_records));
  }
  return fmt::format("{}: {} (column '{}', {}) lies between {} and {} given the other tables, within 10 %",
                     kReasonCostAtRisk, cost_phrase(c.route, c.persons), c.column,
                     records_text(c.record, c.with_records), c.low, c.high);
}
std::string at_risk_line(const AuditedCount& a) {
  return a.route.empty()
             ? fmt::format("{} in column '{}', record {}: the audit finds it between {} and {} from {}", kReasonAtRisk,
                           a.column, a.record, a.low, a.high, "the released tables taken together")
             : fmt::format("{}: {} (column '{}', record {}) lies between {} and {}", kReasonAtRisk, a.route, a.column,
                           a.record, a.low, a.high);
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
  return linked || reads_person_years(name) || counts_children(name);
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
  std::vector<AuditedCost> costs;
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
      costs_ = last_screening->costs;
      return;
    }
  }
  screen_tables(files, min_cell, released, stage_dir);
  stopped_ = platform::interrupt::interrupt_signal() != 0;
  if (asked && !stopped_) {
    const std::lock_guard lock(last_screening_mutex);
    last_screening = LastScreening{*asked, hides_, audited_, costs_};
  }
}

void StageScreen::screen_tables(std::span<const fs::path> files, std::uint64_t min_cell,
                                std::span<const ReleasedTable> released, const fs::path& stage_dir) {
  // A stop signal ends the work between its steps (the solver's programs end at once by
  // themselves): the caller throws away what is here.
  const auto stop = [] { return platform::interrupt::interrupt_signal() != 0; };
  std::vector<StageTable> tables = read_stage_tables(files, min_cell, released, stage_dir);
  set_group_sizes(tables);
  std::vector<StageLink> links = declared_links(tables);
  add_same_children_links(tables, links);
  std::vector<ScopeCross> crosses = scope_crosses(tables, min_cell);
  if (stop()) return;
  warn_of_misfits(tables, crosses);
  add_cross_sums(links, crosses);
  follow_links(tables, links);
  // What the costs tell of the counts their means divide by, for the audit of the counts.
  const std::vector<std::vector<CountCross::Interval>> from_costs = counts_from_costs(tables, crosses);
  if (stop()) return;
  for (std::size_t k = 0; k < crosses.size(); ++k) {
    auto& intervals = crosses[k].cross.intervals;
    intervals.insert(intervals.end(), from_costs[k].begin(), from_costs[k].end());
  }
  // The released counts taken together, as a reviewer would solve them.
  CountMasking counts(tables, links, crosses, min_cell);
  audited_ = counts.run();
  if (stop()) return;
  hide_small_rests(tables, crosses);
  hide_statistics_of_hidden_counts(tables);
  const auto group_reasons = hide_statistics_of_small_groups(tables, counts.released());
  repeat_hidden_values(tables);
  // The released costs taken together, with the counts as the audit above leaves a reader to know
  // them; what it masks goes where it is shown again.
  MoneyAudit costs(tables, crosses, counts, counts.released(), min_cell);
  costs_ = costs.run();
  if (stop()) return;
  repeat_hidden_values(tables);
  // A mean whose count the release as it now stands pins closer than the audit of the counts took
  // it goes; what the audit cannot relate goes to review.
  costs.mask_means_of_counts_not_shown(from_costs);
  repeat_hidden_values(tables);
  std::map<std::size_t, std::vector<std::string>> unrelated;
  for (const auto& [t, reason] : costs.unrelated_figures()) unrelated[t].push_back(reason);
  for (const ScopeCross& sc : crosses) {
    for (std::size_t t : sc.cross.unsolved) {
      auto& listed = unrelated[sc.tables[t]];
      if (std::ranges::find(listed, kReasonCountUnrelated) == listed.end()) listed.emplace_back(kReasonCountUnrelated);
    }
  }
  collect_hides(tables, group_reasons, costs.reasons(), unrelated);
}

void StageScreen::collect_hides(std::vector<StageTable>& tables,
                                const std::map<std::size_t, std::vector<std::string>>& group_reasons,
                                const std::map<std::size_t, std::vector<std::string>>& cost_reasons,
                                const std::map<std::size_t, std::vector<std::string>>& unrelated) {
  for (StageTable& t : tables) {
    if (t.touched) hides_.emplace(t.key, t.screen->stage_steps());
  }
  const auto hides_of = [&](const StageTable& t) -> StageHides& {
    return hides_.try_emplace(t.key, t.screen->stage_steps()).first->second;
  };
  for (const auto& [t, reasons] : group_reasons) {
    auto& listed = hides_of(tables[t]).group_statistics;
    listed.insert(listed.end(), reasons.begin(), reasons.end());
  }
  for (const auto& [t, reasons] : cost_reasons) {
    auto& listed = hides_of(tables[t]).costs;
    listed.insert(listed.end(), reasons.begin(), reasons.end());
    // Masked for its costs until nothing shows: the table goes to review whole.
    if (tables[t].screen->nothing_shown()) hides_of(tables[t]).at_risk.emplace_back(kReasonNothingShown);
  }
  for (const auto& [t, reasons] : unrelated) {
    auto& listed = hides_of(tables[t]).at_risk;
    listed.insert(listed.end(), reasons.begin(), reasons.end());
  }
  for (const AuditedCost& c : costs_) {
    for (const StageTable& t : tables) {
      if (c.at_risk) {
        const bool in_family = std::ranges::find(c.family, t.key) != c.family.end();
        if (!in_family) continue;
        hides_of(t).at_risk.push_back(
            t.key == c.file ? cost_at_risk_line(c)
                            : fmt::format("{} (in {})", cost_at_risk_line(c), c.file.filename().string()));
      } else if (t.key == c.file && c.route != kRouteCostSumOfFew) {
        // A sum of masked cells left protected is no cell of its own: its masking, if any, says why.
        hides_of(t).costs.push_back(audited_cost_line(c));
      }
    }
  }
  // The ranges of the counts the audit leaves protected, for the reviewer of the table.
  for (const AuditedCount& a : audited_) {
    if (a.at_risk) continue;
    for (const StageTable& t : tables) {
      if (t.key == a.file) hides_of(t).audited.push_back(audited_line(a));
    }
  }
  // A count still given back puts its table before a person whole: the reason names the route.
  for (const AuditedCount& a : audited_) {
    if (!a.at_risk) continue;
    const std::string reason = at_risk_line(a);
    for (const StageTable& t : tables) {
      const bool in_family = std::ranges::find(a.family, t.key) != a.family.end();
      if (!in_family && (t.key != a.file || a.withheld)) continue;
      hides_of(t).at_risk.push_back(t.key == a.file ? reason
                                                    : fmt::format("{} (in {})", reason, a.file.filename().string()));
    }
  }
}

std::string StageScreen::audited_ranges_of(const fs::path& file) const {
  const fs::path key = key_of(file);
  std::vector<std::string> ranges;
  for (const AuditedCost& c : costs_) {
    if (c.file != key || (c.route == kRouteCostSumOfFew && !c.at_risk)) continue;
    ranges.push_back(fmt::format("{} (column '{}', {}): {} to {}{}", cost_phrase(c.route, c.persons), c.column,
                                 records_text(c.record, c.with_records), crowns(c.low), crowns(c.high),
                                 c.at_risk ? " (at risk)" : ""));
  }
  for (const AuditedCount& a : audited_) {
    if (a.file != key) continue;
    const std::string what = a.route.empty() ? fmt::format("column '{}', record {}", a.column, a.record)
                                             : fmt::format("{} (column '{}', record {})", a.route, a.column, a.record);
    ranges.push_back(
        fmt::format("{}: {} to {}{}", what, std::round(a.low), std::round(a.high), a.at_risk ? " (at risk)" : ""));
  }
  return fmt::format("{}", fmt::join(ranges, "; "));
}

std::string records_text(std::uint64_t record, std::span<const std::uint64_t> with) {
  if (with.empty()) return fmt::format("record {}", record);
  return fmt::format("records {}, {}", record, fmt::join(with, ", "));
}

const StageHides* StageScreen::hides_of(const fs::path& file) const {
  const auto it = hides_.find(key_of(file));
  return it == hides_.end() ? nullptr : &it->second;
}

}  // namespace pipeline_runner
