/*
 * Turns hospital dispensing records into totals per person and year and, when a lookup is given,
 * per product and per ATC text, then writes them as tables. Each record is screened, passed
 * through the row filter and only then added to an accumulator. A CSV register feeds one
 * accumulator directly, while SAS files fill one each in parallel and are merged afterwards in
 * list order. The lookup has to be read before the register, because its map is shared read-only
 * by the accumulators and decides whether product and ATC totals exist at all. The register step
 * writes only the usage table; its result carries the rows that the three table steps take as
 * input.
 */
#include "cohort_builder_ingest/hospital_drugs_pipeline.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/parallel_files.hpp"
#include "cohort_builder_common/trace.hpp"
#include "cohort_builder_ingest/cost_source_support.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "platform/text/text.hpp"
#include "study_config/source_keys.hpp"
#include "study_reporting/arrow/tables.hpp"

#include <algorithm>
#include <cmath>

namespace cohort_builder_ingest {

namespace {

constexpr std::string_view kTarget = "cohort_builder_ingest::hospital_drugs_pipeline";
// Each of these names both places the file under the output directory and is reported in a step's
// outputs, so one constant keeps the two in agreement.
constexpr std::string_view kUsageFile = "hospital_drugs_usage.arrow";
constexpr std::string_view kLookupFile = "hospital_drug_lookup.csv";
constexpr std::string_view kProductsFile = "hospital_drug_products.arrow";
constexpr std::string_view kAtcFile = "hospital_drug_atc.arrow";

// A field holding only whitespace counts as missing in the checks below, just like an empty one.
bool blank(std::string_view text) noexcept { return platform::text::trim(text).empty(); }

constexpr std::string_view kSourceKey = "components.hospital_drugs.source_path";
constexpr std::string_view kLookupKey = "components.hospital_drugs.lookup_path";

// The count clamps instead of wrapping: 4294967290 plus 10 gives 4294967295, not 4.
void add_totals(HospitalDrugTotals& into, std::uint32_t dispenses, double cost) {
  into.dispenses = saturating_add_u32(into.dispenses, dispenses);
  into.total_cost += cost;
}

// Does nothing unless both sides carry totals, so accumulators to be merged must all be made with
// a lookup or all without one. A key the target has not seen starts from zero through operator[].
void merge_totals(std::optional<HospitalDrugTotalsMap>& target, std::optional<HospitalDrugTotalsMap>& other) {
  if (!target || !other) return;
  for (auto& [key, totals] : *other) add_totals((*target)[key], totals.dispenses, totals.total_cost);
}

// Higher cost first; equal costs by code; not-a-number last.
template <class Row, class CodeOf>
void sort_by_cost(std::vector<Row>& rows, CodeOf code_of) {
  // A plain comparison by cost would not do: NaN compares false with every number, which breaks
  // the strict weak ordering std::sort requires. Costs 5 (code B), NaN (code A), 9 (code C) and 5
  // (code A) come out as C, A with 5, B, A with NaN.
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    const bool a_nan = std::isnan(a.total_cost);
    const bool b_nan = std::isnan(b.total_cost);
    // Exactly one cost is NaN here, so a goes first only when b is the NaN one.
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.total_cost != b.total_cost) return a.total_cost > b.total_cost;
    // Reached for equal costs and for two NaN costs. The rows come from an unordered map, so this
    // tie-break is what makes their order repeatable between runs.
    return code_of(a) < code_of(b);
  });
}

// A fraction, not a percentage: 25 of 200 gives 0.125. A zero total gives 0 instead of a division
// by zero. As negative prices are kept, shares can leave the range 0 to 1: costs of 150 and -50
// total 100 and give 1.5 and -0.5.
double share(double cost, double total) { return total == 0.0 ? 0.0 : cost / total; }

RegisterLoadError drugs_error(const HospitalDrugsIoError& error, const std::filesystem::path& file) {
  return RegisterLoadError::with_text(RegisterLoadError::Kind::HospitalDrugs, in_file(file, error.to_string()));
}

