// Every reader's optional columns, walked: each register and form declares its optional columns
// once (feeds, stands in, unused), and here every reader reads a file with all of them, then one
// without each in turn (and without each fed column together with what stands in for it). A file
// without a column its results depend on must be named with that column, a fallback with the
// column read in its place, and a column declared as changing no result must pass unnamed. A
// stand-in a file lacks is named where a row's cell it would have filled is blank. A reader's
// fixture must cover its whole table, so a column added to a table without a file here that shows
// what its absence does fails the walk. (Whether an unused column really changes no result is
// shown on a whole delivery, by the end-to-end declaration runs.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "cohort_builder_ingest/bef_reader.hpp"
#include "cohort_builder_ingest/covariate_readers.hpp"
#include "cohort_builder_ingest/hospital_drugs_io.hpp"
#include "cohort_builder_ingest/lpr_io/lpr2_diagnoses.hpp"
#include "cohort_builder_ingest/lpr_io/lpr2_readers.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_contacts.hpp"
#include "cohort_builder_ingest/population_io.hpp"
#include "cohort_builder_ingest/prescription_pipeline.hpp"
#include "cohort_builder_ingest/primary_sector_io.hpp"
#include "cohort_builder_ingest/vital_readers.hpp"
#include "fixtures.hpp"
#include "platform/text/text.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
namespace cbc = cohort_builder_common;
namespace fs = std::filesystem;
using cbc::ColumnUse;
using cbc::OptionalColumn;
using ingest_test::sas_days;
using std::string;

namespace {

// The form decides how a fixture is written: SAS7BDAT and CSV files one by one, Parquet files
// collected as queries and written together.
enum class Form { sas, csv, parquet };
// The kind picks the single cell's value and, for SAS7BDAT and Parquet, its stored type, so a
// reader meets a real date or number and not only text.
enum class Kind { text, number, date, datetime };

// A column of a fixture file: the declared optional column it gives (empty for a required one),
// its name in the file and its kind; `only_without` names a declared column it may not stand
// beside in this form (the CSV form's person names map to one field).
struct Col {
  // Leaving out and blanking both go by this name, never by the name in the file, so an aliased
  // column such as SOCIO13 is still handled as SOCIO_STATUS.
  string declared;
  string name;
  Kind kind = Kind::text;
  // Tested in written(): a column with this set is put in the file only when the column named here
  // is among those left out.
  string only_without = {};
};

// A declared column under its own name.
Col opt(const string& name, Kind kind = Kind::text) { return {name, name, kind}; }
// A required column.
Col req(const string& name, Kind kind = Kind::text) { return {"", name, kind}; }

// One reader in one file form, bundled with what the walk needs to write its fixture, read it back
// and compare the named gaps with the declared table.
struct Reader {
  string name;
  // A view and not a copy, so the declared entries have to outlive the reader entry.
  std::span<const OptionalColumn> table;
  Form form;
  string file;  // the file's name: some readers take a year from it
  std::vector<Col> columns;
  // Reads the file, given the declared columns left out; the gaps it named.
  std::function<std::vector<cbc::ColumnGap>(const fs::path&, const std::set<string>&)> read;
};

const OptionalColumn* entry(std::span<const OptionalColumn> table, std::string_view column) {
  const auto it = std::ranges::find(table, column, &OptionalColumn::column);
  return it == table.end() ? nullptr : &*it;
}

// What a table declares a file lacking `out` is named for, in table order ("key <- instead").
std::vector<string> declared_gaps(std::span<const OptionalColumn> table, const std::set<string>& out) {
  const auto has = [&](std::string_view c) { return !out.contains(string(c)); };
  std::vector<string> gaps;
  for (const OptionalColumn& c : table) {
    // A gap arises only for a column that feeds results, is absent, and has none of its
    // equivalents in the file. One present equivalent is enough to keep the column unnamed.
    if (c.use != ColumnUse::feeds || has(c.column) || std::ranges::any_of(c.alike, has)) continue;
    // The order of the substitutes matters: the first one still in the file is the one expected to
    // be read. With A and B declared and A left out, the gap reads "key <- B"; with both out it is
    // the key alone.
    const auto instead = std::ranges::find_if(c.instead, has);
    cbc::ColumnGap gap{string(c.column), instead == c.instead.end() ? string() : string(*instead), {}};
    gaps.push_back(gap.key() + (gap.instead.empty() ? "" : " <- " + gap.instead));
  }
  return gaps;
}

// Turns the gaps a reader reported into the same strings declared_gaps() builds, so the two lists
// can be compared directly. It also insists that each gap says what is lost, which the strings do
// not carry.
std::vector<string> named(const std::vector<cbc::ColumnGap>& gaps) {
  std::vector<string> out;
  for (const auto& g : gaps) {
    EXPECT_FALSE(g.loses.empty()) << g.column;
    out.push_back(g.key() + (g.instead.empty() ? "" : " <- " + g.instead));
  }
  return out;
}

// ---- writing a one-row file in each form -----------------------------------------------------

string text_value(const Col& c) {
  // These values must agree with the ones the SAS7BDAT and Parquet writers produce for the same
  // kinds, so that the forms of one fixture hold the same row.
  switch (c.kind) {
    case Kind::number:
      return "1";
    case Kind::date:
      return "2015-03-01";
    case Kind::datetime:
      return "2015-03-01 08:30:00";
    case Kind::text:
      break;
  }
  // Columns holding a person get a ten-digit number and other text columns a short code. The
  // choice goes by the name in the file, so a person column under a new name has to be added here.
  return c.name == "PNR" || c.name == "V_CPR" || c.name == "CPR" || c.name.starts_with("CPR_") ? "0101010101" : "A1";
}

// The declared columns in `blank` are written with a blank cell.
bool write_sas_file(const fs::path& path, const std::vector<Col>& cols, const std::set<string>& blank) {
  // Column descriptions and cell values grow in step, one of each per column, because the row is
  // matched to the columns by position.
  std::vector<ingest_test::SasCol> out;
  ingest_test::SasRow row;
  for (const Col& c : cols) {
    // Required columns have an empty declared name, so they keep their values as long as the blank
    // set holds only declared names.
    const bool empty = blank.contains(c.declared);
    switch (c.kind) {
      case Kind::text:
        out.push_back({c.name, true, 16});
        row.emplace_back(empty ? string() : text_value(c));
        // This skips the missing-value step after the switch: a blank text cell stays an empty
        // string, while numbers, dates and datetimes fall through to it and become missing.
        continue;
      case Kind::number:
        out.push_back({c.name});
        row.emplace_back(1.0);
        break;
      case Kind::date:
        out.push_back({c.name, false, 8, "DATE9"});
        row.emplace_back(sas_days(2015, 3, 1));
        break;
      case Kind::datetime:
        out.push_back({c.name, false, 8, "DATETIME20"});
        // A SAS datetime counts seconds, so the day number is multiplied by 86400 and 8.5 hours
        // are added, giving 08:30 as in the other forms.
        row.emplace_back(sas_days(2015, 3, 1) * 86400.0 + 8.5 * 3600.0);
        break;
    }
    if (empty) row.back() = ingest_test::Missing{};
  }
  return ingest_test::write_sas(path, out, {row});
}

// A blank cell is written as nothing between two commas. Values are not quoted, so names and
// fixture values must not contain a comma or a quote.
void write_csv_file(const fs::path& path, const std::vector<Col>& cols, const std::set<string>& blank) {
  string header, row;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    header += (i == 0 ? "" : ",") + cols[i].name;
    row += (i == 0 ? "" : ",") + (blank.contains(cols[i].declared) ? string() : text_value(cols[i]));
  }
  ingest_test::write_text(path, header + "\n" + row + "\n");
}

