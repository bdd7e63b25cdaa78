// End to end: a synthetic delivery of a few thousand persons in every form, each file opened
// with an independent reader and with the program's own readers, the demo configuration
// pointed at it, and varnak_cli's prematch, analyze and run-all run on it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cohort_builder_common/utils.hpp"
#include "cohort_builder_ingest/bef_reader.hpp"
#include "cohort_builder_ingest/covariate_readers.hpp"
#include "cohort_builder_ingest/population_io.hpp"
#include "cohort_builder_ingest/vital_readers.hpp"
#include "e2e_support.hpp"
#include "platform/csv/csv.hpp"
#include "platform/parquet/reader.hpp"
#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"
#include "sas7bdat/reader.hpp"
#include "study_config/loader.hpp"
#include "study_config/paths.hpp"
#include "study_config/resolved_config.hpp"
#include "support/run_program.hpp"
#include "support/scratch.hpp"
#include "synth_registers/tests/readback.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using synth_registers::testing::read_sas;
using synth_registers::testing::SasTable;
using synth_registers::testing::Value;

// The delivery every test below works on (see e2e_support.hpp).
class EndToEnd : public ::testing::Test {
 protected:
  static std::vector<Json> files(const std::string& form) { return e2e::files(form); }
  static fs::path data(const std::string& relative) { return e2e::data(relative); }
};

// The cell as our reader decodes it, in the terms libreadstat reports: text, or the stored
// number (dates and date-times as SAS day and second counts).
Value our_cell(const sas7bdat::SasValue& v) {
  using namespace sas7bdat;
  // The text is copied into a string of its own, so the returned Value does not depend on the
  // storage the decoded cell looks into.
  if (const auto* t = std::get_if<SasText>(&v)) return std::string(t->view());
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int32_t>(&v)) return static_cast<double>(*i);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<SasDate>(&v)) {
    // Adding the offset moves the count from the Unix epoch to SAS's own, 1960-01-01, and the
    // division turns seconds into days: 1970-01-01 is 0 seconds here and becomes day 3653.
    // Date-times below take the same shift but stay in seconds.
    return static_cast<double>(d->value.seconds + k_sas_epoch_offset_seconds) / 86400.0;
  }
  if (const auto* d = std::get_if<SasDateTime>(&v)) {
    return static_cast<double>(d->seconds + k_sas_epoch_offset_seconds) + d->nanos / 1e9;
  }
  // What matched none of the types above, such as a missing value, becomes monostate, which is
  // equal only to another monostate. A missing cell therefore never passes for a zero or an empty
  // text.
  return std::monostate{};
}

// Takes the row counts from the delivery manifest and the cells from libreadstat, then walks our
// row reader through the same file in step with the independent rows. The checks go from coarse to
// fine, row count, column names, cells, so that the first failure tells at which level the readers
// part.
TEST_F(EndToEnd, EverySasFileReadsAlikeWithReadstatAndWithOurReader) {
  const auto list = files("sas7bdat");
  // A lower bound on the list, because with an empty list the loop below would check nothing and
  // the test would still pass.
  ASSERT_GT(list.size(), 100u);
  std::set<std::string> encodings;
  for (const Json& e : list) {
    const std::string path = e["path"];
    std::string error;
    const auto independent = read_sas(data(path), &error);
    ASSERT_TRUE(independent.has_value()) << path << ": " << error;
    ASSERT_EQ(static_cast<long long>(independent->rows.size()), e["rows"].get<long long>()) << path;
    encodings.insert(independent->encoding);

    auto reader = sas7bdat::open_sas_file(data(path));
    ASSERT_TRUE(reader.has_value()) << path << ": " << reader.error().to_string();
    // Fatal, unlike the name check after it: the loops below use the independent column index on
    // our reader's columns and cells.
    ASSERT_EQ(reader->column_count(), independent->columns.size()) << path;
    for (std::size_t c = 0; c < independent->columns.size(); ++c) {
      EXPECT_EQ(reader->columns()[c].name, independent->columns[c]) << path;
    }
    auto rows = sas7bdat::new_row_reader(*reader);
    ASSERT_TRUE(rows.has_value()) << path << ": " << rows.error().to_string();
    std::size_t r = 0;
    std::string scratch;
    for (;;) {
      auto row = rows->next_row();
      ASSERT_TRUE(row.has_value()) << path << " row " << r << ": " << row.error().to_string();
      // Two levels are unwrapped here: an error in the outer value is a failed read and has
      // stopped the test above, while an empty inner value is the normal end of the file.
      if (!*row) break;
      // Must come before the cell loop, which indexes the independent rows with r. A reader that
      // yields too many rows stops here; one that yields too few is caught by the count after the
      // loop.
      ASSERT_LT(r, independent->rows.size()) << path;
      for (std::size_t c = 0; c < independent->columns.size(); ++c) {
        auto cell = sas7bdat::column_slice(**row, c);
        ASSERT_TRUE(cell.has_value()) << path;
        // One scratch buffer serves the whole file. That works because our_cell copies text out
        // before the next decode_cell call can write to the buffer again.
        const Value ours = our_cell(sas7bdat::decode_cell(*cell, scratch));
        const Value& theirs = independent->rows[r][c];
        // Two numbers may differ by a millionth of the expected value, or by 0.000001 when that
        // value is below 1: 0.25 allows 0.000001 and 50,000 allows 0.05. Every other pairing needs
        // exact equality, so a number against a missing value or a text fails.
        if (const auto* n = std::get_if<double>(&theirs); n != nullptr && std::holds_alternative<double>(ours)) {
          EXPECT_NEAR(std::get<double>(ours), *n, 1e-6 * std::max(1.0, std::abs(*n)))
              << path << " row " << r << " column " << independent->columns[c];
        } else {
          EXPECT_EQ(ours, theirs) << path << " row " << r << " column " << independent->columns[c];
        }
      }
      ++r;
    }
    EXPECT_EQ(r, independent->rows.size()) << path;
  }
  // Equality of the whole set makes sure that both encodings really occur in the delivery, so both
  // decoding paths were exercised, and that no third one slipped in.
  EXPECT_EQ(encodings, (std::set<std::string>{"UTF-8", "WINDOWS-1252"}));
}