std::expected<platform::csv::FileSource, RegisterLoadError> open_csv(std::string_view path) {
  const std::filesystem::path file_path(std::string{path});
  // Tested before the file is opened, so that a zero-byte file is refused with its own text.
  if (auto empty = cohort_builder_common::zero_byte_file_text(file_path)) {
    return std::unexpected(RegisterLoadError::with_text(RegisterLoadError::Kind::HospitalDrugs, std::move(*empty)));
  }
  auto file = platform::csv::FileSource::open(file_path);
  if (!file) return std::unexpected(read_error(file_path, file.error()));
  return std::move(*file);
}

// The files of a source key's path list, found as the input check found them (in the key's
// form, below the roots). A CSV file is read whole as one: a list naming none or several is refused
// naming the key.
std::expected<study_config::FileList, RegisterLoadError> key_files(std::string_view label,
                                                                   const study_config::PipelineConfig& config,
                                                                   std::string_view key, bool one_file) {
  auto files = study_config::resolve_source_key_files(label, config, key);
  if (!files) return std::unexpected(resolution_error(files.error()));
  // The CSV branches take files->front() without looking at the size and rely on this check. SAS
  // callers pass false, and a list of any length goes through.
  if (one_file && files->size() != 1) {
    // Fetched only to quote the configured text in the message; the files themselves are already
    // resolved.
    const std::optional<std::string> value = study_config::source_key_value(config, key);
    return std::unexpected(RegisterLoadError::invalid_path(
        std::string(key),
        fmt::format("'{}' names {} CSV files; a CSV file is read as one file", value.value_or(""), files->size())));
  }
  return std::move(*files);
}

}  // namespace

// ---- accumulator ----------------------------------------------------------------------------

std::shared_ptr<const HospitalDrugLookupMap> build_hospital_drug_lookup_map(
    const std::vector<HospitalDrugLookup>& lookup) {
  auto map = std::make_shared<HospitalDrugLookupMap>();
  for (const HospitalDrugLookup& entry : lookup) {
    // No record could reach such an entry, since add_hospital_drug_record returns on a blank code
    // before it searches the map.
    if (blank(entry.product_code)) continue;
    // Overwriting is what lets the later entry win; insert would keep the first one.
    map->insert_or_assign(entry.product_code, entry);
  }
  return map;
}

HospitalDrugAccumulator new_hospital_drug_accumulator(std::shared_ptr<const HospitalDrugLookupMap> lookup_map) {
  HospitalDrugAccumulator acc;
  // Tests for a null map, not an empty one. With an empty map the totals are still kept, and each
  // product code falls under "UNKNOWN" in the ATC totals.
  if (lookup_map) {
    acc.lookup_map = std::move(lookup_map);
    // Creating the empty maps now means that finishing yields an empty table, not an absent one,
    // even when no record is added.
    acc.product_totals.emplace();
    acc.atc_totals.emplace();
  }
  return acc;
}

// A null list must become a null map: passing an empty map instead would switch the product and
// ATC totals on.
HospitalDrugAccumulator new_hospital_drug_accumulator(const std::vector<HospitalDrugLookup>* lookup) {
  return new_hospital_drug_accumulator(lookup ? build_hospital_drug_lookup_map(*lookup) : nullptr);
}

