/*
 * Describes each output table as a tuple of column descriptors in file order and passes that
 * tuple, with the rows, to a shared writer. Where a schema is also exported, it is derived from
 * such a tuple, so names and types are not listed a second time. Most tables go out whole through
 * write_rows_ipc; the large ones are read by index or pulled through a callback and cut into
 * batches. The column functions keep no state, but the viewed long table works from cohort codes
 * and text lists that the caller must build first and keep alive during the write.
 */
#include "study_reporting/arrow/tables.hpp"

#include "study_reporting/arrow/columns.hpp"

namespace study_reporting::arrow {

namespace {

// How a column of the analysis cohort fields is made from its member and name: as it is, or
// dictionary-encoded where it holds text (collected from the rows, or coded by the cohort's
// codes through the row's pointer member `Via`).
struct PlainColumns {
  // Member is a pointer to member given as a template argument, so the field to read is fixed at
  // compile time. The result type differs from member to member, hence the auto return and the
  // tuples that hold the results.
  template <auto Member>
  auto make(std::string_view name) const {
    return column<Member>(name);
  }
};
// Needs no codes beforehand, which is why the owned-row long table uses it. make calls
// encoded_column for every member, dates, numbers and flags included, so encoded_column has to
// accept those too.
struct CollectedColumns {
  template <auto Member>
  auto make(std::string_view name) const {
    return encoded_column<Member>(name);
  }
};
// Member belongs to the cohort row, while the rows being written are views; Via is the view's
// pointer that leads from one to the other.
template <auto Via>
struct CodedColumns {
  // Borrowed, not owned: make dereferences it for each text member, so it must not be null and the
  // codes must outlive the making of the columns.
  const CohortTextCodes* codes;
  template <auto Member>
  auto make(std::string_view name) const {
    using T = typename member_of<decltype(Member)>::type;
    // The branch is chosen from the member's declared type. A std::string or
    // std::optional<std::string> is coded; anything else, such as a date, is read plain. A text
    // kept in another type, say std::string_view, would take the second branch and stay unencoded.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
      return cohort_code<Via, Member>(name, *codes);
    } else {
      // column<Member> is made for a cohort row, so it is wrapped to be read through the view's
      // pointer.
      return through<Via>(column<Member>(name));
    }
  }
};

// The 41 analysis cohort columns, for any row type that carries those members (the cohort row
// itself and the long analysis row); each column is named as its member.
template <class Row, class Make = PlainColumns>
auto analysis_cohort_columns(const Make& make = {}) {
// #member turns the member's name into the column name, so renaming a member also renames the
// column in the files. The word template is required because make's type depends on a template
// parameter.
#define VARNAK_COHORT_COLUMN(member) make.template make<&Row::member>(#member)
  // This order is the column order of the files, and long_analysis_view_columns also relies on it
  // by position: it keeps element 0, replaces element 1 and keeps the rest. Swapping the first two
  // entries would give that table index_date twice and no person_id.
  return std::tuple{
      VARNAK_COHORT_COLUMN(person_id),
      VARNAK_COHORT_COLUMN(index_date),
      VARNAK_COHORT_COLUMN(exposure_date),
      VARNAK_COHORT_COLUMN(exposed),
      VARNAK_COHORT_COLUMN(unexposed),
      VARNAK_COHORT_COLUMN(diagnosis_group),
      VARNAK_COHORT_COLUMN(severity),
      VARNAK_COHORT_COLUMN(baseline_start),
      VARNAK_COHORT_COLUMN(baseline_end),
      VARNAK_COHORT_COLUMN(sex),
      VARNAK_COHORT_COLUMN(birth_date),
      VARNAK_COHORT_COLUMN(municipality),
      VARNAK_COHORT_COLUMN(region),
      VARNAK_COHORT_COLUMN(family_id),
      VARNAK_COHORT_COLUMN(mother_id),
      VARNAK_COHORT_COLUMN(father_id),
      VARNAK_COHORT_COLUMN(cohabitation_group),
      VARNAK_COHORT_COLUMN(ethnicity_group),
      VARNAK_COHORT_COLUMN(parent_education_group),
      VARNAK_COHORT_COLUMN(parent_socio_group),
      VARNAK_COHORT_COLUMN(gest_age_cat),
      VARNAK_COHORT_COLUMN(birth_weight_cat),
      VARNAK_COHORT_COLUMN(parity_cat),
      VARNAK_COHORT_COLUMN(multiple_birth),
      VARNAK_COHORT_COLUMN(maternal_age_birth),
      VARNAK_COHORT_COLUMN(maternal_age_birth_group),
      VARNAK_COHORT_COLUMN(apgar_cat),
      VARNAK_COHORT_COLUMN(preindex_util_total_numerator),
      VARNAK_COHORT_COLUMN(preindex_hosp_days_numerator),
      VARNAK_COHORT_COLUMN(baseline_observed_person_years),
      VARNAK_COHORT_COLUMN(preindex_util_total_rate),
      VARNAK_COHORT_COLUMN(preindex_hosp_days_rate),
      VARNAK_COHORT_COLUMN(truncated_lookback_flag),
      VARNAK_COHORT_COLUMN(scd_first_date),
      VARNAK_COHORT_COLUMN(scd_first_chapter),
      VARNAK_COHORT_COLUMN(scd_is_case),
      VARNAK_COHORT_COLUMN(censor_date),
      VARNAK_COHORT_COLUMN(censor_reason),
      VARNAK_COHORT_COLUMN(death_date),
      VARNAK_COHORT_COLUMN(emigration_date),
      VARNAK_COHORT_COLUMN(is_resident_eligible),
  };
#undef VARNAK_COHORT_COLUMN
}

// The owned rows' table, written as one batch: its texts dictionary-encoded as they come.
auto long_analysis_columns() {
  using R = domain::AnalysisRow;
  // 3 leading columns, 41 cohort columns and 4 closing ones make 48. long_analysis_view_columns
  // repeats this list by hand, so a column added, renamed or moved here must be changed there as
  // well.
  return std::tuple_cat(
      std::tuple{encoded_column<&R::group_id>("group_id"), encoded_column<&R::exposure_group>("exposure_group"),
                 encoded_column<&R::index_person_id>("index_person_id")},
      analysis_cohort_columns<R>(CollectedColumns{}),
      std::tuple{encoded_column<&R::component>("component"), encoded_column<&R::metric>("metric"),
                 column<&R::year>("year"), column<&R::value>("value")});
}

// The elements of a tuple from position N on.
template <std::size_t N, class Tuple, std::size_t... I>
auto tuple_tail(const Tuple& t, std::index_sequence<I...>) {
  return std::tuple{std::get<N + I>(t)...};
}
template <std::size_t N, class... T>
auto tuple_drop(const std::tuple<T...>& t) {
  // N must not be larger than the tuple's size, because the subtraction is unsigned and would wrap
  // round instead of going below zero. For 41 elements and N = 2 the sequence has 39 indices.
  return tuple_tail<N>(t, std::make_index_sequence<sizeof...(T) - N>{});
}

// The same 48 columns read from a viewed row: the group's fields from its context row, the
// cohort fields from the person's row (index_date excepted), the measure from the view. The texts
// are coded by the cohort's codes and the given lists, so the dictionaries are known up front.
auto long_analysis_view_columns(const CohortTextCodes& codes, const LongTableTexts& texts) {
  using V = domain::AnalysisRowView;
  using C = domain::AnalysisCohortRow;
  // All 41 columns are made as if read from the person's row, then taken apart below so that only
  // index_date is exchanged.
  const auto of_person = analysis_cohort_columns<C>(CodedColumns<&V::person>{&codes});
  // group_id and index_person_id are both the person_id of the context row, and index_date comes
  // from there too. Two views with the same context but different persons therefore share these
  // three values and differ in person_id, which is read from the person's own row. The count is 3
  // leading columns, person_id, index_date, the 39 left by tuple_drop<2> and 4 closing ones, again
  // 48 in the order of long_analysis_columns.
  return std::tuple_cat(std::tuple{cohort_code<&V::context, &C::person_id>("group_id", codes),
                                   listed_text<&V::exposure_group>("exposure_group", texts.exposure_groups),
                                   cohort_code<&V::context, &C::person_id>("index_person_id", codes),
                                   std::get<0>(of_person), through<&V::context>(column<&C::index_date>("index_date"))},
                        tuple_drop<2>(of_person),
                        std::tuple{listed_text<&V::component>("component", texts.components),
                                   listed_text<&V::metric>("metric", texts.metrics), column<&V::year>("year"),
                                   column<&V::value>("value")});
}

// Rows of the long analysis dataset per record batch: about 400 bytes a row in the builders.
constexpr std::size_t kAnalysisDatasetBatchRows = 250'000;

// A template because the owned panel row and the view made from the compact panel carry the same
// five member names. Both writers thereby share one list of names and one order.
template <class R>
auto component_panel_columns() {
  return std::tuple{column<&R::person_id>("person_id"), column<&R::year>("year"), column<&R::component>("component"),
                    column<&R::metric>("metric"), column<&R::value>("value")};
}

// A national panel holds hundreds of millions of rows; one batch of this many bounds the memory.
constexpr std::size_t kComponentPanelBatchRows = 1'000'000;

// Matches the shape computed_text calls: a row and a text to append to. The keys come out in the
// map's order, so equal maps give equal texts, and a row without categories gives {} and not an
// empty text.
void categories_json(const domain::ScdResultRow& row, std::string& out) {
  append_disease_categories_json(out, row.disease_categories);
}

auto scd_result_columns() {
  using R = domain::ScdResultRow;
  // The first three columns copy members; the last has no member of its own name and is produced
  // per row by categories_json.
  return std::tuple{column<&R::person_id>("person_id"), column<&R::is_scd>("is_scd"),
                    column<&R::first_scd_date>("first_scd_date"), column<&R::first_scd_chapter>("first_scd_chapter"),
                    computed_text<&categories_json, true>("disease_categories_json")};
}

// Used for both the owned diagnosis records and the views, so the two writers cannot differ in
// column names or order.
template <class R>
auto scd_diagnosis_columns() {
  return std::tuple{column<&R::person_id>("person_id"), column<&R::diagnosis_code>("diagnosis_code"),
                    column<&R::diagnosis_date>("diagnosis_date")};
}

auto lpr_contact_columns() {
  using R = domain::LprContact;
  // The strings are the names in the file and need not match the members: source_episode_id is
  // written as episode_id, start as start_date and end as end_date. Renaming a member leaves the
  // file alone; changing a string changes what readers of the file see.
  return std::tuple{column<&R::person_id>("person_id"),
                    column<&R::contact_id>("contact_id"),
                    column<&R::source_episode_id>("episode_id"),
                    column<&R::source>("source"),
                    column<&R::start>("start_date"),
                    column<&R::end>("end_date"),
                    column<&R::patient_type>("patient_type")};
}

// An episode without sources gives the text [] here.
void episode_sources_json(const domain::LprEpisode& e, std::string& out) {
  append_episode_sources_json(out, e.sources);
}
// The ids pass through the JSON escaping, so an id such as a"b is written as ["a\"b"] and the
// column stays parseable.
void episode_ids_json(const domain::LprEpisode& e, std::string& out) {
  append_string_list_json(out, e.source_episode_ids);
}

auto lpr_episode_columns() {
  using R = domain::LprEpisode;
  // episode_id is the episode's own member here, whereas the contacts table fills a column of that
  // name from source_episode_id. The shared name alone does not make the two columns the same key;
  // the source ids of an episode are in the last column.
  return std::tuple{column<&R::person_id>("person_id"),
                    column<&R::episode_id>("episode_id"),
                    column<&R::start>("start_date"),
                    column<&R::end>("end_date"),
                    column<&R::patient_type>("patient_type"),
                    column<&R::contact_count>("contact_count"),
                    computed_text<&episode_sources_json, true>("sources_json"),
                    computed_text<&episode_ids_json, true>("source_episode_ids_json")};
}

auto lpr_cost_placeholder_columns() {
  using R = domain::LprCostPlaceholderRow;
  return std::tuple{column<&R::person_id>("person_id"),
                    column<&R::year>("year"),
                    column<&R::episode_id>("episode_id"),
                    column<&R::patient_type>("patient_type"),
                    column<&R::contact_count>("contact_count"),
                    column<&R::tariff_group>("tariff_group"),
                    column<&R::cost>("cost"),
                    column<&R::price_source>("price_source")};
}

// The per-type episode columns follow the order of the proxy weights, not of the patient types.
auto lpr_proxy_usage_columns() {
  using R = domain::LprProxyUsageRow;
  // The order is written out by hand and nothing here ties it to the weights, so a change in their
  // order has to be repeated in this list.
  return std::tuple{column<&R::person_id>("person_id"),
                    column<&R::year>("year"),
                    column<&R::episodes>("episodes"),
                    column<&R::contacts>("contacts"),
                    column<&R::bed_days>("bed_days"),
                    column<&R::inpatient_episodes>("inpatient_episodes"),
                    column<&R::emergency_episodes>("emergency_episodes"),
                    column<&R::outpatient_episodes>("outpatient_episodes"),
                    column<&R::acute_outpatient_episodes>("acute_outpatient_episodes"),
                    column<&R::elective_outpatient_episodes>("elective_outpatient_episodes"),
                    column<&R::unknown_episodes>("unknown_episodes"),
                    column<&R::proxy_index>("proxy_index")};
}

// The five leading prescription columns, for any row type that carries them.
template <class Row>
auto lmdb_usage_columns() {
  // lmdb_atc_level_columns picks these by position, so inserting or moving an entry changes that
  // table as well.
  return std::tuple{column<&Row::person_id>("person_id"), column<&Row::year>("year"),
                    column<&Row::dispenses>("dispenses"), column<&Row::packages>("packages"),
                    column<&Row::volume>("volume")};
}

auto lmdb_atc_level_columns() {
  using R = domain::LmdbAtcLevelRow;
  // The shared five are split around the two ATC columns: elements 0 and 1 go before them, 2 to 4
  // after. The result is person_id, year, atc_level, atc_code, dispenses, packages, volume.
  auto usage = lmdb_usage_columns<R>();
  return std::tuple{std::get<0>(usage),
                    std::get<1>(usage),
                    column<&R::atc_level>("atc_level"),
                    column<&R::atc_code>("atc_code"),
                    std::get<2>(usage),
                    std::get<3>(usage),
                    std::get<4>(usage)};
}

auto lmdb_cost_placeholder_columns() {
  using R = domain::LmdbCostPlaceholderRow;
  // The five shared columns stay together in front, so this table starts exactly like the plain
  // usage table and has 7 columns in all.
  return std::tuple_cat(lmdb_usage_columns<R>(),
                        std::tuple{column<&R::cost>("cost"), column<&R::price_source>("price_source")});
}

// dispenses, total_cost, share_of_total: the summary columns of the ATC and product tables.
template <class Row>
auto drug_summary_columns() {
  // Shared by the two summary tables, which put their own identifying columns in front.
  return std::tuple{column<&Row::dispenses>("dispenses"), column<&Row::total_cost>("total_cost"),
                    column<&Row::share_of_total>("share_of_total")};
}

auto hospital_drug_usage_columns() {
  using R = domain::HospitalDrugUsageRow;
  return std::tuple{column<&R::person_id>("person_id"), column<&R::year>("year"), column<&R::dispenses>("dispenses"),
                    column<&R::adm_price>("adm_price")};
}

auto hospital_drug_atc_columns() {
  using R = domain::HospitalDrugAtcRow;
  return std::tuple_cat(std::tuple{column<&R::atc_code>("atc_code")}, drug_summary_columns<R>());
}

auto hospital_drug_product_columns() {
  using R = domain::HospitalDrugProductRow;
  // The code column is called atc here but atc_code in the ATC summary table, so a reader that
  // joins the two files has to map the names.
  return std::tuple_cat(
      std::tuple{column<&R::product_code>("product_code"), column<&R::atc>("atc"), column<&R::name>("name")},
      drug_summary_columns<R>());
}

auto primary_sector_columns() {
  using R = domain::PrimarySectorUsageRow;
  return std::tuple{column<&R::person_id>("person_id"), column<&R::year>("year"), column<&R::contacts>("contacts"),
                    column<&R::services>("services")};
}

}  // namespace

