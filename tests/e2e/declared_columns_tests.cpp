// What each register reader declares of its optional columns holds on a whole delivery. Taken out
// of every file of the shared delivery at once, the columns declared unused change no table of a
// prematch run but their own copies carried as read, nor any table of the analysis; the stand-ins
// taken out are each warned for the files whose rows needed them, or change nothing. Per form of
// the delivery one prematch run without the unused columns and one without the stand-ins, and one
// analysis (the SAS7BDAT form's), each compared table by table with a clean run of the same
// configuration; only when a difference shows are the columns taken out bisected to the one that
// makes it, named with its reader and form. The columns come from the readers' own declaration
// tables, so a column declared later is proven here too, wherever the delivery has it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <readstat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cohort_builder_common/optional_columns.hpp"
#include "cohort_builder_ingest/bef_reader.hpp"
#include "cohort_builder_ingest/covariate_readers.hpp"
#include "cohort_builder_ingest/hospital_drugs_io.hpp"
#include "cohort_builder_ingest/lpr_io/lpr2_diagnoses.hpp"
#include "cohort_builder_ingest/lpr_io/lpr2_readers.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_contacts.hpp"
#include "cohort_builder_ingest/population_io.hpp"
#include "cohort_builder_ingest/prescription_register_io.hpp"
#include "cohort_builder_ingest/primary_sector_io.hpp"
#include "cohort_builder_ingest/vital_readers.hpp"
#include "e2e_support.hpp"
#include "platform/arrow_ipc/testing/arrow_js.hpp"
#include "platform/text/text.hpp"

