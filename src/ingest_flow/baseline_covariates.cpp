#include "ingest_flow/baseline_covariates.hpp"

#include "cohort_builder_common/parallel_files.hpp"
#include "cohort_builder_ingest/bef_reader.hpp"
#include "cohort_builder_ingest/covariate_readers.hpp"
#include "ingest_flow/population/bef_snapshots.hpp"
#include "platform/csv/csv.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "study_config/paths.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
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
  std::optional<BackgroundRegisterConfig> study_config::CohortConfig::*section;
  Records (*read_csv)(platform::csv::FileSource, const cbi::KeepPredicate<Record>&);
  Records (*read_parquet)(const fs::path&, const cbi::KeepPredicate<Record>&);
  Records (*read_sas)(const fs::path&, const cbi::KeepPredicate<Record>&);
  cbi::KeepPredicate<Record> (*keep)(cbi::YearSpanFilter);
};

constexpr BackgroundRegister<cbi::AkmCsvRecord, cbi::AkmReadError> kAkm{
    "AKM", "baseline", &study_config::CohortConfig::akm, &cbi::read_akm_csv, &cbi::read_akm_parquet, &cbi::read_akm_sas,
    &cbi::filter_akm_by_year_span};
constexpr BackgroundRegister<cbi::UddfCsvRecord, cbi::UddfReadError> kUddf{
    "UDDF", "baseline", &study_config::CohortConfig::uddf, &cbi::read_uddf_csv, &cbi::read_uddf_parquet,
    &cbi::read_uddf_sas, &cbi::filter_uddf_by_year_span};