// Returns a query yielding one row rather than writing a file. The blanks are cast to the column's
// type, because a bare NULL would not tell DuckDB which type the Parquet column should have.
string parquet_select(const std::vector<Col>& cols, const std::set<string>& blank) {
  string sql;
  for (const Col& c : cols) {
    const bool empty = blank.contains(c.declared);
    string value;
    switch (c.kind) {
      case Kind::text:
        value = empty ? "CAST(NULL AS VARCHAR)" : "'" + text_value(c) + "'";
        break;
      case Kind::number:
        value = empty ? "CAST(NULL AS INTEGER)" : "1";
        break;
      case Kind::date:
        value = empty ? "CAST(NULL AS DATE)" : "DATE '2015-03-01'";
        break;
      case Kind::datetime:
        value = empty ? "CAST(NULL AS TIMESTAMP)" : "TIMESTAMP '2015-03-01 08:30:00'";
        break;
    }
    sql += (sql.empty() ? "SELECT " : ", ") + value + " AS \"" + c.name + "\"";
  }
  return sql;
}

// ---- the readers -----------------------------------------------------------------------------

platform::csv::FileSource open_csv(const fs::path& path) {
  auto file = platform::csv::FileSource::open(path);
  EXPECT_TRUE(file) << path;
  return std::move(*file);
}

// Records a failed read without ending the test and reports it, so the caller can return no gaps
// and the walk goes on with the next case.
template <class Result>
bool read_ok(const Result& got, const fs::path& path) {
  EXPECT_TRUE(got) << path << ": " << got.error().to_string();
  return static_cast<bool>(got);
}

// Gives each read its own checks object, so gaps from one file cannot leak into the next. The rows
// read are thrown away, since only the gaps the reader noted through the pointer matter.
template <class Read>
std::vector<cbc::ColumnGap> checked(const fs::path& path, Read read) {
  cbc::FileChecks checks;
  auto got = read(&checks);
  if (!read_ok(got, path)) return {};
  return checks.column_gaps;
}

// A row filter that accepts everything, so a gap can never be hidden by the fixture's only row
// being filtered out.
const auto keep_all = [](const auto&) { return true; };

// Builds the fixture columns from the table itself, so a column newly added to such a table is
// written and walked without a change here. It is written as text unless its kind is listed, and a
// listed name the table lacks has no effect.
std::vector<Col> declared_as_named(std::span<const OptionalColumn> table, const std::map<string, Kind>& kinds = {}) {
  std::vector<Col> out;
  for (const OptionalColumn& c : table) {
    const auto kind = kinds.find(string(c.column));
    out.push_back(opt(string(c.column), kind == kinds.end() ? Kind::text : kind->second));
  }
  return out;
}

// The required columns come first and the optional ones follow in their given order. The first
// list is taken by value, so the caller's own stays as it was.
std::vector<Col> with(std::vector<Col> required, const std::vector<Col>& optional) {
  required.insert(required.end(), optional.begin(), optional.end());
  return required;
}

