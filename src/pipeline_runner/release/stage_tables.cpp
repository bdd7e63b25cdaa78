/*
 * Selects the cells or rows of a stage's tables that fit a declared label pattern, and reports the
 * values its wildcards bind there. Each "column=value" pair is tested in turn against a record,
 * and the bound values are joined into one text. Equal texts from two tables therefore mean the
 * same bound values in the same order, which is how a total can be paired with its parts.
 */
#include "pipeline_runner/release/stage_tables.hpp"

#include <algorithm>

namespace pipeline_runner {

namespace {

// A label's text against a pattern whose '%' binds, and whose '?' passes over, the text up to the
// next literal part: "sex=?|municipality=%" binds a stratum key's municipality.
bool match_parts(std::string_view value, std::string_view pattern, std::string& bound) {
  // `at` is how much of the value is used up; it only moves forward, with no second try. With
  // "sex=?|municipality=%", the value "sex=1|municipality=0301" passes over "1" and binds "0301".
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
    // A wildcard stops at the first occurrence of the literal after it, and takes the whole rest
    // when none follows directly.
    const std::size_t end = literal.empty() ? value.size() : value.find(literal, at);
    if (end == std::string_view::npos) return false;
    if (c == '%') {
      bound.append(value.substr(at, end - at));
      bound.push_back('\x1f');
    }
    // Stops before the literal, which the next pass checks and uses up.
    at = end;
    p += 1;
  }
  // Text left over after the last literal is a mismatch, not a prefix match.
  return at == value.size();
}

// The values the "*" labels of `counts` bind in a record (`label`: the record's cell of a label
// column); none when another label does not match.
template <class Label>
std::optional<std::string> bound_labels(const StageCounts& counts, Label&& label) {
  // Without labels this stays empty and is still returned: an empty text matches every record,
  // unlike nullopt.
  std::string bound;
  for (std::string_view rest = counts.labels; !rest.empty();) {
    const std::size_t end = std::min(rest.find(';'), rest.size());
    const std::string_view pair = rest.substr(0, end);
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
    // Split at the first '=' only, as the pattern itself may hold more ("strata_key=sex=?").
    const std::size_t eq = pair.find('=');
    const std::string_view value = label(pair.substr(0, eq));
    const std::string_view wanted = pair.substr(eq + 1);
    if (wanted == "*") {
      bound.append(value);
      // The separator keeps "a", "bc" apart from "ab", "c".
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

}  // namespace

std::optional<std::size_t> table_in(const std::vector<StageTable>& tables, const std::string& scope,
                                    std::string_view file) {
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (tables[t].scope == scope && tables[t].key.filename() == file) return t;
  }
  return std::nullopt;
}

std::vector<std::pair<std::size_t, std::string>> matching_counts(DeclaredScreen& screen, const StageCounts& counts) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t cell : screen.counts_in(counts.column)) {
    auto bound = bound_labels(counts, [&](std::string_view column) { return screen.label_of(cell, column); });
    if (bound) out.emplace_back(cell, std::move(*bound));
  }
  return out;
}

std::vector<std::pair<std::size_t, std::string>> matching_rows(const DeclaredScreen& screen,
                                                               const StageCounts& counts) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t row = 0; row < screen.rows(); ++row) {
    auto bound = bound_labels(counts, [&](std::string_view column) { return screen.label_in(row, column); });
    if (bound) out.emplace_back(row, std::move(*bound));
  }
  return out;
}

}  // namespace pipeline_runner
