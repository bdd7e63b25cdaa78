#pragma once
// Column projection: the columns a register reader wants, by index or by name.
#include "sas7bdat/error.hpp"
#include "sas7bdat/parser/metadata/metadata.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sas7bdat {

struct ColumnProjection {
  std::optional<std::vector<std::uint64_t>> indices;  // wins when both are given
  std::optional<std::vector<std::string>> names;
};

// Adds the non-empty names (as given, untrimmed); an empty or all-empty list changes nothing.
ColumnProjection with_column_names(ColumnProjection projection, std::span<const std::string> names);

// The wanted column indices in the wanted order; absent when the projection names none.
SasResult<std::optional<std::vector<std::uint64_t>>> resolve_projection(const ColumnProjection& projection,
                                                                        const SasMetadata& metadata);

}  // namespace sas7bdat