std::vector<platform::columnar::Field> analysis_cohort_fields() {
  // Uses the default PlainColumns, so the text fields are described as plain columns and not as
  // the encoded ones of the long table.
  return fields_of(analysis_cohort_columns<domain::AnalysisCohortRow>());
}

std::shared_ptr<const platform::columnar::Schema> cohort_analysis_schema() {
  // write_cohort_analysis_arrow passes on the same tuple, so this schema and the written file
  // change together.
  return schema_of(analysis_cohort_columns<domain::AnalysisCohortRow>());
}

std::shared_ptr<const platform::columnar::Schema> analysis_dataset_long_schema() {
  // Taken from the owned-row columns. The pulled writer builds its own tuple, so this schema
  // describes its file only while the two lists agree.
  return schema_of(long_analysis_columns());
}

std::vector<platform::columnar::Field> lmdb_usage_fields() {
  return fields_of(lmdb_usage_columns<domain::LmdbUsageRow>());
}

std::expected<void, IoError> write_cohort_analysis_arrow(std::span<const domain::AnalysisCohortRow> rows,
                                                         const std::filesystem::path& path) {
  return write_rows_ipc(rows, path, analysis_cohort_columns<domain::AnalysisCohortRow>());
}

std::expected<void, IoError> write_analysis_dataset_long(std::span<const domain::AnalysisRow> rows,
                                                         const std::filesystem::path& path) {
  return write_rows_ipc(rows, path, long_analysis_columns());
}