// Works in stages, and each early return leaves out the later ones: counters, then the person-year
// row, then product and ATC totals. A record without a person therefore counts only in records and
// missing_person, while one without a date may still count as missing its ATC or product code but
// adds to no total.
void add_hospital_drug_record(HospitalDrugAccumulator& acc, const HospitalDrugRecord& record) {
  acc.records = saturating_add_u64(acc.records, 1);
  // The readers screen blank persons out beforehand, where they are also counted, so this branch
  // does not count them twice; it serves callers that add records without screening.
  if (blank(record.V_CPR)) {
    acc.missing_person = saturating_add_u64(acc.missing_person, 1);
    return;
  }
  if (!record.C_ATC || blank(*record.C_ATC)) acc.missing_atc = saturating_add_u64(acc.missing_atc, 1);
  if (!record.C_VARENUMMER || blank(*record.C_VARENUMMER)) {
    acc.missing_product_code = saturating_add_u64(acc.missing_product_code, 1);
  }
  const std::optional<year_month_day> when = event_date(record);
  if (!when) {
    acc.missing_dates = saturating_add_u64(acc.missing_dates, 1);
    return;
  }
  const std::int32_t year = static_cast<std::int32_t>(when->year());
  // Such a record stays in records but belongs to no person-year. The screen drops it earlier when
  // the readers are used.
  if (year == 0) return;
  const std::optional<double>& price = record.AMGROS_ADM_PRIS;

  // One lookup both finds and creates the row. The person and year are repeated inside the row
  // because finishing moves out the rows alone and leaves the keys behind.
  auto [it, inserted] = acc.person_years.try_emplace({record.V_CPR, year});
  HospitalDrugUsageRow& row = it->second;
  if (inserted) {
    row.person_id = record.V_CPR;
    row.year = year;
  }
  // Each record is one dispense, priced or not: prices of 10, none and 5 for one person and year
  // give 3 dispenses and an adm_price of 15.
  row.dispenses = saturating_add_u32(row.dispenses, 1);
  if (price) row.adm_price += *price;

  // The person-year row is already updated at this point, so a record without a product code still
  // counts as usage. The product costs can therefore add up to less than the usage costs.
  if (!record.C_VARENUMMER) return;
  const std::string_view code = platform::text::trim(*record.C_VARENUMMER);
  if (code.empty()) return;
  if (acc.product_totals) {
    // Searching by view avoids building a string for each record; one is made only when a code is
    // first seen.
    auto product = acc.product_totals->find(code);
    if (product == acc.product_totals->end())
      product = acc.product_totals->emplace(std::string(code), HospitalDrugTotals{}).first;
    product->second.dispenses = saturating_add_u32(product->second.dispenses, 1);
    if (price) {
      product->second.total_cost += *price;
      // This running sum is the denominator of the shares computed at the end, so it has to change
      // together with the product's own cost.
      acc.product_total_cost += *price;
    }
  }
  if (acc.lookup_map && acc.atc_totals) {
    // The group comes from the lookup, not from the record's own C_ATC, which is only checked for
    // being missing. "UNKNOWN" collects both codes the lookup does not hold and entries without an
    // ATC.
    std::string_view atc = "UNKNOWN";
    if (auto entry = acc.lookup_map->find(code); entry != acc.lookup_map->end() && entry->second.atc) {
      atc = *entry->second.atc;
    }
    auto totals = acc.atc_totals->find(atc);
    if (totals == acc.atc_totals->end()) totals = acc.atc_totals->emplace(std::string(atc), HospitalDrugTotals{}).first;
    totals->second.dispenses = saturating_add_u32(totals->second.dispenses, 1);
    if (price) {
      totals->second.total_cost += *price;
      acc.atc_total_cost += *price;
    }
  }
}