constexpr BackgroundRegister<cbi::MfrRecord, cbi::MfrReadError> kMfr{
    "MFR", "birth", &study_config::CohortConfig::mfr, &cbi::read_mfr_csv, &cbi::read_mfr_parquet, &cbi::read_mfr_sas,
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

// Reads every file of one register within the scope and hands each file's records to `take`,
// in file order, and adds how it went to `loads` (when given). Returns false after a failure
// (warned about), when the caller drops what it took; true otherwise, also when the register is
// not configured or has no files.
template <class Register, class Take>
bool load_register(const Register& reg, const PipelineConfig& config, const cbi::YearSpanFilter& scope, Take&& take,
                   std::vector<BackgroundRegisterLoad>* loads) {
  auto record = [&](std::string_view status, std::optional<std::string> error = std::nullopt) {
    if (loads != nullptr) {
      loads->push_back({platform::text::to_ascii_lower(reg.name), std::string(status), std::move(error)});
    }
  };
  const auto& section = config.cohort.*reg.section;
  const std::string_view spec = section ? platform::text::trim(section->source_path) : std::string_view();
  if (spec.empty()) {
    record("skipped");
    return true;
  }

  auto fail = [&](const std::string& message) {
    logging::warn(kTarget, "failed to load {} baseline covariates: {}", reg.name, message);
    record("failed", message);
    return false;
  };

  const std::vector<std::string> roots = study_config::collect_base_roots(config.base_path, config.base_paths);
  auto expanded = study_config::expand_path_spec(roots, spec, std::nullopt);
  if (!expanded) {
    return fail(fmt::format("cohort.{}.source_path={} could not be resolved: {}",
                            platform::text::to_ascii_lower(reg.name), section->source_path,
                            expanded.error().text));
  }
  std::erase_if(*expanded, [](const std::string& p) {
    std::error_code ec;
    return !fs::is_regular_file(fs::path(p), ec);
  });
  auto kept = study_config::filter_files_by_year_range(std::move(*expanded), scope.first_year, scope.last_year);
  if (kept.dropped > 0) {
    logging::info(kTarget, "{} baseline loader skipped {} file(s) outside {} year span", reg.name, kept.dropped,
                  reg.span_name);
  }

  const cbi::KeepPredicate<typename Register::RecordType> keep = reg.keep(scope);
  for (const std::string& file : kept.files) {
    const fs::path path(file);
    auto with_path = [&](const auto& error) { return platform::files::path_text(path) + ": " + error.to_string(); };
    switch (file_form(file)) {
      case FileForm::Csv: {
        auto opened = platform::csv::FileSource::open(path);
        if (!opened) return fail(platform::files::path_text(path) + ": " + opened.error().message());
        auto read = reg.read_csv(std::move(*opened), keep);
        if (!read) return fail(with_path(read.error()));
        take(std::move(*read));
        break;
      }
      case FileForm::Parquet: {
        auto read = reg.read_parquet(path, keep);
        if (!read) return fail(with_path(read.error()));
        take(std::move(*read));
        break;
      }
      case FileForm::Sas: {
        auto read = reg.read_sas(path, keep);
        if (!read) return fail(with_path(read.error()));
        take(std::move(*read));
        break;
      }
      case FileForm::Unsupported:
        logging::warn(kTarget, "Skipping unsupported {} file extension for {}", reg.name,
                      platform::files::path_text(path));
        break;
    }
  }
  record("ok");
  return true;
}

SocioMap load_socio_map(const PipelineConfig& config, const cbi::YearSpanFilter& scope,
                        std::vector<BackgroundRegisterLoad>* loads) {
  SocioMap map;
  const bool ok = load_register(kAkm, config, scope, [&](std::vector<cbi::AkmCsvRecord>&& records) {
    for (cbi::AkmCsvRecord& r : records) {
      if (!r.SOCIO_STATUS) continue;
      const SocioGroup g = socio_group_from_code(*r.SOCIO_STATUS);
      auto it = map.find(std::string_view(r.PNR));
      if (it == map.end()) it = map.try_emplace(std::move(r.PNR)).first;
      it->second.at(r.YEAR) = g;
    }
  }, loads);
  if (!ok) map.clear();
  return map;
}

EducationMap load_education_map(const PipelineConfig& config, const cbi::YearSpanFilter& scope,
                                std::vector<BackgroundRegisterLoad>* loads) {
  EducationMap map;
  const bool ok = load_register(kUddf, config, scope, [&](std::vector<cbi::UddfCsvRecord>&& records) {
    for (cbi::UddfCsvRecord& r : records) {
      const EducationGroup g = education_group_from_uddf(r.UDD_LEVEL, r.UDD_SOURCE);
      auto it = map.find(std::string_view(r.PNR));
      if (it == map.end()) it = map.try_emplace(std::move(r.PNR)).first;
      EducationGroup& stored = it->second.at(r.YEAR, g);
      stored = std::max(stored, g);
    }
  }, loads);
  if (!ok) map.clear();
  return map;
}

template <class T>
void fill_absent(std::optional<T>& stored, const std::optional<T>& value) {
  if (!stored) stored = value;
}

BirthMap load_birth_map(const PipelineConfig& config, const cbi::YearSpanFilter& scope,
                        std::vector<BackgroundRegisterLoad>* loads) {
  BirthMap map;
  const bool ok = load_register(kMfr, config, scope, [&](std::vector<cbi::MfrRecord>&& records) {
    for (cbi::MfrRecord& r : records) {
      auto it = map.find(std::string_view(r.person_id));
      if (it == map.end()) it = map.try_emplace(std::move(r.person_id)).first;
      MfrBirthSummary& s = it->second.at(r.year);
      fill_absent(s.parity, r.parity);
      fill_absent(s.births_count, r.births_count);
      fill_absent(s.multiple_birth_number, r.multiple_birth_number);
      fill_absent(s.multiple_birth_flag, r.multiple_birth_flag);
      fill_absent(s.gestational_age_days, r.gestational_age_days);
      fill_absent(s.birth_weight_grams, r.birth_weight_grams);
      fill_absent(s.apgar_score_5min, r.apgar_score_5min);
      fill_absent(s.maternal_age, r.maternal_age);
    }
  }, loads);
  if (!ok) map.clear();
  return map;
}

template <class Value>
std::optional<Value> latest_at(std::optional<std::string_view> person_id, std::int32_t year,
                               const PersonYearTables<Value>& map) {
  if (!person_id) return std::nullopt;
  const auto it = map.find(platform::text::trim(*person_id));
  if (it == map.end()) return std::nullopt;
  const auto* entry = it->second.at_or_before(year);
  if (entry == nullptr) return std::nullopt;
  return entry->second;
}

// ---- parents' origin from the BEF snapshots -----------------------------------------------------

// The BEF files of [cohort.bef] within the study years, as the cohort base resolves them, oldest
// reference date first.
std::expected<std::vector<std::string>, std::string> bef_snapshots_oldest_first(const PipelineConfig& config) {
  const std::vector<std::string> roots = study_config::collect_base_roots(config.base_path, config.base_paths);
  auto files = study_config::expand_input_patterns(roots, config.cohort.bef->source_path);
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
  // Whether a row was taken, and its origin.
  std::pair<bool, std::optional<std::int32_t>> get(std::size_t person) const {
    const std::uint64_t v = slots_[person].load(std::memory_order_relaxed);
    if ((v >> 33) == 0) return {false, std::nullopt};
    if (((v >> 32) & 1) == 0) return {true, std::nullopt};
    return {true, static_cast<std::int32_t>(static_cast<std::uint32_t>(v))};
  }

 private:
  std::vector<std::atomic<std::uint64_t>> slots_;
};

}  // namespace