// components and metrics are set in the initializer list; exposure_groups starts as a null pointer
// and is filled in the body, where a local array can supply the names.
LongTableTexts::LongTableTexts(std::span<const std::string_view> component_names,
                               std::span<const std::string_view> metric_names)
    : components(text_dictionary(component_names)), metrics(text_dictionary(metric_names)) {
  // Unlike the component and metric names, the groups are fixed here and not given by the caller,
  // so a further exposure group would need an entry in this array.
  const std::string_view groups[] = {domain::kExposedGroup, domain::kUnexposedGroup};
  exposure_groups = text_dictionary(groups);
}

std::expected<void, IoError> write_analysis_dataset_long(const std::function<bool(domain::AnalysisRowView&)>& next,
                                                         const CohortTextCodes& codes, const LongTableTexts& texts,
                                                         const std::filesystem::path& path) {
  // The row type is named explicitly for the pulled form, which learns of the end only when next
  // returns false and needs no count. At about 400 bytes a row, a full batch of 250,000 rows takes
  // about 100 MB in the builders.
  return write_rows_ipc_pulled<domain::AnalysisRowView>(next, path, long_analysis_view_columns(codes, texts),
                                                        kAnalysisDatasetBatchRows);
}

std::expected<void, IoError> write_component_panel_arrow(std::span<const domain::ComponentPanelRow> rows,
                                                         const std::filesystem::path& path) {
  return write_rows_ipc(rows, path, component_panel_columns<domain::ComponentPanelRow>());
}