bool screen_hospital_drug_record(HospitalDrugAccumulator& acc, std::optional<std::int32_t> last_year,
                                 const HospitalDrugRecord& record) {
  cohort_builder_common::FileChecks& c = acc.checks;
  // Counts every row screened, whereas acc.records counts only rows that were added, so the two
  // differ by what the screen and the filter drop.
  ++c.records;
  // Comes before the drops, so a row with a blank person and a price of -5 is counted both as
  // negative_amount and as missing_person.
  if (record.AMGROS_ADM_PRIS && *record.AMGROS_ADM_PRIS < 0.0) ++c.negative_amount;
  // A blank person number is counted here, before the row filter, which drops it too.
  if (blank(record.V_CPR)) {
    ++c.missing_person;
    acc.missing_person = saturating_add_u64(acc.missing_person, 1);
    return false;
  }
  // Follows the blank test so that an empty person number is counted as missing, not as invalid.
  if (!cohort_builder_common::is_person_number(record.V_CPR)) {
    ++c.invalid_person_id;
    return false;
  }
  // A date in year 0 (a day count or text the register never meant) places the row in no year:
  // invalid, as a date after the last year is.
  const std::optional<year_month_day> when = event_date(record);
  // A record without a date passes and is left to the later stages. With a last_year of 2020, a
  // date in 2020 is kept and one in 2021 is dropped; without a last_year only year 0 is refused.
  if (when && (static_cast<std::int32_t>(when->year()) == 0 ||
               (last_year && static_cast<std::int32_t>(when->year()) > *last_year))) {
    ++c.invalid_date;
    return false;
  }
  return true;
}

void merge_hospital_drug_accumulators(HospitalDrugAccumulator& target, HospitalDrugAccumulator&& other) {
  for (auto& [key, row] : other.person_years) {
    // A person may occur in several files, so an existing row is added to, and a new one first
    // gets its identity from the key.
    auto [it, inserted] = target.person_years.try_emplace(key);
    if (inserted) {
      it->second.person_id = key.first;
      it->second.year = key.second;
    }
    it->second.dispenses = saturating_add_u32(it->second.dispenses, row.dispenses);
    it->second.adm_price += row.adm_price;
  }
  merge_totals(target.product_totals, other.product_totals);
  merge_totals(target.atc_totals, other.atc_totals);
  target.records = saturating_add_u64(target.records, other.records);
  target.missing_person = saturating_add_u64(target.missing_person, other.missing_person);
  target.missing_dates = saturating_add_u64(target.missing_dates, other.missing_dates);
  target.missing_atc = saturating_add_u64(target.missing_atc, other.missing_atc);
  target.missing_product_code = saturating_add_u64(target.missing_product_code, other.missing_product_code);
  target.product_total_cost += other.product_total_cost;
  target.atc_total_cost += other.atc_total_cost;
  if (!target.lookup_map) target.lookup_map = std::move(other.lookup_map);
  // Releases the part's maps at once, though the part itself may live on in the caller's list, and
  // means that merging it again adds nothing. Its checks are cleared too, so they must be read
  // before the merge.
  other = HospitalDrugAccumulator{};
}

HospitalDrugSummary finish_hospital_drug_accumulator(HospitalDrugAccumulator&& acc) {
  HospitalDrugSummary out;
  out.usage_rows.reserve(acc.person_years.size());
  // The map is ordered by person and then year, so the usage rows need no sort.
  for (auto& [key, row] : acc.person_years) out.usage_rows.push_back(std::move(row));
  if (acc.product_totals) {
    std::vector<HospitalDrugProductRow> rows;
    rows.reserve(acc.product_totals->size());
    for (const auto& [code, totals] : *acc.product_totals) {
      // The two empty fields are the ATC and the name, filled in below when the lookup knows the
      // code. A product it does not know keeps them absent, while the ATC table puts the same
      // records under "UNKNOWN".
      HospitalDrugProductRow row{code,
                                 std::nullopt,
                                 std::nullopt,
                                 totals.dispenses,
                                 totals.total_cost,
                                 share(totals.total_cost, acc.product_total_cost)};
      if (acc.lookup_map) {
        if (auto entry = acc.lookup_map->find(code); entry != acc.lookup_map->end()) {
          row.atc = entry->second.atc;
          row.name = entry->second.name;
        }
      }
      rows.push_back(std::move(row));
    }
    sort_by_cost(rows, [](const HospitalDrugProductRow& r) -> const std::string& { return r.product_code; });
    out.product_rows = std::move(rows);
  }
  if (acc.atc_totals) {
    std::vector<HospitalDrugAtcRow> rows;
    rows.reserve(acc.atc_totals->size());
    for (const auto& [atc, totals] : *acc.atc_totals) {
      // The product and ATC sums are fed the same prices, so the shares in both tables refer to
      // the same overall cost.
      rows.push_back({atc, totals.dispenses, totals.total_cost, share(totals.total_cost, acc.atc_total_cost)});
    }
    sort_by_cost(rows, [](const HospitalDrugAtcRow& r) -> const std::string& { return r.atc_code; });
    out.atc_rows = std::move(rows);
  }
  out.records = acc.records;
  out.missing_person = acc.missing_person;
  out.missing_dates = acc.missing_dates;
  out.missing_atc = acc.missing_atc;
  out.missing_product_code = acc.missing_product_code;
  return out;
}