std::optional<SocioGroup> latest_socio_group_at(std::optional<std::string_view> person_id, std::int32_t year,
                                                const SocioMap& socio_map) {
  return latest_at(person_id, year, socio_map);
}

std::optional<EducationGroup> latest_education_group_at(std::optional<std::string_view> person_id,
                                                        std::int32_t year, const EducationMap& education_map) {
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
  const auto& bef = config.cohort.bef;
  if (!bef || persons.empty() || platform::text::trim(bef->source_path).empty()) return out;
  auto fail = [&](const std::string& message) {
    logging::warn(kTarget, "failed to read parents' origin from BEF: {}", message);
    return OriginByPerson{};
  };

  auto snapshots = bef_snapshots_oldest_first(config);
  if (!snapshots) return fail(snapshots.error());

  // Persons in byte order give every person a fixed slot.
  std::vector<std::string_view> ids(persons.begin(), persons.end());
  std::ranges::sort(ids);
  std::unordered_map<std::string_view, std::size_t> slot_of;
  slot_of.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) slot_of.emplace(ids[i], i);
  OriginSlots slots(ids.size());

  std::vector<std::uint32_t> ranks(snapshots->size());
  for (std::uint32_t i = 0; i < ranks.size(); ++i) ranks[i] = i;
  auto read = cohort_builder_common::read_files_in_parallel(
      std::span<const std::uint32_t>(ranks), [&](std::uint32_t rank) -> std::expected<std::uint64_t, std::string> {
        const fs::path path((*snapshots)[rank]);
        auto rows = cbi::for_each_bef_record(
            path, std::nullopt, std::nullopt, std::nullopt, &persons,
            [&](cbi::BefRecord&& record) -> std::expected<void, cbi::BefReadError> {
              const auto it = slot_of.find(std::string_view(record.PNR));
              if (it != slot_of.end()) slots.offer(it->second, rank, record.OPR_LAND);
              return {};
            });
        if (!rows) return std::unexpected(platform::files::path_text(path) + ": " + rows.error().to_string());
        return *rows;
      });
  if (!read) return fail(read.error());

  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto [found, origin] = slots.get(i);
    if (found) out.emplace(std::string(ids[i]), origin);
  }
  logging::info(kTarget, "Parents' origin read from {} BEF snapshot(s): {} of {} parents found", snapshots->size(),
                out.size(), ids.size());
  return out;
}