// A Parquet cell as text, the same way for both readers: null as nothing, dates as YYYY-MM-DD,
// numbers in their shortest form.
std::optional<std::string> our_parquet_cell(const platform::columnar::Array& a, std::int64_t i) {
  using platform::columnar::TypeId;
  // Has to come first: the value stored in a null slot means nothing and must not be read. The
  // empty optional equals what duckdb_cell gives for a JSON null.
  if (a.is_null(i)) return std::nullopt;
  switch (a.type().id()) {
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      return std::string(a.string_value(i));
    case TypeId::Int32:
      return std::to_string(a.value<std::int32_t>(i));
    case TypeId::Int64:
      return std::to_string(a.value<std::int64_t>(i));
    case TypeId::Float64:
      return fmt::format("{}", a.value<double>(i));
    case TypeId::Date32:
      return platform::text::date_text(cohort_builder_common::date_from_unix_days(a.value<std::int32_t>(i)));
    case TypeId::Timestamp: {  // whole seconds, as the generator writes them
      static constexpr std::int64_t kPerSecond[] = {1, 1'000, 1'000'000, 1'000'000'000};
      // The unit's numeric value picks the divisor, so the table must follow the order of the
      // enumerators: seconds, milliseconds, microseconds, nanoseconds. 5,000 in milliseconds gives
      // 5 seconds.
      const std::int64_t s = a.value<std::int64_t>(i) / kPerSecond[static_cast<int>(a.type().unit())];
      // Rounds down also before 1970, where plain division would round towards zero. For s = -1 it
      // gives -((1 + 86399) / 86400) = -1 day, and rest is 86399, so the text reads 1969-12-31
      // 23:59:59. For s = -86400 it gives -1 day and rest 0.
      const std::int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
      const std::int64_t rest = s - days * 86400;
      return fmt::format(
          "{} {:02}:{:02}:{:02}",
          platform::text::date_text(cohort_builder_common::date_from_unix_days(static_cast<std::int32_t>(days))),
          rest / 3600, rest / 60 % 60, rest % 60);
    }
    default:
      // A type without a case yields a text that names it, so the mismatch in the test shows which
      // type needs handling here.
      return "unexpected type " + a.type().to_string();
  }
}

// Brings the script's JSON into the same text as our_parquet_cell. Dates and timestamps arrive as
// strings and pass through unchanged, whole numbers go through to_string, and the rest use the
// same fmt call as the Float64 case, so equal doubles give equal text.
std::optional<std::string> duckdb_cell(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return fmt::format("{}", v.get<double>());
}