std::vector<Reader> vital_readers() {
  // Adapts the vital readers, which share one signature, to the common read function. The set of
  // left-out columns is ignored because these calls do not vary with it.
  const auto sas = [](auto read) {
    return [read](const fs::path& p, const std::set<string>&) {
      return checked(p, [&](cbc::FileChecks* c) { return read(p, nullptr, nullptr, c); });
    };
  };
  // Shorthand for a table whose only non-text columns are dates.
  const auto dates = [](std::initializer_list<const char*> names) {
    std::map<string, Kind> m;
    for (const char* n : names) m[n] = Kind::date;
    return m;
  };
  return {
      {"VNDS", cbi::vnds_optional_columns(), Form::sas, "vnds.sas7bdat",
       with({req("PNR")}, declared_as_named(cbi::vnds_optional_columns(),
                                            {{"HAEND_DATO", Kind::date}, {"INDUD_LAND", Kind::number}})),
       sas(cbi::read_vnds_sas)},
      {"DOD", cbi::dod_optional_columns(), Form::sas, "dod.sas7bdat",
       with({req("PNR")},
            declared_as_named(cbi::dod_optional_columns(), {{"DODDATO", Kind::date}, {"ALDER_HAEND", Kind::number}})),
       sas(cbi::read_dod_sas)},
      {"DODSAARS", cbi::dodsaars_optional_columns(), Form::sas, "dodsaars.sas7bdat",
       with({req("PNR")}, declared_as_named(cbi::dodsaars_optional_columns(), dates({"D_DODSDTO"}))),
       sas(cbi::read_dodsaars_sas)},
      {"DODSAASG", cbi::dodsaasg_optional_columns(), Form::sas, "dodsaasg.sas7bdat",
       with({req("PNR")}, declared_as_named(cbi::dodsaasg_optional_columns(), dates({"D_DODSDATO", "D_STATDATO"}))),
       sas(cbi::read_dodsaasg_sas)},
  };
}

std::vector<Reader> bef_readers() {
  // Anything not listed as a date or number here is written as text, so a new numeric or date
  // column needs an entry to be stored in its proper type.
  std::map<string, Kind> kinds = {{"FOED_DAG", Kind::date}, {"BOP_VFRA", Kind::date}, {"CIV_VFRA", Kind::date}};
  for (const char* n : {"ALDER", "ANTPERSH", "ANTBOERNH", "ANTPERSF", "ANTBOERNF", "HUSTYPE", "FAMILIE_TYPE", "FM_MARK",
                        "OPR_LAND", "IE_TYPE", "STATSB", "PLADS", "VERSION"}) {
    kinds[n] = Kind::number;
  }
  const auto columns = [&](Form form) {
    std::vector<Col> cols = with({req("PNR")}, declared_as_named(cbi::bef_optional_columns(), kinds));
    for (Col& c : cols) {
      // Only the name in the file changes; the declared name stays E_FAELLE_ID, so a gap is still
      // expected under that name in all three forms.
      if (c.name == "E_FAELLE_ID" && form != Form::sas) c.name = "SAMBO_ID";  // the alias of the other forms
    }
    return cols;
  };
  const auto read = [](const fs::path& p, const std::set<string>&) {
    // This reader reports its gaps through the dropped-ids object and not through the usual checks
    // object, so it cannot go through checked(). The record callback reports success each time,
    // which lets the read run to the end.
    cbi::BefDroppedIds dropped;
    auto got = cbi::for_each_bef_record(
        p, std::nullopt, std::nullopt, std::nullopt, nullptr,
        [](cbi::BefRecord&&) -> std::expected<void, cbi::BefReadError> { return {}; }, &dropped);
    if (!read_ok(got, p)) return std::vector<cbc::ColumnGap>{};
    return dropped.column_gaps;
  };
  return {
      {"BEF SAS7BDAT", cbi::bef_optional_columns(), Form::sas, "BEF20151231.sas7bdat", columns(Form::sas), read},
      {"BEF CSV", cbi::bef_optional_columns(), Form::csv, "BEF20151231.csv", columns(Form::csv), read},
      {"BEF Parquet", cbi::bef_optional_columns(), Form::parquet, "BEF20151231.parquet", columns(Form::parquet), read}};
}

// One background register in its three forms.
template <class CsvRead, class ParquetRead, class SasRead>
std::vector<Reader> covariate_readers(const string& name, std::span<const OptionalColumn> table,
                                      const std::vector<Col>& columns, CsvRead csv, ParquetRead parquet, SasRead sas) {
  // The lower-cased name and a year form the file name, for example "akm2015.csv" for AKM.
  const string stem = platform::text::to_ascii_lower(name) + "2015";
  // All three entries share one table and one column list, so a difference between the forms shows
  // up as a differing gap. CSV readers are handed an opened source, the other two a path.
  return {{name + " CSV", table, Form::csv, stem + ".csv", columns,
           [csv](const fs::path& p, const std::set<string>&) {
             return checked(p, [&](cbc::FileChecks* c) { return csv(open_csv(p), keep_all, c); });
           }},
          {name + " Parquet", table, Form::parquet, stem + ".parquet", columns,
           [parquet](const fs::path& p, const std::set<string>&) {
             return checked(p, [&](cbc::FileChecks* c) { return parquet(p, keep_all, c); });
           }},
          {name + " SAS7BDAT", table, Form::sas, stem + ".sas7bdat", columns,
           [sas](const fs::path& p, const std::set<string>&) {
             return checked(p, [&](cbc::FileChecks* c) { return sas(p, keep_all, c); });
           }}};
}