// ---- readers --------------------------------------------------------------------------------

std::expected<void, HospitalDrugsIoError> read_hospital_drug_usage_sas(const std::filesystem::path& path,
                                                                       const HospitalDrugRowFilter& filter,
                                                                       HospitalDrugAccumulator& acc,
                                                                       std::optional<std::int32_t> last_year) {
  const std::string path_text = platform::files::path_text(path);
  auto reader = open_sas_reader(path);
  if (!reader) return std::unexpected(HospitalDrugsIoError::sas_at(path_text, std::move(reader.error())));
  auto columns = resolve_hospital_drug_columns(reader->columns());
  if (!columns) return std::unexpected(with_file_context(std::move(columns.error()), path_text));
  const std::vector<std::string> names(columns->names.begin(), columns->names.end());
  auto rows = project_columns(*reader, names);
  if (!rows) return std::unexpected(HospitalDrugsIoError::sas(std::move(rows.error())));
  // The result has two layers: the outer one carries a read failure, the inner one is empty at the
  // end of the file.
  for (;;) {
    auto row = rows->next_row();
    if (!row) return std::unexpected(HospitalDrugsIoError::sas(std::move(row.error())));
    if (!*row) break;
    auto record = read_hospital_drug_sas_row(**row, *columns);
    if (!record) return std::unexpected(std::move(record.error()));
    // The screen must stand on the left, because it also does the counting: with the operands
    // swapped, rows the filter rejects would be missing from the file's checks.
    if (screen_hospital_drug_record(acc, last_year, *record) && keep_hospital_drug_record(filter, *record)) {
      add_hospital_drug_record(acc, *record);
    }
  }
  return {};
}

std::expected<HospitalDrugAccumulator, RegisterLoadError> read_hospital_drugs_file(
    const std::filesystem::path& path, const HospitalDrugRowFilter& filter,
    const std::shared_ptr<const HospitalDrugLookupMap>& lookup_map, const platform::logging::Span& span,
    std::optional<std::int32_t> last_year) {
  log_file_event(kTarget, "Reading hospital drugs file", platform::files::path_text(path));
  // Each file gets its own accumulator, so parallel tasks share no mutable totals and need no lock
  // for them; only the constant lookup map is shared.
  HospitalDrugAccumulator acc = new_hospital_drug_accumulator(lookup_map);
  if (auto read = read_hospital_drug_usage_sas(path, filter, acc, last_year); !read)
    return std::unexpected(drugs_error(read.error(), path));
  cohort_builder_common::advance_step_progress(span, 1);
  return acc;
}

