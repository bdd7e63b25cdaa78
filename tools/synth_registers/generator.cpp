/*
 * Draws one population from the seed, plans a job for each wanted file and form, and lets a pool
 * of threads run the jobs. In a job the register's row function pushes rows through a FormSink,
 * which picks the form's columns, applies the variant's damage and hands the row to a writer.
 * Parquet takes a detour: its jobs write CSV into a staging folder, and one node process converts
 * them after the threads have ended. Workers share the job list read-only and fill one result slot
 * per job; the manifest is built from those slots last.
 */
#include "synth_registers/generator.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files/files.hpp"
#include "platform/text/text.hpp"

namespace synth_registers {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kGeneratorName = "synth_registers";

// Rows of one file in field order, handed on in the form's columns with the variant's damage.
class FormSink final : public RowSink {
 public:
  // Entry c of fields is the register field shown in output column c: with {0, 2, 3}, output
  // column 1 takes cell 2. id_column and date_columns count output columns, not register fields,
  // and an id_column of SIZE_MAX means that the file shows no id.
  FormSink(RowSink& out, std::vector<std::size_t> fields, std::optional<Damage> damage, std::size_t id_column,
           std::vector<bool> date_columns)
      : out_(out),
        fields_(std::move(fields)),
        damage_(damage),
        id_column_(id_column),
        date_columns_(std::move(date_columns)),
        cells_(fields_.size()) {}

  // Which cells are damaged follows from the row number and column alone, so two sinks built alike
  // damage the same cells. The two passes over a SAS7BDAT file rely on this.
  void row(std::span<const Cell> cells) override {
    for (std::size_t c = 0; c < fields_.size(); ++c) cells_[c] = cells[fields_[c]];
    // Hits rows 4, 13, 22 and so on, counted from 0. Row 4 is even and takes the first text, row
    // 13 is odd and takes the second. The bounds test also skips files without an id column.
    if (damage_ == Damage::BlankIds && id_column_ < cells_.size() && rows_ % 9 == 4) {
      cells_[id_column_] = Cell::of_text(rows_ % 2 == 0 ? std::string_view("") : std::string_view("   "));
    }
    // Hits rows 3, 10, 17 and so on, and leaves missing dates missing. The number given to
    // bad_date varies with row and column: row 10, column 2 gets 10 / 7 + 2 = 3.
    if (damage_ == Damage::BadDates && rows_ % 7 == 3) {
      for (std::size_t c = 0; c < cells_.size(); ++c) {
        if (date_columns_[c] && cells_[c].kind != Cell::Kind::Missing) {
          cells_[c] = Cell::bad_date(static_cast<std::int64_t>(rows_ / 7 + c));
        }
      }
    }
    out_.row(cells_);
    ++rows_;
  }
  std::int64_t rows() const { return rows_; }

