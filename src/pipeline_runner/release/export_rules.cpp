/*
 * Judges table headers and cell text: which columns hold identifiers, counts or shares, which
 * cells are small counts or person numbers, and how the reasons for masking are worded. Headers
 * and statistic cells are trimmed and lower-cased by normalised before any name test, so the name
 * tables must hold lower-case text. A cell is read either as one number, by
 * parse_decimal_comma_number, or as text holding counts, by count_in_text and counts_after_equals.
 * Masking in text is a chain: counts_after_equals lists byte ranges, small_counts_in_text keeps
 * the small ones, and mask_text_spans rewrites the cell. Nothing is kept between calls.
 */
#include "pipeline_runner/release/export_rules.hpp"

#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace pipeline_runner {

namespace {

constexpr std::array<std::string_view, 18> kIdentifierNames = {"id",
                                                               "pnr",
                                                               "cpr",
                                                               "cvr",
                                                               "bopikom",
                                                               "group_id",
                                                               "person_id",
                                                               "family_id",
                                                               "spouse_id",
                                                               "mother_id",
                                                               "father_id",
                                                               "familie_id",
                                                               "contact_id",
                                                               "episode_id",
                                                               "control_id",
                                                               "index_person_id",
                                                               "arbejdsstedsnummer",
                                                               "cohabiting_partner_id"};

// Compared with the whole header only: "obs" is a count, while "obs_mean" gets no match from this
// list.
constexpr std::array<std::string_view, 23> kCountNames = {
    "n",        "obs",       "rows",      "count",     "antal",       "cases",        "counts",      "events",
    "deaths",   "persons",   "records",   "matched",   "personer",    "controls",     "episodes",    "contacts",
    "services", "dispenses", "unmatched", "companies", "emigrations", "observations", "virksomheder"};

// Compared with each word of a header, so "rows_kept" matches through "rows". A name added here
// reaches far more headers than one added to kCountNames.
constexpr std::array<std::string_view, 17> kCountWords = {
    "rows",    "count",    "pairs",    "cases",    "counts",   "events",    "deaths",    "persons",    "records",
    "matched", "controls", "episodes", "contacts", "services", "dispenses", "unmatched", "emigrations"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& names) {
  return std::ranges::find(names, s) != names.end();
}

std::string normalised(std::string_view header) { return platform::text::to_ascii_lower(platform::text::trim(header)); }

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr std::array<std::string_view, 1> kRoleCountWords = {"eligible"};

// Cuts h into runs of ASCII letters and digits and looks each run up whole: "total_events_2020"
// matches through "events", "prevents" does not. The underscore separates words, and so does every
// byte of a non-ASCII letter. h must already be lower-case.
template <std::size_t N>
bool has_count_word(std::string_view h, const std::array<std::string_view, N>& words) {
  std::size_t i = 0;
  while (i < h.size()) {
    while (i < h.size() && !is_ascii_alnum(h[i])) ++i;
    std::size_t end = i;
    while (end < h.size() && is_ascii_alnum(h[end])) ++end;
    // The run is empty only when separators reach the end of h; end then equals h.size() and the
    // loop stops.
    if (end > i && one_of(h.substr(i, end - i), words)) return true;
    i = end;
  }
  return false;
}

}  // namespace

bool is_identifier_column(std::string_view header) {
  const std::string h = normalised(header);
  if (h.empty()) return false;
  // "_id" counts only as an ending, so "visit_id" is an identifier and "id_type" is not, while
  // "cpr" and "pnr" count anywhere in the header.
  return one_of(std::string_view(h), kIdentifierNames) || h.starts_with("husstand") || h.starts_with("adresse") ||
         h.ends_with("_id") || h.find("cpr") != std::string::npos || h.find("pnr") != std::string::npos;
}