namespace {

// The lookup: a blank path gives an empty list; CSV the one file of the path list, SAS7BDAT its
// files one after another (span "hospital_drug_lookup_files"). What each file lost in `file_counts`.
std::expected<std::vector<HospitalDrugLookup>, RegisterLoadError> read_hospital_drug_lookup(
    const PipelineConfig& config, std::string_view lookup_path, bool csv,
    cohort_builder_common::InputFileCounts* file_counts) {
  if (blank(lookup_path)) return std::vector<HospitalDrugLookup>{};
  // An empty file, rows dropped for a blank product code and the columns the file lacks.
  const auto check_rows = [&](std::string_view file, const cohort_builder_common::FileChecks& checks) {
    cohort_builder_common::InputFileCounts ignored;
    cohort_builder_common::record_file_checks(kTarget, "hospital_drug_lookup", "Hospital drug lookup", file, checks,
                                              file_counts ? *file_counts : ignored);
  };
  auto files = key_files("Hospital drug lookup", config, kLookupKey, csv);
  if (!files) return std::unexpected(std::move(files.error()));
  cohort_builder_common::FileChecks checks;
  if (csv) {
    const std::string& path = files->front();
    auto file = open_csv(path);
    if (!file) return std::unexpected(std::move(file.error()));
    auto rows = read_hospital_drug_lookup_csv(std::move(*file), &checks);
    if (!rows) {
      return std::unexpected(RegisterLoadError::with_text(RegisterLoadError::Kind::HospitalDrugs,
                                                          in_file(path, rows.error().to_string())));
    }
    check_rows(path, checks);
    return std::move(*rows);
  }
  const platform::logging::Span span = cohort_builder_common::step_span("hospital_drug_lookup_files", files->size());
  std::vector<HospitalDrugLookup> out;
  // Read one by one, since the order has a meaning: when two files hold the same product code, the
  // entry from the later file wins in the lookup map.
  for (const std::string& file : *files) {
    log_file_event(kTarget, "Reading hospital drug lookup file", file);
    auto rows = read_hospital_drug_lookup_sas(file, &checks);
    if (!rows) return std::unexpected(drugs_error(rows.error(), file));
    check_rows(file, checks);
    std::move(rows->begin(), rows->end(), std::back_inserter(out));
    cohort_builder_common::advance_step_progress(span, 1);
  }
  return out;
}

// The register: CSV the one file of the path list; SAS7BDAT its files in parallel (span
// "hospital_drugs_files"); no file is no failure. What each file lost in the summary's file_counts.
std::expected<HospitalDrugSummary, RegisterLoadError> read_hospital_drugs(const PipelineConfig& config, bool csv,
                                                                          const HospitalDrugRowFilter& filter,
                                                                          const std::vector<HospitalDrugLookup>* lookup,
                                                                          std::optional<std::int32_t> last_year) {
  // Built once before any file is read, so that the tasks share one map and do not each build
  // their own.
  const std::shared_ptr<const HospitalDrugLookupMap> lookup_map =
      lookup ? build_hospital_drug_lookup_map(*lookup) : nullptr;
  // Takes the records directly for CSV and is the merge target for SAS files. With no SAS files it
  // stays empty and still finishes into a valid summary.
  HospitalDrugAccumulator main = new_hospital_drug_accumulator(lookup_map);
  auto files = key_files("Hospital drugs", config, kSourceKey, csv);
  if (!files) return std::unexpected(std::move(files.error()));
  if (csv) {
    const std::string& source_path = files->front();
    auto file = open_csv(source_path);
    if (!file) return std::unexpected(std::move(file.error()));
    // The reader and the callback are both given main.checks, so their findings for the file end
    // up in one set.
    auto read = read_hospital_drug_usage_csv(
        std::move(*file),
        [&](HospitalDrugRecord&& record) {
          if (screen_hospital_drug_record(main, last_year, record) && keep_hospital_drug_record(filter, record)) {
            add_hospital_drug_record(main, record);
          }
        },
        &main.checks);
    if (!read) {
      return std::unexpected(RegisterLoadError::with_text(RegisterLoadError::Kind::HospitalDrugs,
                                                          in_file(source_path, read.error().to_string())));
    }
    cohort_builder_common::InputFileCounts file_counts;
    // Has to come before the accumulator is finished, since the checks are not carried over into
    // the summary.
    cohort_builder_common::record_file_checks(kTarget, "hospital_drugs", "Hospital drugs", source_path, main.checks,
                                              file_counts);
    HospitalDrugSummary summary = finish_hospital_drug_accumulator(std::move(main));
    summary.file_counts = std::move(file_counts);
    return summary;
  }
  const platform::logging::Span span = cohort_builder_common::step_span("hospital_drugs_files", files->size());
  auto parts = cohort_builder_common::read_files_in_parallel(
      std::span<const std::string>(*files),
      [&](const std::string& file) { return read_hospital_drugs_file(file, filter, lookup_map, span, last_year); });
  if (!parts) return std::unexpected(std::move(parts.error()));
  cohort_builder_common::InputFileCounts file_counts;
  // A separate loop before the merge, because merging resets each part together with its checks.
  // Part i belongs to file i.
  for (std::size_t i = 0; i < parts->size(); ++i) {
    cohort_builder_common::record_file_checks(kTarget, "hospital_drugs", "Hospital drugs", (*files)[i],
                                              (*parts)[i].checks, file_counts);
  }
  // Merging in list order, whichever task ended first, keeps the cost sums repeatable, as
  // floating-point addition can depend on the order.
  for (HospitalDrugAccumulator& part : *parts) merge_hospital_drug_accumulators(main, std::move(part));
  HospitalDrugSummary summary = finish_hospital_drug_accumulator(std::move(main));
  summary.file_counts = std::move(file_counts);
  return summary;
}

}  // namespace