 private:
  RowSink& out_;
  std::vector<std::size_t> fields_;
  std::optional<Damage> damage_;
  std::size_t id_column_;
  std::vector<bool> date_columns_;
  // Reused for each row, so a receiver that needs the cells after row() returns must copy them. It
  // must stay declared after fields_, because its size is read from that member once the
  // constructor argument has been moved away.
  std::vector<Cell> cells_;
  std::int64_t rows_ = 0;
};

struct Variant {
  std::optional<Damage> damage;
  std::vector<FileSpec> specs;
};

struct Job {
  // Index into Runner::variants_; spec below is an index into that variant's specs.
  std::size_t variant = 0;
  std::size_t spec = 0;
  Form form = Form::Sas7bdat;
  fs::path relative;  // below the output folder
  // Relative weight for scheduling only; it has no effect on what is written.
  int cost = 1;
};

struct ParquetTask {
  fs::path staging;
  fs::path target;
  // Types travel beside the staging file because CSV text does not carry them.
  std::vector<std::pair<std::string, std::string>> columns;  // name, DuckDB type
  std::string codec;
};

struct JobResult {
  Json entry;
  std::optional<ParquetTask> parquet;
  // A Parquet target does not exist yet when its job ends, so the cut has to wait for the
  // conversion.
  bool truncate_after_conversion = false;
};

// Mixes in one byte at a time with wrapping 64-bit arithmetic. The result depends on the text
// alone, so the layout choices made from a path are the same whichever thread writes the file.
// Bytes are read as unsigned char to keep values above 127 from sign-extending into the high bits.
std::uint64_t name_hash(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return Streams::stream_number(Domain::Layout, h, 0);
}

// With dates_as_text set, date columns become VARCHAR, which can hold a damaged date that a DATE
// or TIMESTAMP column could not.
std::string_view duckdb_type(const Field& f, bool dates_as_text) {
  switch (f.type) {
    case ColType::Text:
      return "VARCHAR";
    case ColType::Number:
      return f.integral ? "BIGINT" : "DOUBLE";
    case ColType::Date:
      return dates_as_text ? "VARCHAR" : "DATE";
    case ColType::DateTime:
      return dates_as_text ? "VARCHAR" : "TIMESTAMP";
  }
  return "VARCHAR";
}

// Keeps the first 55 percent, rounded down: 1001 bytes become 550. If the size cannot be read, the
// resize is skipped and the same error code reaches the check below.
std::expected<void, std::string> truncate_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec) fs::resize_file(path, size * 55 / 100, ec);
  if (ec)
    return std::unexpected(fmt::format("cannot truncate {}: {}", path.string(), platform::text::os_error_text(ec)));
  return {};
}

// Carries out one run below root. Call run() once, since plan() appends to the variant and job
// lists. Options, population and streams are held by reference and must outlive the Runner.
class Runner {
 public:
  Runner(const GeneratorOptions& options, const Population& pop, const Streams& streams, fs::path root)
      : options_(options), pop_(pop), streams_(streams), root_(std::move(root)) {}