bool is_count_like_column(std::string_view header) {
  const std::string h = normalised(header);
  // This test has to come before the others: "n_discount_rate" would otherwise be taken for a
  // count by its "n_" prefix.
  if (h.empty() || h.find("discount_rate") != std::string::npos) return false;
  if (one_of(std::string_view(h), kCountNames) || has_count_word(h, kCountWords)) return true;
  // Our matching tables count children by their role ("eligible_exposed"); a share of the
  // eligible is no count.
  if (has_count_word(h, kRoleCountWords) && !is_share_text(h)) return true;
  // The underscore in each affix keeps ordinary words out: "n_exposed" matches, "name" and "mean"
  // do not.
  return h.ends_with("_count") || h.ends_with("_counts") || h.ends_with("_n") || h.ends_with("_pairs") ||
         h.starts_with("n_") || h.starts_with("count_") || h.starts_with("antal_") ||
         h.find("_antal") != std::string::npos;
}

std::optional<double> parse_decimal_comma_number(std::string_view cell) {
  const std::string_view t = platform::text::trim(cell);
  // Cells are short; a stack copy keeps the per-cell path free of allocations.
  std::array<char, 64> small{};
  std::string large;
  char* out = small.data();
  // A cell of exactly 64 characters still fits, because the length is passed on and no terminator
  // is stored. For longer cells the pointer is taken after the resize, which may move the buffer.
  if (t.size() > small.size()) {
    large.resize(t.size());
    out = large.data();
  }
  for (std::size_t i = 0; i < t.size(); ++i) out[i] = t[i] == ',' ? '.' : t[i];
  auto v = platform::text::parse_float(std::string_view(out, t.size()));
  if (!v) return std::nullopt;
  return *v;
}

bool is_small_cell_value(std::string_view cell, std::uint64_t min_cell) {
  const auto v = parse_decimal_comma_number(cell);
  // Both ends are included and fractions count: with min_cell 5, the cells "0", "2,5" and "5" are
  // small, "6" and "-1" are not. The finite test keeps infinities and NaN out.
  return v && std::isfinite(*v) && *v >= 0.0 && *v <= static_cast<double>(min_cell);
}

std::string small_cell_reason(std::string_view column, std::uint64_t min_cell) {
  return fmt::format("count-like column '{}' has small-cell values (<= {})", column, min_cell);
}

std::string small_cell_statistic_reason(std::string_view column, std::uint64_t min_cell) {
  return fmt::format("column '{}' compares groups with small-cell values elsewhere (<= {})", column, min_cell);
}

std::string share_of_count_reason(std::string_view share, std::string_view base, std::uint64_t min_cell) {
  return fmt::format(
      "column '{}' is a share of the count in column '{}': masked where the count it stands for, or the rest of that "
      "count, is a small-cell count (<= {})",
      share, base, min_cell);
}

std::string own_value_reason(std::string_view column, std::uint64_t min_cell) {
  return fmt::format("column '{}' shows one person's own value or a cost of small-cell persons (<= {})", column,
                     min_cell);
}

std::string quantile_reason(std::string_view column, std::uint64_t min_cell) {
  return fmt::format(
      "column '{}' shows quantiles of small-cell persons' own values where fewer than {} values lie below or above "
      "them: masked there",
      column, min_cell);
}

std::string group_statistic_reason(std::string_view column, std::string_view group) {
  return fmt::format("column '{}' describes {}, whose small-cell count is masked (under 100 persons): masked with it",
                     column, group);
}

std::string sparse_table_reason(std::uint64_t masked, std::uint64_t cells) {
  return fmt::format("{} ({} of {}): the table goes to review whole, without a masked ready copy", kReasonSparsePrefix,
                     masked, cells);
}

namespace {

constexpr std::array<std::string_view, 5> kStatisticHeaders = {"statistic", "stat", "measure", "metric", "key"};
// Tested as beginnings of the statistic's name, not as whole words.
constexpr std::array<std::string_view, 10> kNotCountStatistics = {"mean", "median", "sd",  "std",   "q1",
                                                                  "q3",   "min",    "max", "ratio", "rate"};
constexpr std::array<std::string_view, 5> kShareWords = {"share", "pct", "percent", "proportion", "rate"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_digit); }