namespace e2e {
namespace {

namespace cbc = cohort_builder_common;
namespace cbi = cohort_builder_ingest;
using cbc::ColumnUse;
using cbc::FileForm;
using cbc::OptionalColumn;
using Candidates = std::span<const std::string_view>;
using ::testing::HasSubstr;

std::string upper(std::string_view s) { return platform::text::to_ascii_upper(s); }
std::string lower(std::string_view s) { return platform::text::to_ascii_lower(s); }

std::string joined(const std::vector<std::string>& parts, const std::string& sep = "; ") {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

// The delivery's folder of a form, and the form as the messages name it.
std::string folder(FileForm form) {
  switch (form) {
    case FileForm::sas7bdat:
      return "sas7bdat";
    case FileForm::csv:
      return "csv";
    case FileForm::parquet:
      break;
  }
  return "parquet";
}
std::string label(FileForm form) {
  switch (form) {
    case FileForm::sas7bdat:
      return "SAS7BDAT";
    case FileForm::csv:
      return "CSV";
    case FileForm::parquet:
      break;
  }
  return "Parquet";
}

// One reader of one form: its name in the warnings, the register its files are in the delivery's
// manifest, its declaration table, and the names its form reads a declared column by (none: the
// declared name).
struct Reader {
  std::string name;
  std::string delivered_as;
  FileForm form;
  std::span<const OptionalColumn> table;
  Candidates (*names)(std::string_view, FileForm) = nullptr;
};

// Every reader the demo configuration reads the delivery's files of `form` with. BEF is read from
// SAS7BDAT and Parquet only (its CSV form is no form the pipeline reads a snapshot from).
std::vector<Reader> make_readers(FileForm form) {
  using K = cbi::PrimarySectorKind;
  const bool sas = form == FileForm::sas7bdat;
  const bool csv = form == FileForm::csv;
  const bool parquet = form == FileForm::parquet;
  std::vector<Reader> out;
  const auto add = [&](bool read, Reader r) {
    if (read) out.push_back(std::move(r));
  };
  add(!csv, {"BEF", "BEF", form, cbi::bef_optional_columns(), cbi::bef_column_names});
  add(!parquet, {"VNDS", "VNDS", form, cbi::vnds_optional_columns()});
  add(!parquet, {"DOD", "DOD", form, cbi::dod_optional_columns()});
  add(sas, {"DODSAARS", "DODSAARS", form, cbi::dodsaars_optional_columns()});
  add(sas, {"DODSAASG", "DODSAASG", form, cbi::dodsaasg_optional_columns()});
  add(true, {"AKM", "AKM", form, cbi::akm_optional_columns(), cbi::akm_column_names});
  add(true, {"UDDF", "UDDF", form, cbi::uddf_optional_columns(), cbi::uddf_column_names});
  add(true, {"MFR", "MFR", form, cbi::mfr_optional_columns(), cbi::mfr_column_names});
  add(!parquet, {"LMDB", "LMDB", form, cbi::lmdb_optional_columns()});
  add(csv, {"Hospital drugs", "INDBERETNINGMEDPRIS", form, cbi::hospital_drug_csv_optional_columns()});
  add(!parquet, {"Hospital drug lookup", "LAEGEMIDDEL", form, cbi::hospital_drug_lookup_optional_columns(),
                 cbi::hospital_drug_lookup_column_names});
  for (const auto& [kind, name] :
       {std::pair{K::sssy, "SSSY"}, std::pair{K::sysi, "SYSI"}, std::pair{K::ssko, "SSKO"}}) {
    add(!parquet, {name, name, form, cbi::primary_sector_optional_columns(kind, csv)});
  }
  add(!csv, {"LPR2 admissions", "LPR2_ADM", form, cbi::lpr2_admission_optional_columns(parquet)});
  add(!csv, {"LPR2 visits", "LPR2_BES", form, cbi::lpr2_visit_optional_columns()});
  add(!csv, {"LPR2 diagnoses", "LPR2_DIAG", form, cbi::lpr2_diagnosis_optional_columns(parquet)});
  add(!csv, {"LPR3 KONTAKTER", "LPR3_KONTAKTER", form, cbi::lpr3_kontakter_optional_columns()});
  add(!csv, {"LPR3 KONTAKT", "LPR3_KONTAKT", form, cbi::lpr3_kontakt_optional_columns()});
  // The partner table needs its REGISTER: the parent and sibling table's is optional.
  add(!csv, {"relation table", "RELATIONSTABEL_POP2", form, cbi::relation_optional_columns()});
  return out;
}

// The same, kept for the test program's life: the items taken out point into them.
const std::vector<Reader>& readers(FileForm form) {
  static std::map<FileForm, std::vector<Reader>> all;
  if (!all.contains(form)) all[form] = make_readers(form);
  return all.at(form);
}

// The demo configuration reading the delivery's files of `form` wherever a register has that form.
std::string config_of(FileForm form) {
  switch (form) {
    case FileForm::sas7bdat:
      return read_text(E2E_DEMO_CONFIG);
    case FileForm::csv:
      return demo_config_with_csv_registers();
    case FileForm::parquet:
      break;
  }
  std::vector<std::pair<std::string, std::string>> edits;
  for (const char* stem : {"AKM*", "UDDF*", "MFR*"}) {
    edits.emplace_back(
        std::string("source_path = \"demo-data/sas7bdat/") + stem + ".sas7bdat\"",
        std::string("source_format = \"parquet\"\nsource_path = \"demo-data/parquet/") + stem + ".parquet\"");
  }
  for (const char* stem : {"BEF*", "POPULATION1", "POPULATION2", "POPULATION3", "POPULATION4", "RELATIONSTABEL_POP2",
                           "RELATIONSTABEL_POP4", "LPR_ADM*", "LPR_BES*", "LPR_DIAG*", "KONTAKTER_*", "KONTAKT_*",
                           "DIAGNOSER_*", "DIAGNOSE_*"}) {
    edits.emplace_back(std::string("\"demo-data/sas7bdat/") + stem + ".sas7bdat\"",
                       std::string("\"demo-data/parquet/") + stem + ".parquet\"");
  }
  return demo_config_with(edits);
}

// A declared column of a reader taken out of the delivery.
struct Item {
  const Reader* reader;
  const OptionalColumn* declared;
  std::string what() const { return reader->name + " " + label(reader->form) + " " + std::string(declared->column); }
};

// Whether the file's column `name` is the reader's column `declared`.
bool reads_as(const Reader& r, std::string_view declared, std::string_view name) {
  const Candidates names = r.names != nullptr ? r.names(declared, r.form) : Candidates{};
  if (names.empty()) return upper(name) == upper(declared);
  return std::ranges::any_of(names, [&](std::string_view n) { return upper(n) == upper(name); });
}

// The delivery's files of `form`: file name -> (register, columns).
struct Delivered {
  std::string register_name;
  std::vector<std::string> columns;
};
std::map<std::string, Delivered> delivered(FileForm form) {
  std::map<std::string, Delivered> out;
  for (const auto& e : delivery_manifest()["files"]) {
    const fs::path path = e["path"].get<std::string>();
    if (e["form"] != folder(form) || e["variant"] != "normal" || path.parent_path() != folder(form)) continue;
    out[path.filename().string()] = {e["register"], e["columns"].get<std::vector<std::string>>()};
  }
  return out;
}

std::string named(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& i : items) out.push_back(i.what());
  return joined(out, ", ");
}

// The declared columns of `use` that the delivery's files of the readers have, and those it has
// nowhere (which no run here can prove).
struct Items {
  std::vector<Item> taken;
  std::vector<Item> undelivered;
};
Items items_of(const std::vector<Reader>& rs, ColumnUse use) {
  Items out;
  const auto files = delivered(rs.front().form);
  for (const Reader& r : rs) {
    for (const OptionalColumn& c : r.table) {
      if (c.use != use) continue;
      const bool somewhere = std::ranges::any_of(files, [&](const auto& f) {
        return f.second.register_name == r.delivered_as &&
               std::ranges::any_of(f.second.columns, [&](const std::string& n) { return reads_as(r, c.column, n); });
      });
      (somewhere ? out.taken : out.undelivered).push_back({&r, &c});
    }
  }
  return out;
}

// ---- files without columns ------------------------------------------------------------------

// A CSV file without the columns `drop`; fields written back quoted where they must be.
void copy_csv_without(const fs::path& from, const fs::path& to, const std::set<std::string>& drop) {
  auto source = platform::csv::FileSource::open(from);
  ASSERT_TRUE(source) << from;
  platform::csv::RecordReader reader(*source);
  platform::csv::Record record;
  std::vector<bool> kept;
  std::string out;
  const auto field = [](std::string_view f) {
    if (f.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(f);
    std::string quoted = "\"";
    for (char c : f) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
  };
  while (reader.next(record).value_or(false)) {
    if (kept.empty()) {
      for (std::size_t i = 0; i < record.size(); ++i) kept.push_back(!drop.contains(std::string(record[i])));
    }
    bool first = true;
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (i < kept.size() && !kept[i]) continue;
      out += (first ? "" : ",") + field(record[i]);
      first = false;
    }
    out += "\n";
  }
  write_text(to, out);
}

// A SAS7BDAT file as ReadStat reads it: the columns with their types, widths and formats, the
// cells as stored (numbers as SAS keeps them, dates as day counts).
struct SasFile {
  struct Column {
    std::string name;
    bool text = false;
    std::size_t width = 8;
    std::string format;
  };
  std::vector<Column> columns;
  std::vector<std::vector<std::optional<std::string>>> texts;  // per row, per column (text columns)
  std::vector<std::vector<std::optional<double>>> numbers;     // per row, per column (numeric columns)
};

std::optional<SasFile> read_sas_file(const fs::path& path) {
  SasFile file;
  readstat_parser_t* parser = readstat_parser_init();
  readstat_set_variable_handler(parser, [](int, readstat_variable_t* v, const char*, void* ctx) -> int {
    auto* f = static_cast<SasFile*>(ctx);
    const char* format = readstat_variable_get_format(v);
    f->columns.push_back({readstat_variable_get_name(v), readstat_variable_get_type(v) == READSTAT_TYPE_STRING,
                          std::max<std::size_t>(readstat_variable_get_storage_width(v), 1),
                          format != nullptr ? format : ""});
    return READSTAT_HANDLER_OK;
  });
  readstat_set_value_handler(parser, [](int obs, readstat_variable_t* v, readstat_value_t value, void* ctx) -> int {
    auto* f = static_cast<SasFile*>(ctx);
    const auto row = static_cast<std::size_t>(obs);
    if (row >= f->texts.size()) {
      f->texts.resize(row + 1, std::vector<std::optional<std::string>>(f->columns.size()));
      f->numbers.resize(row + 1, std::vector<std::optional<double>>(f->columns.size()));
    }
    const auto c = static_cast<std::size_t>(readstat_variable_get_index(v));
    if (readstat_value_type(value) == READSTAT_TYPE_STRING) {
      const char* s = readstat_string_value(value);
      f->texts[row][c] = std::string(s != nullptr ? s : "");
    } else if (!readstat_value_is_system_missing(value) && !readstat_value_is_tagged_missing(value)) {
      f->numbers[row][c] = readstat_double_value(value);
    }
    return READSTAT_HANDLER_OK;
  });
  const readstat_error_t e = readstat_parse_sas7bdat(parser, path.c_str(), &file);
  readstat_parser_free(parser);
  EXPECT_EQ(e, READSTAT_OK) << readstat_error_message(e) << " reading " << path;
  if (e != READSTAT_OK) return std::nullopt;
  // Text read from a one-byte character set may take more bytes in UTF-8 than its column held.
  for (const auto& row : file.texts) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (row[c]) file.columns[c].width = std::max(file.columns[c].width, row[c]->size());
    }
  }
  return file;
}

