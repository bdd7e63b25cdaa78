/*
 * Builds in memory the values that the reader tests feed in or compare with. Lists of optionals
 * become columnar arrays in which an empty optional is a null, and batch joins such arrays and
 * their names into one record batch. Fixed-width, boolean and ordinary text arrays go through the
 * platform's builders, while large-offset and dictionary text is assembled from raw buffers. The
 * folder and text-file helpers are passed on from the shared scratch support.
 */
#pragma once
// Small helpers shared by the reader tests: scratch folders, columns built in memory, dates.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/columnar/builder.hpp"
#include "platform/columnar/columnar.hpp"
#include "support/scratch.hpp"

namespace ingest_test {

namespace col = platform::columnar;

inline std::filesystem::path scratch(const std::string& name) { return ::scratch_dir(name); }
using ::read_text;
using ::write_text;

// A year_month_day can hold a day that does not exist, and nothing is checked here, so the caller
// must give a real date.
inline std::chrono::year_month_day ymd(int y, unsigned m, unsigned d) {
  return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

// T is not derived from the data type, so the caller has to pass a pair that belongs together.
template <class T>
col::Array fixed(col::DataType type, const std::vector<std::optional<T>>& values) {
  col::FixedBuilder<T> b(std::move(type));
  for (const auto& v : values) b.append(v);
  return b.finish();
}

inline col::Array strings(const std::vector<std::optional<std::string>>& values,
                          col::DataType type = col::DataType::utf8()) {
  if (type.id() == col::TypeId::LargeUtf8) {
    col::ByteBuffer offsets, data;
    col::BitmapBuilder validity;
    std::int64_t nulls = 0;
    // There is one more offset than values, starting at 0; a null repeats the offset before it.
    // For "ab", null, "c" the offsets are 0, 2, 2, 3.
    offsets.push<std::int64_t>(0);
    for (const auto& v : values) {
      if (v)
        data.append(v->data(), v->size());
      else
        ++nulls;
      validity.append(v.has_value());
      offsets.push<std::int64_t>(static_cast<std::int64_t>(data.size()));
    }
    return col::Array::variable(type, static_cast<std::int64_t>(values.size()), offsets.release(), data.release(),
                                validity.release(), nulls);
  }
  col::StringBuilder b;
  for (const auto& v : values) b.append(v);
  auto column = b.finish();
  // Only the first chunk is used, so the test values have to fit into one.
  col::Array a = column.chunks.at(0);
  if (type.id() == col::TypeId::Utf8) return a;
  // The buffers are reused under another type, which works only for types laid out like Utf8.
  return col::Array::variable(type, a.length(), a.values(), a.data(), a.validity(), a.null_count());
}

inline col::Array booleans(const std::vector<std::optional<bool>>& values) {
  col::BooleanBuilder b;
  for (const auto& v : values) b.append(v);
  return b.finish();
}

// A dictionary-encoded text column over the given dictionary entries.
inline col::Array dictionary_strings(const std::vector<std::string>& entries,
                                     const std::vector<std::optional<std::int32_t>>& indices) {
  std::vector<std::optional<std::string>> dict(entries.begin(), entries.end());
  auto d = std::make_shared<const col::Array>(strings(dict));
  col::ByteBuffer idx;
  col::BitmapBuilder validity;
  std::int64_t nulls = 0;
  for (const auto& i : indices) {
    // A null still writes index 0, which keeps the indices aligned with the validity bits; the bit
    // marks the slot as null.
    idx.push<std::int32_t>(i.value_or(0));
    validity.append(i.has_value());
    if (!i) ++nulls;
  }
  return col::Array::dictionary(static_cast<std::int64_t>(indices.size()), idx.release(), d, validity.release(), nulls);
}

inline col::RecordBatch batch(std::vector<std::pair<std::string, col::Array>> columns) {
  auto schema = std::make_shared<col::Schema>();
  col::RecordBatch b;
  for (auto& [name, array] : columns) {
    schema->fields.push_back(col::Field{name, array.type(), true});
    // The row count is that of the last array, so the arrays must be equally long. Type and length
    // are read before the array is moved away.
    b.num_rows = array.length();
    b.columns.push_back(std::move(array));
  }
  b.schema = schema;
  return b;
}

}  // namespace ingest_test
