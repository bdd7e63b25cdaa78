/*
 * Turns loaded population and relation tables into a set of persons, an index of family relations
 * and quality-control rows. The selection of population kinds comes first, since the universe is
 * built from the kinds it yields; the relation index and the quality-control rows depend on
 * neither. No state is kept between calls: each function reads the spans it is given and returns
 * values of its own. While the index and the counts are being built, identifiers are views into
 * the relation rows, and they become owned strings when output rows are filled.
 */
#include "ingest_flow/population/population_universe.hpp"

#include "platform/text/text.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ingest_flow {

namespace {

// Caps the sum at the largest 64-bit value instead of wrapping to a small number. The test
// subtracts rather than adds, so it cannot overflow itself: with a at the maximum and b = 1, a >
// max - 1 holds and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes outside A to Z pass through unchanged, so the result does not depend on the locale and
    // multi-byte characters stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "pop1".."pop4" and "population1".."population4" (already lower-cased).
std::optional<PopulationKind> population_label(std::string_view label) {
  static constexpr std::pair<std::string_view, PopulationKind> kLabels[] = {
      {"pop1", PopulationKind::Population1}, {"population1", PopulationKind::Population1},
      {"pop2", PopulationKind::Population2}, {"population2", PopulationKind::Population2},
      {"pop3", PopulationKind::Population3}, {"population3", PopulationKind::Population3},
      {"pop4", PopulationKind::Population4}, {"population4", PopulationKind::Population4},
  };
  for (const auto& [text, kind] : kLabels) {
    if (label == text) return kind;
  }
  return std::nullopt;
}

// Linear search keeps the order of first mention, which a set would lose; the cost is fine for
// short label lists.
template <class T>
void push_unique(std::vector<T>& list, T value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

UniverseSelection parse_universe_populations(std::span<const std::string> universe_populations,
                                             const std::optional<std::string>& universe_mode) {
  UniverseSelection out;
  // The list counts as given even if it holds nothing but blank entries: the selection is then
  // empty and the mode is still not read.
  if (!universe_populations.empty()) {
    for (const std::string& entry : universe_populations) {
      const std::string_view trimmed = platform::text::trim(entry);
      if (trimmed.empty()) continue;
      // Lower-casing serves the lookup alone. "Pop1" and " population1 " both give Population1,
      // stored once, while an unknown " PopX " is kept as "PopX".
      if (auto kind = population_label(lower_ascii(trimmed))) {
        push_unique(out.selected, *kind);
      } else {
        push_unique(out.unknown_labels, std::string(trimmed));
      }
    }
    out.mode_ignored = universe_mode.has_value();
    return out;
  }
  // The default string from value_or is a temporary that trim only views; lower_ascii copies it
  // before the statement ends, so mode owns its text.
  const std::string mode = lower_ascii(platform::text::trim(universe_mode.value_or("population1")));
  if (mode == "all" || mode == "union") {
    out.selected = {PopulationKind::Population1, PopulationKind::Population2, PopulationKind::Population3,
                    PopulationKind::Population4};
  } else if (mode == "none" || mode == "custom") {
    // nothing selected
  } else if (auto kind = population_label(mode); kind && *kind != PopulationKind::Population1) {
    out.selected = {*kind};
  } else {
    out.selected = {PopulationKind::Population1};  // an unknown mode is not reported
  }
  return out;
}

std::optional<PersonIdSet> build_population_universe(std::span<const PopulationSource> sources,
                                                     std::span<const PopulationKind> selected,
                                                     std::span<const RelationTable> relations,
                                                     bool include_relation_ids) {
  // Only these two cases give an absent universe. If Population1 is selected and just Population2
  // was loaded, the loop below matches nothing and the result is a present, empty set.
  if (sources.empty() || selected.empty()) return std::nullopt;
  PersonIdSet universe;
  for (const PopulationSource& source : sources) {
    if (std::find(selected.begin(), selected.end(), source.kind) == selected.end()) continue;
    universe.merge(source.persons);
  }
  if (include_relation_ids) {
    auto add = [&](const std::string& id) {
      // Trimming decides only whether the identifier is blank; it is inserted as it stands, so it
      // still compares equal to the same text elsewhere.
      if (!platform::text::trim(id).empty() && !universe.contains(id)) universe.insert(id);
    };
    // Relation rows are taken from every table given, whichever population kinds are selected.
    for (const RelationTable& table : relations) {
      for (const RelationRecord& row : table.rows) {
        add(row.person_id);
        add(row.relative_id);
      }
    }
  }
  return universe;
}

std::vector<RelationsIndexRow> build_relations_index(std::span<const RelationTable> relations) {
  // Persons by first appearance; every identifier below is a view into the relation rows.
  struct Person {
    std::string_view id;
    std::optional<std::string_view> mother;
    std::optional<std::string_view> father;
    std::vector<std::uint32_t> siblings;
    std::uint64_t relation_rows = 0;
  };
  std::vector<Person> persons;
  std::unordered_map<std::string_view, std::uint32_t> index;
  auto person = [&](std::string_view id) -> std::uint32_t {
    // The candidate number is the next free position in persons, so the map and the vector must
    // grow together: a new identifier gets persons.size() and is pushed at once.
    auto [it, added] = index.try_emplace(id, static_cast<std::uint32_t>(persons.size()));
    if (added) persons.push_back(Person{id, std::nullopt, std::nullopt, {}, 0});
    return it->second;
  };
  // Makes the choice independent of row order when rows name different parents. The comparison is
  // by bytes, so "12" beats "9".
  auto keep_smallest_id = [](std::optional<std::string_view>& slot, std::string_view candidate) {
    if (!slot || candidate < *slot) slot = candidate;
  };

  for (const RelationTable& table : relations) {
    for (const RelationRecord& row : table.rows) {
      // Both numbers are fetched before any field is touched, and numbers are kept instead of
      // references, because the second call may grow persons and move its elements.
      const std::uint32_t a = person(row.person_id);
      const std::uint32_t b = person(row.relative_id);
      persons[a].relation_rows = saturating_add(persons[a].relation_rows, 1);
      persons[b].relation_rows = saturating_add(persons[b].relation_rows, 1);
      switch (row.relation) {
        case RelationKind::Mother:
          keep_smallest_id(persons[a].mother, row.relative_id);
          break;
        case RelationKind::Father:
          keep_smallest_id(persons[a].father, row.relative_id);
          break;
        case RelationKind::Sibling:
          // The link is stored in both directions so that the group search reaches the same
          // members from whichever side it starts.
          persons[a].siblings.push_back(b);
          persons[b].siblings.push_back(a);
          break;
        case RelationKind::Partner:
        case RelationKind::Unknown:
          break;
      }
    }
  }
  index.clear();

  std::vector<std::uint32_t> order(persons.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto by_id = [&](std::uint32_t x, std::uint32_t y) { return persons[x].id < persons[y].id; };
  std::sort(order.begin(), order.end(), by_id);

  // Sibling groups: connected components of the sibling links, each named after its smallest member.
  std::vector<std::optional<std::uint32_t>> group_of(persons.size());  // the smallest member
  std::vector<std::uint64_t> group_size(persons.size(), 0);
  std::vector<bool> visited(persons.size(), false);
  std::vector<std::uint32_t> component;
  std::vector<std::uint32_t> stack;
  // Marking a person when pushed, not when popped, keeps anyone from entering the stack twice,
  // even when links repeat or form a cycle.
  for (std::uint32_t start : order) {
    if (visited[start]) continue;
    visited[start] = true;
    component.clear();
    stack.assign(1, start);
    while (!stack.empty()) {
      const std::uint32_t p = stack.back();
      stack.pop_back();
      component.push_back(p);
      for (std::uint32_t s : persons[p].siblings) {
        if (!visited[s]) {
          visited[s] = true;
          stack.push_back(s);
        }
      }
    }
    // A person without sibling links, or linked only to itself, forms a component of one and gets
    // no group.
    if (component.size() < 2) continue;
    const std::uint32_t smallest = *std::min_element(component.begin(), component.end(), by_id);
    for (std::uint32_t p : component) {
      group_of[p] = smallest;
      // The count leaves out the person itself. Links A-B and B-C form one component of three, so
      // all of them get group "sibgrp_A" and a count of 2, though A and C share no row.
      group_size[p] = component.size() - 1;
    }
  }

  std::vector<RelationsIndexRow> rows;
  rows.reserve(order.size());
  auto text = [](const std::optional<std::string_view>& v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  for (std::uint32_t p : order) {
    const Person& x = persons[p];
    RelationsIndexRow row;
    row.person_id = std::string(x.id);
    row.mother_id = text(x.mother);
    row.father_id = text(x.father);
    if (group_of[p]) {
      row.sibling_group_id = "sibgrp_" + std::string(persons[*group_of[p]].id);
      row.sibling_count = group_size[p];
    }
    row.relation_rows = x.relation_rows;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<PopulationQcRow> build_population_qc_rows(std::span<const PopulationSource> sources,
                                                      std::span<const RelationTable> relations) {
  std::vector<PopulationQcRow> rows;
  for (const PopulationSource& source : sources) {
    PopulationQcRow row;
    row.source = std::string(cohort_builder_ingest::population_kind_text(source.kind));
    row.total_rows = source.total_rows;
    row.unique_persons = source.persons.size();
    row.missing_persons = source.missing_rows;
    // The test keeps the unsigned difference from wrapping below zero. 10 rows with 7 distinct
    // persons give 3; blank rows are part of the 10.
    row.duplicate_persons = source.total_rows > row.unique_persons ? source.total_rows - row.unique_persons : 0;
    rows.push_back(std::move(row));
  }
  for (const RelationTable& table : relations) {
    std::unordered_set<std::string_view> distinct;
    distinct.reserve(table.rows.size());
    // Ordered maps, so the per-kind and per-register rows come in the same order on every run.
    std::map<std::string_view, std::uint64_t> kinds;
    std::map<std::int32_t, std::uint64_t> registers;
    for (const RelationRecord& r : table.rows) {
      distinct.insert(r.person_id);
      distinct.insert(r.relative_id);
      auto& k = kinds[cohort_builder_ingest::relation_kind_text(r.relation)];
      k = saturating_add(k, 1);
      // Rows without a register code enter no register count, so the register rows of a table may
      // add up to less than its total.
      if (r.register_code) {
        auto& c = registers[*r.register_code];
        c = saturating_add(c, 1);
      }
    }
    PopulationQcRow summary;
    summary.source = table.name;
    summary.total_rows = table.rows.size();
    summary.unique_persons = distinct.size();
    rows.push_back(summary);
    for (const auto& [kind, count] : kinds) {
      // Each detail row starts as a copy of the summary and so repeats the table's totals; adding
      // total_rows over all rows would count a table several times.
      PopulationQcRow row = summary;
      row.relation_type = std::string(kind);
      row.relation_rows = count;
      rows.push_back(std::move(row));
    }
    for (const auto& [code, count] : registers) {
      PopulationQcRow row = summary;
      row.register_code = code;
      row.register_rows = count;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace ingest_flow
