#pragma once
// Both passes of the table screen over a comma-separated text whose first row is the header,
// as the masked copy makes them, for the screening tests.
#include "pipeline_runner/release/table_screen.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pipeline_runner::screen_test {

struct Screened {
  std::string masked;  // records as the masked copy writes them, fields joined by '|'
  std::uint64_t masked_cells = 0;
  std::vector<std::string> reasons;
  std::vector<std::string> person_number_columns;
  std::vector<std::vector<std::string>> rows;  // the masked records, field by field
};

// Calls each(record) for every data record of a comma-separated text; returns the header.
template <typename Each>
std::vector<std::string> for_records(const std::string& text, Each&& each) {
  platform::csv::StringSource source(text);
  platform::csv::RecordReader reader(source, ',');
  platform::csv::Record record;
  std::vector<std::string> header;
  if (reader.next(record).value_or(false)) {
    for (std::size_t i = 0; i < record.size(); ++i) header.emplace_back(record[i]);
  }
  while (reader.next(record).value_or(false)) each(record);
  return header;
}

// `file`: the table's file name, by which the screen knows our own tables (empty: unknown).
inline Screened screen_csv(const std::string& text, std::uint64_t min_cell, const std::string& file = {}) {
  TableScreen screen(for_records(text, [](const platform::csv::Record&) {}), min_cell, file);
  for_records(text, [&](const platform::csv::Record& r) { screen.add(r); });
  Screened out;
  out.masked_cells = screen.masked_cells();
  out.reasons = screen.small_cell_reasons();
  out.person_number_columns = screen.person_number_columns();
  std::uint64_t changed = 0;
  std::vector<std::string> fields;
  for_records(text, [&](const platform::csv::Record& r) {
    changed += screen.mask(r, fields);
    out.rows.push_back(fields);
    for (std::size_t i = 0; i < fields.size(); ++i) out.masked += (i ? "|" : "") + fields[i];
    out.masked += '\n';
  });
  EXPECT_EQ(changed, out.masked_cells) << file << ": the second pass changes what the first pass counted";
  return out;
}

inline std::string reason(const char* column) {
  return std::string("count-like column '") + column + "' has small-cell values (<= 5)";
}

}  // namespace pipeline_runner::screen_test