TEST_F(EndToEnd, EveryParquetFileReadsAlikeWithDuckDbAndWithOurReader) {
  const auto list = files("parquet");
  ASSERT_GT(list.size(), 30u);
  // All rows of the first file of each register are compared cell by cell; the others by shape.
  std::set<std::string> registers_seen;
  // The script comes first, then the tools directory, then the files. A leading "+" on a file asks
  // for its cell values as well as its shape.
  std::vector<std::string> args = {E2E_READ_PARQUET, E2E_NODE_TOOLS};
  for (const Json& e : list) {
    // insert reports true just the first time a register name is added, which picks that
    // register's first file in manifest order for the cell comparison.
    const bool values = registers_seen.insert(e["register"].get<std::string>()).second;
    args.push_back((values ? "+" : "") + data(e["path"]).string());
  }
  // One Node process handles the whole list and prints a single JSON object with an entry per
  // file, so its output is parsed once and looked up by path in the loop below.
  const ProgramRun result = run_program("node", args, e2e::run_dir());
  ASSERT_EQ(result.status, 0) << result.err;
  const Json read = Json::parse(result.out);
  std::size_t cells = 0;
  for (const Json& e : list) {
    const std::string path = data(e["path"]).string();
    // The key is the path as passed to the script, without the "+". The entry has to exist, since
    // read is const and operator[] on a const JSON object does not add a missing key.
    const Json& duck = read[path];
    ASSERT_FALSE(duck.contains("error")) << path << ": " << duck["error"];
    EXPECT_EQ(duck["rows"], e["rows"]) << path;
    EXPECT_EQ(duck["columns"], e["columns"]) << path;

    auto table = platform::parquet::read_table(path);
    ASSERT_TRUE(table.has_value()) << path << ": " << table.error().to_string();
    // Fatal because the cell loop uses our row number to index DuckDB's values.
    ASSERT_EQ(table->num_rows(), e["rows"].get<std::int64_t>()) << path;
    std::vector<std::string> names;
    for (const auto& f : table->schema->fields) names.push_back(f.name);
    EXPECT_EQ(Json(names), e["columns"]) << path;
    if (!duck.contains("values")) continue;
    // r counts through the whole table while i starts again in each batch. With batches of 1,000
    // and 500 rows, the second batch's i = 0 is r = 1000, the position in DuckDB's single list of
    // rows.
    std::size_t r = 0;
    for (const auto& batch : table->batches) {
      for (std::int64_t i = 0; i < batch.num_rows; ++i, ++r) {
        for (std::size_t c = 0; c < batch.columns.size(); ++c) {
          EXPECT_EQ(our_parquet_cell(batch.columns[c], i), duckdb_cell(duck["values"][r][c]))
              << path << " row " << r << " column " << names[c];
          ++cells;
        }
      }
    }
  }
  // Shows that the cell comparison took place: if the script returned no values, the loop would
  // skip to the next file each time and leave the count at 0.
  EXPECT_GT(cells, 10000u);
}

// Reads the first record as the header and compares it with the manifest's columns, then counts
// the remaining records. The values themselves are not compared here; the rows are checked for
// field count and valid UTF-8.
TEST_F(EndToEnd, EveryCsvFileReadsWithOurCsvReader) {
  const auto list = files("csv");
  ASSERT_GT(list.size(), 50u);
  for (const Json& e : list) {
    const std::string path = e["path"];
    auto source = platform::csv::FileSource::open(data(path));
    ASSERT_TRUE(source.has_value()) << path;
    platform::csv::RecordReader reader(*source);
    platform::csv::Record record;
    auto first = reader.next(record);
    ASSERT_TRUE(first.has_value() && *first) << path;
    std::vector<std::string> header;
    // The names are copied into strings because the same record object is filled again by the next
    // read.
    for (std::size_t i = 0; i < record.size(); ++i) header.emplace_back(record[i]);
    EXPECT_EQ(Json(header), e["columns"]) << path;
    long long rows = 0;
    for (;;) {
      auto more = reader.next(record);
      ASSERT_TRUE(more.has_value()) << path << ": " << more.error().message();
      if (!*more) break;
      ++rows;
      // A row with more or fewer fields than the header, as a badly quoted separator or line break
      // would produce, stops the test at the line the reader reports.
      ASSERT_EQ(record.size(), header.size()) << path << " line " << record.line;
      for (std::size_t i = 0; i < record.size(); ++i) {
        ASSERT_TRUE(platform::text::is_valid_utf8(record[i])) << path << " line " << record.line;
      }
    }
    EXPECT_EQ(rows, e["rows"].get<long long>()) << path;
  }
}

// The register readers read every register file in every form it comes in; the forms of one
// file give the same records, and every row the generator wrote is read.
namespace ingest = cohort_builder_ingest;