ssize_t to_file(const void* data, size_t len, void* ctx) {
  return static_cast<ssize_t>(std::fwrite(data, 1, len, static_cast<std::FILE*>(ctx)));
}

// A SAS7BDAT file without the columns `drop`: every other cell as stored, text in UTF-8.
void copy_sas_without(const fs::path& from, const fs::path& to, const std::set<std::string>& drop) {
  const std::optional<SasFile> file = read_sas_file(from);
  ASSERT_TRUE(file) << from;
  std::FILE* out = std::fopen(to.c_str(), "wb");
  ASSERT_NE(out, nullptr) << to;
  readstat_writer_t* w = readstat_writer_init();
  readstat_set_data_writer(w, to_file);
  std::vector<std::pair<std::size_t, readstat_variable_t*>> kept;
  for (std::size_t c = 0; c < file->columns.size(); ++c) {
    const SasFile::Column& col = file->columns[c];
    if (drop.contains(col.name)) continue;
    readstat_variable_t* v =
        readstat_add_variable(w, col.name.c_str(), col.text ? READSTAT_TYPE_STRING : READSTAT_TYPE_DOUBLE, col.width);
    if (!col.format.empty()) readstat_variable_set_format(v, col.format.c_str());
    kept.emplace_back(c, v);
  }
  readstat_error_t err = readstat_begin_writing_sas7bdat(w, out, static_cast<long>(file->texts.size()));
  for (std::size_t row = 0; row < file->texts.size() && err == READSTAT_OK; ++row) {
    err = readstat_begin_row(w);
    for (const auto& [c, v] : kept) {
      if (err != READSTAT_OK) break;
      if (file->columns[c].text) {
        err = readstat_insert_string_value(w, v, file->texts[row][c].value_or("").c_str());
      } else if (file->numbers[row][c]) {
        err = readstat_insert_double_value(w, v, *file->numbers[row][c]);
      } else {
        err = readstat_insert_missing_value(w, v);
      }
    }
    if (err == READSTAT_OK) err = readstat_end_row(w);
  }
  if (err == READSTAT_OK) err = readstat_end_writing(w);
  readstat_writer_free(w);
  std::fclose(out);
  ASSERT_EQ(err, READSTAT_OK) << readstat_error_message(err) << " writing " << to;
}

