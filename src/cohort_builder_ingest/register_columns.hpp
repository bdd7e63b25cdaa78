#pragma once
// What every register reader shares, whatever the file form: normalised column names and the
// candidate search over them, the file-form tests by extension, the year carried in a file name
// and the person-and-year scope test.
#include "cohort_builder_common/utils.hpp"
#include "platform/files/files.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cohort_builder_ingest {

using cohort_builder_common::PersonIdSet;

// Unicode white space removed at both ends and the ASCII letters upper-cased; every other
// character unchanged.
std::string to_ascii_uppercase_string(std::string_view text);

// Normalised column name -> column position.
using ColumnNameMap = std::unordered_map<std::string, std::size_t, cohort_builder_common::TextHash, std::equal_to<>>;

enum class DuplicateNames : std::uint8_t { first_wins, last_wins };

// The map of the names in column order (position = index in the list).
template <class Names, class NameOf>
ColumnNameMap build_name_map(const Names& columns, NameOf&& name_of, DuplicateNames rule) {
  ColumnNameMap map;
  map.reserve(std::size(columns));
  std::size_t i = 0;
  for (const auto& column : columns) {
    std::string key = to_ascii_uppercase_string(name_of(column));
    if (rule == DuplicateNames::last_wins) {
      map.insert_or_assign(std::move(key), i);
    } else {
      map.try_emplace(std::move(key), i);
    }
    ++i;
  }
  return map;
}

// A field's accepted column names, in order of preference.
using Candidates = std::span<const std::string_view>;

// The position of the first candidate present in the map (candidates normalised like the keys),
// wherever it stands in the file; absent when none is present.
std::optional<std::size_t> find_first_candidate(const ColumnNameMap& map, Candidates candidates);
std::optional<std::size_t> find_first_candidate(const ColumnNameMap& map,
                                                std::initializer_list<std::string_view> candidates);

// True when the final component's extension (text after its last dot, a leading dot not
// counting) is "parquet", resp. "csv", in any ASCII case.
bool path_has_parquet_extension(const std::filesystem::path& path);
bool path_has_csv_extension(const std::filesystem::path& path);

// The year in a file name: the first four adjacent ASCII digits in the name's stem (without its
// last extension) whose value lies in 1900..2100 ("akm_20191231" gives 2019, "uddf202009" 2020).
std::optional<std::int32_t> year_from_file_name(const std::filesystem::path& path);

// False for an identifier that is blank after trimming; with a person set, false unless the set
// holds the identifier exactly as given (an empty set holds nothing); false for a year before
// first_year or after last_year (both inclusive). True otherwise.
bool row_in_person_and_year_scope(std::string_view person_id, std::int32_t year, const PersonIdSet* persons,
                                  std::optional<std::int32_t> first_year,
                                  std::optional<std::int32_t> last_year) noexcept;

// The path as text, invalid sequences replaced by U+FFFD (for error texts).
using platform::files::path_text;

}  // namespace cohort_builder_ingest