// Digits at s[pos...]; the position after them.
std::size_t skip_digits(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  return pos;
}

// Expects digits only; an empty text gives 0. A number too long for 64 bits becomes the largest
// value instead of wrapping round, so a huge count can never look like a small one.
std::optional<std::uint64_t> small_integer(std::string_view digits) {
  std::uint64_t v = 0;
  for (char c : digits) {
    if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::numeric_limits<std::uint64_t>::max();
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

bool month_digits(char tens, char ones) {
  const int m = (tens - '0') * 10 + (ones - '0');
  return m >= 1 && m <= 12;
}

// "DDMM" at d: a day that exists in that month (29 February included: the year's century is not
// in the number).
bool day_and_month(const char* d) {
  constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int day = (d[0] - '0') * 10 + (d[1] - '0');
  const int month = (d[2] - '0') * 10 + (d[3] - '0');
  // The month is checked before it indexes kDays, and that order must stay. "2902" passes, "3002"
  // and "0113" fail. The caller must have made sure that four digits stand at d.
  return month >= 1 && month <= 12 && day >= 1 && day <= kDays[month - 1];
}

}  // namespace

bool is_statistic_column(std::string_view header) {
  // The temporary string lives until the end of this statement, which is as long as the view needs
  // it.
  return one_of(std::string_view(normalised(header)), kStatisticHeaders);
}

bool is_count_statistic(std::string_view cell) {
  const std::string s = normalised(cell);
  if (s.empty()) return false;
  // Runs before the count test because such names can carry a count mark too: "mean_count" ends
  // with "_count" but is a mean.
  if (std::ranges::any_of(kNotCountStatistics, [&](std::string_view w) { return s.starts_with(w); })) return false;
  return s == "denominator" || is_count_like_column(s);
}

bool is_share_text(std::string_view text) {
  const std::string s = normalised(text);
  return std::ranges::any_of(kShareWords, [&](std::string_view w) { return s.find(w) != std::string::npos; });
}

std::optional<std::uint64_t> count_in_text(std::string_view cell) {
  const std::string_view t = platform::text::trim(cell);
  const std::size_t n_end = skip_digits(t, 0);
  if (n_end == 0) return std::nullopt;
  const std::string_view n = t.substr(0, n_end);
  std::string_view rest = t.substr(n_end);
  if (rest.starts_with('/')) {
    // all_digits refuses an empty text, so "12/" has no count, and neither has "1/2/3". "12/340"
    // gives 12.
    if (!all_digits(rest.substr(1))) return std::nullopt;
    return small_integer(n);
  }
  if (rest.starts_with(" of ")) {
    if (!all_digits(rest.substr(4))) return std::nullopt;
    return small_integer(n);
  }
  if (rest.starts_with(" (") && rest.ends_with("%)")) {
    // "(" digits, optionally "." and digits, "%)".
    const std::string_view p = rest.substr(2, rest.size() - 4);
    const std::size_t whole = skip_digits(p, 0);
    if (whole == 0) return std::nullopt;
    if (whole == p.size()) return small_integer(n);
    // Refuses "6,2", "6." and "6.2.1": only a point with digits on both sides passes.
    if (p[whole] != '.' || whole + 1 == p.size() || skip_digits(p, whole + 1) != p.size()) return std::nullopt;
    return small_integer(n);
  }
  return std::nullopt;
}

std::optional<std::string_view> percent_in_text(std::string_view cell) {
  const std::string_view t = platform::text::trim(cell);
  const std::size_t open = t.find(" (");
  // count_in_text has already checked the whole form; the other two tests single out "n (p%)" from
  // "n/N" and "n of N".
  if (!count_in_text(t) || open == std::string_view::npos || !t.ends_with("%)")) return std::nullopt;
  // For "2 (6.2%)" open is 1 and the size 8, so three characters from position 3 are returned. The
  // view points into the caller's cell and must not outlive it.
  return t.substr(open + 2, t.size() - open - 4);
}

void counts_after_equals(std::string_view cell, std::vector<TextSpan>& out) {
  out.clear();
  const std::string_view t = platform::text::trim_start(cell);
  std::size_t word_end = 0;
  while (word_end < t.size() && t[word_end] != '=' && t[word_end] != ' ' && t[word_end] != '\t') ++word_end;
  // Only the first word decides. Once it names a count, the integers after every later "=" are
  // taken, whatever word stands before them.
  if (word_end == 0 || !is_count_like_column(t.substr(0, word_end))) return;
  // Bytes trimmed from the front; added back below so that the spans index the cell as given.
  const std::size_t lead = cell.size() - t.size();
  for (std::size_t eq = t.find('='); eq != std::string_view::npos; eq = t.find('=', eq + 1)) {
    const std::size_t end = skip_digits(t, eq + 1);
    if (end == eq + 1) continue;
    // An integer, not the start of a decimal number.
    if (end + 1 < t.size() && (t[end] == '.' || t[end] == ',') && is_digit(t[end + 1])) continue;
    // The span covers the digits without the "=": "n a=3, b=4.5" yields the single span {4, 1}.
    out.push_back({lead + eq + 1, end - eq - 1});
  }
}

void small_counts_in_text(std::string_view cell, std::uint64_t min_cell, std::vector<TextSpan>& out) {
  counts_after_equals(cell, out);
  // Erasing keeps the remaining spans in ascending order, which mask_text_spans relies on. Zeros
  // stay in the list and are masked too.
  std::erase_if(out, [&](const TextSpan& s) { return !is_small_cell_value(cell.substr(s.offset, s.size), min_cell); });
}

std::string mask_small_counts_in_text(std::string_view cell, std::uint64_t min_cell, std::vector<TextSpan>& spans) {
  small_counts_in_text(cell, min_cell, spans);
  return mask_text_spans(cell, spans);
}

std::string mask_text_spans(std::string_view cell, std::span<const TextSpan> spans) {
  std::string rewritten;
  std::size_t at = 0;
  for (const TextSpan& s : spans) {
    // Copies the text between the last span and this one. Spans out of order or overlapping would
    // make the unsigned length wrap and repeat text. "n=3, m=40" with the span {2, 1} becomes
    // "n=***, m=40".
    rewritten.append(cell.substr(at, s.offset - at));
    rewritten.append(kMaskText);
    at = s.offset + s.size;
  }
  rewritten.append(cell.substr(at));
  return rewritten;
}

bool is_person_number(std::string_view cell) {
  const std::string_view t = platform::text::trim(cell);
  // Only the month is checked here, not the day, which is looser than text_holds_person_number.
  if (t.size() == 10 && all_digits(t)) return month_digits(t[2], t[3]);
  if (t.size() == 11 && t[6] == '-' && all_digits(t.substr(0, 6)) && all_digits(t.substr(7))) {
    return month_digits(t[2], t[3]);
  }
  // With the leading zero gone every digit moves one place left: a number starting 0512 now starts
  // 512, and its month 12 sits at positions 1 and 2.
  if (t.size() == 9 && all_digits(t)) return month_digits(t[1], t[2]);
  return false;
}

bool text_holds_person_number(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && is_digit(text[end])) ++end;
    // The whole run is measured, so ten digits inside a longer number do not match, and nine
    // digits do not count in free text.
    const std::size_t run = end - i;
    if (run == 10 && day_and_month(text.data() + i)) return true;
    // The length test comes before text[end] is read, and leaves room for the hyphen and four more
    // characters.
    if (run == 6 && end + 5 <= n && text[end] == '-') {
      std::size_t tail = end + 1;
      while (tail < n && is_digit(text[tail])) ++tail;
      // Exactly four digits must follow the hyphen; a fifth makes it some other number.
      if (tail - end - 1 == 4 && day_and_month(text.data() + i)) return true;
    }
    // Goes on after this run, not after the tail, so digits behind a hyphen are still examined as
    // a run of their own.
    i = end;
  }
  return false;
}

}  // namespace pipeline_runner