  std::expected<void, std::string> run() {
    plan();
    std::vector<std::size_t> order(jobs_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Costly jobs start first, so that a long one is less likely to run alone at the end. Only the
    // index list is sorted; jobs_ and results_ keep the planned order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return jobs_[a].cost > jobs_[b].cost; });
    results_.resize(jobs_.size());
    unsigned threads = options_.threads != 0 ? options_.threads : std::max(1u, std::thread::hardware_concurrency());
    threads = std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(1, jobs_.size())));
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    auto worker = [&]() {
      for (;;) {
        if (failed_.load()) return;
        // Each number is handed out once, so no two workers get the same job. Numbers past the end
        // just end the worker.
        const std::size_t k = next.fetch_add(1);
        if (k >= order.size()) return;
        auto result = run_job(jobs_[order[k]]);
        if (!result) {
          std::lock_guard lock(mutex_);
          // The first failure wins and later ones are dropped. Other workers finish the job they
          // are in and stop at their next check of failed_.
          if (!failed_.exchange(true)) error_ = result.error();
          return;
        }
        // No lock is needed: each slot belongs to one job, and results_ got its final size before
        // the threads started.
        results_[order[k]] = std::move(*result);
        report_progress(done.fetch_add(1) + 1);
      }
    };
    std::vector<std::jthread> pool;
    // The calling thread works too, so only threads - 1 are started: 8 means 7 here plus the call
    // below.
    for (unsigned t = 0; t + 1 < threads; ++t) pool.emplace_back(worker);
    worker();
    // Destroying the jthreads joins them. Only after this may error_ and results_ be read without
    // a lock, and the fork in convert_parquet() relies on the pool being gone.
    pool.clear();
    if (failed_) return std::unexpected(error_);
    if (auto converted = convert_parquet(); !converted) return converted;
    return write_manifest();
  }

  std::uint64_t files() const { return jobs_.size(); }
  double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(); }
  // Valid only after run() has succeeded: a slot that was never filled holds a null entry, and
  // value() throws on anything but an object.
  std::uint64_t rows() const {
    std::uint64_t n = 0;
    for (const auto& r : results_) n += r.entry.value("rows", std::uint64_t{0});
    return n;
  }

 private:
  // Variant 0 is the normal delivery and alone gets the reference counts and truth files added
  // here; each damage kind adds a further set of the register files. All variants are in place
  // before the job loop takes references into the vector.
  void plan() {
    variants_.push_back(Variant{std::nullopt, register_files(options_.settings, false)});
    variants_[0].specs.push_back(public_stats_file(options_.settings));
    variants_[0].specs.push_back(truth_persons_file());
    variants_[0].specs.push_back(truth_background_file());
    variants_[0].specs.push_back(truth_contacts_file());
    for (Damage d : options_.damaged) {
      variants_.push_back(Variant{d, register_files(options_.settings, d == Damage::Inconsistent)});
    }
    for (std::size_t v = 0; v < variants_.size(); ++v) {
      const Variant& variant = variants_[v];
      for (std::size_t s = 0; s < variant.specs.size(); ++s) {
        const FileSpec& spec = variant.specs[s];
        // These files ignore the chosen forms and are written in each form their spec lists.
        const bool always = spec.register_name == "PUBLIC_STATS" || spec.register_name == "TRUTH";
        for (Form form : spec.forms) {
          const bool wanted =
              always || std::find(options_.forms.begin(), options_.forms.end(), form) != options_.forms.end();
          if (!wanted) continue;
          Job job;
          job.variant = v;
          job.spec = s;
          job.form = form;
          const std::string file = spec.stem + "." + std::string(form_name(form));
          if (spec.register_name == "TRUTH") {
            job.relative = fs::path("truth") / file;
          } else if (variant.damage) {
            job.relative =
                fs::path("damaged") / std::string(damage_name(*variant.damage)) / std::string(form_name(form)) / file;
          } else {
            job.relative = fs::path(std::string(form_name(form))) / file;
          }
          const std::string_view reg = spec.register_name;
          const bool big = reg == "BEF" || reg == "LMDB" || reg.starts_with("LPR") || reg == "SSSY" || reg == "TRUTH";
          // Big SAS7BDAT files weigh 20, other big files 10, small SAS7BDAT files 2 and the rest
          // 1. SAS7BDAT counts double because its rows are produced twice.
          job.cost = (big ? 10 : 1) * (form == Form::Sas7bdat ? 2 : 1);
          jobs_.push_back(std::move(job));
        }
      }
    }
  }

  std::expected<JobResult, std::string> run_job(const Job& job) {
    const Variant& variant = variants_[job.variant];
    const FileSpec& spec = variant.specs[job.spec];
    const Context ctx{pop_, streams_, options_.settings, variant.damage == Damage::Inconsistent};
    const std::optional<Damage> damage = variant.damage;

    std::vector<std::size_t> fields;
    std::vector<Column> columns;
    std::vector<bool> date_columns;
    // Stays SIZE_MAX when the id field is absent from this form or dropped as damage, which
    // switches off id blanking in FormSink.
    std::size_t id_column = SIZE_MAX;
    for (std::size_t f = 0; f < spec.fields.size(); ++f) {
      const Field& field = spec.fields[f];
      if (field.name(job.form).empty()) continue;
      if (damage == Damage::MissingColumns && f == spec.id_field) continue;
      // Taken before the push, so it is the output position. If field 0 has no name in this form
      // and field 1 is the id, the id column is 0.
      if (f == spec.id_field) id_column = columns.size();
      fields.push_back(f);
      columns.push_back(Column{std::string(field.name(job.form)), field.type});
      date_columns.push_back(field.type == ColType::Date || field.type == ColType::DateTime);
    }

    JobResult result;
    Json& entry = result.entry;
    entry["path"] = job.relative.generic_string();
    entry["register"] = spec.register_name;
    entry["form"] = std::string(form_name(job.form));
    entry["variant"] = damage ? std::string(damage_name(*damage)) : std::string("normal");
    const fs::path target = root_ / job.relative;
    std::int64_t rows = 0;

    if (job.form == Form::Sas7bdat) {
      const std::uint64_t h = name_hash(job.relative.generic_string());
      SasWriterOptions sas;
      // Without a set option the path's hash decides: bit 0 picks the encoding, bit 1 the
      // compression. A hash ending in binary 10 gives UTF-8 with RLE.
      sas.encoding = options_.sas_encoding.value_or((h & 1) != 0 ? TextEncoding::Windows1252 : TextEncoding::Utf8);
      sas.compression = options_.sas_compression.value_or((h & 2) != 0 ? SasCompression::Rle : SasCompression::None);
      // Derived from the settings instead of the clock, so repeated runs give the same bytes. For
      // last_year 2021 it is 15 January 2022 at 03:00, in seconds.
      sas.timestamp = static_cast<std::int64_t>(day_of(options_.settings.last_year + 1, 1, 15)) * 86400 + 3 * 3600;
      // The writer needs the shape of the data before its first row, so the rows are produced once
      // to be counted and again to be written. Both sinks must get the same fields and damage, or
      // the counted shape would not fit the written rows.
      ShapeCounter counter(columns.size(), sas.encoding);
      FormSink first(counter, fields, damage, id_column, date_columns);
      spec.rows(ctx, first);
      auto writer = open_sas_writer(target, columns, counter.shape(), sas);
      if (!writer) return std::unexpected(writer.error());
      FormSink second(**writer, fields, damage, id_column, date_columns);
      spec.rows(ctx, second);
      if (auto done = (*writer)->finish(); !done) return std::unexpected(done.error());
      rows = second.rows();
      entry["encoding"] = std::string(encoding_name(sas.encoding));
      entry["compression"] = std::string(compression_name(sas.compression));
    } else {
      const bool parquet = job.form == Form::Parquet;
      // Keeping the job's parent folder stops equal stems of different variants from colliding, as
      // in .parquet-staging/damaged/bad-dates/parquet.
      const fs::path path =
          parquet ? root_ / ".parquet-staging" / job.relative.parent_path() / (spec.stem + ".csv") : target;
      // Compact dates are for delivered CSV files only; a staging file never uses them, whatever
      // the spec says.
      auto writer = open_csv_writer(path, columns, CsvWriterOptions{spec.compact_csv_dates && !parquet});
      if (!writer) return std::unexpected(writer.error());
      FormSink sink(**writer, fields, damage, id_column, date_columns);
      spec.rows(ctx, sink);
      if (auto done = (*writer)->finish(); !done) return std::unexpected(done.error());
      rows = sink.rows();
      if (parquet) {
        static constexpr std::string_view kCodecs[] = {"snappy", "zstd", "gzip", "uncompressed"};
        ParquetTask task;
        task.staging = path;
        task.target = target;
        // Drops the two low bits and picks by remainder: a hash of 22 gives 22 >> 2 = 5, and 5 % 4
        // = 1 is zstd.
        task.codec = std::string(kCodecs[(name_hash(job.relative.generic_string()) >> 2) % std::size(kCodecs)]);
        for (std::size_t c = 0; c < columns.size(); ++c) {
          task.columns.emplace_back(columns[c].name,
                                    std::string(duckdb_type(spec.fields[fields[c]], damage == Damage::BadDates)));
        }
        entry["codec"] = task.codec;
        result.parquet = std::move(task);
        result.truncate_after_conversion = damage == Damage::Truncated;
      }
    }
    // Must follow finish(), when the whole file has been written. The manifest still reports the
    // rows written before the cut.
    if (damage == Damage::Truncated && job.form != Form::Parquet) {
      if (auto cut = truncate_file(target); !cut) return std::unexpected(cut.error());
    }
    entry["rows"] = rows;
    Json names = Json::array();
    for (const Column& c : columns) names.push_back(c.name);
    entry["columns"] = std::move(names);
    return result;
  }

  void report_progress(std::size_t done) {
    if (options_.quiet) return;
    const std::size_t total = jobs_.size();
    // Prints when a further tenth is reached: with 25 files, the third gives 30 / 25 = 1 after 20
    // / 25 = 0. With fewer than ten files every one prints.
    if (done * 10 / total != (done - 1) * 10 / total || done == total) {
      std::lock_guard lock(mutex_);
      std::fprintf(stderr, "[synth_registers] %zu of %zu files written (%.1f s)\n", done, total, elapsed());
    }
  }

  // Writes a task list for the node script, waits for the script, then removes the staging folder
  // and makes the postponed cuts. Runs on the calling thread after all jobs have succeeded.
  std::expected<void, std::string> convert_parquet() {
    Json tasks = Json::array();
    std::vector<fs::path> truncate_after;
    for (const JobResult& r : results_) {
      if (!r.parquet) continue;
      Json t;
      t["staging"] = r.parquet->staging.string();
      t["target"] = r.parquet->target.string();
      t["codec"] = r.parquet->codec;
      Json cols = Json::array();
      for (const auto& [name, type] : r.parquet->columns) cols.push_back(Json::array({name, type}));
      t["columns"] = std::move(cols);
      tasks.push_back(std::move(t));
      if (r.truncate_after_conversion) truncate_after.push_back(r.parquet->target);
    }
    // Without Parquet files node is not started and need not be installed.
    if (tasks.empty()) return {};
    const fs::path staging = root_ / ".parquet-staging";
    const fs::path list = staging / "tasks.json";
    if (auto w = platform::files::write_atomic(list, tasks.dump(2)); !w) {
      return std::unexpected(
          fmt::format("cannot write {}: {}", list.string(), platform::text::os_error_text(w.error())));
    }
    if (!options_.quiet)
      std::fprintf(stderr, "[synth_registers] converting %zu files to Parquet with DuckDB\n", tasks.size());
    // The strings are built before the fork, so the child only has to pass their pointers to
    // execlp.
    const std::string script = options_.parquet_script.string();
    const std::string tools = options_.node_tools.string();
    const std::string list_path = list.string();
    const pid_t child = fork();
    if (child < 0) return std::unexpected("cannot start node for the Parquet conversion");
    if (child == 0) {
      execlp("node", "node", script.c_str(), list_path.c_str(), tools.c_str(), static_cast<char*>(nullptr));
      // Reached only when execlp fails, since on success it does not return. _exit leaves without
      // running the parent's exit handlers or flushing its copied buffers, and 127 makes the check
      // in the parent fail.
      std::fprintf(stderr, "[synth_registers] cannot run node: Parquet output needs Node.js (scripts/setup.sh)\n");
      _exit(127);
    }
    int status = 0;
    // A child killed by a signal has no exit status, so WIFEXITED is tested before WEXITSTATUS is
    // read.
    if (waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::unexpected(fmt::format(
          "the Parquet conversion failed (node {} with the packages of {}); see the messages above", script, tools));
    }
    std::error_code ec;
    fs::remove_all(staging, ec);
    for (const fs::path& p : truncate_after) {
      if (auto cut = truncate_file(p); !cut) return cut;
    }
    return {};
  }

  std::expected<void, std::string> write_manifest() {
    std::vector<const Json*> entries;
    for (const JobResult& r : results_) entries.push_back(&r.entry);
    // Sorts pointers, not the JSON objects, and orders the file list by path instead of by
    // planning order.
    std::sort(entries.begin(), entries.end(), [](const Json* a, const Json* b) {
      return (*a)["path"].get<std::string>() < (*b)["path"].get<std::string>();
    });
    Json m;
    // check_replaceable() looks for this value before a later run may replace the folder.
    m["generator"] = std::string(kGeneratorName);
    m["seed"] = options_.seed;
    m["persons"] = pop_.persons.size();
    m["families"] = pop_.families.size();
    m["first_year"] = options_.settings.first_year;
    m["last_year"] = options_.settings.last_year;
    m["lpr3_from"] = options_.settings.lpr3_from;
    m["scd_share"] = options_.population.scd_share;
    Json forms = Json::array();
    for (Form f : options_.forms) forms.push_back(std::string(form_name(f)));
    m["forms"] = std::move(forms);
    Json damaged = Json::array();
    for (Damage d : options_.damaged) damaged.push_back(std::string(damage_name(d)));
    m["damaged"] = std::move(damaged);
    Json files = Json::array();
    for (const Json* e : entries) files.push_back(*e);
    m["files"] = std::move(files);
    const fs::path path = root_ / "manifest.json";
    if (auto w = platform::files::write_atomic(path, m.dump(2) + "\n"); !w) {
      return std::unexpected(
          fmt::format("cannot write {}: {}", path.string(), platform::text::os_error_text(w.error())));
    }
    return {};
  }

  const GeneratorOptions& options_;
  const Population& pop_;
  const Streams& streams_;
  fs::path root_;
  std::vector<Variant> variants_;
  // results_ runs parallel to this list: the result of jobs_[i] is results_[i].
  std::vector<Job> jobs_;
  std::vector<JobResult> results_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::string error_;
};