std::vector<Reader> background_readers() {
  std::vector<Reader> out;
  const auto add = [&](std::vector<Reader> more) { std::ranges::move(more, std::back_inserter(out)); };
  // Where the file's name differs from the declared one, the pair is spelled out, as with
  // SOCIO_STATUS and SOCIO13. Each reader is wrapped in a forwarding lambda, which gives the
  // template a single callable object to deduce.
  add(covariate_readers(
      "AKM", cbi::akm_optional_columns(),
      {req("PNR"),
       req("YEAR", Kind::number),
       {"SOCIO_STATUS", "SOCIO13", Kind::text},
       opt("BRANCHE"),
       opt("AARSLON", Kind::number),
       opt("SOURCE_TABLE")},
      [](auto&&... a) { return cbi::read_akm_csv(std::forward<decltype(a)>(a)...); },
      [](auto&&... a) { return cbi::read_akm_parquet(std::forward<decltype(a)>(a)...); },
      [](auto&&... a) { return cbi::read_akm_sas(std::forward<decltype(a)>(a)...); }));
  // The columns are listed by hand, not derived from the table, so a column added to the UDDF
  // table fails the coverage check until it is added here too.
  add(covariate_readers(
      "UDDF", cbi::uddf_optional_columns(),
      {req("PNR"),
       req("YEAR", Kind::number),
       {"UDD_LEVEL", "HFAUDD"},
       {"UDD_SOURCE", "HF_KILDE"},
       {"UDD_INSTITUTION", "INSTNR"},
       opt("UDD_YEARS", Kind::number),
       opt("SOURCE_TABLE")},
      [](auto&&... a) { return cbi::read_uddf_csv(std::forward<decltype(a)>(a)...); },
      [](auto&&... a) { return cbi::read_uddf_parquet(std::forward<decltype(a)>(a)...); },
      [](auto&&... a) { return cbi::read_uddf_sas(std::forward<decltype(a)>(a)...); }));
  // In the CSV form both person names map to one field, so the mother's column is marked to appear
  // only when CPR_BARN is left out. The whole CSV file therefore holds the child's column alone.
  const std::vector<Col> mfr = {{"CPR_BARN", "CPR_BARN"},
                                {"CPR_MODER", "CPR_MODER", Kind::text, "CPR_BARN"},
                                req("FOEDSELSAAR", Kind::number),
                                {"PARITY", "PARITET", Kind::number},
                                opt("TIDLIGEREFOEDSLER_I_DANMARK", Kind::number),
                                {"MULTIPLE_BIRTH_FLAG", "FLERFOLDSFOEDSEL_BEREGNET", Kind::number},
                                opt("BARNSNUMMER_FLERFOLDSFOEDSEL", Kind::number),
                                {"GESTATIONAL_AGE_DAYS", "GESTATIONSALDER_DAGE", Kind::number},
                                opt("GESTATIONSALDER_UGER", Kind::number),
                                {"GESTATIONAL_AGE_DAYS_AFTER_WEEKS", "GESTATIONSALDER_DAGE_EFTER_UGER", Kind::number},
                                {"BIRTH_WEIGHT_GRAMS", "VAEGT_BARN", Kind::number},
                                {"APGAR_SCORE_5MIN", "APGARSCORE", Kind::number},
                                {"MATERNAL_AGE", "ALDER_MODER", Kind::number},
                                {"PATERNAL_AGE", "ALDER_FADER", Kind::number},
                                opt("SOURCE_TABLE")};
  add(covariate_readers(
      "MFR", cbi::mfr_optional_columns(), mfr,
      [](auto&&... a) { return cbi::read_mfr_csv(std::forward<decltype(a)>(a)...); },
      [](auto&&... a) { return cbi::read_mfr_parquet(std::forward<decltype(a)>(a)...); },
      [](auto&&... a) { return cbi::read_mfr_sas(std::forward<decltype(a)>(a)...); }));
  // The mother's column is read only without the child's, in every form.
  for (Reader& r : out) {
    // Runs over all readers gathered so far, but only MFR declares CPR_MODER. Clearing the mark
    // lets the SAS7BDAT and Parquet files hold both person columns side by side.
    for (Col& c : r.columns) {
      if (c.declared == "CPR_MODER" && r.form != Form::csv) c.only_without.clear();
    }
  }
  return out;
}

