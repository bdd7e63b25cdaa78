#pragma once
// The study population's own files: population person files and relation tables (SAS7BDAT or
// Parquet, Parquet when the extension says so), the reference population counts (CSV), and the
// two small tables that summarise them, "population_qc.csv" and "relations_index.csv".
#include "cohort_builder_common/optional_columns.hpp"
#include "cohort_builder_ingest/register_columns.hpp"
#include "cohort_builder_ingest/register_errors.hpp"
#include "platform/csv_rows/release_kinds.hpp"
#include "platform/csv_rows/row_descriptor.hpp"
#include "platform/files/files.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cohort_builder_ingest {

using platform::files::IoError;

enum class PopulationKind : std::uint8_t { Population1, Population2, Population3, Population4 };
inline constexpr std::array<std::string_view, 4> kPopulationKindNames{"Population1", "Population2", "Population3",
                                                                      "Population4"};
constexpr std::string_view population_kind_text(PopulationKind kind) noexcept {
  return kPopulationKindNames[static_cast<std::size_t>(kind)];
}

enum class RelationKind : std::uint8_t { Mother, Father, Sibling, Partner, Unknown };
inline constexpr std::array<std::string_view, 5> kRelationKindNames{"Mother", "Father", "Sibling", "Partner",
                                                                    "Unknown"};
constexpr std::string_view relation_kind_text(RelationKind kind) noexcept {
  return kRelationKindNames[static_cast<std::size_t>(kind)];
}

struct PopulationPersons {
  PopulationKind population = PopulationKind::Population1;
  PersonIdSet persons;             // distinct identifiers of the file
  std::uint64_t total_rows = 0;    // every data row
  std::uint64_t missing_rows = 0;  // rows whose identifier is absent or blank
};

struct RelationRecord {
  std::string person_id;
  std::string relative_id;
  RelationKind relation = RelationKind::Unknown;
  std::optional<std::int32_t> register_code;
  bool operator==(const RelationRecord&) const = default;
};

// One reference population count (a row of the reference-count CSV file).
struct PopulationStatRow {
  std::int32_t year = 0;
  std::string population;
  std::uint64_t count = 0;
  std::optional<std::string> source;
  bool operator==(const PopulationStatRow&) const = default;
};

// A row of "population_qc.csv".
struct PopulationQcRow {
  std::string source;
  std::uint64_t total_rows = 0;
  std::uint64_t unique_persons = 0;
  std::optional<std::uint64_t> missing_persons;
  std::optional<std::uint64_t> duplicate_persons;
  std::optional<std::string> relation_type;
  std::optional<std::uint64_t> relation_rows;
  std::optional<std::int32_t> register_code;
  std::optional<std::uint64_t> register_rows;
  bool operator==(const PopulationQcRow&) const = default;
};

// A row of "relations_index.csv".
struct RelationsIndexRow {
  std::string person_id;
  std::optional<std::string> mother_id;
  std::optional<std::string> father_id;
  std::optional<std::string> sibling_group_id;
  std::uint64_t sibling_count = 0;
  std::uint64_t relation_rows = 0;
  bool operator==(const RelationsIndexRow&) const = default;
};

// The identifiers of one person file (column CPR, PNR, CPRNUMMER, CPR_NUMMER or PERSON_ID, in
// that order of preference, any case) with its row counts. A missing identifier column is
// MissingColumn "CPR".
std::expected<PopulationPersons, PopulationReadError> read_population_persons(const std::filesystem::path& path,
                                                                              PopulationKind population);

// The parent and sibling relation tables' optional column (REGISTER, required in the partners'
// table); the person files and the other relation columns are required.
std::span<const cohort_builder_common::OptionalColumn> relation_optional_columns();