// ---- step -----------------------------------------------------------------------------------

std::expected<std::optional<HospitalDrugStepResult>, RegisterLoadError> run_hospital_drugs_step(
    const PipelineConfig& config, const std::filesystem::path& output_dir, const PersonIdSet* cohort_person_ids,
    const BirthDateMap* birth_dates) {
  const auto& section = config.components.hospital_drugs;
  if (!section || blank(section->source_path)) return std::optional<HospitalDrugStepResult>{};
  // The values are given by position, so their order has to follow the members of
  // HospitalDrugRowFilter.
  const HospitalDrugRowFilter filter{
      config.study.data_start_year, config.study.data_end_year, config.study.data_min_age,
      config.study.data_max_age,    cohort_person_ids,          birth_dates};
  HospitalDrugStepResult result;
  // When this is skipped, lookup_rows stays absent, and with it the product and ATC rows, so the
  // three table steps write nothing.
  if (section->lookup_path && !blank(*section->lookup_path)) {
    // Without a lookup_format the lookup is taken to have the register's format: a CSV register
    // then means a CSV lookup.
    const bool lookup_csv =
        section->lookup_format.value_or(section->source_format) == study_config::RegisterSourceFormat::Csv;
    auto lookup = read_hospital_drug_lookup(config, *section->lookup_path, lookup_csv, &result.file_counts);
    if (!lookup) return std::unexpected(std::move(lookup.error()));
    result.lookup_rows = std::move(*lookup);
  }
  // The lookup is passed as a pointer into result, so it must already be stored there. The
  // screen's last year is the end of file_year_window, separate from the data_end_year the filter
  // uses.
  auto summary = read_hospital_drugs(config, section->source_format == study_config::RegisterSourceFormat::Csv, filter,
                                     result.lookup_rows ? &*result.lookup_rows : nullptr,
                                     study_config::file_year_window(config.study).end);
  if (!summary) return std::unexpected(std::move(summary.error()));

  const std::filesystem::path usage_path = artifact_registry::artifact_output_path(output_dir, kUsageFile);
  if (auto written = study_reporting::arrow::write_hospital_drug_usage_arrow(summary->usage_rows, usage_path);
      !written) {
    return std::unexpected(io_error(std::move(written.error())));
  }
  // Listed only once the write has succeeded, so outputs names no file that failed.
  result.outputs.emplace_back(kUsageFile);
  result.records = summary->records;
  result.missing_person = summary->missing_person;
  result.missing_dates = summary->missing_dates;
  result.missing_atc = summary->missing_atc;
  result.missing_product_code = summary->missing_product_code;
  // The size must be taken before the next line moves the rows away.
  result.person_years = summary->usage_rows.size();
  result.usage_rows = std::move(summary->usage_rows);
  result.product_rows = std::move(summary->product_rows);
  result.atc_rows = std::move(summary->atc_rows);
  // The register's files after the lookup's.
  std::move(summary->file_counts.begin(), summary->file_counts.end(), std::back_inserter(result.file_counts));
  return std::optional<HospitalDrugStepResult>(std::move(result));
}