std::expected<void, IoError> write_component_panel_arrow(const domain::ComponentPanel& panel,
                                                         const std::filesystem::path& path) {
  // Rows are made from the compact panel on demand by index, so it is never expanded as a whole. A
  // panel of 2,500,000 rows, for example, needs at least three batches. The lambda refers to the
  // panel, which must not change during the write.
  return write_rows_ipc_batched(
      panel.size(), [&panel](std::size_t i) { return panel[i]; }, path,
      component_panel_columns<domain::ComponentPanelRowView>(), kComponentPanelBatchRows);
}

std::expected<void, IoError> write_residence_periods_arrow(std::span<const domain::ResidencePeriodRow> rows,
                                                           const std::filesystem::path& path) {
  using R = domain::ResidencePeriodRow;
  // The tuple is built in place because no other function here uses this table's columns.
  return write_rows_ipc(rows, path,
                        std::tuple{column<&R::person_id>("person_id"), column<&R::resident_from>("resident_from"),
                                   column<&R::resident_until>("resident_until")});
}

std::expected<void, IoError> write_scd_results_arrow(std::span<const domain::ScdResultRow> rows,
                                                     const std::filesystem::path& path) {
  return write_rows_ipc(rows, path, scd_result_columns());
}

std::expected<void, IoError> write_scd_diagnoses_arrow(std::span<const domain::ScdDiagnosisRecord> rows,
                                                       const std::filesystem::path& path) {
  return write_rows_ipc(rows, path, scd_diagnosis_columns<domain::ScdDiagnosisRecord>());
}

