#include "study_reporting/arrow/cohort_codes.hpp"

#include <tbb/parallel_for.h>

#include <string_view>
#include <unordered_map>

#include "platform/columnar/builder.hpp"

namespace study_reporting::arrow {

namespace col = platform::columnar;

namespace {

// One field's dictionary over every row, and each row's code into it.
template <class Get>
std::shared_ptr<const col::Array> code_field(std::span<const CohortTextCodes::Row> cohort, Get get,
                                             std::vector<std::int32_t>& codes) {
  codes.resize(cohort.size());
  std::unordered_map<std::string_view, std::int32_t> seen;
  col::StringBuilder values;
  // Rows of a person and of a family follow each other: most rows repeat the previous value.
  std::string_view last;
  std::int32_t last_code = -1;
  for (std::size_t r = 0; r < cohort.size(); ++r) {
    const std::string* text = get(cohort[r]);
    std::int32_t code = -1;
    if (text != nullptr) {
      const std::string_view v(*text);
      if (last_code >= 0 && v == last) {
        code = last_code;
      } else {
        auto [it, added] = seen.try_emplace(v, static_cast<std::int32_t>(seen.size()));
        if (added) values.append(v);
        code = it->second;
        last = v;
        last_code = code;
      }
    }
    codes[r] = code;
  }
  return std::make_shared<const col::Array>(values.finish().chunks.at(0));
}

}  // namespace

CohortTextCodes::CohortTextCodes(std::span<const Row> cohort) : cohort_(cohort), codes_(cohort.size() * kFields) {
  // Each field coded on its own, then laid out row by row, as the table writers read them.
  std::array<std::vector<std::int32_t>, kFields> by_field;
  tbb::parallel_for(std::size_t{0}, kFields, [&](std::size_t slot) {
    if (slot == 0) {
      dictionaries_[0] = code_field(
          cohort_, [](const Row& r) { return &r.person_id; }, by_field[0]);
      return;
    }
    const OptionalText member = kOptionalFields[slot - 1];
    dictionaries_[slot] = code_field(
        cohort_, [member](const Row& r) { return (r.*member) ? &*(r.*member) : nullptr; }, by_field[slot]);
  });
  for (std::size_t r = 0; r < cohort_.size(); ++r)
    for (std::size_t slot = 0; slot < kFields; ++slot) codes_[r * kFields + slot] = by_field[slot][r];
}

std::shared_ptr<const col::Array> text_dictionary(std::span<const std::string_view> texts) {
  col::StringBuilder values;
  for (std::string_view t : texts) values.append(t);
  return std::make_shared<const col::Array>(values.finish().chunks.at(0));
}

}  // namespace study_reporting::arrow