std::vector<Reader> cost_source_readers() {
  // Makes the read function for either LMDB form. Both forms take the same arguments, and the
  // checks pointer travels inside a small wrapper that lives only for the duration of one read.
  const auto lmdb = [](bool csv) {
    return [csv](const fs::path& p, const std::set<string>&) {
      return checked(p, [&](cbc::FileChecks* c) {
        const platform::logging::Span span;
        const cbi::LmdbFileCheck check{std::nullopt, c};
        return csv ? cbi::read_lmdb_csv_file(p, {}, false, {}, span, check)
                   : cbi::read_lmdb_file(p, {}, false, {}, span, check);
      });
    };
  };
  const std::vector<Col> lmdb_columns =
      with({req("PNR"), req("EKSD")},
           declared_as_named(cbi::lmdb_optional_columns(),
                             {{"APK", Kind::number}, {"PACKSIZE", Kind::number}, {"VOLUME", Kind::number}}));
  // The person column is found by its name V_CPR in text_value(), so it receives a person number
  // and not the short text code.
  const std::vector<Col> drugs = with({req("V_CPR")}, declared_as_named(cbi::hospital_drug_csv_optional_columns(),
                                                                        {{"D_KONTAKT_START", Kind::date},
                                                                         {"D_ORD_START", Kind::date},
                                                                         {"D_ORD_SLUT", Kind::date},
                                                                         {"AMGROS_ADM_PRIS", Kind::number}}));
  std::vector<Reader> out = {
      {"LMDB SAS7BDAT", cbi::lmdb_optional_columns(), Form::sas, "LMDB2015.sas7bdat", lmdb_columns, lmdb(false)},
      {"LMDB CSV", cbi::lmdb_optional_columns(), Form::csv, "LMDB2015.csv", lmdb_columns, lmdb(true)},
      {"hospital drugs CSV", cbi::hospital_drug_csv_optional_columns(), Form::csv, "INDBERETNINGMEDPRIS.csv", drugs,
       [](const fs::path& p, const std::set<string>&) {
         return checked(p, [&](cbc::FileChecks* c) {
           // The records are discarded one by one as they arrive; the read is done for its checks
           // alone.
           return cbi::read_hospital_drug_usage_csv(
               open_csv(p), [](cbi::HospitalDrugRecord&&) {}, c);
         });
       }},
      {"hospital drug lookup SAS7BDAT",
       cbi::hospital_drug_lookup_optional_columns(),
       Form::sas,
       "LAEGEMIDDEL.sas7bdat",
       {req("C_VARENUMMER"), {"C_ATC", "ATC_KODE"}, opt("VARE_BESKRIVELSE")},
       [](const fs::path& p, const std::set<string>&) {
         return checked(p, [&](cbc::FileChecks* c) { return cbi::read_hospital_drug_lookup_sas(p, c); });
       }},
      {"hospital drug lookup CSV",
       cbi::hospital_drug_lookup_optional_columns(),
       Form::csv,
       "LAEGEMIDDEL.csv",
       {req("product_code"), {"C_ATC", "atc"}, {"VARE_BESKRIVELSE", "name"}},
       [](const fs::path& p, const std::set<string>&) {
         return checked(p, [&](cbc::FileChecks* c) { return cbi::read_hospital_drug_lookup_csv(open_csv(p), c); });
       }},
  };
  using K = cbi::PrimarySectorKind;
  // Three registers in two forms give six readers. The table is asked for anew in each round
  // because it depends on both the register and the form.
  for (const auto& [kind, name] :
       {std::pair{K::sssy, "SSSY"}, std::pair{K::sysi, "SYSI"}, std::pair{K::ssko, "SSKO"}}) {
    for (const bool csv : {false, true}) {
      const auto table = cbi::primary_sector_optional_columns(kind, csv);
      std::map<string, Kind> numbers;
      // One list of numeric names serves all the tables; a name that a given table does not
      // declare is simply never looked up.
      for (const char* n : {"KONTAKT", "KONTAKTAGG", "YDLANT"}) numbers[n] = Kind::number;
      out.push_back({string(name) + (csv ? " CSV" : " SAS7BDAT"), table, csv ? Form::csv : Form::sas,
                     string(name) + "2015" + (csv ? ".csv" : ".sas7bdat"),
                     with({req("PNR"), req("AFRPER")}, declared_as_named(table, numbers)),
                     [kind, csv](const fs::path& p, const std::set<string>&) {
                       // These readers return the gaps as part of their result, so a failed read
                       // has to be caught before the result is opened. The year is passed
                       // separately and agrees with the file name.
                       auto got = csv ? cbi::read_primary_sector_csv(open_csv(p), kind, {}, 2015)
                                      : cbi::read_primary_sector_sas(p, kind, {}, 2015);
                       if (!read_ok(got, p)) return std::vector<cbc::ColumnGap>{};
                       return got->column_gaps;
                     }});
    }
  }
  return out;
}

