#pragma once
// Fixture files written by independent writers at test time: SAS7BDAT files through the ReadStat
// library's writer and Parquet files through DuckDB (its Node package).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <readstat.h>

#include "support/run_program.hpp"

namespace ingest_test {

// ---- SAS7BDAT through ReadStat ---------------------------------------------------------------

struct SasCol {
  std::string name;
  bool text = false;
  std::size_t width = 8;    // storage width of a text column
  std::string format = {};  // e.g. "DATE9" makes a date column
};

struct Missing {};
using SasCellValue = std::variant<Missing, double, std::string>;
using SasRow = std::vector<SasCellValue>;

inline ssize_t readstat_to_file(const void* data, size_t len, void* ctx) {
  return static_cast<ssize_t>(std::fwrite(data, 1, len, static_cast<std::FILE*>(ctx)));
}

// Writes the file; false (with a test failure) when ReadStat refuses it.
inline bool write_sas(const std::filesystem::path& path, const std::vector<SasCol>& cols,
                      const std::vector<SasRow>& rows, bool compress_rows = false) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot create " << path;
    return false;
  }
  readstat_writer_t* w = readstat_writer_init();
  readstat_set_data_writer(w, readstat_to_file);
  if (compress_rows) readstat_writer_set_compression(w, READSTAT_COMPRESS_ROWS);
  std::vector<readstat_variable_t*> vars;
  for (const SasCol& c : cols) {
    readstat_variable_t* v = readstat_add_variable(
        w, c.name.c_str(), c.text ? READSTAT_TYPE_STRING : READSTAT_TYPE_DOUBLE, c.text ? c.width : 8);
    if (!c.format.empty()) readstat_variable_set_format(v, c.format.c_str());
    vars.push_back(v);
  }
  readstat_error_t err = readstat_begin_writing_sas7bdat(w, f, static_cast<long>(rows.size()));
  for (const SasRow& row : rows) {
    if (err != READSTAT_OK) break;
    err = readstat_begin_row(w);
    for (std::size_t i = 0; i < cols.size() && err == READSTAT_OK; ++i) {
      const SasCellValue& cell = i < row.size() ? row[i] : SasCellValue{Missing{}};
      if (std::holds_alternative<Missing>(cell)) {
        err = readstat_insert_missing_value(w, vars[i]);
      } else if (const auto* d = std::get_if<double>(&cell)) {
        err = readstat_insert_double_value(w, vars[i], *d);
      } else {
        err = readstat_insert_string_value(w, vars[i], std::get<std::string>(cell).c_str());
      }
    }
    if (err == READSTAT_OK) err = readstat_end_row(w);
  }
  if (err == READSTAT_OK) err = readstat_end_writing(w);
  readstat_writer_free(w);
  std::fclose(f);
  EXPECT_EQ(err, READSTAT_OK) << readstat_error_message(err) << " writing " << path;
  return err == READSTAT_OK;
}

// Days since 1960-01-01 of a calendar date, as SAS stores dates.
inline double sas_days(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return static_cast<double>((sys_days{year{y} / month{m} / day{d}} - sys_days{year{1960} / January / 1}).count());
}

// The hospital-drug register's SAS7BDAT columns, and one dispensing of them dated `day`.
inline const std::vector<SasCol> kHospitalDrugColumns{{"V_CPR", true, 12},
                                                      {"K_ADM_ID", true, 8},
                                                      {"D_KONTAKT_START", false, 8, "DATE9"},
                                                      {"D_ORD_START", false, 8, "DATE9"},
                                                      {"D_ORD_SLUT", false, 8, "DATE9"},
                                                      {"C_ATC", true, 8},
                                                      {"C_VARENUMMER", true, 8},
                                                      {"AMGROS_ADM_PRIS"}};

inline SasRow hospital_drug_row(std::string cpr, double day, std::string product, SasCellValue price) {
  return {std::move(cpr), std::string("K"),   Missing{},          day,
          Missing{},      std::string("L01"), std::move(product), std::move(price)};
}

// ---- Parquet through DuckDB ------------------------------------------------------------------

// Writes each (file, SELECT) pair with one Node start.
inline void write_parquet(const std::vector<std::pair<std::filesystem::path, std::string>>& files) {
  std::string cmd =
      "node " + shell_quote(std::string(VARNAK_SOURCE_DIR) + "/src/cohort_builder_ingest/tests/duckdb_parquet.mjs");
  for (const auto& [file, sql] : files) cmd += " " + shell_quote(file.string()) + " " + shell_quote(sql);
  cmd += " 2>&1";
  const ShellRun ran = run_shell(cmd);
  ASSERT_EQ(ran.status, 0) << ran.out;
}

}  // namespace ingest_test

namespace ingest_test {

// Replaces the only occurrence of `from` in the file by `to` (same length): column names
// ReadStat will not write, such as names with blanks.
inline void patch_bytes(const std::filesystem::path& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string bytes;
  std::array<char, 65536> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) bytes.append(buf.data(), n);
  std::fclose(f);
  const auto at = bytes.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  ASSERT_EQ(bytes.find(from, at + 1), std::string::npos) << from << " occurs twice";
  bytes.replace(at, from.size(), to);
  f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Cuts the file to its first `keep` bytes.
inline void truncate_file(const std::filesystem::path& path, std::uintmax_t keep) {
  std::filesystem::resize_file(path, keep);
}

}  // namespace ingest_test