// Unwraps a reader's result by moving the value out. On an error it records a failure and returns
// a default-made value, so the caller carries on with, for instance, an empty vector. It uses
// EXPECT because ASSERT cannot stand in a function that returns a value.
template <class Result>
auto value_or_fail(Result&& r, const std::string& what) {
  EXPECT_TRUE(r.has_value()) << what << ": " << (r.has_value() ? std::string() : r.error().to_string());
  using Value = typename std::remove_cvref_t<Result>::value_type;
  return r.has_value() ? std::move(*r) : Value();
}

// A SAS7BDAT file has no missing text, only blank text, which the SAS form reads as an empty
// value and the CSV and Parquet forms as none: compare them as none.
ingest::BefRecord blank_text_as_none(ingest::BefRecord r) {
  // r is a copy, so the resets leave the caller's record alone. Just these fields are treated; a
  // blank in a field outside the list would show up as a difference between the forms.
  for (auto* f : {&r.CIVST, &r.KOM, &r.REG, &r.FAMILIE_ID, &r.AEGTE_ID, &r.SAMBO_ID, &r.MOR_ID, &r.FAR_ID, &r.CPRTJEK,
                  &r.CPRTYPE}) {
    if (*f && (*f)->empty()) f->reset();
  }
  return r;
}

// The name of the first field in which two BEF records differ, or nothing.
std::string bef_difference(const ingest::BefRecord& x, const ingest::BefRecord& y) {
  const ingest::BefRecord a = blank_text_as_none(x);
  const ingest::BefRecord b = blank_text_as_none(y);
// Each use expands to a comparison that returns the field's name at the first difference, so the
// order of the list decides which name is reported. A field added to BefRecord has to be added
// here too, or a difference in it goes unnoticed.
#define VARNAK_BEF_FIELD(f) \
  if (a.f != b.f) return #f;
  VARNAK_BEF_FIELD(PNR)
  VARNAK_BEF_FIELD(KOEN) VARNAK_BEF_FIELD(ALDER) VARNAK_BEF_FIELD(FOED_DAG) VARNAK_BEF_FIELD(CIVST)
      VARNAK_BEF_FIELD(KOM) VARNAK_BEF_FIELD(REG) VARNAK_BEF_FIELD(ANTPERSH) VARNAK_BEF_FIELD(ANTBOERNH)
          VARNAK_BEF_FIELD(ANTPERSF) VARNAK_BEF_FIELD(ANTBOERNF) VARNAK_BEF_FIELD(HUSTYPE)
              VARNAK_BEF_FIELD(FAMILIE_TYPE) VARNAK_BEF_FIELD(FAMILIE_ID) VARNAK_BEF_FIELD(FM_MARK)
                  VARNAK_BEF_FIELD(AEGTE_ID) VARNAK_BEF_FIELD(SAMBO_ID) VARNAK_BEF_FIELD(MOR_ID)
                      VARNAK_BEF_FIELD(FAR_ID) VARNAK_BEF_FIELD(OPR_LAND) VARNAK_BEF_FIELD(IE_TYPE)
                          VARNAK_BEF_FIELD(STATSB) VARNAK_BEF_FIELD(BOP_VFRA) VARNAK_BEF_FIELD(CIV_VFRA)
                              VARNAK_BEF_FIELD(PLADS) VARNAK_BEF_FIELD(CPRTJEK) VARNAK_BEF_FIELD(CPRTYPE)
                                  VARNAK_BEF_FIELD(VERSION)
#undef VARNAK_BEF_FIELD
                                      return {};
}