// Equal to kComponentPanelBatchRows in value but separate, so the batch size of the diagnoses can
// change without touching the panel and prescription tables.
constexpr std::size_t kScdDiagnosisBatchRows = 1'000'000;

std::expected<void, IoError> write_scd_diagnoses_arrow(std::span<const domain::ScdDiagnosisView> rows,
                                                       const std::filesystem::path& path) {
  // The lambda copies the span, which is a pointer and a length, not the views behind it. The
  // array of views must therefore stay in place until the call returns.
  return write_rows_ipc_batched(
      rows.size(), [rows](std::size_t i) { return rows[i]; }, path, scd_diagnosis_columns<domain::ScdDiagnosisView>(),
      kScdDiagnosisBatchRows);
}

std::expected<void, IoError> write_lpr_contacts_arrow(std::span<const domain::LprContact> contacts,
                                                      const std::filesystem::path& path) {
  return write_rows_ipc(contacts, path, lpr_contact_columns());
}

std::expected<void, IoError> write_lpr_episodes_arrow(std::span<const domain::LprEpisode> episodes,
                                                      const std::filesystem::path& path) {
  return write_rows_ipc(episodes, path, lpr_episode_columns());
}

std::expected<void, IoError> write_lpr_cost_placeholder_arrow(std::span<const domain::LprCostPlaceholderRow> rows,
                                                              const std::filesystem::path& path) {
  return write_rows_ipc(rows, path, lpr_cost_placeholder_columns());
}

