/*
 * Turns population person files and relation tables, stored as SAS or Parquet, into the same
 * in-memory records, and writes the two small summary tables. The public readers pick a format by
 * file extension and hand over to a private reader that finds its columns by name, walks the rows
 * and converts each cell. Any error that ends a read travels back as the error side of the result,
 * without the rows gathered so far. Blank identifiers are not errors: they are counted and left
 * out. The final step joins finished lookup tables into one index row per requested identifier and
 * touches no file.
 */
#include "cohort_builder_ingest/population_io.hpp"

#include "cohort_builder_common/utils.hpp"
#include "cohort_builder_ingest/parquet_row_utils.hpp"
#include "cohort_builder_ingest/register_sas_readers.hpp"
#include "cohort_builder_ingest/sas_value_utils.hpp"
#include "platform/csv_rows/read_csv_rows.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "platform/text/text.hpp"

namespace cohort_builder_ingest {

namespace {

// Both person readers search this one list, so a spelling added here counts for SAS and Parquet
// alike.
constexpr std::string_view kPersonColumns[] = {"CPR",       "cpr",        "PNR",        "pnr",       "CPRNUMMER",
                                               "cprnummer", "CPR_NUMMER", "cpr_nummer", "PERSON_ID", "person_id"};
constexpr std::string_view kRegisterColumn[] = {"REGISTER", "register"};

// The parent and sibling relation tables' one optional column (the partner table needs it).
constexpr cohort_builder_common::OptionalColumn kRelationUses[] = {cohort_builder_common::unused(
    "REGISTER", "the register of a relation is counted in population_qc.csv only; no step reads it")};

bool blank(std::string_view text) { return platform::text::trim(text).empty(); }

// Duplicates are not counted here but follow from the three results: total rows less missing rows
// less distinct persons. Rows A, A, B, C and one blank give 5 total, 1 missing and 3 persons,
// which leaves 1 duplicate.
void count_person(PopulationPersons& out, std::optional<std::string_view> id) {
  ++out.total_rows;
  if (!id || blank(*id)) {
    ++out.missing_rows;
    return;
  }
  // Trimming served the blank test only; the identifier is stored just as it was handed in. A
  // repeated one costs a lookup and nothing more.
  if (!out.persons.contains(*id)) out.persons.emplace(*id);
}

// Pulls one row after another and decodes only the identifier column. The column is looked up
// before the rows are opened, so a file without one fails before any row is read.
std::expected<PopulationPersons, PopulationReadError> persons_sas(const std::filesystem::path& path,
                                                                  PopulationKind kind) {
  auto reader = open_sas_reader(path);
  if (!reader) return std::unexpected(PopulationReadError::sas_at(path_text(path), std::move(reader.error())));
  auto column = find_first_column_index(build_column_name_map(*reader), kPersonColumns);
  if (!column) return std::unexpected(PopulationReadError::missing_column("CPR"));
  auto rows = open_all_column_rows(*reader);
  if (!rows) return std::unexpected(PopulationReadError::sas(std::move(rows.error())));
  // The values go by position: kind, empty set, total rows, missing rows. The two counters share a
  // type, so swapping those fields in the struct would still compile.
  PopulationPersons out{kind, {}, 0, 0};
  // The text view made from a value may point into this buffer, so count_person has to be done
  // with it before the next row reuses the buffer.
  std::string buffer;
  while (true) {
    auto next = rows->next_row();
    if (!next) return std::unexpected(PopulationReadError::sas(std::move(next.error())));
    // The result has two layers: an error outside means the read failed, while an empty value
    // inside marks the normal end of the rows.
    if (!*next) return out;
    auto value = decode_projected(**next, *column);
    if (!value) return std::unexpected(PopulationReadError::sas(std::move(value.error())));
    count_person(out, sas_nonblank_text_view(*value, buffer));
  }
}

// Gets its batches from a single load call, then counts through count_person as the SAS reader
// does, so both formats follow the same rules for blanks and repeats.
std::expected<PopulationPersons, PopulationReadError> persons_parquet(const std::filesystem::path& path,
                                                                      PopulationKind kind) {
  auto file = load_parquet_batches(path);
  if (!file) return std::unexpected(PopulationReadError::io(file.error().to_string()));
  // The position is looked up once and used for every batch, so it relies on all batches having
  // the same column order.
  auto column = find_first_batch_column(file->column_index, kPersonColumns);
  if (!column) return std::unexpected(PopulationReadError::missing_column("CPR"));
  PopulationPersons out{kind, {}, 0, 0};
  std::string scratch;
  for (const RecordBatch& batch : file->batches) {
    for (std::int64_t row = 0; row < batch.num_rows; ++row) {
      auto id = parquet_text_view(batch.columns[*column], row, scratch);
      if (!id) return std::unexpected(PopulationReadError::io(id.error().to_string()));
      count_person(out, *id);
    }
  }
  return out;
}

// The population decides first and the code matters only for Population2. Code 2 gives Father
// there, Partner in Population4 and Unknown in Population1 or Population3.
RelationKind relation_of(PopulationKind kind, std::int32_t code) {
  switch (kind) {
    case PopulationKind::Population4:
      return RelationKind::Partner;
    case PopulationKind::Population2:
      switch (code) {
        case 1:
          return RelationKind::Mother;
        case 2:
          return RelationKind::Father;
        case 3:
          return RelationKind::Sibling;
        default:
          return RelationKind::Unknown;
      }
    default:
      return RelationKind::Unknown;
  }
}

// Column positions within one table. What `code` points at depends on the population: the kind of
// kinship, or the register in a partner table.
struct RelationColumns {
  std::size_t person = 0;
  std::size_t relative = 0;
  std::size_t code = 0;
  std::optional<std::size_t> register_column;
};

std::expected<RelationColumns, PopulationReadError> resolve_relation_columns(const ColumnNameMap& map,
                                                                             PopulationKind kind) {
  const bool partners = kind == PopulationKind::Population4;
  // The order is fixed: entries 0, 1 and 2 become person, relative and code in the result below.
  const std::array<std::string_view, 3> required =
      partners ? std::array<std::string_view, 3>{"CPR_POP3", "CPR_POP4", "REGISTER"}
               : std::array<std::string_view, 3>{"CPR_POP1", "CPR_POP2", "SLAEGT_TYPE"};
  std::array<std::size_t, 3> found{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto c = find_first_candidate(map, {required[i]});
    // The first absent name in list order is the one reported: a partner table lacking both
    // CPR_POP4 and REGISTER reports CPR_POP4.
    if (!c) return std::unexpected(PopulationReadError::missing_column(std::string(required[i])));
    found[i] = *c;
  }
  // In a partner table this finds REGISTER a second time, so `code` and `register_column` then
  // hold the same position.
  return RelationColumns{found[0], found[1], found[2], find_first_candidate(map, kRegisterColumn)};
}

}  // namespace

// The span views a constant array with static lifetime, so callers may keep it.
std::span<const cohort_builder_common::OptionalColumn> relation_optional_columns() { return kRelationUses; }

namespace {

std::expected<std::vector<RelationRecord>, PopulationReadError> relations_sas(const std::filesystem::path& path,
                                                                              PopulationKind kind,
                                                                              std::uint64_t& blank_rows) {
  auto reader = open_sas_reader(path);
  if (!reader) return std::unexpected(PopulationReadError::sas_at(path_text(path), std::move(reader.error())));
  auto columns = resolve_relation_columns(build_column_name_map(*reader), kind);
  if (!columns) return std::unexpected(std::move(columns.error()));
  const RelationColumns c = *columns;
  // True only when the register has a column of its own. In a partner table it shares the code
  // column, so the value decoded as the code is used instead of decoding it twice.
  const bool read_register = c.register_column && *c.register_column != c.person && *c.register_column != c.relative &&
                             *c.register_column != c.code;
  auto rows = open_all_column_rows(*reader);
  if (!rows) return std::unexpected(PopulationReadError::sas(std::move(rows.error())));
  std::vector<RelationRecord> out;
  while (true) {
    auto next = rows->next_row();
    if (!next) return std::unexpected(PopulationReadError::sas(std::move(next.error())));
    if (!*next) return out;
    const ProjectedRow& row = **next;
    // Each decoded value may borrow the row's scratch, so each is converted before the next.
    auto person_value = decode_projected(row, c.person);
    if (!person_value) return std::unexpected(PopulationReadError::sas(std::move(person_value.error())));
    std::optional<std::string> person = sas_value_to_nonblank_text(*person_value);
    auto relative_value = decode_projected(row, c.relative);
    if (!relative_value) return std::unexpected(PopulationReadError::sas(std::move(relative_value.error())));
    std::optional<std::string> relative = sas_value_to_nonblank_text(*relative_value);
    auto code_value = decode_projected(row, c.code);
    if (!code_value) return std::unexpected(PopulationReadError::sas(std::move(code_value.error())));
    // A value that gives no number becomes 0, which is none of the known kinship codes, so a
    // Population2 row is kept with relation Unknown.
    const std::int32_t code = sas_value_to_i32(*code_value).value_or(0);
    std::optional<std::int32_t> register_code;
    if (read_register) {
      // The register is optional here: a failed decode leaves it empty, whereas a failure in the
      // three columns above ends the read.
      if (auto v = decode_projected(row, *c.register_column)) register_code = sas_value_to_i32(*v);
    } else if (kind == PopulationKind::Population4) {
      register_code = code;
    }
    // One blank side is enough to drop the row, and a row with both sides blank still counts once.
    if (!person || !relative) {  // the conversion already gives none for blank text
      ++blank_rows;
      continue;
    }
    out.push_back(RelationRecord{std::move(*person), std::move(*relative), relation_of(kind, code), register_code});
  }
}

// Gives the same records as the SAS reader, but tests the identifiers before it reads the code and
// register, so skipped rows never touch those cells.
std::expected<std::vector<RelationRecord>, PopulationReadError> relations_parquet(const std::filesystem::path& path,
                                                                                  PopulationKind kind,
                                                                                  std::uint64_t& blank_rows) {
  auto file = load_parquet_batches(path);
  if (!file) return std::unexpected(PopulationReadError::io(file.error().to_string()));
  auto columns = resolve_relation_columns(file->column_index, kind);
  if (!columns) return std::unexpected(std::move(columns.error()));
  const RelationColumns c = *columns;
  std::vector<RelationRecord> out;
  for (const RecordBatch& batch : file->batches) {
    for (std::int64_t row = 0; row < batch.num_rows; ++row) {
      auto person = get_string_cell(batch, c.person, row);
      if (!person) return std::unexpected(PopulationReadError::io(person.error().to_string()));
      auto relative = get_string_cell(batch, c.relative, row);
      if (!relative) return std::unexpected(PopulationReadError::io(relative.error().to_string()));
      if (!*person || !*relative) {  // the getter already gives none for blank text
        ++blank_rows;
        continue;
      }
      auto code = get_i32_cell(batch, c.code, row);
      // The getter can fail or find an empty cell; both give 0, so the row stays and its code
      // matches no kinship.
      const std::int32_t code_value = code && *code ? **code : 0;
      std::optional<std::int32_t> register_code;
      if (c.register_column) {
        auto v = get_i32_cell(batch, *c.register_column, row);
        if (v) register_code = *v;
      }
      out.push_back(
          RelationRecord{std::move(**person), std::move(**relative), relation_of(kind, code_value), register_code});
    }
  }
  return out;
}

// Shared by both summary tables. The folders must exist before the file can be written, so they
// are created first, and a failure there names the parent folder rather than the file. The path is
// returned only once the write has succeeded.
template <class Row>
std::expected<std::filesystem::path, IoError> write_known_table(const std::filesystem::path& output_dir,
                                                                std::string_view name, std::span<const Row> rows) {
  std::filesystem::path path = cohort_builder_common::known_artifact_output_path(output_dir, name);
  if (auto parents = cohort_builder_common::create_parent_dirs(path); !parents) {
    return std::unexpected(
        IoError::on_file(platform::files::FileOperation::create, path.parent_path(), parents.error()));
  }
  if (auto written = platform::csv_rows::write_csv_rows(rows, path); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return path;
}

}  // namespace

// Only the extension is consulted, not the content: every path without a Parquet extension goes to
// the SAS reader.
std::expected<PopulationPersons, PopulationReadError> read_population_persons(const std::filesystem::path& path,
                                                                              PopulationKind population) {
  if (path_has_parquet_extension(path)) return persons_parquet(path, population);
  return persons_sas(path, population);
}

std::expected<std::vector<RelationRecord>, PopulationReadError> read_relation_tables(
    const std::filesystem::path& path, PopulationKind population, std::uint64_t* blank_rows) {
  std::uint64_t blank = 0;
  auto read = path_has_parquet_extension(path) ? relations_parquet(path, population, blank)
                                               : relations_sas(path, population, blank);
  // The caller's counter is set, not added to, and keeps its old value when the read fails. A
  // caller reading several tables has to sum the counts itself.
  if (read && blank_rows != nullptr) *blank_rows = blank;
  return read;
}

std::expected<std::vector<PopulationStatRow>, IoError> read_population_stat_rows(const std::filesystem::path& path) {
  auto rows = platform::csv_rows::read_report_rows_strict<PopulationStatRow>(path);
  if (!rows) {
    return std::unexpected(
        IoError::on_file(platform::files::FileOperation::read, path, IoError::other(rows.error().to_string())));
  }
  // The strict reader's result has another error type, so the rows are moved out into a new result
  // rather than copied.
  return std::move(*rows);
}

std::expected<std::filesystem::path, IoError> write_population_qc_csv(const std::filesystem::path& output_dir,
                                                                      std::span<const PopulationQcRow> rows) {
  return write_known_table(output_dir, "population_qc.csv", rows);
}

std::expected<std::filesystem::path, IoError> write_relations_index_csv(const std::filesystem::path& output_dir,
                                                                        std::span<const RelationsIndexRow> rows) {
  return write_known_table(output_dir, "relations_index.csv", rows);
}

// The output matches `person_ids` position by position, so a repeated identifier gets a repeated
// row. With ids A and B, mother M for A and 2 relation rows for A, the rows are A with M and 2,
// then B with no mother and 0.
std::vector<RelationsIndexRow> population_collect_step(std::span<const std::string> person_ids,
                                                       const RelationLookups& lookups) {
  // Uses find because the lookups are const and an absent identifier must stay distinct from an
  // empty text.
  const auto text = [](const std::unordered_map<std::string, std::string>& m, const std::string& id) {
    auto it = m.find(id);
    return it == m.end() ? std::optional<std::string>{} : std::optional<std::string>(it->second);
  };
  const auto count = [](const std::unordered_map<std::string, std::uint64_t>& m, const std::string& id) {
    auto it = m.find(id);
    return it == m.end() ? std::uint64_t{0} : it->second;
  };
  std::vector<RelationsIndexRow> out;
  out.reserve(person_ids.size());
  for (const std::string& id : person_ids) {
    // Filled by position in the field order of RelationsIndexRow; mother and father share a type,
    // as do the two counts, so a swap would compile unnoticed.
    out.push_back(RelationsIndexRow{id, text(lookups.mother_id, id), text(lookups.father_id, id),
                                    text(lookups.sibling_group_id, id), count(lookups.sibling_count, id),
                                    count(lookups.relation_rows, id)});
  }
  return out;
}

}  // namespace cohort_builder_ingest
