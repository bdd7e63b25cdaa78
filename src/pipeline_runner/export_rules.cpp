/*
 * Judges table columns by their header text and cells by their numeric value. The header tests
 * compare a trimmed, lower-cased copy with fixed name lists and affixes, while the cell test reads
 * decimal commas before comparing with the threshold. SmallCellScan combines the two: its
 * constructor picks the count columns once, add tests those cells in each record, and reasons
 * reports the columns that were hit. The identifier test stands apart from that scan.
 */
#include "pipeline_runner/export_rules.hpp"

#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace pipeline_runner {

namespace {

// Entries must be lower case, as the header is lower-cased before the comparison. The array size
// must match the list, since a larger one would append empty names.
constexpr std::array<std::string_view, 18> kIdentifierNames = {
    "id",         "pnr",        "cpr",        "cvr",         "bopikom",    "group_id",
    "person_id",  "family_id",  "spouse_id",  "mother_id",   "father_id",  "familie_id",
    "contact_id", "episode_id", "control_id", "index_person_id", "arbejdsstedsnummer", "cohabiting_partner_id"};

constexpr std::array<std::string_view, 23> kCountNames = {
    "n",        "obs",      "rows",     "count",     "antal",    "cases",     "counts",      "events",
    "deaths",   "persons",  "records",  "matched",   "personer", "controls",  "episodes",    "contacts",
    "services", "dispenses", "unmatched", "companies", "emigrations", "observations", "virksomheder"};

// These match as a whole run inside a longer header, so "matched (2)" counts and "arrows" does
// not. "n" and "obs" are missing here because they count only as a full header or, for "n",
// through an affix.
constexpr std::array<std::string_view, 17> kCountWords = {
    "rows",     "count",    "pairs",    "cases",    "counts",    "events",   "deaths",    "persons",    "records",
    "matched",  "controls", "episodes", "contacts", "services",  "dispenses", "unmatched", "emigrations"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& names) {
  return std::ranges::find(names, s) != names.end();
}

std::string normalised(std::string_view header) { return platform::text::to_ascii_lower(platform::text::trim(header)); }

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool has_count_word(std::string_view h) {
  std::size_t i = 0;
  while (i < h.size()) {
    while (i < h.size() && !is_ascii_alnum(h[i])) ++i;
    std::size_t end = i;
    while (end < h.size() && is_ascii_alnum(h[end])) ++end;
    // The run is empty only when separators end the header; i then reaches the end and the loop
    // stops.
    if (end > i && one_of(h.substr(i, end - i), kCountWords)) return true;
    i = end;
  }
  return false;
}

}  // namespace

bool is_identifier_column(std::string_view header) {
  const std::string h = normalised(header);
  if (h.empty()) return false;
  return one_of(std::string_view(h), kIdentifierNames) || h.starts_with("husstand") || h.starts_with("adresse") ||
         h.ends_with("_id") || h.find("cpr") != std::string::npos || h.find("pnr") != std::string::npos;
}

bool is_count_like_column(std::string_view header) {
  const std::string h = normalised(header);
  // The exclusion comes first, so even "n_discount_rate" is no count column despite its prefix.
  if (h.empty() || h.find("discount_rate") != std::string::npos) return false;
  if (one_of(std::string_view(h), kCountNames) || has_count_word(h)) return true;
  // "_n", "n_", "antal_" and "_antal" catch headers that the word runs above miss, such as
  // "antal_x".
  return h.ends_with("_count") || h.ends_with("_counts") || h.ends_with("_n") || h.ends_with("_pairs") ||
         h.starts_with("n_") || h.starts_with("count_") || h.starts_with("antal_") ||
         h.find("_antal") != std::string::npos;
}

std::optional<double> parse_decimal_comma_number(std::string_view cell) {
  const std::string_view t = platform::text::trim(cell);
  // Cells are short; a stack copy keeps the per-cell path free of allocations.
  std::array<char, 64> small{};
  // Used only for cells over 64 bytes; out points into whichever buffer is in use, so both must
  // live until the parse is done.
  std::string large;
  char* out = small.data();
  if (t.size() > small.size()) {
    large.resize(t.size());
    out = large.data();
  }
  for (std::size_t i = 0; i < t.size(); ++i) out[i] = t[i] == ',' ? '.' : t[i];
  auto v = platform::text::parse_float(std::string_view(out, t.size()));
  if (!v) return std::nullopt;
  return *v;
}

// Zero is small too. With min_cell 4, "0", "3,5" and "4" are small, while "5", "-1" and text that
// is no number are not.
bool is_small_cell_value(std::string_view cell, std::uint64_t min_cell) {
  const auto v = parse_decimal_comma_number(cell);
  return v && std::isfinite(*v) && *v >= 0.0 && *v <= static_cast<double>(min_cell);
}

std::string small_cell_reason(std::string_view column, std::uint64_t min_cell) {
  return fmt::format("count-like column '{}' has small-cell values (<= {})", column, min_cell);
}

SmallCellScan::SmallCellScan(std::span<const std::string> header, std::uint64_t min_cell) : min_cell_(min_cell) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    // The header text is copied, so the span may go away after construction; positions are stored
    // in ascending order, which add relies on.
    if (is_count_like_column(header[i])) columns_.push_back(Column{i, header[i]});
  }
}

void SmallCellScan::add(const platform::csv::Record& record) {
  for (Column& c : columns_) {
    if (c.position >= record.size()) break;  // positions ascend
    if (!is_small_cell_value(record[c.position], min_cell_)) continue;
    c.small = true;
    // The count stops at its maximum instead of wrapping to zero; the column is flagged either
    // way.
    if (small_cells_ != std::numeric_limits<std::uint64_t>::max()) ++small_cells_;
  }
}

std::vector<std::string> SmallCellScan::reasons() const {
  std::vector<std::string> out;
  std::vector<std::string_view> named;
  for (const Column& c : columns_) {
    // Two columns that share a header text give one reason, even if both held small cells.
    if (!c.small || std::ranges::find(named, std::string_view(c.header)) != named.end()) continue;
    named.push_back(c.header);
    out.push_back(small_cell_reason(c.header, min_cell_));
  }
  return out;
}

}  // namespace pipeline_runner