TEST_F(EndToEnd, EveryRegisterFileReadsWithOurRegisterReaders) {
  // The forms of each file, by register and file stem.
  std::map<std::pair<std::string, std::string>, std::map<std::string, Json>> files_by_stem;
  for (const auto& e : e2e::delivery_manifest()["files"]) {
    const fs::path p(e["path"].get<std::string>());
    // Entries sharing a register and a file stem are one file in several forms, so X.csv and
    // X.parquet of the same register land under one key with two forms.
    files_by_stem[{e["register"], p.stem().string()}][e["form"]] = e;
  }
  auto rows_of = [](const Json& e) { return e["rows"].get<std::size_t>(); };
  // Handed to the readers that take a row filter; it accepts every row, so their counts can be
  // held against the number the generator wrote.
  auto keep_all = [](const auto&) { return true; };
  std::set<std::string> registers_read;

  for (const auto& [key, forms] : files_by_stem) {
    const auto& [reg, stem] = key;
    auto path = [&](const std::string& form) { return data(forms.at(form)["path"]); };
    auto csv_file = [&](const std::string& form) {
      auto f = platform::csv::FileSource::open(path(form));
      EXPECT_TRUE(f.has_value()) << path(form);
      return std::move(*f);
    };
    if (reg == "BEF") {
      std::vector<std::vector<ingest::BefRecord>> read;
      // The map yields the forms in name order, so with csv, parquet and sas7bdat read[0] holds
      // the CSV records, and the "form" number in a failure message counts from there.
      for (const auto& [form, e] : forms) {
        std::vector<ingest::BefRecord> records;
        // The callback receives each record as an rvalue and moves it into the list; returning an
        // empty expected tells the reader to go on. The count check that follows shows that no row
        // was held back.
        auto n = ingest::for_each_bef_record(path(form), std::nullopt, std::nullopt, std::nullopt, nullptr,
                                             [&](ingest::BefRecord&& r) -> std::expected<void, ingest::BefReadError> {
                                               records.push_back(std::move(r));
                                               return {};
                                             });
        ASSERT_TRUE(n.has_value()) << path(form) << ": " << n.error().to_string();
        EXPECT_EQ(records.size(), rows_of(e)) << path(form);
        read.push_back(std::move(records));
      }
      ASSERT_EQ(read.size(), 3u) << stem;
      // Comparing the other forms with the first is enough, as two forms equal to the first are
      // equal to each other. The size check comes before the loop that indexes both lists.
      for (std::size_t f = 1; f < read.size(); ++f) {
        ASSERT_EQ(read[f].size(), read[0].size()) << stem;
        for (std::size_t i = 0; i < read[0].size(); ++i) {
          ASSERT_EQ(bef_difference(read[0][i], read[f][i]), "") << stem << " row " << i << " form " << f;
        }
      }
    } else if (reg == "VNDS" || reg == "DOD" || reg == "DODSAARS" || reg == "DODSAASG") {
      // For these registers the SAS form is read and its row count compared. Exactly one of the
      // four branches below runs, and n stays 0 if its reader fails.
      const std::size_t rows = rows_of(forms.at("sas7bdat"));
      std::size_t n = 0;
      if (reg == "VNDS") n = value_or_fail(ingest::read_vnds_sas(path("sas7bdat"), nullptr), stem).size();
      if (reg == "DOD") n = value_or_fail(ingest::read_dod_sas(path("sas7bdat"), nullptr), stem).size();
      if (reg == "DODSAARS") n = value_or_fail(ingest::read_dodsaars_sas(path("sas7bdat"), nullptr), stem).size();
      if (reg == "DODSAASG") n = value_or_fail(ingest::read_dodsaasg_sas(path("sas7bdat"), nullptr), stem).size();
      EXPECT_EQ(n, rows) << stem;
    } else if (reg == "AKM" || reg == "UDDF" || reg == "MFR") {
      // The three forms in file order: the same rows, and the same values in the fields all of
      // them carry (SOURCE_TABLE stands only in the CSV and Parquet forms).
      auto three_forms = [&](auto read_sas, auto read_csv, auto read_parquet, auto key) {
        // The CSV reader takes an opened source, the other two a path. The fatal checks below
        // return from this lambda, not from the test, so the remaining files are still read.
        auto sas = value_or_fail(read_sas(path("sas7bdat"), keep_all, nullptr), stem);
        auto csv = value_or_fail(read_csv(csv_file("csv"), keep_all, nullptr), stem);
        auto parquet = value_or_fail(read_parquet(path("parquet"), keep_all, nullptr), stem);
        ASSERT_EQ(sas.size(), rows_of(forms.at("sas7bdat"))) << stem;
        ASSERT_EQ(csv.size(), sas.size()) << stem;
        ASSERT_EQ(parquet.size(), sas.size()) << stem;
        for (std::size_t i = 0; i < sas.size(); ++i) {
          EXPECT_EQ(key(sas[i]), key(csv[i])) << stem << " row " << i << " (CSV)";
          EXPECT_EQ(key(sas[i]), key(parquet[i])) << stem << " row " << i << " (Parquet)";
        }
      };
      if (reg == "AKM") {
        three_forms(ingest::read_akm_sas, ingest::read_akm_csv, ingest::read_akm_parquet,
                    [](const ingest::AkmCsvRecord& r) {
                      // std::tie builds a tuple of references into the record. That is sound
                      // because r refers to an element of a vector that outlives the comparison.
                      return std::tie(r.PNR, r.YEAR, r.SOCIO_STATUS, r.BRANCHE, r.AARSLON);
                    });
      } else if (reg == "UDDF") {
        three_forms(ingest::read_uddf_sas, ingest::read_uddf_csv, ingest::read_uddf_parquet,
                    [](const ingest::UddfCsvRecord& r) {
                      return std::tie(r.PNR, r.YEAR, r.UDD_LEVEL, r.UDD_SOURCE, r.UDD_INSTITUTION);
                    });
      } else {
        three_forms(ingest::read_mfr_sas, ingest::read_mfr_csv, ingest::read_mfr_parquet, [](ingest::MfrRecord r) {
          // Here the record is taken by value, since a field is cleared before the whole record is
          // compared; the vectors keep their originals.
          r.source_table.reset();
          return r;
        });
      }
    } else if (reg.starts_with("POPULATION")) {
      // The last digit of the register name gives the kind: POPULATION1 becomes 0 and POPULATION4
      // becomes 3. The enumerators of PopulationKind must therefore stay numbered from 0 in that
      // order.
      const auto kind = static_cast<ingest::PopulationKind>(reg.back() - '1');
      auto sas = value_or_fail(ingest::read_population_persons(path("sas7bdat"), kind), stem);
      auto parquet = value_or_fail(ingest::read_population_persons(path("parquet"), kind), stem);
      EXPECT_EQ(sas.total_rows, rows_of(forms.at("sas7bdat"))) << stem;
      // One person per row: a row dropped or merged with another on reading would make the two
      // counts differ.
      EXPECT_EQ(sas.persons.size(), sas.total_rows) << stem;
      EXPECT_EQ(sas.persons, parquet.persons) << stem;
    } else if (reg.starts_with("RELATIONSTABEL")) {
      const auto kind =
          reg.ends_with("POP4") ? ingest::PopulationKind::Population4 : ingest::PopulationKind::Population2;
      auto sas = value_or_fail(ingest::read_relation_tables(path("sas7bdat"), kind), stem);
      auto parquet = value_or_fail(ingest::read_relation_tables(path("parquet"), kind), stem);
      EXPECT_EQ(sas.size(), rows_of(forms.at("sas7bdat"))) << stem;
      EXPECT_TRUE(sas == parquet) << stem;
    } else if (reg == "PUBLIC_STATS") {
      EXPECT_EQ(value_or_fail(ingest::read_population_stat_rows(path("csv")), stem).size(), rows_of(forms.at("csv")));
    } else {
      // Registers without a branch above, such as LMDB or LPR2_ADM, are passed over and not
      // counted as read.
      continue;
    }
    registers_read.insert(reg);
  }
  // BEF, the four SAS-only registers, AKM, UDDF and MFR, four populations, two relation tables and
  // PUBLIC_STATS: 1 + 4 + 3 + 4 + 2 + 1 = 15. A register absent from the delivery lowers the
  // count, and a new branch above raises it.
  EXPECT_EQ(registers_read.size(), 15u);
}