// The relation rows of a relation table, in file order. Population 4 tables link partners
// ("CPR_POP3", "CPR_POP4", "REGISTER"); the others link kin ("CPR_POP1", "CPR_POP2",
// "SLAEGT_TYPE": 1 mother, 2 father, 3 sibling, anything else unknown). Rows with a blank
// identifier are skipped and counted in `blank_rows` (when given).
std::expected<std::vector<RelationRecord>, PopulationReadError> read_relation_tables(
    const std::filesystem::path& path, PopulationKind population, std::uint64_t* blank_rows = nullptr);

// The reference counts, header year,population,count[,source]; any failure is one error, "failed
// to read {path}: {reason}".
std::expected<std::vector<PopulationStatRow>, IoError> read_population_stat_rows(const std::filesystem::path& path);

// The tables below the output folder at their known places; the path written. No rows: an
// empty file.
std::expected<std::filesystem::path, IoError> write_population_qc_csv(const std::filesystem::path& output_dir,
                                                                      std::span<const PopulationQcRow> rows);
std::expected<std::filesystem::path, IoError> write_relations_index_csv(const std::filesystem::path& output_dir,
                                                                        std::span<const RelationsIndexRow> rows);

// The lookup tables the population merge fills from the relation rows, keyed by identifier.
struct RelationLookups {
  std::unordered_map<std::string, std::string> mother_id;
  std::unordered_map<std::string, std::string> father_id;
  std::unordered_map<std::string, std::string> sibling_group_id;  // "sibgrp_{n}"
  std::unordered_map<std::string, std::uint64_t> sibling_count;
  std::unordered_map<std::string, std::uint64_t> relation_rows;
};

// One index row per identifier, in the given order, with the values found under exactly that
// identifier (a missing text is none, a missing count 0).
std::vector<RelationsIndexRow> population_collect_step(std::span<const std::string> person_ids,
                                                       const RelationLookups& lookups);

}  // namespace cohort_builder_ingest

namespace platform::csv_rows {

template <>
struct CsvRowDescriptor<cohort_builder_ingest::PopulationStatRow> {
  using R = cohort_builder_ingest::PopulationStatRow;
  static constexpr std::string_view type_name = "cohort_builder_ingest::population_io::PopulationStatRow";
  static constexpr auto columns = std::tuple{column("year", &R::year), column("population", &R::population),
                                             column("count", &R::count), column("source", &R::source)};
};

template <>
struct CsvRowDescriptor<cohort_builder_ingest::PopulationQcRow> {
  using R = cohort_builder_ingest::PopulationQcRow;
  static constexpr std::string_view type_name = "cohort_builder_ingest::population_io::PopulationQcRow";
  static constexpr auto columns = std::tuple{column("source", &R::source),
                                             column("total_rows", &R::total_rows),
                                             column("unique_persons", &R::unique_persons),
                                             column("missing_persons", &R::missing_persons),
                                             column("duplicate_persons", &R::duplicate_persons),
                                             column("relation_type", &R::relation_type),
                                             column("relation_rows", &R::relation_rows),
                                             column("register_code", &R::register_code),
                                             column("register_rows", &R::register_rows)};
  // Rows and persons of each source file: the persons listed and the rows beyond one per person add
  // up to its rows. A relation table's rows follow by kind and by register.
  static constexpr ReleaseColumn release_columns[] = {
      release::label("source"),          release::total("total_rows"),        release::count("unique_persons"),
      release::count("missing_persons"), release::count("duplicate_persons"), release::label("relation_type"),
      release::count("relation_rows"),   release::label("register_code"),     release::count("register_rows")};
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

template <>
struct CsvRowDescriptor<cohort_builder_ingest::RelationsIndexRow> {
  using R = cohort_builder_ingest::RelationsIndexRow;
  static constexpr std::string_view type_name = "cohort_builder_ingest::population_io::RelationsIndexRow";
  static constexpr auto columns =
      std::tuple{column("person_id", &R::person_id),         column("mother_id", &R::mother_id),
                 column("father_id", &R::father_id),         column("sibling_group_id", &R::sibling_group_id),
                 column("sibling_count", &R::sibling_count), column("relation_rows", &R::relation_rows)};
};

}  // namespace platform::csv_rows