// A folder that sees the shared delivery as "demo-data/", but for its files of `form`, which are
// copies without the columns of `items` where they have one (links to the delivery's files where
// they have none).
fs::path delivery_without(const std::string& name, FileForm form, const std::vector<Item>& items) {
  const fs::path dir = scratch_dir(name);
  const fs::path data_dir = dir / "demo-data";
  fs::create_directories(data_dir / folder(form));
  for (const char* other : {"sas7bdat", "csv", "parquet", "truth"}) {
    if (other != folder(form) && fs::exists(data(other))) fs::create_directory_symlink(data(other), data_dir / other);
  }
  std::vector<ParquetCopy> parquet;
  const auto files = delivered(form);
  for (const auto& entry : fs::directory_iterator(data(folder(form)))) {
    const std::string file = entry.path().filename().string();
    const fs::path to = data_dir / folder(form) / file;
    std::set<std::string> drop;
    if (const auto it = files.find(file); it != files.end()) {
      for (const Item& item : items) {
        if (item.reader->delivered_as != it->second.register_name) continue;
        for (const std::string& column : it->second.columns) {
          if (reads_as(*item.reader, item.declared->column, column)) drop.insert(column);
        }
      }
    }
    if (drop.empty()) {
      fs::create_symlink(entry.path(), to);
      continue;
    }
    switch (form) {
      case FileForm::sas7bdat:
        copy_sas_without(entry.path(), to, drop);
        break;
      case FileForm::csv:
        copy_csv_without(entry.path(), to, drop);
        break;
      case FileForm::parquet: {
        std::string excluded;
        for (const std::string& column : drop) excluded += (excluded.empty() ? "" : ", ") + ("\"" + column + "\"");
        parquet.push_back({entry.path(), to, "SELECT * EXCLUDE (" + excluded + ") FROM {from}"});
        break;
      }
    }
  }
  write_parquet_copies(parquet);
  return dir;
}

// ---- runs and their tables ------------------------------------------------------------------

// `command` ("prematch", "analyze") of the form's configuration, as "p.toml" in `dir`.
ProgramRun run_stage(const fs::path& dir, FileForm form, const std::string& command) {
  write_text(dir / "p.toml", config_of(form));
  return cli({command, "p.toml"}, dir);
}

// The prematch output of a clean run of the form's configuration (the shared one for SAS7BDAT).
const fs::path& clean_prematch(FileForm form) {
  static std::map<FileForm, fs::path> outputs;
  if (form == FileForm::sas7bdat) return shared_prematch_output();
  auto& out = outputs[form];
  if (out.empty()) {
    const fs::path dir = folder_with_delivery("declared_clean_" + folder(form));
    const ProgramRun run = run_stage(dir, form, "prematch");
    EXPECT_EQ(run.status, 0) << run.err;
    out = dir / "demo-output/prematch";
  }
  return out;
}

// Where a column declared unused is carried into the outputs as read, or summed up as read by a
// QC table: (file, column) of the cells that may differ without it. Every other cell must not.
using Carried = std::set<std::pair<std::string, std::string>>;
const std::map<std::pair<std::string, std::string>, Carried>& carried_as() {
  static const std::map<std::pair<std::string, std::string>, Carried> m = [] {
    std::map<std::pair<std::string, std::string>, Carried> out;
    const std::pair<const char*, const char*> cohort_base[] = {{"ANTBOERNH", "household_children"},
                                                               {"ANTPERSF", "family_size"},
                                                               {"ANTBOERNF", "family_children"},
                                                               {"HUSTYPE", "household_type"},
                                                               {"FM_MARK", "fm_mark"},
                                                               {"AEGTE_ID", "spouse_id"},
                                                               {"E_FAELLE_ID", "cohabiting_partner_id"},
                                                               {"STATSB", "citizenship"},
                                                               {"BOP_VFRA", "residence_from"},
                                                               {"CIV_VFRA", "civil_status_from"},
                                                               {"PLADS", "family_position"},
                                                               {"CPRTJEK", "cpr_check"},
                                                               {"CPRTYPE", "cpr_type"},
                                                               {"VERSION", "version"},
                                                               {"ANTPERSH", "household_size"}};
    for (const auto& [column, as] : cohort_base) out[{"BEF", column}].insert({"core/cohort_base.arrow", as});
    for (const char* qc : {"household_size_min", "household_size_max", "household_size_mean"}) {
      out[{"BEF", "ANTPERSH"}].insert({"diagnostics/bef_snapshot_qc.csv", qc});
    }
    // The snapshot list gives each file's size, which any column taken out changes.
    for (auto& [column, cells] : out) cells.insert({"diagnostics/bef_snapshots.csv", "bytes"});
    for (const auto& [column, as] : {std::pair{"D_DODSDATO", "death_date"}, std::pair{"D_STATDATO", "status_date"},
                                     std::pair{"C_BOPKOMF07", "municipality"}, std::pair{"CPRTJEK", "cpr_check"},
                                     std::pair{"CPRTYPE", "cpr_type"}}) {
      out[{"DODSAASG", column}].insert({"diagnostics/dodsaasg_causes.csv", as});
    }
    // The relation counts by register: its rows of register codes are gone without it.
    out[{"relation table", "REGISTER"}] = {{"diagnostics/population_qc.csv", "register_code"},
                                           {"diagnostics/population_qc.csv", "register_rows"}};
    out[{"DOD", "ALDER_HAEND"}].insert({"diagnostics/dod_deaths.csv", "age_at_death"});
    out[{"DOD", "CPRTJEK"}].insert({"diagnostics/dod_deaths.csv", "cpr_check"});
    out[{"DOD", "CPRTYPE"}].insert({"diagnostics/dod_deaths.csv", "cpr_type"});
    return out;
  }();
  return m;
}