// Every path key of the demo configuration names exactly the generated files of its register.
TEST_F(EndToEnd, DemoConfigurationNamesEveryRegisterExactly) {
  auto loaded = study_config::load_pipeline_config(E2E_DEMO_CONFIG);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  const study_config::PipelineConfig config = study_config::resolve_pipeline_config(*loaded);
  const auto& pf = *config.population_files;
  const auto& cohort = config.cohort;
  const auto& lpr = *config.components.lpr;
  const auto& hd = *config.components.hospital_drugs;
  const auto& ps = *config.components.primary_sector;
  // Pairs each path from the configuration with the register name used in the manifest. A new path
  // key is checked only once it has a line here.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {*pf.population1, "POPULATION1"},
      {*pf.population2, "POPULATION2"},
      {*pf.population3, "POPULATION3"},
      {*pf.population4, "POPULATION4"},
      {*pf.relation_pop2, "RELATIONSTABEL_POP2"},
      {*pf.relation_pop4, "RELATIONSTABEL_POP4"},
      {*pf.public_stats_csv, "PUBLIC_STATS"},
      {cohort.bef->source_path, "BEF"},
      {cohort.vnds->source_path, "VNDS"},
      {cohort.dod->source_path, "DOD"},
      {cohort.dodsaars->source_path, "DODSAARS"},
      {cohort.dodsaasg->source_path, "DODSAASG"},
      {cohort.akm->source_path, "AKM"},
      {cohort.uddf->source_path, "UDDF"},
      {cohort.mfr->source_path, "MFR"},
      {lpr.lpr2_admissions_path, "LPR2_ADM"},
      {lpr.lpr2_visits_path, "LPR2_BES"},
      {*lpr.lpr2_diagnoses_path, "LPR2_DIAG"},
      {lpr.lpr3_kontakter_path, "LPR3_KONTAKTER"},
      {lpr.lpr3_kontakt_path, "LPR3_KONTAKT"},
      {*lpr.lpr3_diagnoser_path, "LPR3_DIAGNOSER"},
      {*lpr.lpr3_diagnose_path, "LPR3_DIAGNOSE"},
      {config.components.prescriptions->source_path, "LMDB"},
      {hd.source_path, "INDBERETNINGMEDPRIS"},
      {*hd.lookup_path, "LAEGEMIDDEL"},
      {ps.sssy_path, "SSSY"},
      {*ps.sysi_path, "SYSI"},
      {*ps.ssko_path, "SSKO"},
  };
  const auto roots = study_config::collect_base_roots(config.base_path, config.base_paths);
  const fs::path before = fs::current_path();
  // The expected paths start with "demo-data/", relative to the run directory, so the expansion
  // has to happen from there. The working directory belongs to the whole process, hence the saved
  // path.
  fs::current_path(e2e::run_dir());
  for (const auto& [spec, reg] : keys) {
    std::set<std::string> expected;
    for (const auto& e : e2e::delivery_manifest()["files"]) {
      // The demo configuration points at the SAS form, except for PUBLIC_STATS, which it reads as
      // CSV.
      const bool form = e["form"] == (reg == "PUBLIC_STATS" ? "csv" : "sas7bdat");
      if (e["register"] == reg && form) expected.insert("demo-data/" + e["path"].get<std::string>());
    }
    auto found = study_config::expand_path_spec(roots, spec, std::nullopt);
    ASSERT_TRUE(found.has_value()) << spec << ": " << found.error().to_string();
    // Compared as sets, so order does not matter and both directions are covered: a file the
    // pattern misses fails, and so does one it takes from another register, such as a DODSAARS
    // file under the key for DOD.
    EXPECT_EQ(std::set<std::string>(found->begin(), found->end()), expected) << spec;
    // Without this, a register missing from the manifest could match a pattern that finds nothing,
    // as two empty sets are equal.
    EXPECT_FALSE(expected.empty()) << reg;
  }
  fs::current_path(before);
}

}  // namespace

