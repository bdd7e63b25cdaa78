/*
 * Helpers for finding register columns by candidate name, recognising a file's form and year from
 * its name, and testing a row against person and year limits. Column lookup relies on one
 * normalisation, trimmed and ASCII upper-case, which the keys of the map must share to be found.
 */
#include "cohort_builder_ingest/register_columns.hpp"

#include "platform/text/text.hpp"

namespace cohort_builder_ingest {

std::string to_ascii_uppercase_string(std::string_view text) {
  return platform::text::to_ascii_upper(platform::text::trim(text));
}

// The order of the candidates decides, not the order of columns in the file: the first candidate
// present wins.
std::optional<std::size_t> find_first_candidate(const ColumnNameMap& map, Candidates candidates) {
  for (std::string_view c : candidates) {
    if (auto it = map.find(to_ascii_uppercase_string(c)); it != map.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_first_candidate(const ColumnNameMap& map,
                                                std::initializer_list<std::string_view> candidates) {
  return find_first_candidate(map, Candidates(candidates.begin(), candidates.size()));
}

namespace {

bool extension_is(const std::filesystem::path& path, std::string_view wanted) {
  const std::string ext = path.filename().extension().string();
  // The extension includes its dot, hence the + 1. The test also rejects an empty extension, on
  // which substr(1) would throw.
  if (ext.size() != wanted.size() + 1) return false;
  const std::string_view text = std::string_view(ext).substr(1);
  return platform::text::is_valid_utf8(text) && platform::text::iequals_ascii(text, wanted);
}

}  // namespace

bool path_has_parquet_extension(const std::filesystem::path& path) { return extension_is(path, "parquet"); }

bool path_has_csv_extension(const std::filesystem::path& path) { return extension_is(path, "csv"); }

std::optional<std::int32_t> year_from_file_name(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty()) return std::nullopt;
  const std::string stem = name.stem().string();
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Windows overlap, so "lpr12018" first tries 1201, out of range, and then finds 2018. The four
  // digits must be adjacent: "20_18" gives no year.
  for (std::size_t i = 0; i + 4 <= stem.size(); ++i) {
    if (!digit(stem[i]) || !digit(stem[i + 1]) || !digit(stem[i + 2]) || !digit(stem[i + 3])) continue;
    const int v = (stem[i] - '0') * 1000 + (stem[i + 1] - '0') * 100 + (stem[i + 2] - '0') * 10 + (stem[i + 3] - '0');
    if (v >= 1900 && v <= 2100) return v;
  }
  return std::nullopt;
}

bool row_in_person_and_year_scope(std::string_view person_id, std::int32_t year, const PersonIdSet* persons,
                                  std::optional<std::int32_t> first_year,
                                  std::optional<std::int32_t> last_year) noexcept {
  if (platform::text::trim(person_id).empty()) return false;
  // A null set means no person restriction, whereas an empty set admits nobody.
  if (persons != nullptr && !persons->contains(person_id)) return false;
  if (first_year && year < *first_year) return false;
  if (last_year && year > *last_year) return false;
  return true;
}

}  // namespace cohort_builder_ingest