Carried carried_by(const std::vector<Item>& items) {
  Carried out;
  for (const Item& item : items) {
    const auto it = carried_as().find({item.reader->name, std::string(item.declared->column)});
    if (it != carried_as().end()) out.insert(it->second.begin(), it->second.end());
  }
  return out;
}

bool is_table(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".arrow" || ext == ".csv" || ext == ".md" || ext == ".parquet";
}

std::set<std::string> tables_below(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && is_table(e.path())) out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

// Two Arrow tables' columns by name, each as its values' texts (one start of apache-arrow).
using Columns = std::map<std::string, std::vector<std::string>>;
std::pair<Columns, Columns> columns_of_tables(const fs::path& a, const fs::path& b) {
  const std::vector<Json> dumps = arrow_js::dump(std::vector<fs::path>{a, b});
  const auto texts = [](const Json& dump) {
    Columns out;
    for (const auto& [name, values] : columns_of(dump)) {
      for (const Json& v : values) out[name].push_back(v.dump());
    }
    return out;
  };
  return {texts(dumps[0]), texts(dumps[1])};
}

// How a run's tables compare with a clean run's: the tables that differ beyond the carried cells
// (with the columns that do), and the carried (file, column) that differ.
struct Compared {
  std::vector<std::string> differences;
  Carried carried;
  bool equal() const { return differences.empty(); }
};

Compared compare_tables(const fs::path& clean, const fs::path& run, const Carried& carried) {
  Compared out;
  std::set<std::string> all = tables_below(clean);
  all.merge(tables_below(run));
  for (const std::string& rel : all) {
    const fs::path a = clean / rel;
    const fs::path b = run / rel;
    if (!fs::exists(a) || !fs::exists(b)) {
      out.differences.push_back(rel + (fs::exists(a) ? " (not written)" : " (written, not by the clean run)"));
      continue;
    }
    if (rel.ends_with("dst_export_check.csv")) continue;  // lists the sizes of logs and manifests
    if (read_text(a) == read_text(b)) continue;
    const bool carries = std::ranges::any_of(carried, [&](const auto& c) { return c.first == rel; });
    if (!carries || rel.ends_with(".md")) {
      out.differences.push_back(rel);
      continue;
    }
    if (rel.ends_with(".csv")) {
      // The rows as sets of the cells not carried: a QC table that counts a carried column's
      // values has a row per value, which go together with the column.
      const auto rows_of = [&](const fs::path& file) {
        std::set<std::map<std::string, std::string>> rows;
        for (auto row : csv_table(file)) {
          std::erase_if(row, [&](const auto& cell) { return carried.contains({rel, cell.first}); });
          rows.insert(std::move(row));
        }
        return rows;
      };
      if (rows_of(a) != rows_of(b)) {
        out.differences.push_back(rel);
        continue;
      }
      for (const auto& c : carried) {
        if (c.first == rel) out.carried.insert(c);
      }
      continue;
    }
    const auto [x, y] = columns_of_tables(a, b);
    std::string columns;
    for (const auto& [name, values] : x) {
      const auto other = y.find(name);
      if (other != y.end() && other->second == values) continue;
      if (other != y.end() && carried.contains({rel, name})) {
        out.carried.insert({rel, name});
        continue;
      }
      columns += (columns.empty() ? "" : ", ") + name;
    }
    if (x.size() != y.size()) columns += (columns.empty() ? "" : ", ") + std::string("its columns");
    if (!columns.empty()) out.differences.push_back(rel + " (" + columns + ")");
  }
  return out;
}

// The prematch run of the form's configuration on the delivery without `items`, compared with the
// clean run's tables.
struct Trial {
  fs::path dir;
  ProgramRun run;
  Compared compared;
};
Trial prematch_without(const std::string& name, FileForm form, const std::vector<Item>& items, const Carried& carried) {
  Trial t;
  t.dir = delivery_without(name, form, items);
  t.run = run_stage(t.dir, form, "prematch");
  EXPECT_EQ(t.run.status, 0) << name << ":\n" << t.run.err;
  t.compared = compare_tables(clean_prematch(form), t.dir / "demo-output/prematch", carried);
  return t;
}

// What a run without some items differs in from the clean run (nothing: equal).
using TrialOf = std::function<std::vector<std::string>(const std::string& name, const std::vector<Item>&)>;