// A folder may be replaced only when it is empty or was written by this generator.
std::expected<void, std::string> check_replaceable(const fs::path& out) {
  std::error_code ec;
  if (!fs::exists(out, ec)) return {};
  if (!fs::is_directory(out, ec)) return std::unexpected(fmt::format("{} exists and is not a folder", out.string()));
  if (fs::is_empty(out, ec)) return {};
  auto text = platform::files::read_all(out / "manifest.json");
  if (text) {
    // Parsing without exceptions turns broken JSON into a discarded value, so a foreign
    // manifest.json leads to the refusal below.
    auto json = Json::parse(*text, nullptr, false);
    if (!json.is_discarded() && json.is_object() && json.value("generator", std::string()) == kGeneratorName) return {};
  }
  return std::unexpected(fmt::format("refusing to replace {}: it is not empty and holds no manifest.json written by {}",
                                     out.string(), kGeneratorName));
}

}  // namespace

std::string_view damage_name(Damage d) {
  switch (d) {
    case Damage::MissingColumns:
      return "missing-columns";
    case Damage::BadDates:
      return "bad-dates";
    case Damage::BlankIds:
      return "blank-ids";
    case Damage::Truncated:
      return "truncated";
    case Damage::Inconsistent:
      return "inconsistent";
  }
  return "";
}