// The directory is needed for the LPR3 pairs alone. The partner paths are only stored here, so
// write_cases() must have run with the same directory before any of those readers is called.
std::vector<Reader> lpr_readers(const fs::path& dir) {
  std::vector<Reader> out;
  const cbi::LprRowFilter open{};
  for (const bool parquet : {false, true}) {
    const string ext = parquet ? ".parquet" : ".sas7bdat";
    const Form form = parquet ? Form::parquet : Form::sas;
    const string how = parquet ? " Parquet" : " SAS7BDAT";
    // In SAS7BDAT files the two dates are written as required columns. The Parquet form does not
    // add them here, so they are present only if its own table declares them, which also makes
    // them columns the walk leaves out.
    std::vector<Col> admissions = {req("PNR"), req("RECNUM")};
    if (!parquet) admissions.insert(admissions.end(), {req("D_INDDTO", Kind::date), req("D_UDDTO", Kind::date)});
    std::ranges::move(declared_as_named(cbi::lpr2_admission_optional_columns(parquet),
                                        {{"D_INDDTO", Kind::date}, {"D_UDDTO", Kind::date}}),
                      std::back_inserter(admissions));
    out.push_back({"LPR2 admissions" + how, cbi::lpr2_admission_optional_columns(parquet), form, "LPR_ADM2015" + ext,
                   admissions, [open](const fs::path& p, const std::set<string>&) {
                     cbi::Lpr2AdmissionIndex index;
                     // The index and both contact lists exist because the reader needs somewhere
                     // to put its output; the gaps come from the returned result.
                     std::vector<cbi::LprContact> contacts, courses;
                     auto got = cbi::read_lpr2_admissions(p, open, index, contacts, courses);
                     if (!read_ok(got, p)) return std::vector<cbc::ColumnGap>{};
                     return got->column_gaps;
                   }});
    out.push_back({"LPR2 visits" + how, cbi::lpr2_visit_optional_columns(), form, "LPR_BES2015" + ext,
                   with({req("RECNUM"), req("D_AMBDTO", Kind::date)}, {opt("PNR")}),
                   [open](const fs::path& p, const std::set<string>&) {
                     std::vector<cbi::LprContact> contacts;
                     return checked(
                         p, [&](cbc::FileChecks* c) { return cbi::read_lpr2_visits(p, open, {}, contacts, c); });
                   }});
    // Built like the admissions: the diagnosis type and the delivery date are added as required
    // for SAS7BDAT, while for Parquet they come from the table or not at all.
    std::vector<Col> diagnoses = {req("RECNUM"), req("C_DIAG")};
    if (!parquet) diagnoses.insert(diagnoses.end(), {req("C_DIAGTYPE"), req("LEVERANCEDATO", Kind::date)});
    std::ranges::move(declared_as_named(cbi::lpr2_diagnosis_optional_columns(parquet), {{"LEVERANCEDATO", Kind::date}}),
                      std::back_inserter(diagnoses));
    out.push_back({"LPR2 diagnoses" + how, cbi::lpr2_diagnosis_optional_columns(parquet), form, "LPR_DIAG2015" + ext,
                   diagnoses, [](const fs::path& p, const std::set<string>&) {
                     return checked(p, [&](cbc::FileChecks* c) { return cbi::read_lpr2_diagnoses(p, nullptr, c); });
                   }});
    // An LPR3 pair: the file under test beside its partner written whole ("full_"). Of the three
    // units the reader holds a file to lack only the attribution's, so each is read as that.
    const std::map<string, Kind> times = {{"DATO_START", Kind::date},
                                          {"DATO_SLUT", Kind::date},
                                          {"DATOTIDSPUNKT_START", Kind::datetime},
                                          {"DATOTIDSPUNKT_SLUT", Kind::datetime},
                                          {"KONT_STARTTIDSPUNKT", Kind::datetime},
                                          {"KONT_SLUTTIDSPUNKT", Kind::datetime}};
    // These names must match what write_cases() builds, "full_" before the file name, or the pair
    // cannot be opened.
    const fs::path kontakter_whole = dir / ("full_KONTAKTER_2015" + ext);
    const fs::path kontakt_whole = dir / ("full_KONTAKT_2015" + ext);
    // Picks the department unit from the columns left out, so that the file is read for the very
    // unit it lacks. Without SORENHED_IND, for instance, it is read as admitting; with neither of
    // the two names left out it is read as answering.
    const auto department = [](const std::set<string>& out) {
      if (out.contains("SORENHED_HEN")) return cbi::DepartmentField::referring;
      if (out.contains("SORENHED_IND")) return cbi::DepartmentField::admitting;
      return cbi::DepartmentField::answering;
    };
    out.push_back(
        {"LPR3 KONTAKTER" + how, cbi::lpr3_kontakter_optional_columns(), form, "KONTAKTER_2015" + ext,
         with({req("DW_EK_KONTAKT"), req("CPR")}, declared_as_named(cbi::lpr3_kontakter_optional_columns(), times)),
         [=](const fs::path& p, const std::set<string>& out) {
           // Reads the KONTAKTER file under test with a KONTAKT file that lacks no column, and
           // takes only the KONTAKTER side's gaps, so nothing from the partner can be counted
           // against it.
           auto got = cbi::read_lpr3_contacts(p, kontakt_whole, nullptr, department(out));
           if (!read_ok(got, p)) return std::vector<cbc::ColumnGap>{};
           return got->kontakter_checks.column_gaps;
         }});
    // The same arrangement turned round: here KONTAKT is the file under test, and only its own
    // gaps are returned.
    out.push_back({"LPR3 KONTAKT" + how, cbi::lpr3_kontakt_optional_columns(), form, "KONTAKT_2015" + ext,
                   with({req("DW_EK_KONTAKT")}, declared_as_named(cbi::lpr3_kontakt_optional_columns(), times)),
                   [=](const fs::path& p, const std::set<string>&) {
                     auto got = cbi::read_lpr3_contacts(kontakter_whole, p, nullptr);
                     if (!read_ok(got, p)) return std::vector<cbc::ColumnGap>{};
                     return got->kontakt_checks.column_gaps;
                   }});
  }
  return out;
}

// A file of the reader without the declared columns `out`, its cells of `blank` blank.
struct Case {
  // Points into the test's list of readers, so that list must be complete before the first case is
  // made; adding a reader later could move the entries and leave this dangling.
  const Reader* reader;
  std::set<string> out;
  fs::path path;
  // Holds declared names, like the set of left-out columns. A blank column is still in the file,
  // which is what separates an empty cell from an absent column.
  std::set<string> blank = {};
};

// Gives the columns that actually go into the file. A required column stays because its empty
// declared name is not in the left-out set, and a conditional one such as the CSV's CPR_MODER
// appears once CPR_BARN is gone.
std::vector<Col> written(const Reader& r, const std::set<string>& out) {
  std::vector<Col> cols;
  for (const Col& c : r.columns) {
    if (out.contains(c.declared)) continue;
    if (!c.only_without.empty() && !out.contains(c.only_without)) continue;
    cols.push_back(c);
  }
  return cols;
}

// Writes the file; Parquet files are gathered for one DuckDB run.
void write_case(const Case& c, std::vector<std::pair<fs::path, string>>& parquet) {
  const std::vector<Col> cols = written(*c.reader, c.out);
  switch (c.reader->form) {
    case Form::sas:
      EXPECT_TRUE(write_sas_file(c.path, cols, c.blank));
      break;
    case Form::csv:
      write_csv_file(c.path, cols, c.blank);
      break;
    case Form::parquet:
      // Nothing is on disk yet at this point; the query waits in the list until write_cases()
      // hands them all over.
      parquet.emplace_back(c.path, parquet_select(cols, c.blank));
      break;
  }
}