// Of `items`, whose removal together makes `difference`, those that make one by themselves:
// halves tried in turn. A set whose halves change nothing alone is named whole.
using Culprits = std::vector<std::pair<std::vector<Item>, std::string>>;
void bisect(const std::string& name, const std::vector<Item>& items, const std::string& difference,
            const TrialOf& trial, Culprits& culprits) {
  if (items.size() == 1) {
    culprits.emplace_back(items, difference);
    return;
  }
  const auto mid = items.begin() + static_cast<std::ptrdiff_t>(items.size() / 2);
  bool found = false;
  for (const std::vector<Item>& half : {std::vector<Item>(items.begin(), mid), std::vector<Item>(mid, items.end())}) {
    const std::string sub =
        name + "_" + std::to_string(half.size()) + (half.front().declared == items.front().declared ? "a" : "b");
    const std::vector<std::string> differences = trial(sub, half);
    if (differences.empty()) continue;
    found = true;
    bisect(sub, half, joined(differences), trial, culprits);
  }
  if (!found) culprits.emplace_back(items, difference);
}

// The prematch run without the items, compared with the clean run but for their carried copies.
TrialOf prematch_trial(FileForm form, bool carried) {
  return [form, carried](const std::string& name, const std::vector<Item>& items) {
    return prematch_without(name, form, items, carried ? carried_by(items) : Carried{}).compared.differences;
  };
}

// Fails the test for each culprit: what its declaration claims, and what differs without it.
void report(const Culprits& culprits, const std::string& claim, const std::string& run) {
  for (const auto& [which, differs] : culprits) {
    ADD_FAILURE() << named(which) << ": " << claim << ", but without " << (which.size() == 1 ? "it" : "them") << " "
                  << run << " differs from the clean run's: " << differs;
  }
}

// The QC summary's gap rows, as "source|key|label".
std::set<std::string> gap_rows(const fs::path& prematch) {
  std::set<std::string> out;
  for (const auto& row : csv_table(prematch / "diagnostics/qc_summary.csv")) {
    const std::string& key = row.at("key");
    if (key.starts_with("missing_column_") || key.starts_with("fallback_column_")) {
      out.insert(row.at("source") + "|" + key + "|" + row.at("label"));
    }
  }
  return out;
}

// Whether a file of the stand-in's reader is warned for it, or for a column it stands in for, in
// the run's QC summary beyond the clean run's.
bool warned(const Item& item, const std::set<std::string>& run_gaps, const std::set<std::string>& clean_gaps) {
  std::vector<std::string> keys{"missing_column_" + lower(item.declared->column)};
  for (std::string_view target : item.declared->instead) {
    keys.push_back("missing_column_" + lower(target));
    keys.push_back("fallback_column_" + lower(target));
  }
  std::set<std::string> files;
  for (const auto& [file, d] : delivered(item.reader->form)) {
    if (d.register_name == item.reader->delivered_as)
      files.insert("demo-data/" + folder(item.reader->form) + "/" + file);
  }
  for (const std::string& row : run_gaps) {
    if (clean_gaps.contains(row)) continue;
    const auto bar = row.find('|');
    const auto bar2 = row.find('|', bar + 1);
    const std::string key = row.substr(bar + 1, bar2 - bar - 1);
    if (std::ranges::find(keys, key) != keys.end() && files.contains(row.substr(bar2 + 1))) return true;
  }
  return false;
}

// Whether each declared column (by reader and column, whatever the form: a reader's forms share
// its table) is in the delivery in some form.
std::map<std::pair<std::string, std::string>, bool>& delivered_somewhere() {
  static std::map<std::pair<std::string, std::string>, bool> m;
  return m;
}
void note_delivery(const Items& items) {
  for (const Item& i : items.taken) delivered_somewhere()[{i.reader->name, std::string(i.declared->column)}] = true;
  for (const Item& i : items.undelivered)
    delivered_somewhere().try_emplace({i.reader->name, std::string(i.declared->column)}, false);
}

// The declarations no form of the delivery can show, with why: the delivery is as the registers
// are delivered.
const std::map<std::pair<std::string, std::string>, std::string> kNeverDelivered = {
    {{"LPR2 visits", "PNR"}, "LPR_BES is delivered without a person number"},
    {{"SSSY", "KONTAKTAGG"}, "the contacts column of SSKO"},
    {{"SYSI", "KONTAKTAGG"}, "the contacts column of SSKO"},
    {{"SSKO", "KONTAKT"}, "the contacts column of SSSY and SYSI"},
};

// Every declaration the runs took out in some form, but those the delivery cannot have.
void expect_every_declaration_delivered() {
  for (const auto& [which, somewhere] : delivered_somewhere()) {
    EXPECT_EQ(somewhere, !kNeverDelivered.contains(which))
        << which.first << " " << which.second
        << (somewhere ? " is delivered now: prove it here"
                      : " is in no file of the delivery, so nothing here proves its "
                        "declaration: add it to the generator");
  }
}

// The (file, column) cells carried as read that the SAS7BDAT form's analysis was run without: the
// other forms' carried cells must be among them, or no analysis showed that nothing reads them.
Carried& analysed_carried() {
  static Carried c;
  return c;
}

