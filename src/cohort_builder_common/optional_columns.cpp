#include "cohort_builder_common/optional_columns.hpp"

#include <algorithm>
#include <string>

namespace cohort_builder_common {

std::vector<ColumnGap> optional_column_gaps(std::span<const OptionalColumn> table,
                                            const std::function<bool(std::string_view)>& has) {
  std::vector<ColumnGap> gaps;
  for (const OptionalColumn& c : table) {
    if (c.use != ColumnUse::feeds || has(c.column)) continue;
    if (std::ranges::any_of(c.alike, has)) continue;
    const auto read = std::ranges::find_if(c.instead, has);
    if (read != c.instead.end()) {
      gaps.push_back({std::string(c.column), std::string(*read), std::string(c.instead_text)});
    } else {
      gaps.push_back({std::string(c.column), {}, std::string(c.text)});
    }
  }
  return gaps;
}

}  // namespace cohort_builder_common
