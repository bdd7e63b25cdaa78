#include "ingest_flow/baseline_covariates.hpp"

#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/parallel_files.hpp"
#include "cohort_builder_ingest/bef_reader.hpp"
#include "cohort_builder_ingest/covariate_readers.hpp"
#include "ingest_flow/population/bef_snapshots.hpp"
#include "platform/csv/csv.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "study_config/paths.hpp"
#include "study_config/source_keys.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <limits>
#include <system_error>

namespace ingest_flow {

namespace {

namespace fs = std::filesystem;
namespace cbi = cohort_builder_ingest;
namespace logging = platform::logging;
using study_config::BackgroundRegisterConfig;
using study_config::PipelineConfig;

constexpr std::string_view kTarget = "ingest_flow::baseline_covariates";

std::int32_t year_of(std::chrono::year_month_day d) { return static_cast<std::int32_t>(static_cast<int>(d.year())); }

// An id trimmed, or none when absent or blank.
std::optional<std::string_view> trimmed_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const std::string_view t = platform::text::trim(*id);
  if (t.empty()) return std::nullopt;
  return t;
}

// ---- the three background registers ------------------------------------------------------------

// One background register: its name, the span its files are filtered by, its section and its
// readers and keep test.
template <class Record, class Error>
struct BackgroundRegister {
  using RecordType = Record;
  using Records = std::expected<std::vector<Record>, Error>;
  std::string_view name;
  std::string_view span_name;
  std::string_view key;  // its source key (study_config/source_keys.hpp)
  std::optional<BackgroundRegisterConfig> study_config::CohortConfig::*section;
  Records (*read_csv)(platform::csv::FileSource, const cbi::KeepPredicate<Record>&, cbi::FileChecks*);
  Records (*read_parquet)(const fs::path&, const cbi::KeepPredicate<Record>&, cbi::FileChecks*);
  Records (*read_sas)(const fs::path&, const cbi::KeepPredicate<Record>&, cbi::FileChecks*);
  cbi::KeepPredicate<Record> (*keep)(cbi::YearSpanFilter);
};

constexpr BackgroundRegister<cbi::AkmCsvRecord, cbi::AkmReadError> kAkm{"AKM",
                                                                        "baseline",
                                                                        "cohort.akm.source_path",
                                                                        &study_config::CohortConfig::akm,
                                                                        &cbi::read_akm_csv,
                                                                        &cbi::read_akm_parquet,
                                                                        &cbi::read_akm_sas,
                                                                        &cbi::filter_akm_by_year_span};
constexpr BackgroundRegister<cbi::UddfCsvRecord, cbi::UddfReadError> kUddf{"UDDF",
                                                                           "baseline",
                                                                           "cohort.uddf.source_path",
                                                                           &study_config::CohortConfig::uddf,
                                                                           &cbi::read_uddf_csv,
                                                                           &cbi::read_uddf_parquet,
                                                                           &cbi::read_uddf_sas,
                                                                           &cbi::filter_uddf_by_year_span};
constexpr BackgroundRegister<cbi::MfrRecord, cbi::MfrReadError> kMfr{"MFR",
                                                                     "birth",
                                                                     "cohort.mfr.source_path",
                                                                     &study_config::CohortConfig::mfr,
                                                                     &cbi::read_mfr_csv,
                                                                     &cbi::read_mfr_parquet,
                                                                     &cbi::read_mfr_sas,
                                                                     &cbi::filter_mfr_by_year_span};

enum class FileForm : std::uint8_t { Csv, Parquet, Sas, Unsupported };

FileForm file_form(std::string_view path) {
  const auto ext = study_config::path_extension(path);
  if (!ext || !platform::text::is_valid_utf8(*ext)) return FileForm::Unsupported;
  const std::string lower = platform::text::to_ascii_lower(*ext);
  if (lower == "csv") return FileForm::Csv;
  if (lower == "parquet") return FileForm::Parquet;
  if (lower == "sas7bdat") return FileForm::Sas;
  return FileForm::Unsupported;
}

// One register record reduced to what its table keeps, with its person's slot.
template <class Value>
struct SlotEntry {
  std::uint32_t slot = 0;
  std::int32_t year = 0;
  Value value{};
};

// How one register's files were read: the entries of each file in file order, or nothing after
// a failure (warned about).
template <class Value>
using RegisterEntries = std::optional<std::vector<std::vector<SlotEntry<Value>>>>;

// One register's files, resolved on the calling thread; read later on the pool; reported on the
// calling thread again, so the register's events keep their order and their step span.
struct RegisterPlan {
  std::string name;  // "AKM", "UDDF", "MFR"
  bool configured = false;
  std::optional<std::string> failure;     // the path could not be resolved
  std::vector<std::string> files;         // within the year span, in list order
  std::size_t dropped = 0;                // files outside the year span
  std::string pattern;                    // the configured source_path, trimmed
  bool matched_nothing = false;           // configured, but its path names no file
  std::optional<std::int32_t> last_year;  // the delivery's last year: a later row is invalid
  // Each file's records as its reader gave them (before the scope's filter) and the rows dropped
  // for an invalid value, filled by the file's task.
  std::shared_ptr<std::vector<cohort_builder_common::FileChecks>> file_checks;
};

std::string_view person_of(const cbi::AkmCsvRecord& r) { return r.PNR; }
std::string_view person_of(const cbi::UddfCsvRecord& r) { return r.PNR; }
std::string_view person_of(const cbi::MfrRecord& r) { return r.person_id; }
std::int32_t year_of(const cbi::AkmCsvRecord& r) { return r.YEAR; }
std::int32_t year_of(const cbi::UddfCsvRecord& r) { return r.YEAR; }
std::int32_t year_of(const cbi::MfrRecord& r) { return r.year; }

// Counts the record in its file's checks; false when it is dropped for a blank person number or an
// invalid value (a person number that is not 10 digits, a year after the delivery's last), before
// the scope's filter sees it, so that the study's own filters never hide such a row.
template <class Record>
bool screen_record(const Record& r, std::optional<std::int32_t> last_year, cohort_builder_common::FileChecks& c) {
  ++c.records;
  const std::string_view person = person_of(r);
  if (platform::text::trim(person).empty()) {
    ++c.missing_person;
    return false;
  }
  if (!cohort_builder_common::is_person_number(person)) {
    ++c.invalid_person_id;
    return false;
  }
  if (cohort_builder_common::DateBound{last_year}.after(year_of(r))) {
    ++c.invalid_date;
    return false;
  }
  return true;
}

template <class Register>
RegisterPlan plan_register(const Register& reg, const PipelineConfig& config, const cbi::YearSpanFilter& scope) {
  RegisterPlan plan;
  plan.name = std::string(reg.name);
  const auto& section = config.cohort.*reg.section;
  const std::string_view spec = section ? platform::text::trim(section->source_path) : std::string_view();
  if (spec.empty()) return plan;
  plan.configured = true;
  plan.pattern = std::string(spec);
  plan.last_year = study_config::file_year_window(config.study).end;
  // Found as the input check found them: the form the format setting names first of a name in
  // several.
  auto matched = study_config::source_key_files(config, reg.key);
  if (!matched) {
    plan.failure = fmt::format("cohort.{}.source_path={} could not be resolved: {}",
                               platform::text::to_ascii_lower(reg.name), section->source_path, matched.error().text);
    return plan;
  }
  // A year delivered in two forms is read once, in the form preferred (the validation named the
  // other); a file of no form read stays, to be named as skipped.
  study_config::FileList expanded = std::move(matched->read);
  std::ranges::move(matched->unread, std::back_inserter(expanded));
  study_config::sort_unique_paths(expanded);
  std::erase_if(expanded, [](const std::string& p) {
    std::error_code ec;
    return !fs::is_regular_file(fs::path(p), ec);
  });
  plan.matched_nothing = expanded.empty();
  auto kept = study_config::filter_files_by_year_range(std::move(expanded), scope.first_year, scope.last_year);
  plan.files = std::move(kept.files);
  plan.dropped = kept.dropped;
  plan.file_checks = std::make_shared<std::vector<cohort_builder_common::FileChecks>>(plan.files.size());
  return plan;
}

// How a register's files were read: the entries of each supported file in file order, or the
// earliest failing file's position and message.
template <class Value>
using RegisterRead = std::expected<std::vector<std::vector<SlotEntry<Value>>>, std::pair<std::size_t, std::string>>;

// Reads the planned files side by side on the pool; each file's records become entries in its
// task (`convert(record, out)`). As when the files are read one after another, the earliest
// failing file fails the register and the files after it count for nothing. Logs nothing.
template <class Value, class Register, class Convert>
RegisterRead<Value> read_register(const Register& reg, const RegisterPlan& plan, const cbi::YearSpanFilter& scope,
                                  Convert&& convert) {
  using Entries = std::vector<SlotEntry<Value>>;
  using FileOutcome = std::optional<Entries>;  // none: an unsupported extension
  using Failure = std::pair<std::size_t, std::string>;
  if (!plan.configured || plan.failure) return std::vector<Entries>{};
  using Record = typename Register::RecordType;
  const cbi::KeepPredicate<Record> scope_keep = reg.keep(scope);
  std::vector<std::size_t> positions(plan.files.size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  auto read_one = [&](std::size_t i) -> std::expected<FileOutcome, Failure> {
    const fs::path path(plan.files[i]);
    cohort_builder_common::FileChecks& checks = (*plan.file_checks)[i];
    const cbi::KeepPredicate<Record> keep = [&scope_keep, &checks, last_year = plan.last_year](const Record& r) {
      return screen_record(r, last_year, checks) && scope_keep(r);
    };
    auto failure = [&](const std::string& message) {
      return std::unexpected(Failure{i, platform::files::path_text(path) + ": " + message});
    };
    auto entries_of = [&](auto&& records) -> std::expected<FileOutcome, Failure> {
      if (!records) return failure(records.error().to_string());
      Entries out;
      out.reserve(records->size());
      for (const auto& r : *records) convert(r, out);
      return FileOutcome(std::move(out));
    };
    switch (file_form(plan.files[i])) {
      case FileForm::Csv: {
        if (auto empty = cohort_builder_common::zero_byte_file_text(path)) return std::unexpected(Failure{i, *empty});
        auto opened = platform::csv::FileSource::open(path);
        if (!opened) return failure(opened.error().message());
        return entries_of(reg.read_csv(std::move(*opened), keep, &checks));
      }
      case FileForm::Parquet:
        return entries_of(reg.read_parquet(path, keep, &checks));
      case FileForm::Sas:
        return entries_of(reg.read_sas(path, keep, &checks));
      case FileForm::Unsupported:
        break;
    }
    return FileOutcome{};
  };
  auto read = cohort_builder_common::read_files_in_parallel(std::span<const std::size_t>(positions), read_one);
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<Entries> files;
  files.reserve(read->size());
  for (FileOutcome& outcome : *read) {
    if (outcome) files.push_back(std::move(*outcome));
  }
  return files;
}

// Logs what the sequential read would have logged, in its order, and says how the register
// loaded; no entries after a failure.
template <class Value>
RegisterEntries<Value> report_register(const RegisterPlan& plan, std::string_view span_name, RegisterRead<Value> read,
                                       std::vector<BackgroundRegisterLoad>* loads) {
  cohort_builder_common::InputFileCounts file_counts;
  auto record = [&](std::string_view status, std::optional<std::string> error = std::nullopt) {
    if (loads != nullptr) {
      loads->push_back(
          {platform::text::to_ascii_lower(plan.name), std::string(status), std::move(error), std::move(file_counts)});
    }
  };
  auto fail = [&](const std::string& message) -> RegisterEntries<Value> {
    logging::warn(kTarget, "failed to load {} baseline covariates: {}", plan.name, message);
    record("failed", message);
    return std::nullopt;
  };
  if (!plan.configured) {
    record("skipped");
    return std::vector<std::vector<SlotEntry<Value>>>{};
  }
  if (plan.failure) return fail(*plan.failure);
  if (plan.matched_nothing) {
    logging::warn(kTarget, "{} source_path {} matches no file; {} baseline covariates are skipped", plan.name,
                  plan.pattern, plan.name);
    record("skipped");
    return std::vector<std::vector<SlotEntry<Value>>>{};
  }
  if (plan.dropped > 0) {
    logging::info(kTarget, "{} baseline loader skipped {} file(s) outside {} year span", plan.name, plan.dropped,
                  span_name);
  }
  // A file passed over for its extension is named, and counted beside the files read.
  const std::string source = platform::text::to_ascii_lower(plan.name);
  const std::size_t failed_at = read ? plan.files.size() : read.error().first;
  for (std::size_t i = 0; i < failed_at; ++i) {
    if (file_form(plan.files[i]) == FileForm::Unsupported) {
      const std::string shown = platform::files::path_text(fs::path(plan.files[i]));
      logging::warn(kTarget, "Skipping unsupported {} file extension for {}", plan.name, shown);
      file_counts.push_back({source, "unsupported_file", 1, shown});
    }
  }
  if (!read) return fail(read.error().second);
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (file_form(plan.files[i]) == FileForm::Unsupported) continue;
    cohort_builder_common::record_file_checks(kTarget, source, plan.name,
                                              platform::files::path_text(fs::path(plan.files[i])),
                                              (*plan.file_checks)[i], file_counts);
  }
  record("ok");
  return std::move(*read);
}

// The entries of every file applied in file order to the per-slot year tables.
template <class Value, class Apply>
std::vector<YearTable<Value>> year_tables(const RegisterEntries<Value>& files, std::size_t slots, Apply&& apply) {
  std::vector<YearTable<Value>> tables;
  if (!files || files->empty()) return tables;
  tables.resize(slots);
  for (const auto& file : *files) {
    for (const SlotEntry<Value>& e : file) apply(tables[e.slot], e);
  }
  return tables;
}

template <class Value>
const YearTable<Value>* table_at(const std::vector<YearTable<Value>>& tables, std::uint32_t slot) {
  return slot < tables.size() ? &tables[slot] : nullptr;
}

template <class Value>
std::optional<Value> latest_in(const YearTable<Value>* table, std::int32_t year) {
  if (table == nullptr) return std::nullopt;
  const auto* entry = table->at_or_before(year);
  if (entry == nullptr) return std::nullopt;
  return entry->second;
}

template <class T>
void fill_absent(std::optional<T>& stored, const std::optional<T>& value) {
  if (!stored) stored = value;
}

void fill_birth_summary(MfrBirthSummary& s, const MfrBirthSummary& r) {
  fill_absent(s.parity, r.parity);
  fill_absent(s.births_count, r.births_count);
  fill_absent(s.multiple_birth_number, r.multiple_birth_number);
  fill_absent(s.multiple_birth_flag, r.multiple_birth_flag);
  fill_absent(s.gestational_age_days, r.gestational_age_days);
  fill_absent(s.birth_weight_grams, r.birth_weight_grams);
  fill_absent(s.apgar_score_5min, r.apgar_score_5min);
  fill_absent(s.maternal_age, r.maternal_age);
}

template <class Value>
std::optional<Value> latest_at(std::optional<std::string_view> person_id, std::int32_t year,
                               const PersonYearTables<Value>& map) {
  if (!person_id) return std::nullopt;
  const auto it = map.find(platform::text::trim(*person_id));
  return latest_in(it == map.end() ? nullptr : &it->second, year);
}

// ---- parents' origin from the BEF snapshots -----------------------------------------------------

// The BEF files of [cohort.bef] within the study years, as the cohort base resolves them, oldest
// reference date first.
std::expected<std::vector<std::string>, std::string> bef_snapshots_oldest_first(const PipelineConfig& config) {
  const std::vector<std::string> roots = study_config::collect_base_roots(config.base_path, config.base_paths);
  auto files =
      study_config::resolve_input_files("BEF", roots, config.cohort.bef->source_path, study_config::kDataForms);
  if (!files) return std::unexpected(files.error().text);
  const auto window = study_config::file_year_window(config.study);
  auto kept = study_config::filter_files_by_year_range(std::move(*files), window.start, window.end);
  if (kept.files.size() <= 1) return std::move(kept.files);
  auto snapshots = bef_reference_dates(kept.files, window);
  if (!snapshots) return std::unexpected(snapshots.error().to_string());
  std::vector<std::string> out;
  out.reserve(snapshots->size());
  for (const BefSnapshot& snapshot : *snapshots) out.push_back(snapshot.path.string());
  return out;
}

// One slot per person: the rank of the snapshot whose row was taken (0: none yet) and that row's
// origin. A later snapshot, or a later row of the same snapshot, replaces it.
class OriginSlots {
 public:
  explicit OriginSlots(std::size_t n) : slots_(n) {}
  void offer(std::size_t person, std::uint32_t rank, std::optional<std::int32_t> origin) {
    const std::uint64_t value = (std::uint64_t{rank} + 1) << 33 | (origin ? std::uint64_t{1} << 32 : 0) |
                                static_cast<std::uint32_t>(origin.value_or(0));
    std::uint64_t seen = slots_[person].load(std::memory_order_relaxed);
    while ((seen >> 33) <= std::uint64_t{rank} + 1 &&
           !slots_[person].compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
  }
  // Whether a row was taken, and its origin (none for a person without a slot).
  std::pair<bool, std::optional<std::int32_t>> get(std::size_t person) const {
    if (person >= slots_.size()) return {false, std::nullopt};
    const std::uint64_t v = slots_[person].load(std::memory_order_relaxed);
    if ((v >> 33) == 0) return {false, std::nullopt};
    if (((v >> 32) & 1) == 0) return {true, std::nullopt};
    return {true, static_cast<std::int32_t>(static_cast<std::uint32_t>(v))};
  }

 private:
  std::vector<std::atomic<std::uint64_t>> slots_;
};

// Offers the origin of every row of a BEF snapshot of [cohort.bef] whose person is in `persons`
// to that person's slot (`slot_of`), the snapshots read side by side on the pool. The number of
// snapshots read, or the failure's text.
std::expected<std::size_t, std::string> read_bef_origins(const PipelineConfig& config, const PersonIdSet& persons,
                                                         const std::function<std::uint32_t(std::string_view)>& slot_of,
                                                         OriginSlots& slots) {
  auto snapshots = bef_snapshots_oldest_first(config);
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  std::vector<std::uint32_t> ranks(snapshots->size());
  for (std::uint32_t i = 0; i < ranks.size(); ++i) ranks[i] = i;
  auto read = cohort_builder_common::read_files_in_parallel(
      std::span<const std::uint32_t>(ranks), [&](std::uint32_t rank) -> std::expected<std::uint64_t, std::string> {
        const fs::path path((*snapshots)[rank]);
        auto rows = cbi::for_each_bef_record(path, std::nullopt, std::nullopt, std::nullopt, &persons,
                                             [&](cbi::BefRecord&& record) -> std::expected<void, cbi::BefReadError> {
                                               const std::uint32_t slot = slot_of(record.PNR);
                                               if (slot != PersonIdSet::npos) slots.offer(slot, rank, record.OPR_LAND);
                                               return {};
                                             });
        if (!rows) return std::unexpected(platform::files::path_text(path) + ": " + rows.error().to_string());
        return *rows;
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return snapshots->size();
}

bool bef_configured(const PipelineConfig& config) {
  const auto& bef = config.cohort.bef;
  return bef && !platform::text::trim(bef->source_path).empty();
}

void log_origins_found(std::size_t snapshots, std::size_t found, std::size_t parents) {
  logging::info(kTarget, "Parents' origin read from {} BEF snapshot(s): {} of {} parents found", snapshots, found,
                parents);
}

void warn_origins_failed(const std::string& message) {
  logging::warn(kTarget, "failed to read parents' origin from BEF: {}", message);
}

// The scopes and year spans of a covariate build, from every input.
struct CovariateScopes {
  PersonIdSet covariate;  // the inputs' persons, untrimmed, and their parents, trimmed
  PersonIdSet birth;      // the inputs' persons, untrimmed
  PersonIdSet parents;
  std::int32_t first_reference = std::numeric_limits<std::int32_t>::max();
  std::int32_t last_reference = std::numeric_limits<std::int32_t>::min();
  std::optional<std::int32_t> first_birth;
  std::optional<std::int32_t> last_birth;
};

std::int32_t reference_year(const CohortInputRow& p) {
  return p.baseline_end ? year_of(*p.baseline_end) : year_of(p.index_date) - 1;
}

CovariateScopes covariate_scopes(const CovariatePersons& persons) {
  CovariateScopes s;
  const std::size_t n = persons.inputs.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t r = reference_year(persons.inputs[i]);
    s.first_reference = std::min(s.first_reference, r);
    s.last_reference = std::max(s.last_reference, r);
    const CohortBaseRow* row = persons.row_of_input(i);
    if (row != nullptr && row->birth_date) {
      const std::int32_t b = year_of(*row->birth_date);
      s.first_birth = s.first_birth ? std::min(*s.first_birth, b) : b;
      s.last_birth = s.last_birth ? std::max(*s.last_birth, b) : b;
    }
  }
  // The three sets are independent; each is one thread's work.
  auto add_parents = [&](PersonIdSet& set) {
    for (std::size_t i = 0; i < n; ++i) {
      const CohortBaseRow* row = persons.row_of_input(i);
      if (row == nullptr) continue;
      for (const auto* parent : {&row->mother_id, &row->father_id}) {
        if (const auto id = trimmed_id(*parent)) set.insert(*id);
      }
    }
  };
  auto add_inputs = [&](PersonIdSet& set) {
    set.reserve(n);
    for (const CohortInputRow& p : persons.inputs) set.insert(p.person_id);
  };
  tbb::parallel_invoke(
      [&] {
        add_inputs(s.covariate);
        add_parents(s.covariate);
      },
      [&] { add_inputs(s.birth); }, [&] { add_parents(s.parents); });
  return s;
}

}  // namespace

std::optional<SocioGroup> latest_socio_group_at(std::optional<std::string_view> person_id, std::int32_t year,
                                                const SocioMap& socio_map) {
  return latest_at(person_id, year, socio_map);
}

std::optional<EducationGroup> latest_education_group_at(std::optional<std::string_view> person_id, std::int32_t year,
                                                        const EducationMap& education_map) {
  return latest_at(person_id, year, education_map);
}

const MfrBirthSummary* choose_birth_summary(const YearTable<MfrBirthSummary>& years,
                                            std::optional<std::int32_t> birth_year) {
  if (years.entries().empty()) return nullptr;
  if (!birth_year) return &years.entries().front().second;
  const auto* before = years.at_or_before(*birth_year);
  const auto* after = years.at_or_after(*birth_year);
  if (before == nullptr) return &after->second;
  if (after == nullptr) return &before->second;
  const std::int64_t below = std::int64_t{*birth_year} - before->first;
  const std::int64_t above = std::int64_t{after->first} - *birth_year;
  return above < below ? &after->second : &before->second;
}

OriginByPerson load_bef_origins(const PipelineConfig& config, const PersonIdSet& persons) {
  OriginByPerson out;
  if (!bef_configured(config) || persons.empty()) return out;

  // Every person's number in the set is its slot.
  OriginSlots slots(persons.size());
  auto read = read_bef_origins(
      config, persons, [&](std::string_view id) { return persons.index_of(id); }, slots);
  if (!read) {
    warn_origins_failed(read.error());
    return out;
  }
  out.reserve(persons.size());
  for (std::uint32_t i = 0; i < persons.size(); ++i) {
    const auto [found, origin] = slots.get(i);
    if (found) out.emplace(std::string(persons.id(i)), origin);
  }
  log_origins_found(*read, out.size(), persons.size());
  return out;
}

std::vector<BaselineCovariates> baseline_covariates_of(const PipelineConfig& config, const CovariatePersons& persons,
                                                       std::span<const std::uint32_t> wanted,
                                                       std::vector<BackgroundRegisterLoad>* loads) {
  if (persons.inputs.empty()) return {};
  const CovariateScopes scopes = covariate_scopes(persons);
  // Every identifier the tables are keyed by is in the covariate scope: its numbers are the
  // tables' slots.
  const PersonIdSet& slots = scopes.covariate;

  // The three registers and the parents' origin are read side by side; each register's files
  // are read side by side too, and its entries kept per file so the tables fill in file order.
  const cbi::YearSpanFilter baseline_scope{scopes.first_reference, scopes.last_reference, &scopes.covariate};
  const cbi::YearSpanFilter birth_scope{scopes.first_birth, scopes.last_birth, &scopes.birth};
  const RegisterPlan akm_plan = plan_register(kAkm, config, baseline_scope);
  const RegisterPlan uddf_plan = plan_register(kUddf, config, baseline_scope);
  const RegisterPlan mfr_plan = plan_register(kMfr, config, birth_scope);
  RegisterRead<SocioGroup> akm_read;
  RegisterRead<EducationGroup> uddf_read;
  RegisterRead<MfrBirthSummary> mfr_read;
  OriginSlots origins(slots.size());
  const bool read_origins = bef_configured(config) && !scopes.parents.empty();
  std::expected<std::size_t, std::string> origin_snapshots = 0;  // how many snapshots were read
  tbb::parallel_invoke(
      [&] {
        akm_read = read_register<SocioGroup>(kAkm, akm_plan, baseline_scope,
                                             [&](const cbi::AkmCsvRecord& r, std::vector<SlotEntry<SocioGroup>>& out) {
                                               if (!r.SOCIO_STATUS) return;
                                               const std::uint32_t slot = slots.index_of(r.PNR);
                                               if (slot != PersonIdSet::npos) {
                                                 out.push_back({slot, r.YEAR, socio_group_from_code(*r.SOCIO_STATUS)});
                                               }
                                             });
      },
      [&] {
        uddf_read = read_register<EducationGroup>(
            kUddf, uddf_plan, baseline_scope,
            [&](const cbi::UddfCsvRecord& r, std::vector<SlotEntry<EducationGroup>>& out) {
              const std::uint32_t slot = slots.index_of(r.PNR);
              if (slot != PersonIdSet::npos) {
                out.push_back({slot, r.YEAR, education_group_from_uddf(r.UDD_LEVEL, r.UDD_SOURCE)});
              }
            });
      },
      [&] {
        mfr_read = read_register<MfrBirthSummary>(
            kMfr, mfr_plan, birth_scope, [&](const cbi::MfrRecord& r, std::vector<SlotEntry<MfrBirthSummary>>& out) {
              const std::uint32_t slot = slots.index_of(r.person_id);
              if (slot == PersonIdSet::npos) return;
              out.push_back(
                  {slot, r.year,
                   MfrBirthSummary{r.parity, r.births_count, r.multiple_birth_number, r.multiple_birth_flag,
                                   r.gestational_age_days, r.birth_weight_grams, r.apgar_score_5min, r.maternal_age}});
            });
      },
      [&] {
        if (!read_origins) return;
        origin_snapshots = read_bef_origins(
            config, scopes.parents, [&](std::string_view id) { return slots.index_of(id); }, origins);
      });
  RegisterEntries<SocioGroup> akm = report_register(akm_plan, kAkm.span_name, std::move(akm_read), loads);
  RegisterEntries<EducationGroup> uddf = report_register(uddf_plan, kUddf.span_name, std::move(uddf_read), loads);
  RegisterEntries<MfrBirthSummary> mfr = report_register(mfr_plan, kMfr.span_name, std::move(mfr_read), loads);
  if (read_origins && !origin_snapshots) warn_origins_failed(origin_snapshots.error());
  if (read_origins && origin_snapshots) {
    std::size_t found = 0;
    for (std::string_view parent : scopes.parents) found += origins.get(slots.index_of(parent)).first ? 1 : 0;
    log_origins_found(*origin_snapshots, found, scopes.parents.size());
  }

  std::vector<YearTable<SocioGroup>> socio;
  std::vector<YearTable<EducationGroup>> education;
  std::vector<YearTable<MfrBirthSummary>> births;
  tbb::parallel_invoke(
      [&] {
        socio = year_tables(akm, slots.size(),
                            [](YearTable<SocioGroup>& t, const SlotEntry<SocioGroup>& e) { t.at(e.year) = e.value; });
      },
      [&] {
        education =
            year_tables(uddf, slots.size(), [](YearTable<EducationGroup>& t, const SlotEntry<EducationGroup>& e) {
              EducationGroup& stored = t.at(e.year, e.value);
              stored = std::max(stored, e.value);
            });
      },
      [&] {
        births = year_tables(mfr, slots.size(), [](YearTable<MfrBirthSummary>& t, const SlotEntry<MfrBirthSummary>& e) {
          fill_birth_summary(t.at(e.year), e.value);
        });
      });
  akm.reset();
  uddf.reset();
  mfr.reset();

  auto parent_slot = [&](const std::optional<std::string>& parent) {
    const auto id = trimmed_id(parent);
    return id ? slots.index_of(*id) : PersonIdSet::npos;
  };
  // A parent found in no snapshot falls back to a cohort-base row of its own.
  auto parent_origin = [&](const std::optional<std::string>& parent) -> std::optional<std::int32_t> {
    const auto id = trimmed_id(parent);
    if (!id) return std::nullopt;
    if (const auto [found, origin] = origins.get(slots.index_of(*id)); found) return origin;
    if (const CohortBaseRow* row = persons.row_of_person(*id)) return row->origin_country;
    return std::nullopt;
  };

  std::vector<BaselineCovariates> out(wanted.size());
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, wanted.size(), 1024), [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t k = range.begin(); k != range.end(); ++k) {
          const std::size_t i = wanted[k];
          const CohortInputRow& p = persons.inputs[i];
          const CohortBaseRow& child = *persons.row_of_input(i);
          const std::int32_t r = reference_year(p);
          const std::uint32_t mother = parent_slot(child.mother_id);
          const std::uint32_t father = parent_slot(child.father_id);

          BaselineCovariates& c = out[k];
          c.parent_education_group = parent_education_group(latest_in(table_at(education, mother), r),
                                                            latest_in(table_at(education, father), r));
          c.parent_socio_group =
              parent_socio_group(latest_in(table_at(socio, mother), r), latest_in(table_at(socio, father), r));
          c.cohabitation_group = cohabitation_group(
              child.family_type,
              child.civil_status ? std::optional<std::string_view>(*child.civil_status) : std::nullopt);
          c.ethnicity_group = ethnicity_group(child.origin_country, child.ie_type, parent_origin(child.mother_id),
                                              parent_origin(child.father_id));
          if (const auto* years = table_at(births, slots.index_of(p.person_id)); years != nullptr) {
            const std::optional<std::int32_t> birth_year =
                child.birth_date ? std::optional<std::int32_t>(year_of(*child.birth_date)) : std::nullopt;
            if (const MfrBirthSummary* s = choose_birth_summary(*years, birth_year)) set_birth_covariates(*s, c);
          }
        }
      });
  return out;
}