namespace {

// The tables the prematch stage hands to the analysis stage.
constexpr const char* kHandOff[] = {"core/cohort_base.arrow", "core/scd_results.arrow", "core/cohort_analysis.arrow",
                                    "core/component_panel.arrow", "core/residence_periods.arrow"};

class DemoRun : public EndToEnd {
 protected:
  // Runs before each test, so tables and manifests found afterwards come from that test's own run.
  // Removing a directory that does not exist is not an error.
  void SetUp() override { fs::remove_all(e2e::run_dir() / "demo-output"); }
  static ProgramRun cli(const std::vector<std::string>& args) {
    // The program starts in the run directory because the demo configuration uses relative paths,
    // and NO_COLOR keeps its output plain for the text searches below.
    return run_program(E2E_VARNAK_CLI, args, e2e::run_dir(), {{"NO_COLOR", "1"}});
  }
  static fs::path prematch_dir() { return e2e::run_dir() / "demo-output/prematch"; }
  static bool hand_off_present() {
    for (const char* t : kHandOff) {
      if (!fs::exists(prematch_dir() / t)) return false;
    }
    return true;
  }
  // What every successful prematch run leaves, whatever its steps write.
  static void expect_prematch_outputs() {
    const Json stage = Json::parse(read_text(prematch_dir() / "prematch_manifest.json"));
    EXPECT_EQ(stage["status"], "completed");
    EXPECT_EQ(stage["source_mode"], "build");
    EXPECT_EQ(stage["config_path"], E2E_DEMO_CONFIG);
    // JSON arrays compare in order, so the entries of kHandOff must stand in the same order as in
    // the manifest.
    EXPECT_EQ(stage["required_analysis_inputs"],
              Json(std::vector<std::string>(std::begin(kHandOff), std::end(kHandOff))));
    const Json run = Json::parse(read_text(prematch_dir() / "run_manifest.json"));
    EXPECT_EQ(run["study_name"], "varnak_demo");
    std::set<std::string> requested;
    for (const auto& step : run["steps"]) {
      if (step["requested"].get<bool>()) requested.insert(step["name"].get<std::string>());
    }
    EXPECT_EQ(requested, (std::set<std::string>{"population", "cohort_base", "vnds", "dod", "lpr", "scd", "components",
                                                "cohort"}));
    const std::string log = read_text(prematch_dir() / "orchestrator.log");
    EXPECT_NE(log.find("] prematch:start config="), std::string::npos) << log;
    EXPECT_NE(log.find("] prematch:completed manifest="), std::string::npos) << log;
  }
  // Every output file sits in its layout directory: a file name the registry does not know would
  // land in the stage folder itself, beside the run's own records.
  static void expect_no_stray_file_in_the_stage_root(const fs::path& stage) {
    // The records a stage keeps in its own folder, for both stages together. A new one has to be
    // listed here, or the check reports it as stray.
    static const std::set<std::string> own = {"orchestrator.log", "run_manifest.json", "prematch_manifest.json",
                                              "analysis_manifest.json", "analysis.log", ".varnak_output"};
    for (const auto& entry : fs::directory_iterator(stage)) {
      if (entry.is_directory()) continue;
      EXPECT_TRUE(own.contains(entry.path().filename().string())) << entry.path();
    }
  }
  // The analysis stage either runs (once the prematch steps build the hand-off tables) or refuses
  // to start and names the missing tables.
  static void expect_analysis_outcome(const ProgramRun& run) {
    // The branch is chosen by what lies on disk when this is called, so it must follow the run and
    // nothing may remove the tables in between.
    if (hand_off_present()) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(fs::exists(e2e::run_dir() / "demo-output/analysis/analysis_manifest.json"));
      return;
    }
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("[validation] Missing required analysis inputs in demo-output/prematch: "),
              std::string::npos)
        << run.err;
    for (const char* t : kHandOff) {
      const std::string named = fmt::format("{} (demo-output/prematch/{})", t, t);
      // Tests both ways: a missing table must be named and a present one must not. The text looked
      // for is, for example, "core/cohort_base.arrow
      // (demo-output/prematch/core/cohort_base.arrow)".
      EXPECT_EQ(run.err.find(named) != std::string::npos, !fs::exists(prematch_dir() / t)) << t << "\n" << run.err;
    }
  }
};