// A fed column with what stands in for it.
std::set<string> with_stand_ins(const OptionalColumn& c) {
  // Takes away the column, its equivalents and its substitutes together, so that nothing is left
  // to read in its place and the expected gap names no fallback.
  std::set<string> out{string(c.column)};
  for (std::string_view s : c.alike) out.emplace(s);
  for (std::string_view s : c.instead) out.emplace(s);
  return out;
}

// The cells a stand-in would fill where they are blank: the columns it stands in for, and those
// read in their place before it.
std::set<string> filled_by(std::span<const OptionalColumn> table, const OptionalColumn& stand_in) {
  std::set<string> out;
  // Suppose T is fed with the substitutes A and then B. For B this gives T and A, since B is
  // consulted only when both are blank; for A it gives T alone.
  for (std::string_view target : stand_in.instead) {
    out.emplace(target);
    const OptionalColumn* fed = entry(table, target);
    if (fed == nullptr) continue;
    for (std::string_view before : fed->instead) {
      if (before == stand_in.column) break;
      out.emplace(before);
    }
  }
  return out;
}

// Writes every case's file, and each LPR3 pair's partner files, whole but for `partner_blank`.
void write_cases(const std::vector<Case>& cases, const fs::path& dir, const std::set<string>& partner_blank = {}) {
  // Gathers queries from the cases and from the partner files alike, so the Parquet writer has to
  // be called last, after both loops.
  std::vector<std::pair<fs::path, string>> parquet;
  for (const Case& c : cases) write_case(c, parquet);
  for (const bool is_parquet : {false, true}) {
    for (const string name : {"KONTAKTER_2015", "KONTAKT_2015"}) {
      const string ext = is_parquet ? ".parquet" : ".sas7bdat";
      // Reuses the case with nothing left out as the model for the partner file. Each test
      // therefore has to add a whole case for both LPR3 files in both forms.
      const auto whole =
          std::ranges::find_if(cases, [&](const Case& c) { return c.out.empty() && c.reader->file == name + ext; });
      ASSERT_NE(whole, cases.end());
      // Writes the partner with all its columns, blanking only the cells asked for. Names that the
      // file does not have match nothing, so one set can serve both files of the pair.
      write_case(Case{whole->reader, {}, dir / ("full_" + name + ext), partner_blank}, parquet);
    }
  }
  ingest_test::write_parquet(parquet);
}

}  // namespace

// Each entry is one of three uses, with what that use needs; a stand-in's column speaks for it.
TEST(OptionalColumns, EveryTableSaysWhatEachColumnIs) {
  const fs::path dir = ingest_test::scratch("optional_columns_tables");
  // The relation tables have no reader entry in this walk, so their declarations are added by hand
  // to be checked with the rest.
  std::vector<std::pair<string, std::span<const OptionalColumn>>> tables = {
      {"relation tables", cbi::relation_optional_columns()}};
  for (const auto& readers :
       {vital_readers(), bef_readers(), background_readers(), cost_source_readers(), lpr_readers(dir)}) {
    // The reader entries are gone once this loop ends. The name is copied, and the table view
    // remains usable because its entries are not stored in the reader.
    for (const Reader& r : readers) tables.emplace_back(r.name, r.table);
  }
  for (const auto& [name, table] : tables) {
    SCOPED_TRACE(name);
    std::set<std::string_view> seen;
    for (const OptionalColumn& c : table) {
      SCOPED_TRACE(c.column);
      // A repeated name would be partly ignored elsewhere, because entry() stops at the first
      // match.
      EXPECT_TRUE(seen.insert(c.column).second) << "declared twice";
      switch (c.use) {
        case ColumnUse::feeds:
          EXPECT_FALSE(c.text.empty()) << "what the results lose";
          // Substitutes and the text about them go together: either both are given or neither is.
          EXPECT_EQ(c.instead.empty(), c.instead_text.empty()) << "what reading a stand-in loses";
          break;
        case ColumnUse::unused:
          EXPECT_FALSE(c.text.empty()) << "why no result changes";
          EXPECT_TRUE(c.alike.empty() && c.instead.empty());
          break;
        case ColumnUse::stands_in:
          EXPECT_FALSE(c.text.empty()) << "what the rows whose cell it fills lose without it";
          ASSERT_FALSE(c.instead.empty()) << "the columns it stands in for";
          for (std::string_view target : c.instead) {
            const OptionalColumn* fed = entry(table, target);
            if (fed == nullptr) continue;  // a column of the pair's other file
            EXPECT_EQ(fed->use, ColumnUse::feeds) << target;
            EXPECT_TRUE(std::ranges::find(fed->alike, c.column) != fed->alike.end() ||
                        std::ranges::find(fed->instead, c.column) != fed->instead.end())
                << target << " does not name it";
          }
          break;
      }
    }
  }
}

