#pragma once
// The register files: for each register, the files it is delivered in, their columns in each
// form (SAS7BDAT, CSV, Parquet) and the rows drawn from the population.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "synth_registers/population.hpp"
#include "synth_registers/table.hpp"

namespace synth_registers {

enum class Form : std::uint8_t { Sas7bdat, Csv, Parquet };
inline constexpr std::array<Form, 3> kAllForms = {Form::Sas7bdat, Form::Csv, Form::Parquet};
std::string_view form_name(Form f);  // "sas7bdat", "csv", "parquet" (also the extension)

// One field of a register row and the column it becomes in each form; an empty name leaves the
// field out of that form.
struct Field {
  std::array<std::string_view, 3> names;  // indexed by Form
  ColType type = ColType::Text;
  bool integral = false;  // whole numbers (Parquet INTEGER rather than DOUBLE)

  std::string_view name(Form f) const { return names[static_cast<std::size_t>(f)]; }
};

struct GenerationSettings {
  int first_year = 2014;
  int last_year = 2021;
  int lpr3_from = 2019;     // LPR3 replaces LPR2 from this year
  int background_lead = 2;  // AKM and UDDF start this many years before first_year
};

struct Context {
  const Population& pop;
  const Streams& streams;
  GenerationSettings settings;
  bool inconsistent = false;  // draw the inconsistent variant (orphans, duplicates, odd codes)
};

// A file of one register and the forms it is written in.
struct FileSpec {
  std::string register_name;  // "BEF", "LPR2_ADM", ...
  std::string stem;           // the file name without extension
  std::vector<Field> fields;
  std::vector<Form> forms;
  std::size_t id_field = 0;  // the person (or record) identifier: emptied or dropped by damage
  bool compact_csv_dates = false;
  // Emits the rows, cells in field order. Called more than once per file; must give the same rows.
  std::function<void(const Context&, RowSink&)> rows;
};

std::vector<FileSpec> register_files(const GenerationSettings& settings, bool inconsistent);

// Reference population counts (year,population,count,source), always CSV.
FileSpec public_stats_file(const GenerationSettings& settings);
// The generator's own record of every person (not a register): for tests that need the truth.
FileSpec truth_persons_file();
// The truth about each person's origin, migration, yearly labour-market and education status and
// birth facts, in the categories of the analysis.
FileSpec truth_background_file();
// The hospital contacts of the LPR files, one row per contact: pnr, source ("LPR_ADM", "LPR_BES",
// "LPR3_CONTACTS"), contact_id (RECNUM or DW_EK_KONTAKT), course_id (DW_EK_FORLOEB, LPR3 only),
// start and end (LPR2 at midnight of their dates, LPR3 with their times of day), c_pattype (the
// patient type of an LPR_ADM row: 0 inpatient, 2 outpatient course, 3 emergency room).
FileSpec truth_contacts_file();

}  // namespace synth_registers
