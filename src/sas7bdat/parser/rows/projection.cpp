/*
 * Turns a choice of columns, by index or by name, into one list of column indices in the order
 * asked for. An unknown name or a column picked twice ends in an error. The name table is built
 * from the metadata on each call, so nothing is kept between calls.
 */
#include "sas7bdat/parser/rows/projection.hpp"

#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

namespace sas7bdat {

ColumnProjection with_column_names(ColumnProjection projection, std::span<const std::string> names) {
  std::vector<std::string> kept;
  for (const auto& n : names) {
    if (!n.empty()) kept.push_back(n);
  }
  if (!kept.empty()) projection.names = std::move(kept);
  return projection;
}

SasResult<std::optional<std::vector<std::uint64_t>>> resolve_projection(const ColumnProjection& projection,
                                                                        const SasMetadata& metadata) {
  using Result = std::optional<std::vector<std::uint64_t>>;
  if (projection.indices) {
    std::unordered_set<std::uint64_t> seen;
    for (std::uint64_t i : *projection.indices) {
      if (!seen.insert(i).second) {
        return std::unexpected(
            SasError::invalid_metadata(fmt::format("duplicate column projection index {} in selection", i)));
      }
    }
    return Result(*projection.indices);
  }
  if (!projection.names) return Result{};
  std::unordered_map<std::string_view, std::uint64_t> table;
  table.reserve(metadata.header.columns.size() * 2);
  for (const auto& col : metadata.header.columns) {
    // Each column is entered under its trimmed and its stored name, so "AGE" finds a column stored
    // as "AGE ". A later column takes over a key it shares with an earlier one.
    table.insert_or_assign(platform::text::trim_end(col.name), col.index);
    table.insert_or_assign(std::string_view(col.name), col.index);
  }
  std::vector<std::uint64_t> chosen;
  std::unordered_set<std::uint64_t> taken;
  for (const auto& wanted : *projection.names) {
    auto it = table.find(wanted);
    if (it == table.end()) it = table.find(platform::text::trim_end(wanted));
    if (it == table.end()) {
      return std::unexpected(SasError::invalid_metadata(fmt::format("column name '{}' not found in metadata", wanted)));
    }
    // Two spellings can reach one column, such as "AGE" and "AGE " through the trimmed lookup, so
    // the index is checked and not the name.
    if (!taken.insert(it->second).second) {
      return std::unexpected(SasError::invalid_metadata(
          fmt::format("column projection resolves duplicate column index {} for name '{}'", it->second, wanted)));
    }
    chosen.push_back(it->second);
  }
  // Each name adds an index or returns an error, so only an empty list of names gets here.
  if (chosen.empty()) return std::unexpected(SasError::invalid_metadata("column projection resolved to an empty set"));
  return Result(std::move(chosen));
}

}  // namespace sas7bdat