TEST_F(DemoRun, PrematchRunsOnTheDemoConfiguration) {
  const ProgramRun run = cli({"prematch", E2E_DEMO_CONFIG});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("[prematch] start"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[prematch] done (study=varnak_demo"), std::string::npos) << run.out;
  expect_prematch_outputs();
}

TEST_F(DemoRun, AnalyzeNeedsTheHandOffTables) {
  // SetUp has removed the output, so prematch must run first; analyze then works on what that run
  // left.
  ASSERT_EQ(cli({"prematch", E2E_DEMO_CONFIG}).status, 0);
  const ProgramRun run = cli({"analyze", E2E_DEMO_CONFIG});
  EXPECT_NE(run.out.find("[analysis] start"), std::string::npos) << run.out;
  expect_analysis_outcome(run);
}

TEST_F(DemoRun, RunAllRunsPrematchThenTheAnalysis) {
  const ProgramRun run = cli({"run-all", E2E_DEMO_CONFIG});
  EXPECT_NE(run.out.find("[prematch] done (study=varnak_demo"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[analysis] start"), std::string::npos) << run.out;
  expect_prematch_outputs();
  expect_analysis_outcome(run);
  expect_no_stray_file_in_the_stage_root(prematch_dir());
  // When the analysis refuses to start its folder may not exist, and iterating over a missing
  // directory would throw.
  if (fs::exists(e2e::run_dir() / "demo-output/analysis")) {
    expect_no_stray_file_in_the_stage_root(e2e::run_dir() / "demo-output/analysis");
  }
}

// Without the registers the source check stops the run before any step and names the key.
TEST_F(DemoRun, PrematchRefusesWhenTheRegistersAreMissing) {
  // Starting in an empty directory makes the relative register paths match nothing, while the
  // shared delivery stays untouched. The configuration path itself must resolve from here as well
  // as from the run directory.
  const fs::path empty = scratch_dir("no_registers");
  const ProgramRun run = run_program(E2E_VARNAK_CLI, {"prematch", E2E_DEMO_CONFIG}, empty, {{"NO_COLOR", "1"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("invalid path for cohort.bef.source_path: no matching files for "
                         "configured='demo-data/sas7bdat/BEF*.sas7bdat'"),
            std::string::npos)
      << run.err;
  // The manifest is written even though the run is refused, below the scratch directory, and
  // records the failure.
  const Json stage = Json::parse(read_text(empty / "demo-output/prematch/prematch_manifest.json"));
  EXPECT_EQ(stage["status"], "failed");
}

}  // namespace