BaselineCovariatesByPerson build_baseline_covariates(const PipelineConfig& config,
                                                     std::span<const CohortInputRow> persons,
                                                     const CohortBaseByPerson& cohort_base_by_person,
                                                     std::vector<BackgroundRegisterLoad>* loads) {
  BaselineCovariatesByPerson out;
  if (persons.empty()) return out;
  auto row_of_person = [&](std::string_view id) -> const CohortBaseRow* {
    const auto it = cohort_base_by_person.find(id);
    return it == cohort_base_by_person.end() ? nullptr : &it->second;
  };
  const CovariatePersons covariate_persons{persons, [&](std::size_t i) { return row_of_person(persons[i].person_id); },
                                           row_of_person};
  // A person given twice keeps its later occurrence, so only each person's last input counts.
  std::unordered_map<std::string_view, std::uint32_t, TextHash, std::equal_to<>> last;
  for (std::size_t i = 0; i < persons.size(); ++i) {
    if (row_of_person(persons[i].person_id) != nullptr) {
      last.insert_or_assign(persons[i].person_id, static_cast<std::uint32_t>(i));
    }
  }
  std::vector<std::uint32_t> wanted;
  wanted.reserve(last.size());
  for (const auto& entry : last) wanted.push_back(entry.second);
  std::ranges::sort(wanted);
  const std::vector<BaselineCovariates> covariates = baseline_covariates_of(config, covariate_persons, wanted, loads);
  out.reserve(persons.size());
  for (std::size_t k = 0; k < wanted.size(); ++k) out.insert_or_assign(persons[wanted[k]].person_id, covariates[k]);
  return out;
}

}  // namespace ingest_flow