// The analysis stage run on a trial's prematch output, compared with the clean run-all's analysis
// and release (whose copies of the prematch tables carry the same cells).
std::vector<std::string> analysis_differences(const Trial& t, const std::vector<Item>& items) {
  const ProgramRun analysis = cli({"analyze", "p.toml"}, t.dir);
  if (analysis.status != 0) return {"the analysis failed: " + analysis.err.substr(0, 2000)};
  Carried released;
  for (const auto& [file, column] : carried_by(items)) {
    for (const char* verdict : {"ready", "review", "block"}) {
      released.insert({std::string("dst/") + verdict + "/prematch/" + replaced(file, "/", "__"), column});
    }
  }
  std::vector<std::string> differences;
  const fs::path clean = shared_run_all_output();
  for (const auto& [stage, tolerated] : {std::pair{"analysis", carried_by(items)}, std::pair{"handoff", released}}) {
    const Compared c = compare_tables(clean / stage, t.dir / "demo-output" / stage, tolerated);
    for (const std::string& d : c.differences) differences.push_back(std::string(stage) + "/" + d);
  }
  return differences;
}

// The columns declared unused of every reader of `form`, taken out at once: the prematch tables
// equal the clean run's but for the carried copies, and with `with_analysis` so do the analysis's
// tables; a difference is bisected to its column. Without the analysis, the form's carried cells
// must be among those an analysis was run without.
void expect_unused_columns_change_nothing(FileForm form, bool with_analysis) {
  const std::vector<Reader>& rs = readers(form);
  const Items items = items_of(rs, ColumnUse::unused);
  ASSERT_FALSE(items.taken.empty());
  std::cout << "declared unused, " << label(form) << ": " << items.taken.size() << " column(s) taken out; not in the "
            << "delivery: " << (items.undelivered.empty() ? "none" : named(items.undelivered)) << "\n";
  note_delivery(items);
  const std::string name = "declared_unused_" + folder(form);
  const Trial t = prematch_without(name, form, items.taken, carried_by(items.taken));
  ASSERT_EQ(t.run.status, 0);
  if (!t.compared.equal()) {
    Culprits culprits;
    bisect(name, items.taken, joined(t.compared.differences), prematch_trial(form, true), culprits);
    report(culprits, "declared unused", "the prematch run");
    return;
  }
  if (!with_analysis) {
    for (const auto& cell : t.compared.carried) {
      EXPECT_TRUE(analysed_carried().contains(cell))
          << label(form) << ": " << cell.first << " " << cell.second
          << " is carried as read without a column declared unused, and no analysis was run without it";
    }
    return;
  }
  const std::vector<std::string> differences = analysis_differences(t, items.taken);
  if (!differences.empty()) {
    Culprits culprits;
    const TrialOf trial = [form](const std::string& sub, const std::vector<Item>& half) {
      const Trial prematch = prematch_without(sub, form, half, carried_by(half));
      return prematch.compared.equal() ? analysis_differences(prematch, half) : prematch.compared.differences;
    };
    bisect(name, items.taken, joined(differences), trial, culprits);
    report(culprits, "declared unused", "the analysis");
    return;
  }
  analysed_carried() = t.compared.carried;
}

// The stand-ins of every reader of `form`, taken out at once: each is warned for a file of its
// reader, or together with the others unwarned changes nothing.
struct StandInRun {
  Trial trial;
  std::vector<Item> warned;
  std::vector<Item> unwarned;
};
StandInRun stand_ins_taken_out(FileForm form) {
  const std::vector<Reader>& rs = readers(form);
  const Items items = items_of(rs, ColumnUse::stands_in);
  note_delivery(items);
  StandInRun out;
  const std::string name = "declared_stand_ins_" + folder(form);
  out.trial = prematch_without(name, form, items.taken, {});
  const std::set<std::string> clean_gaps = gap_rows(clean_prematch(form));
  const std::set<std::string> run_gaps = gap_rows(out.trial.dir / "demo-output/prematch");
  for (const Item& item : items.taken) {
    (warned(item, run_gaps, clean_gaps) ? out.warned : out.unwarned).push_back(item);
  }
  std::cout << "stand-ins, " << label(form) << ": warned " << (out.warned.empty() ? "none" : named(out.warned))
            << "; unwarned " << (out.unwarned.empty() ? "none" : named(out.unwarned)) << "\n";
  return out;
}

void expect_unwarned_stand_ins_change_nothing(FileForm form, const StandInRun& r) {
  ASSERT_EQ(r.trial.run.status, 0);
  if (r.trial.compared.equal() || r.unwarned.empty()) return;
  const std::string name = "declared_unwarned_" + folder(form);
  const Trial t = prematch_without(name, form, r.unwarned, {});
  if (t.compared.equal()) return;
  Culprits culprits;
  bisect(name, r.unwarned, joined(t.compared.differences), prematch_trial(form, false), culprits);
  report(culprits, "a stand-in no file is warned of", "the prematch run");
}