std::expected<void, IoError> write_lpr_proxy_usage_arrow(std::span<const domain::LprProxyUsageRow> rows,
                                                         const std::filesystem::path& path) {
  return write_rows_ipc(rows, path, lpr_proxy_usage_columns());
}

std::expected<void, IoError> write_lmdb_usage_arrow(std::span<const domain::LmdbUsageRow> rows,
                                                    const std::filesystem::path& path) {
  return write_rows_ipc(rows, path, lmdb_usage_columns<domain::LmdbUsageRow>());
}

std::expected<void, IoError> write_lmdb_atc_level_arrow(std::span<const domain::LmdbAtcLevelRow> rows,
                                                        const std::filesystem::path& path) {
  return write_rows_ipc(rows, path, lmdb_atc_level_columns());
}

std::expected<void, IoError> write_lmdb_cost_placeholder_arrow(std::span<const domain::LmdbCostPlaceholderRow> rows,
                                                               const std::filesystem::path& path) {
  return write_rows_ipc(rows, path, lmdb_cost_placeholder_columns());
}

// For callers that can make row i on request but hold no array of rows. count must be known
// beforehand, in contrast to the pulled long table.
std::expected<void, IoError> write_lmdb_usage_arrow(std::size_t count,
                                                    const std::function<domain::LmdbUsageRow(std::size_t)>& row_at,
                                                    const std::filesystem::path& path) {
  // The columns are those of the span overload, so both forms give the same schema. The batch size
  // is the panel's constant, shared by the three indexed prescription writers; changing it affects
  // them all.
  return write_rows_ipc_batched(count, row_at, path, lmdb_usage_columns<domain::LmdbUsageRow>(),
                                kComponentPanelBatchRows);
}

std::expected<void, IoError> write_lmdb_atc_level_arrow(
    std::size_t count, const std::function<domain::LmdbAtcLevelRow(std::size_t)>& row_at,
    const std::filesystem::path& path) {
  // Nothing here checks that the rows belong to one ATC level. The level is written in every row,
  // and the caller decides which rows go into which file.
  return write_rows_ipc_batched(count, row_at, path, lmdb_atc_level_columns(), kComponentPanelBatchRows);
}

std::expected<void, IoError> write_lmdb_cost_placeholder_arrow(
    std::size_t count, const std::function<domain::LmdbCostPlaceholderRow(std::size_t)>& row_at,
    const std::filesystem::path& path) {
  return write_rows_ipc_batched(count, row_at, path, lmdb_cost_placeholder_columns(), kComponentPanelBatchRows);
}

std::expected<void, IoError> write_hospital_drug_usage_arrow(std::span<const domain::HospitalDrugUsageRow> rows,
                                                             const std::filesystem::path& path) {
  return write_rows_ipc(rows, path, hospital_drug_usage_columns());
}

std::expected<void, IoError> write_hospital_drug_atc_arrow(std::span<const domain::HospitalDrugAtcRow> rows,
                                                           const std::filesystem::path& path) {
  return write_rows_ipc(rows, path, hospital_drug_atc_columns());
}

std::expected<void, IoError> write_hospital_drug_products_arrow(std::span<const domain::HospitalDrugProductRow> rows,
                                                                const std::filesystem::path& path) {
  return write_rows_ipc(rows, path, hospital_drug_product_columns());
}

std::expected<void, IoError> write_primary_sector_usage_arrow(std::span<const domain::PrimarySectorUsageRow> rows,
                                                              const std::filesystem::path& path) {
  // The files written with this table have the same columns; only the path given by the caller
  // tells them apart.
  return write_rows_ipc(rows, path, primary_sector_columns());
}

}  // namespace study_reporting::arrow