// Searches damage_name() over all kinds, so the spelling of each name is kept in one place.
std::optional<Damage> damage_from_name(std::string_view name) {
  for (Damage d : kAllDamage) {
    if (damage_name(d) == name) return d;
  }
  return std::nullopt;
}

std::expected<GeneratorSummary, std::string> generate(const GeneratorOptions& options) {
  if (options.settings.first_year > options.settings.last_year) {
    return std::unexpected(fmt::format("the first year {} comes after the last year {}", options.settings.first_year,
                                       options.settings.last_year));
  }
  if (options.population.persons < 2) return std::unexpected("at least 2 persons are needed (a mother and a child)");
  const fs::path out = options.out.lexically_normal();
  if (auto ok = check_replaceable(out); !ok) return std::unexpected(ok.error());
  // For /data/registers this is /data/.registers.synth-partial. Sharing the parent folder lets the
  // final step be a plain rename. Remains of an interrupted run are cleared first.
  const fs::path partial = out.parent_path() / ("." + out.filename().string() + ".synth-partial");
  std::error_code ec;
  fs::remove_all(partial, ec);
  fs::create_directories(partial, ec);
  if (ec) {
    return std::unexpected(fmt::format("cannot create {}: {}", partial.string(), platform::text::os_error_text(ec)));
  }

  const Streams streams(options.seed);
  PopulationOptions population = options.population;
  // Overrides the years in the population options, so that persons and register files cover the
  // same period.
  population.first_year = options.settings.first_year;
  population.last_year = options.settings.last_year;
  const Population pop = build_population(population, streams);
  if (!options.quiet) {
    std::fprintf(stderr, "[synth_registers] %zu persons in %zu families, years %d-%d\n", pop.persons.size(),
                 pop.families.size(), options.settings.first_year, options.settings.last_year);
  }

  Runner runner(options, pop, streams, partial);
  if (auto ran = runner.run(); !ran) {
    // The target has not been touched yet, so an earlier delivery survives a failed run.
    fs::remove_all(partial, ec);
    return std::unexpected(ran.error());
  }
  // A rename cannot replace a folder that still has content, so the old one goes first; if that
  // fails, the rename is skipped and the error is reported.
  fs::remove_all(out, ec);
  if (!ec) fs::rename(partial, out, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot move {} to {}: {}", partial.string(), out.string(), platform::text::os_error_text(ec)));
  }
  return GeneratorSummary{pop.persons.size(), runner.files(), runner.rows()};
}

}  // namespace synth_registers