const StandInRun& stand_in_run(FileForm form) {
  static std::map<FileForm, StandInRun> runs;
  if (!runs.contains(form)) runs[form] = stand_ins_taken_out(form);
  return runs.at(form);
}

}  // namespace

// SAS7BDAT first: its analysis shows what the hand-off's carried copies are to the analysis.
TEST(DeclaredColumns, UnusedColumnsChangeNoTableInAnyForm) {
  expect_unused_columns_change_nothing(FileForm::sas7bdat, true);
  for (const FileForm form : {FileForm::csv, FileForm::parquet}) {
    SCOPED_TRACE(label(form));
    expect_unused_columns_change_nothing(form, false);
  }
  expect_every_declaration_delivered();
}

TEST(DeclaredColumns, AStandInIsWarnedWhereARowNeedsItOrChangesNothing) {
  for (const FileForm form : {FileForm::sas7bdat, FileForm::csv, FileForm::parquet}) {
    SCOPED_TRACE(label(form));
    expect_unwarned_stand_ins_change_nothing(form, stand_in_run(form));
  }
  expect_every_declaration_delivered();
}

// The delivery's KONTAKTER files leave a few contacts' start times to their KONTAKT rows: without
// KONT_STARTTIDSPUNKT those contacts start at midnight, and every KONTAKT file says so, once, with
// its QC row, in both forms.
TEST(DeclaredColumns, AKontaktFileWithoutTheStartTimesTheContactsNeedIsWarned) {
  for (const FileForm form : {FileForm::sas7bdat, FileForm::parquet}) {
    SCOPED_TRACE(label(form));
    const StandInRun& r = stand_in_run(form);
    ASSERT_EQ(r.trial.run.status, 0);
    std::size_t files = 0;
    const auto qc = csv_table(r.trial.dir / "demo-output/prematch/diagnostics/qc_summary.csv");
    for (const auto& [name, d] : delivered(form)) {
      if (d.register_name != "LPR3_KONTAKT") continue;
      ++files;
      const std::string file = "demo-data/" + folder(form) + "/" + name;
      const std::string warning = "LPR3 KONTAKT file " + file +
                                  " lacks columns its results depend on: no "
                                  "KONT_STARTTIDSPUNKT: ";
      EXPECT_THAT(r.trial.run.err, HasSubstr(warning));
      const auto at = r.trial.run.err.find(warning);
      EXPECT_THAT(r.trial.run.err.substr(at, 400),
                  HasSubstr("row(s) with a blank DATOTIDSPUNKT_START, so those contacts start at midnight of their "
                            "DATO_START, or have no start without one (missing_column_kont_starttidspunkt)"));
      EXPECT_EQ(r.trial.run.err.find(warning, at + 1), std::string::npos) << "warned twice: " << file;
      const auto row = std::ranges::find_if(qc, [&](const auto& q) {
        return q.at("source") == "lpr" && q.at("key") == "missing_column_kont_starttidspunkt" && q.at("label") == file;
      });
      EXPECT_NE(row, qc.end()) << file;
    }
    EXPECT_GE(files, 3u);
    // Their ends are all in KONTAKTER: without KONT_SLUTTIDSPUNKT nothing changes, and no word.
    EXPECT_THAT(r.trial.run.err, ::testing::Not(HasSubstr("no KONT_SLUTTIDSPUNKT")));
  }
}

// A BEF snapshot without FAMILIE_ID: the matching no longer keeps siblings apart and the models
// cluster by child. Every snapshot says so once, with its QC row.
TEST(DeclaredColumns, ABefSnapshotWithoutTheFamilyIsWarned) {
  const std::vector<Reader>& rs = readers(FileForm::sas7bdat);
  const Reader& bef = rs.front();
  ASSERT_EQ(bef.name, "BEF");
  const auto family = std::ranges::find(bef.table, std::string_view("FAMILIE_ID"), &OptionalColumn::column);
  ASSERT_NE(family, bef.table.end());
  const fs::path dir = delivery_without("declared_bef_without_family", FileForm::sas7bdat, {Item{&bef, &*family}});
  const ProgramRun run = run_stage(dir, FileForm::sas7bdat, "prematch");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto qc = csv_table(dir / "demo-output/prematch/diagnostics/qc_summary.csv");
  std::size_t snapshots = 0;
  for (const auto& [name, d] : delivered(FileForm::sas7bdat)) {
    if (d.register_name != "BEF") continue;
    ++snapshots;
    const std::string file = "demo-data/sas7bdat/" + name;
    const std::string warning = "BEF file " + file +
                                " lacks columns its results depend on: no FAMILIE_ID: no family, so siblings are no "
                                "longer kept apart in the matching and the models cluster by child "
                                "(missing_column_familie_id)";
    EXPECT_THAT(run.err, HasSubstr(warning));
    EXPECT_EQ(run.err.find(warning), run.err.rfind(warning)) << "warned twice: " << file;
    EXPECT_EQ(std::ranges::count_if(qc,
                                    [&](const auto& q) {
                                      return q.at("source") == "bef" && q.at("key") == "missing_column_familie_id" &&
                                             q.at("label") == file && q.at("value") == "1.0";
                                    }),
              1)
        << file;
  }
  EXPECT_EQ(snapshots, 8u);
}

}  // namespace e2e