TEST(OptionalColumns, EveryReaderNamesTheColumnsItsResultsLose) {
  const fs::path dir = ingest_test::scratch("optional_columns_walk");
  std::vector<Reader> readers;
  for (auto&& group : {vital_readers(), bef_readers(), background_readers(), cost_source_readers(), lpr_readers(dir)}) {
    std::ranges::copy(group, std::back_inserter(readers));
  }
  // Every reader's fixture covers its whole table, and nothing the table does not declare.
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    std::set<string> fixture, table;
    // Required columns have no declared name and are passed over, since the table lists optional
    // ones only.
    for (const Col& c : r.columns) {
      if (!c.declared.empty()) fixture.insert(c.declared);
    }
    for (const OptionalColumn& c : r.table) table.emplace(c.column);
    // Equality of the sets works both ways: a declared column without a fixture fails, and so does
    // a fixture column with a declared name the table does not know.
    EXPECT_EQ(fixture, table);
  }

  std::vector<Case> cases;
  for (const Reader& r : readers) {
    const auto add = [&](std::set<string> out, const string& tag) {
      // Many cases use the same file name, and some readers take meaning from it, so each case
      // gets a numbered folder of its own instead of a changed name.
      const fs::path folder = dir / (std::to_string(cases.size()) + tag);
      fs::create_directories(folder);
      cases.push_back({&r, std::move(out), folder / r.file});
    };
    add({}, "_whole");
    for (const OptionalColumn& c : r.table) {
      add({string(c.column)}, "_without");
      const bool keyed = c.column == "CPR_BARN";  // the person: one of its names must stay
      // A second case is made only for fed columns that have something to fall back on. For the
      // others it would repeat the case just added.
      if (c.use == ColumnUse::feeds && !(c.alike.empty() && c.instead.empty()) && !keyed) {
        add(with_stand_ins(c), "_with_stand_ins");
      }
    }
  }
  // All files are written before any is read, because an LPR3 case also needs its partner file.
  write_cases(cases, dir);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader->name + " without " + (c.out.empty() ? string("nothing") : *c.out.begin()) +
                 (c.out.size() > 1 ? " and what stands in for it" : ""));
    const std::vector<string> got = named(c.reader->read(c.path, c.out));
    // The expected names come from the declarations, the actual ones from the reader. Order counts
    // as well: gaps must appear in table order, and the whole file must produce none.
    EXPECT_EQ(got, declared_gaps(c.reader->table, c.out));
    if (c.out.size() != 1) continue;
    // Alone, a column is named exactly when its results need it and nothing gives the same.
    const OptionalColumn& left_out = *entry(c.reader->table, *c.out.begin());
    const bool named_alone = left_out.use == ColumnUse::feeds && left_out.alike.empty();
    EXPECT_EQ(got.size(), named_alone ? 1u : 0u);
  }
}

// Without a stand-in, a file whose row has a blank cell the stand-in would have filled is named
// with the stand-in and that row, in every form; the walk above shows that a file whose cells are
// all filled passes unnamed. A stand-in for the person column stands in for the column as a whole:
// a row with a blank person is dropped whatever the stand-in.
TEST(OptionalColumns, EveryReaderNamesAStandInARowNeeded) {
  const fs::path dir = ingest_test::scratch("optional_columns_stand_ins");
  std::vector<Reader> readers;
  for (auto&& group : {vital_readers(), bef_readers(), background_readers(), cost_source_readers(), lpr_readers(dir)}) {
    std::ranges::copy(group, std::back_inserter(readers));
  }
  std::vector<Case> cases;
  std::set<string> partner_blank;  // the cells of the pair's other file a stand-in fills
  std::size_t stand_ins = 0;
  for (const Reader& r : readers) {
    const auto add = [&](std::set<string> out, std::set<string> blank) {
      const fs::path folder = dir / std::to_string(cases.size());
      fs::create_directories(folder);
      cases.push_back({&r, std::move(out), folder / r.file, std::move(blank)});
    };
    // This case is not read for itself; write_cases() needs it as the model for the partner files.
    add({}, {});
    for (const OptionalColumn& c : r.table) {
      if (c.use != ColumnUse::stands_in || c.instead.front() == "CPR_BARN") continue;
      std::set<string> blank = filled_by(r.table, c);
      for (const string& b : blank) {
        // A name this table does not know belongs to the pair's other file, so it has to be blank
        // there. This runs before the set is moved into the case, which empties it.
        if (entry(r.table, b) == nullptr) partner_blank.insert(b);
      }
      add({string(c.column)}, std::move(blank));
      ++stand_ins;
    }
  }
  EXPECT_EQ(stand_ins, 17u);  // MFR (3) and KONTAKT (2) in each form, KONTAKTER's 1 and the hospital drugs' 2
  write_cases(cases, dir, partner_blank);
  // A blank SAS7BDAT text is a code of its own, the empty one, so a blank HENVISNINGSMAADE calls on
  // no PRIORITET there; only a missing cell (Parquet) does.
  const std::set<std::pair<string, string>> never_called = {{"LPR3 KONTAKTER SAS7BDAT", "PRIORITET"}};
  for (const Case& c : cases) {
    if (c.out.empty()) continue;
    const string column = *c.out.begin();
    SCOPED_TRACE(c.reader->name + " without " + column);
    const std::vector<cbc::ColumnGap> got = c.reader->read(c.path, c.out);
    if (never_called.contains({c.reader->name, column})) {
      EXPECT_THAT(named(got), ::testing::IsEmpty());
      continue;
    }
    ASSERT_EQ(named(got), std::vector<string>{"missing_column_" + platform::text::to_ascii_lower(column)});
    // The fixture has a single row, so the count in the text must be 1; the test leaves the
    // wording after "blank" open.
    EXPECT_TRUE(got.front().loses.starts_with("1 row(s) with a blank ")) << got.front().loses;
  }
}