BaselineCovariatesByPerson build_baseline_covariates(const PipelineConfig& config, std::span<const CohortInputRow> persons,
                                                     const CohortBaseByPerson& cohort_base_by_person,
                                                     std::vector<BackgroundRegisterLoad>* loads) {
  BaselineCovariatesByPerson out;
  if (persons.empty()) return out;

  auto reference_year = [](const CohortInputRow& p) {
    return p.baseline_end ? year_of(*p.baseline_end) : year_of(p.index_date) - 1;
  };

  // Person scopes and year spans.
  PersonIdSet covariate_scope;
  PersonIdSet birth_scope;
  PersonIdSet parents;
  std::int32_t first_reference = std::numeric_limits<std::int32_t>::max();
  std::int32_t last_reference = std::numeric_limits<std::int32_t>::min();
  std::optional<std::int32_t> first_birth;
  std::optional<std::int32_t> last_birth;
  for (const CohortInputRow& p : persons) {
    covariate_scope.insert(p.person_id);
    birth_scope.insert(p.person_id);
    const std::int32_t r = reference_year(p);
    first_reference = std::min(first_reference, r);
    last_reference = std::max(last_reference, r);
    const auto row = cohort_base_by_person.find(std::string_view(p.person_id));
    if (row == cohort_base_by_person.end()) continue;
    for (const auto& parent : {row->second.mother_id, row->second.father_id}) {
      if (const auto id = trimmed_id(parent)) {
        covariate_scope.emplace(*id);
        parents.emplace(*id);
      }
    }
    if (row->second.birth_date) {
      const std::int32_t b = year_of(*row->second.birth_date);
      first_birth = first_birth ? std::min(*first_birth, b) : b;
      last_birth = last_birth ? std::max(*last_birth, b) : b;
    }
  }

  const cbi::YearSpanFilter baseline_scope{first_reference, last_reference, &covariate_scope};
  const SocioMap socio_map = load_socio_map(config, baseline_scope, loads);
  const EducationMap education_map = load_education_map(config, baseline_scope, loads);
  const BirthMap birth_map =
      load_birth_map(config, cbi::YearSpanFilter{first_birth, last_birth, &birth_scope}, loads);
  const OriginByPerson bef_origins = load_bef_origins(config, parents);

  auto parent_origin = [&](const std::optional<std::string>& parent) -> std::optional<std::int32_t> {
    const auto id = trimmed_id(parent);
    if (!id) return std::nullopt;
    if (const auto it = bef_origins.find(*id); it != bef_origins.end()) return it->second;
    if (const auto it = cohort_base_by_person.find(*id); it != cohort_base_by_person.end()) {
      return it->second.origin_country;
    }
    return std::nullopt;
  };

  out.reserve(persons.size());
  for (const CohortInputRow& p : persons) {
    const auto found = cohort_base_by_person.find(std::string_view(p.person_id));
    if (found == cohort_base_by_person.end()) continue;
    const CohortBaseRow& child = found->second;
    const std::int32_t r = reference_year(p);
    const auto mother = trimmed_id(child.mother_id);
    const auto father = trimmed_id(child.father_id);

    BaselineCovariates c;
    c.parent_education_group = parent_education_group(latest_education_group_at(mother, r, education_map),
                                                      latest_education_group_at(father, r, education_map));
    c.parent_socio_group =
        parent_socio_group(latest_socio_group_at(mother, r, socio_map), latest_socio_group_at(father, r, socio_map));
    c.cohabitation_group = cohabitation_group(
        child.family_type,
        child.civil_status ? std::optional<std::string_view>(*child.civil_status) : std::nullopt);
    c.ethnicity_group = ethnicity_group(child.origin_country, child.ie_type, parent_origin(child.mother_id),
                                        parent_origin(child.father_id));
    if (const auto births = birth_map.find(std::string_view(p.person_id)); births != birth_map.end()) {
      const std::optional<std::int32_t> birth_year =
          child.birth_date ? std::optional<std::int32_t>(year_of(*child.birth_date)) : std::nullopt;
      if (const MfrBirthSummary* s = choose_birth_summary(births->second, birth_year)) set_birth_covariates(*s, c);
    }
    out.insert_or_assign(p.person_id, c);
  }
  return out;
}

}  // namespace ingest_flow