std::expected<std::optional<HospitalDrugLookupSummary>, RegisterLoadError> write_hospital_drug_lookup_step(
    const std::filesystem::path& output_dir, const std::optional<std::vector<HospitalDrugLookup>>& lookup_rows) {
  if (!lookup_rows) return std::optional<HospitalDrugLookupSummary>{};
  HospitalDrugLookupSummary summary;
  // The keys are views into lookup_rows, which stays unchanged for as long as this map lives.
  std::unordered_map<std::string_view, std::uint64_t> per_code;
  for (const HospitalDrugLookup& row : *lookup_rows) {
    if (!row.atc || blank(*row.atc)) ++summary.missing_atc;
    if (!row.name || blank(*row.name)) ++summary.missing_name;
    // The count before the increment is tested, so the first row of a code is not a duplicate:
    // codes A, A, A, B give 2.
    if (per_code[row.product_code]++ > 0) ++summary.duplicate_product_code;
  }
  const std::filesystem::path path = artifact_registry::artifact_output_path(output_dir, kLookupFile);
  // Writes every row as read, including duplicates and blank codes that the lookup map leaves out;
  // the counts above only report them.
  if (auto written = platform::csv_rows::write_csv_rows(*lookup_rows, path); !written) {
    return std::unexpected(io_error(std::move(written.error())));
  }
  summary.outputs.emplace_back(kLookupFile);
  summary.total_rows = lookup_rows->size();
  return std::optional<HospitalDrugLookupSummary>(std::move(summary));
}

namespace {

// Shared by the product and ATC steps, which differ only in row type, file name and writer. The
// writer must return a result whose error io_error accepts.
template <class Row, class Write>
std::expected<std::optional<HospitalDrugTableSummary>, RegisterLoadError> write_table_step(
    const std::filesystem::path& output_dir, const std::optional<std::vector<Row>>& rows, std::string_view file,
    Write write) {
  // Rows present but none: the table is still written, so no earlier run's table stays behind.
  if (!rows) return std::optional<HospitalDrugTableSummary>{};
  if (auto written = write(*rows, artifact_registry::artifact_output_path(output_dir, file)); !written) {
    return std::unexpected(io_error(std::move(written.error())));
  }
  // The inner braces make the one-element list of outputs; the row count follows as total_rows.
  return std::optional<HospitalDrugTableSummary>(HospitalDrugTableSummary{{std::string(file)}, rows->size()});
}

}  // namespace

std::expected<std::optional<HospitalDrugTableSummary>, RegisterLoadError> write_hospital_drug_products_step(
    const std::filesystem::path& output_dir, const std::optional<std::vector<HospitalDrugProductRow>>& rows) {
  return write_table_step(output_dir, rows, kProductsFile, [](const auto& r, const std::filesystem::path& p) {
    return study_reporting::arrow::write_hospital_drug_products_arrow(r, p);
  });
}

std::expected<std::optional<HospitalDrugTableSummary>, RegisterLoadError> write_hospital_drug_atc_step(
    const std::filesystem::path& output_dir, const std::optional<std::vector<HospitalDrugAtcRow>>& rows) {
  return write_table_step(output_dir, rows, kAtcFile, [](const auto& r, const std::filesystem::path& p) {
    return study_reporting::arrow::write_hospital_drug_atc_arrow(r, p);
  });
}

}  // namespace cohort_builder_ingest
