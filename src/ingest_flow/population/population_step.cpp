/*
 * Reads the configured population and relation tables, derives a QC table and a relations index
 * from them, and builds the person universe. run_population_step resolves the files key by key and
 * hands the list to read_tables, which reads them in parallel and joins the results in list order.
 * The joined sources and relations then feed the QC rows, the index and, last, the universe.
 * Failures leave as a RegisterLoadError, and the two CSV files may already be written when a later
 * check fails, for example on an unknown universe label.
 */
#include "ingest_flow/population/population_step.hpp"

#include "cohort_builder_ingest/population_io.hpp"
#include "cohort_builder_ingest/register_errors.hpp"
#include "ingest_flow/population/population_universe.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "study_config/paths.hpp"
#include "study_config/source_keys.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <limits>

namespace ingest_flow {

namespace {

constexpr std::string_view kTarget = "ingest_flow::population";
constexpr std::string_view kReferenceCountsKey = "population_files.public_stats_csv";

using cohort_builder_ingest::population_kind_text;

// Ties a population kind to the config field holding its file pattern. The label is the key given
// to the file resolver as well as the name shown in errors and warnings.
struct PopulationKey {
  PopulationKind kind;
  std::optional<std::string> study_config::PopulationFilesConfig::*path;
  std::string_view label;
};

// The order here carries through to the sources, to the table list in the step's result, and to
// which failure is reported when several files fail.
constexpr PopulationKey kPopulationKeys[] = {
    {PopulationKind::Population1, &study_config::PopulationFilesConfig::population1, "population_files.population1"},
    {PopulationKind::Population2, &study_config::PopulationFilesConfig::population2, "population_files.population2"},
    {PopulationKind::Population3, &study_config::PopulationFilesConfig::population3, "population_files.population3"},
    {PopulationKind::Population4, &study_config::PopulationFilesConfig::population4, "population_files.population4"},
};

// `table` becomes the name of the resulting RelationTable, while `label` is the config key used
// for resolving files and in warnings.
struct RelationKey {
  std::string_view table;
  std::optional<std::string> study_config::PopulationFilesConfig::*path;
  std::string_view label;
  PopulationKind kind;  // what the reader is told, and the kind the log names
};

constexpr RelationKey kRelationKeys[] = {
    {"relationstabel_pop2", &study_config::PopulationFilesConfig::relation_pop2, "population_files.relation_pop2",
     PopulationKind::Population2},
    {"relationstabel_pop4", &study_config::PopulationFilesConfig::relation_pop4, "population_files.relation_pop4",
     PopulationKind::Population4},
};

// Compares with max - b before adding, because the unsigned sum would wrap. For a = max - 1 and b
// = 3, a is above max - 3, so the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The level test skips the event when Info is off, but the caller has built the field list by
// then.
void log_info(std::string_view message, std::vector<platform::logging::Field> fields) {
  if (platform::logging::enabled(platform::logging::Level::Info, kTarget)) {
    platform::logging::event(platform::logging::Level::Info, kTarget, message, std::move(fields));
  }
}

// The files a configured key names, found as the input check found them; none is an error naming
// the key.
std::expected<study_config::FileList, RegisterLoadError> resolve_files(const PipelineConfig& config,
                                                                       const std::string& spec, std::string_view key) {
  auto files = study_config::resolve_source_key_files(key, config, key);
  if (!files) return std::unexpected(RegisterLoadError::io_other(files.error().to_string()));
  // Without this check, a pattern that matches nothing would pass on as a table with no persons,
  // which looks the same as a table that was read and found empty.
  if (files->empty()) {
    return std::unexpected(
        RegisterLoadError::invalid_path(std::string(key), fmt::format("pattern resolved no files: {}", spec)));
  }
  return std::move(*files);
}

RegisterLoadError population_read_error(const cohort_builder_ingest::PopulationReadError& error,
                                        const std::string& file) {
  return RegisterLoadError::with_text(RegisterLoadError::Kind::PopulationFiles,
                                      cohort_builder_ingest::in_file(file, error.to_string()));
}

// The tables to read, in the configured order: population tables, then relation tables. Files
// are resolved and announced on the step's thread; the files themselves are read side by side.
struct TableFiles {
  // Both pointers refer to entries of the constant key arrays above, so they stay valid however
  // often this struct is moved.
  const PopulationKey* population = nullptr;  // one of the two is set
  const RelationKey* relation = nullptr;
  study_config::FileList files;
};

struct ReadTables {
  std::vector<PopulationSource> sources;
  std::vector<RelationTable> relations;
};

// Every file of every table read on the pool, then put together in table and file order, so the
// first failure in that order is the one reported, as when reading one file after another. A
// failure to resolve a later table (`unresolved`) counts after every listed table.
std::expected<ReadTables, RegisterLoadError> read_tables(const std::vector<TableFiles>& tables,
                                                         std::optional<RegisterLoadError> unresolved) {
  // One file to read, given as an index into `tables` and an index into that table's file list.
  struct Task {
    std::size_t table;
    std::size_t file;
  };
  std::vector<Task> tasks;
  // Where each table's files begin in `tasks`, with one extra entry for the end. Tables of 2, 1
  // and 3 files give 0, 2, 3, 6, so table t owns the tasks from first_task[t] up to, but not
  // including, first_task[t + 1].
  std::vector<std::size_t> first_task(tables.size() + 1, 0);
  for (std::size_t t = 0; t < tables.size(); ++t) {
    first_task[t] = tasks.size();
    for (std::size_t f = 0; f < tables[t].files.size(); ++f) tasks.push_back({t, f});
  }
  first_task[tables.size()] = tasks.size();
  using cohort_builder_ingest::PopulationPersons;
  using cohort_builder_ingest::PopulationReadError;
  // Each task has its own slot, allocated before the parallel loop, so no lock is needed. The
  // slots are optional because a task fills just one of the two vectors, depending on its table's
  // kind.
  std::vector<std::optional<std::expected<PopulationPersons, PopulationReadError>>> persons(tasks.size());
  std::vector<std::optional<std::expected<std::vector<RelationRecord>, PopulationReadError>>> relation_rows(
      tasks.size());
  std::vector<std::uint64_t> blank_relation_rows(tasks.size(), 0);
  // A failed read does not stop the other files. Its error waits in the slot until the join below,
  // so thread timing has no influence on which failure is reported.
  tbb::parallel_for(std::size_t{0}, tasks.size(), [&](std::size_t i) {
    const TableFiles& table = tables[tasks[i].table];
    const std::string& file = table.files[tasks[i].file];
    if (table.population) {
      persons[i].emplace(cohort_builder_ingest::read_population_persons(file, table.population->kind));
    } else {
      // The reader gets a counter of its own for this file; it is looked at again only after
      // parallel_for has returned.
      relation_rows[i].emplace(
          cohort_builder_ingest::read_relation_tables(file, table.relation->kind, &blank_relation_rows[i]));
    }
  });
  // Rows lost for a blank person number are named once per file, in table and file order (a
  // population table's are also its missing_persons in the population QC).
  const auto warn_blank = [](std::string_view key, const std::string& file, std::uint64_t rows, std::string_view what) {
    if (rows == 0) return;
    platform::logging::warn(kTarget, "{} file {}: {} row(s) dropped for a blank person number{}", key, file, rows,
                            what);
  };

  ReadTables out;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (tables[t].population) {
      PopulationSource source;
      source.kind = tables[t].population->kind;
      for (std::size_t i = first_task[t]; i < first_task[t + 1]; ++i) {
        // The slot is sure to be filled: the parallel loop chose the vector by the same test on
        // `population`, and it returns only when its tasks are done.
        auto& read = *persons[i];
        // Subtracting the table's start turns a task number back into a file position: with
        // first_task[t] = 2, task 4 is file 2 of the table, its third. Warnings for the files
        // before it have been logged by the time this returns.
        if (!read) return std::unexpected(population_read_error(read.error(), tables[t].files[i - first_task[t]]));
        // While nothing has been gathered, the file's persons are taken over by a move, so a table
        // with a single file needs no merge.
        if (source.persons.empty()) {
          source.persons = std::move(read->persons);
        } else {
          source.persons.merge(read->persons);
        }
        source.total_rows = saturating_add(source.total_rows, read->total_rows);
        source.missing_rows = saturating_add(source.missing_rows, read->missing_rows);
        warn_blank(tables[t].population->label, tables[t].files[i - first_task[t]], read->missing_rows,
                   " (missing_persons)");
      }
      out.sources.push_back(std::move(source));
    } else {
      RelationTable table;
      table.name = std::string(tables[t].relation->table);
      for (std::size_t i = first_task[t]; i < first_task[t + 1]; ++i) {
        auto& read = *relation_rows[i];
        if (!read) return std::unexpected(population_read_error(read.error(), tables[t].files[i - first_task[t]]));
        warn_blank(tables[t].relation->label, tables[t].files[i - first_task[t]], blank_relation_rows[i],
                   " of the person or the relative");
        // Rows are joined in file order and repeats are kept; the first file that has rows hands
        // over its whole vector.
        if (table.rows.empty()) {
          table.rows = std::move(*read);
        } else {
          table.rows.insert(table.rows.end(), std::make_move_iterator(read->begin()),
                            std::make_move_iterator(read->end()));
        }
      }
      // A relation table without rows is left out altogether, whereas a population table stays in
      // `sources` even without persons and so still reaches the QC rows and the result's table
      // list.
      if (!table.rows.empty()) out.relations.push_back(std::move(table));
    }
  }
  if (unresolved) return std::unexpected(std::move(*unresolved));
  return out;
}

// Turns a and b into ["a", "b"] and an empty list into []. Quotes inside an item are not escaped;
// the text goes into a log field.
std::string rendered_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& s : items) quoted.push_back(fmt::format("\"{}\"", s));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace

// Parses the labels only to look for unknown ones and touches no files, so it can be asked about a
// configuration on its own. run_population_step relies on it before it uses a selection.
std::optional<RegisterLoadError> universe_populations_problem(const study_config::PopulationFilesConfig& files) {
  const UniverseSelection selection = parse_universe_populations(files.universe_populations, files.universe_mode);
  if (selection.unknown_labels.empty()) return std::nullopt;
  return RegisterLoadError::invalid_config(
      "population_files.universe_populations",
      fmt::format("unknown universe population labels: {}", fmt::join(selection.unknown_labels, ", ")));
}

// An absent population section or a disabled base source gives an empty optional, not an error.
// Once the source is enabled, having no population path at all is an error.
std::expected<std::optional<PopulationStepResult>, RegisterLoadError> run_population_step(
    const PipelineConfig& config, const std::filesystem::path& output_dir, bool write_outputs) {
  if (!config.population_files) return std::optional<PopulationStepResult>{};
  const study_config::PopulationFilesConfig& files = *config.population_files;
  if (files.base_source == study_config::PopulationBaseSource::Disabled) {
    log_info("Population base source disabled; skipping population artifact generation", {});
    return std::optional<PopulationStepResult>{};
  }
  // The path is trimmed so that one made of spaces counts as not configured. The same test later
  // decides which population tables are resolved.
  auto configured = [&](const PopulationKey& key) {
    const auto& spec = files.*key.path;
    return spec && !platform::text::trim(*spec).empty();
  };
  // Relation table paths do not count here: a configuration that names only those is refused.
  if (std::none_of(std::begin(kPopulationKeys), std::end(kPopulationKeys), configured)) {
    return std::unexpected(RegisterLoadError::invalid_config(
        "population_files", "base_source is `population_files` but no population table paths are configured"));
  }
  std::vector<TableFiles> tables;
  std::optional<RegisterLoadError> unresolved;
  // On failure the error is stored in `unresolved` and the step carries on, because the tables
  // listed so far still have to be read: a read failure among them is reported ahead of this one.
  const auto resolve = [&](TableFiles table, const std::string& spec, std::string_view label, PopulationKind kind,
                           std::string_view resolved_message, std::string_view read_message) {
    auto found = resolve_files(config, spec, label);
    if (!found) {
      unresolved = std::move(found.error());
      return false;
    }
    const std::string kind_text(population_kind_text(kind));
    log_info(resolved_message, {{"kind", kind_text}, {"files", fmt::format("{}", found->size())}});
    for (const std::string& file : *found) log_info(read_message, {{"file", file}, {"kind", kind_text}});
    table.files = std::move(*found);
    tables.push_back(std::move(table));
    return true;
  };
  // After the first failure both loops pass over the remaining keys, so the error kept in
  // `unresolved` is never overwritten by a later one.
  bool resolved = true;
  for (const PopulationKey& key : kPopulationKeys) {
    if (!resolved || !configured(key)) continue;
    resolved = resolve(TableFiles{&key, nullptr, {}}, *(files.*key.path), key.label, key.kind,
                       "Population files resolved", "Reading population file");
  }
  for (const RelationKey& key : kRelationKeys) {
    const auto& spec = files.*key.path;
    if (!resolved || !spec) continue;  // a present key is used even when blank
    resolved = resolve(TableFiles{nullptr, &key, {}}, *spec, key.label, key.kind, "Relation table files resolved",
                       "Reading relation table file");
  }
  auto read = read_tables(tables, std::move(unresolved));
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<PopulationSource> sources = std::move(read->sources);
  std::vector<RelationTable> relations = std::move(read->relations);

  PopulationStepResult result;
  const std::vector<PopulationQcRow> qc = build_population_qc_rows(sources, relations);
  if (write_outputs) {
    if (auto written = cohort_builder_ingest::write_population_qc_csv(output_dir, qc); !written) {
      return std::unexpected(RegisterLoadError::io(std::move(written.error())));
    }
  }
  // Added even when write_outputs is false, so the list names what a writing run would produce.
  result.outputs.emplace_back("population_qc.csv");
  {
    const std::vector<RelationsIndexRow> index = build_relations_index(relations);
    // An empty index is neither written nor listed, so callers cannot count on relations_index.csv
    // being among the outputs.
    if (!index.empty()) {
      if (write_outputs) {
        if (auto written = cohort_builder_ingest::write_relations_index_csv(output_dir, index); !written) {
          return std::unexpected(RegisterLoadError::io(std::move(written.error())));
        }
      }
      result.outputs.emplace_back("relations_index.csv");
    }
  }

  // The reference counts are checked for readability only; nothing uses their values. The file is
  // the one the input check found, below the roots like every register's.
  if (files.public_stats_csv) {
    auto found = resolve_files(config, *files.public_stats_csv, kReferenceCountsKey);
    if (!found) return std::unexpected(std::move(found.error()));
    // Several matches are refused instead of quietly taking the first. Taking front() below is
    // then valid, because resolve_files turns an empty list into an error.
    if (found->size() > 1) {
      return std::unexpected(RegisterLoadError::invalid_path(
          std::string(kReferenceCountsKey), fmt::format("'{}' names {} files; the reference counts are one file",
                                                        *files.public_stats_csv, found->size())));
    }
    if (auto stats = cohort_builder_ingest::read_population_stat_rows(found->front()); !stats) {
      return std::unexpected(RegisterLoadError::io(std::move(stats.error())));
    }
  }

  // This returns on any unknown label, so the selection parsed next can be used without looking at
  // its unknown_labels.
  if (auto problem = universe_populations_problem(files)) return std::unexpected(std::move(*problem));
  const UniverseSelection selection = parse_universe_populations(files.universe_populations, files.universe_mode);
  if (selection.mode_ignored) {
    log_info("population universe mode ignored because explicit universe_populations were provided",
             {{"mode", files.universe_mode.value_or("")}, {"explicit", rendered_list(files.universe_populations)}});
  }
  result.universe = build_population_universe(sources, selection.selected, relations, files.include_relation_ids);

  for (const PopulationSource& source : sources) {
    // total_rows adds up the rows of the table's files, while persons.size() counts the entries
    // held after merging them, so the two numbers need not agree.
    result.tables.push_back({std::string(population_kind_text(source.kind)), source.total_rows, source.persons.size()});
  }
  return std::optional<PopulationStepResult>(std::move(result));
}

}  // namespace ingest_flow
