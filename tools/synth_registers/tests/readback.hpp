/*
 * Turns a SAS or CSV file into an in-memory table whose cells are found by row number and column
 * name. The SAS side is driven by callbacks: the parser reports the metadata, then the columns,
 * then the values one at a time, and the handlers fill a single SasTable passed along as context.
 * That order matters, because a row is sized by the columns seen so far. The CSV side reads line
 * by line and keeps each field as text.
 */
#pragma once
// Reading generated files back with independent code: SAS7BDAT through libreadstat's parser,
// CSV through a plain splitter (the generator never writes line breaks inside fields).
// Scratch folders and whole-file text come from tests/support/scratch.hpp.
#include <readstat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace synth_registers::testing {

using Value = std::variant<std::monostate, double, std::string>;

// A cell holds a string, a double, or monostate for a numeric value that SAS marks as missing.
struct SasTable {
  std::string encoding;
  int compression = 0;  // READSTAT_COMPRESS_*
  // The count from the file's header, whereas rows.size() is the number of rows for which values
  // arrived.
  long rows_declared = 0;
  std::vector<std::string> columns;
  std::vector<std::string> formats;
  std::vector<std::vector<Value>> rows;

  // Returns the first column with exactly this name, or SIZE_MAX if there is none. Case counts.
  std::size_t column(const std::string& name) const {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == name) return i;
    }
    return SIZE_MAX;
  }
  // Returns a null pointer if the column is absent or the cell is not text. The row must be in
  // range. The pointer leads into this table and is valid as long as the table lives unchanged.
  const std::string* text(std::size_t row, const std::string& name) const {
    const std::size_t c = column(name);
    if (c == SIZE_MAX) return nullptr;
    return std::get_if<std::string>(&rows[row][c]);
  }
  // nullopt can mean an absent column, a missing value or a text cell. A test that must tell these
  // apart should ask column first.
  std::optional<double> number(std::size_t row, const std::string& name) const {
    const std::size_t c = column(name);
    if (c == SIZE_MAX) return std::nullopt;
    if (const double* d = std::get_if<double>(&rows[row][c])) return *d;
    return std::nullopt;
  }
};

// Reads a whole SAS7BDAT file; nullopt with the readstat error text in `error` when it fails.
inline std::optional<SasTable> read_sas(const std::filesystem::path& path, std::string* error = nullptr) {
  SasTable table;
  readstat_parser_t* parser = readstat_parser_init();
  // readstat takes plain function pointers, so the lambdas capture nothing and reach the table
  // through ctx.
  readstat_set_metadata_handler(parser, [](readstat_metadata_t* m, void* ctx) -> int {
    auto* t = static_cast<SasTable*>(ctx);
    const char* enc = readstat_get_file_encoding(m);
    t->encoding = enc != nullptr ? enc : "";
    t->compression = static_cast<int>(readstat_get_compression(m));
    t->rows_declared = readstat_get_row_count(m);
    return READSTAT_HANDLER_OK;
  });
  readstat_set_variable_handler(parser, [](int, readstat_variable_t* v, const char*, void* ctx) -> int {
    auto* t = static_cast<SasTable*>(ctx);
    t->columns.emplace_back(readstat_variable_get_name(v));
    const char* format = readstat_variable_get_format(v);
    t->formats.emplace_back(format != nullptr ? format : "");
    return READSTAT_HANDLER_OK;
  });
  readstat_set_value_handler(parser, [](int obs, readstat_variable_t* v, readstat_value_t value, void* ctx) -> int {
    auto* t = static_cast<SasTable*>(ctx);
    // obs counts from 0, so when observation 2 arrives with two rows present, the list grows to
    // three.
    if (static_cast<std::size_t>(obs) >= t->rows.size()) t->rows.resize(static_cast<std::size_t>(obs) + 1);
    auto& row = t->rows[static_cast<std::size_t>(obs)];
    // New cells start as monostate. A missing number is simply not assigned below and stays that
    // way.
    row.resize(t->columns.size());
    const int index = readstat_variable_get_index(v);
    if (readstat_value_type(value) == READSTAT_TYPE_STRING) {
      const char* s = readstat_string_value(value);
      row[static_cast<std::size_t>(index)] = std::string(s != nullptr ? s : "");
    } else if (!readstat_value_is_system_missing(value)) {
      row[static_cast<std::size_t>(index)] = readstat_double_value(value);
    }
    return READSTAT_HANDLER_OK;
  });
  const readstat_error_t e = readstat_parse_sas7bdat(parser, path.c_str(), &table);
  // The parser is freed before the result is looked at, so the error path does not leak it. A
  // partly filled table is dropped on error.
  readstat_parser_free(parser);
  if (e != READSTAT_OK) {
    if (error != nullptr) *error = readstat_error_message(e);
    return std::nullopt;
  }
  return table;
}

// Rows are kept as split and are not fitted to the header, so a row can be shorter or longer than
// it.
struct CsvTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;

  std::size_t column(const std::string& name) const {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i] == name) return i;
    }
    return SIZE_MAX;
  }
};

// Splits one line at commas outside quotes. The line a,"b ""c"", d", gives three fields: a, then b
// "c", d, and an empty last one. An empty line gives one empty field.
inline std::vector<std::string> split_csv_line(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // A doubled quote must be tested before a single one, or the first of the pair would end the
      // quoted part.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.push_back(field);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  // The last field has no comma after it, so it is added here.
  out.push_back(field);
  return out;
}

// A file that cannot be opened gives an empty table and no error. getline removes the line feed
// only.
inline CsvTable read_csv(const std::filesystem::path& path) {
  CsvTable t;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first) {
      t.header = split_csv_line(line);
      first = false;
    } else {
      t.rows.push_back(split_csv_line(line));
    }
  }
  return t;
}

}  // namespace synth_registers::testing
