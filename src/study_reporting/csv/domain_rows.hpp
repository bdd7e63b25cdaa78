/*
 * Gives the CSV layer a compile-time description of row types that are declared elsewhere, so the
 * records themselves need no CSV code. Each specialisation carries a type name as text and a tuple
 * that pairs header names with member pointers. The aggregated tables, but not the records with a
 * person_id, add release_columns, which say what kind of figure a column holds and what it depends
 * on, and release_table(), which says how rows relate. The two lists are tied by column name, so a
 * renamed column has to change in both. The two yearly cost tables share one list of cost columns.
 */
#pragma once
// CSV columns of the row types that other components own: the death and migration registers, the
// cohort table and its censoring, the descriptive cost tables and the cost-input checks.
#include "cohort_builder_censoring/censoring.hpp"
#include "cohort_builder_domain/cohort_table.hpp"
#include "cohort_builder_domain/descriptive_row_types.hpp"
#include "cohort_builder_domain/dod.hpp"
#include "cohort_builder_domain/vnds.hpp"
#include "platform/csv_rows/release_kinds.hpp"
#include "platform/csv_rows/row_descriptor.hpp"

namespace platform::csv_rows {

// An explicit specialisation has to be visible before the descriptor is first used for this type,
// so code that handles these rows as CSV includes this header. Each row is one person's own record
// with its person_id, and no release table is declared for it.
template <>
struct CsvRowDescriptor<cohort_builder_domain::DodRecord> {
  using R = cohort_builder_domain::DodRecord;
  // Literal text, not derived from R: it has a dod part that the C++ type's qualified name lacks.
  // Renaming the type leaves this text as it is, and the same holds for the other type names
  // below.
  static constexpr std::string_view type_name = "cohort_builder_domain::dod::DodRecord";
  // The entries point to fields of different types, which a tuple can hold side by side and an
  // array could not. The compiler checks that the member exists, but not that the header text fits
  // it.
  static constexpr auto columns = std::tuple{column("person_id", &R::person_id), column("death_date", &R::death_date),
                                             column("age_at_death", &R::age_at_death),
                                             column("cpr_check", &R::cpr_check), column("cpr_type", &R::cpr_type)};
};

template <>
struct CsvRowDescriptor<cohort_builder_domain::DodsaarsRecord> {
  using R = cohort_builder_domain::DodsaarsRecord;
  static constexpr std::string_view type_name = "cohort_builder_domain::dodsaars::DodsaarsRecord";
  // Shares the person_id, death_date, cpr_check and cpr_type headers with DodRecord, but has
  // causes of death in place of age_at_death. The secondary causes are numbered columns, so a
  // further cause would need a field and an entry of its own.
  static constexpr auto columns = std::tuple{column("person_id", &R::person_id),
                                             column("death_date", &R::death_date),
                                             column("cause_primary", &R::cause_primary),
                                             column("cause_secondary_1", &R::cause_secondary_1),
                                             column("cause_secondary_2", &R::cause_secondary_2),
                                             column("cause_secondary_3", &R::cause_secondary_3),
                                             column("cause_manner", &R::cause_manner),
                                             column("cpr_check", &R::cpr_check),
                                             column("cpr_type", &R::cpr_type)};
};

// Holds a count per code and no person_id, so unlike the person records around it this type also
// declares the release kinds of its columns.
template <>
struct CsvRowDescriptor<cohort_builder_domain::VndsCodeCount> {
  using R = cohort_builder_domain::VndsCodeCount;
  static constexpr std::string_view type_name = "cohort_builder_domain::vnds::VndsCodeCount";
  static constexpr auto columns = std::tuple{column("code", &R::code), column("count", &R::count)};
  // Migration events by code; the codes split the unmapped events, whose number the QC summary
  // shows, like categories.
  static constexpr ReleaseColumn release_columns[] = {release::label("code"), release::count("count")};
  // With code as the category column the rows are parts of one whole. If the codes count 40, 7 and
  // 2 and the 49 is shown elsewhere, hiding only the 2 would leave it as 49 - 47.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns, .category_column = "code"}; }
};

template <>
struct CsvRowDescriptor<cohort_builder_domain::VndsPersonSummary> {
  using R = cohort_builder_domain::VndsPersonSummary;
  static constexpr std::string_view type_name = "cohort_builder_domain::vnds::VndsPersonSummary";
  // Immigration and emigration have their own columns beside the last event, so one row can tell
  // of both directions even though last_event_type names just one event.
  static constexpr auto columns = std::tuple{column("person_id", &R::person_id),
                                             column("last_event_date", &R::last_event_date),
                                             column("last_event_type", &R::last_event_type),
                                             column("last_immigration", &R::last_immigration),
                                             column("last_emigration", &R::last_emigration),
                                             column("ever_immigrated", &R::ever_immigrated),
                                             column("ever_emigrated", &R::ever_emigrated)};
};

// The cohort step's record is written in the column order of its CSV form; failures name the
// record type.
template <>
struct CsvRowDescriptor<cohort_builder_domain::CohortTableRow> {
  using R = cohort_builder_domain::CohortTableRow;
  // The text places the type in cohort_builder_domain_scd::cohort_table_builder, while the C++
  // type lives in cohort_builder_domain. Someone who starts from a failure message should search
  // for the last part, CohortTableRow.
  static constexpr std::string_view type_name = "cohort_builder_domain_scd::cohort_table_builder::CohortTableRow";
  // A field added to the struct reaches the CSV only with an entry here, and the entry's place
  // decides the column's place. The order of the fields in the struct has no say, because each
  // entry has its own member pointer.
  static constexpr auto columns = std::tuple{column("person_id", &R::person_id),
                                             column("index_date", &R::index_date),
                                             column("exposure_date", &R::exposure_date),
                                             column("diagnosis_group", &R::diagnosis_group),
                                             column("severity", &R::severity),
                                             column("unexposed", &R::unexposed),
                                             column("exposed", &R::exposed),
                                             column("baseline_complete", &R::baseline_complete),
                                             column("eligible_resident", &R::eligible_resident),
                                             column("baseline_years_observed", &R::baseline_years_observed),
                                             column("death_date", &R::death_date),
                                             column("emigration_date", &R::emigration_date),
                                             column("censor_date", &R::censor_date),
                                             column("censor_reason", &R::censor_reason)};
};

template <>
struct CsvRowDescriptor<cohort_builder_censoring::CohortCensoringRow> {
  using R = cohort_builder_censoring::CohortCensoringRow;
  static constexpr std::string_view type_name = "cohort_builder_censoring::CohortCensoringRow";
  // These seven headers also occur in the cohort table's descriptor, in the same relative order,
  // with the exposure, severity and baseline columns set between them. Changing a header in one
  // descriptor alone would give the same fact two names.
  static constexpr auto columns = std::tuple{column("person_id", &R::person_id),
                                             column("index_date", &R::index_date),
                                             column("eligible_resident", &R::eligible_resident),
                                             column("death_date", &R::death_date),
                                             column("emigration_date", &R::emigration_date),
                                             column("censor_date", &R::censor_date),
                                             column("censor_reason", &R::censor_reason)};
};

// The persons and cost columns of a group's (and a group and sex's) yearly row: person-years
// and costs are summed over the group's persons.
inline constexpr ReleaseColumn kGroupCostColumns[] = {
    release::count("persons"),
    release::statistic("person_years"),
    release::cost_figure(release::statistic("total_cost")),
    release::cost_figure(release::mean_per("mean_cost", "persons")),
    release::cost_figure(release::mean_per("mean_cost_per_person", "persons")),
    release::cost_companion(release::quantile_over("median_cost", "persons", QuantileRule::middle)),
    release::cost_figure(release::share("share_of_total", "total_cost")),
    release::cost_companion(release::mean_per("mean_cost_ci_low", "persons")),
    release::cost_companion(release::mean_per("mean_cost_ci_high", "persons")),
    release::cost_companion(release::mean_per("mean_cost_per_person_ci_low", "persons")),
    release::cost_companion(release::mean_per("mean_cost_per_person_ci_high", "persons")),
    release::contributors("persons_with_cost"),
    release::contributors("persons_differing_from_analysis")};

template <>
struct CsvRowDescriptor<cohort_builder_domain::DescriptiveAnnualRow> {
  using R = cohort_builder_domain::DescriptiveAnnualRow;
  static constexpr std::string_view type_name = "cohort_builder_domain::descriptive_row_types::DescriptiveAnnualRow";
  // The thirteen entries from persons on have the names and order of kGroupCostColumns, which
  // supplies their release kinds. A cost column added here needs an entry there, and then a column
  // in the sex table too, since both tables use that list.
  static constexpr auto columns =
      std::tuple{column("cohort_type", &R::cohort_type),
                 column("year", &R::year),
                 column("group", &R::group),
                 column("persons", &R::persons),
                 column("person_years", &R::person_years),
                 column("total_cost", &R::total_cost),
                 column("mean_cost", &R::mean_cost),
                 column("mean_cost_per_person", &R::mean_cost_per_person),
                 column("median_cost", &R::median_cost),
                 column("share_of_total", &R::share_of_total),
                 column("mean_cost_ci_low", &R::mean_cost_ci_low),
                 column("mean_cost_ci_high", &R::mean_cost_ci_high),
                 column("mean_cost_per_person_ci_low", &R::mean_cost_per_person_ci_low),
                 column("mean_cost_per_person_ci_high", &R::mean_cost_per_person_ci_high),
                 column("persons_with_cost", &R::persons_with_cost),
                 column("persons_differing_from_analysis", &R::persons_differing_from_analysis)};
  // Puts this table's own three labels in front of the shared cost columns, sixteen entries for
  // sixteen CSV columns. In the shared list the second argument has two senses. For mean_per it is
  // the denominator: a mean_cost_per_person of 50 over 4 persons stands for 200. For share it is
  // the numerator: share_of_total is total_cost over a larger sum.
  static constexpr auto release_columns =
      joined({release::label("cohort_type"), release::label("year"), release::label("group")}, kGroupCostColumns);
  // The groups split the year's cost, each's share of it shown.
  static constexpr ReleaseTable release_table() {
    // A total_cost of 60 with a share of three tenths gives 200 for the year, so the other groups'
    // costs must add up to 140; this is why group is named as the split. No category column is
    // set, so the groups' persons are not declared as parts of a whole. Designated initialisers
    // must keep the order in which ReleaseTable declares its members, here and in the tables
    // below.
    return {.columns = release_columns, .group_column = "group", .magnitude_split = "group"};
  }
};

template <>
struct CsvRowDescriptor<cohort_builder_domain::DescriptiveAnnualSexRow> {
  using R = cohort_builder_domain::DescriptiveAnnualSexRow;
  static constexpr std::string_view type_name = "cohort_builder_domain::descriptive_row_types::DescriptiveAnnualSexRow";
  // The annual table's columns with sex inserted after group. The cost columns keep their names,
  // so the shared release list fits both tables.
  static constexpr auto columns =
      std::tuple{column("cohort_type", &R::cohort_type),
                 column("year", &R::year),
                 column("group", &R::group),
                 column("sex", &R::sex),
                 column("persons", &R::persons),
                 column("person_years", &R::person_years),
                 column("total_cost", &R::total_cost),
                 column("mean_cost", &R::mean_cost),
                 column("mean_cost_per_person", &R::mean_cost_per_person),
                 column("median_cost", &R::median_cost),
                 column("share_of_total", &R::share_of_total),
                 column("mean_cost_ci_low", &R::mean_cost_ci_low),
                 column("mean_cost_ci_high", &R::mean_cost_ci_high),
                 column("mean_cost_per_person_ci_low", &R::mean_cost_per_person_ci_low),
                 column("mean_cost_per_person_ci_high", &R::mean_cost_per_person_ci_high),
                 column("persons_with_cost", &R::persons_with_cost),
                 column("persons_differing_from_analysis", &R::persons_differing_from_analysis)};
  // The sexes split a group's persons like categories.
  static constexpr auto release_columns =
      joined({release::label("cohort_type"), release::label("year"), release::label("group"), release::label("sex")},
             kGroupCostColumns);
  static constexpr ReleaseTable release_table() {
    // The column sex has two roles here. As category it says that persons add up: a group of 12 in
    // the annual table with 9 of one sex leaves 3 of the other. As magnitude split it says the
    // same of the costs, which add up to the group's total_cost.
    return {.columns = release_columns, .group_column = "group", .category_column = "sex", .magnitude_split = "sex"};
  }
};

template <>
struct CsvRowDescriptor<cohort_builder_domain::DescriptiveComponentRow> {
  using R = cohort_builder_domain::DescriptiveComponentRow;
  static constexpr std::string_view type_name = "cohort_builder_domain::descriptive_row_types::DescriptiveComponentRow";
  // There is no persons column, only the persons with cost and those that differ from the
  // analysis, so the denominator of mean_cost cannot be read from this table.
  static constexpr auto columns =
      std::tuple{column("cohort_type", &R::cohort_type),
                 column("year", &R::year),
                 column("group", &R::group),
                 column("component", &R::component),
                 column("total_cost", &R::total_cost),
                 column("share_of_group", &R::share_of_group),
                 column("mean_cost", &R::mean_cost),
                 column("persons_with_cost", &R::persons_with_cost),
                 column("persons_differing_from_analysis", &R::persons_differing_from_analysis)};
  // For that reason mean_cost names kCountElsewhere instead of a column. The two persons columns
  // are declared as contributors, the persons behind a cost, and not as the base of the mean.
  static constexpr ReleaseColumn release_columns[] = {
      release::label("cohort_type"),
      release::label("year"),
      release::label("group"),
      release::label("component"),
      release::cost_figure(release::statistic("total_cost")),
      release::cost_figure(release::share("share_of_group", "total_cost")),
      release::cost_figure(release::mean_per("mean_cost", kCountElsewhere)),
      release::contributors("persons_with_cost"),
      release::contributors("persons_differing_from_analysis")};
  // The components split the group's cost, each's share of it shown.
  static constexpr ReleaseTable release_table() {
    // A total_cost of 30 that is a quarter of its group gives the group's 120, which leaves 90 for
    // the remaining components. Only the cost is declared to add up over the components; without a
    // category column no count of persons is.
    return {.columns = release_columns, .group_column = "group", .magnitude_split = "component"};
  }
};

template <>
struct CsvRowDescriptor<cohort_builder_domain::DescriptiveAgeBandRow> {
  using R = cohort_builder_domain::DescriptiveAgeBandRow;
  static constexpr std::string_view type_name = "cohort_builder_domain::descriptive_row_types::DescriptiveAgeBandRow";
  // The only size column is person_years, and mean_cost is taken per person_years: 600 over 12
  // gives 50. In the annual rows person_years is a plain statistic and persons is the count, so
  // the two tables must not share a column list.
  static constexpr auto columns =
      std::tuple{column("cohort_type", &R::cohort_type),
                 column("year", &R::year),
                 column("group", &R::group),
                 column("age_band", &R::age_band),
                 column("person_years", &R::person_years),
                 column("total_cost", &R::total_cost),
                 column("mean_cost", &R::mean_cost),
                 column("persons_with_cost", &R::persons_with_cost),
                 column("persons_differing_from_analysis", &R::persons_differing_from_analysis)};
  // person_years counts the distinct children of a group, year and age band; the bands split
  // the group's persons like categories.
  static constexpr ReleaseColumn release_columns[] = {
      release::label("cohort_type"),
      release::label("year"),
      release::label("group"),
      release::label("age_band"),
      release::count("person_years"),
      release::cost_figure(release::statistic("total_cost")),
      release::cost_figure(release::mean_per("mean_cost", "person_years")),
      release::contributors("persons_with_cost"),
      release::contributors("persons_differing_from_analysis")};
  // The bands split the group's cost, which the annual table shows.
  static constexpr ReleaseTable release_table() {
    // The age bands divide persons and cost alike, hence both roles. If a group has 20 children in
    // a year and all bands but one add up to 18, the last band holds 2, and its cost follows from
    // the group's cost in the same way.
    return {.columns = release_columns,
            .group_column = "group",
            .category_column = "age_band",
            .magnitude_split = "age_band"};
  }
};

template <>
struct CsvRowDescriptor<cohort_builder_domain::DescriptiveGapRow> {
  using R = cohort_builder_domain::DescriptiveGapRow;
  static constexpr std::string_view type_name = "cohort_builder_domain::descriptive_row_types::DescriptiveGapRow";
  // What the two values, diff and ratio measure depends on the row's metric, so a row can be read
  // only together with that text.
  static constexpr auto columns = std::tuple{column("cohort_type", &R::cohort_type),
                                             column("year", &R::year),
                                             column("metric", &R::metric),
                                             column("exposed_value", &R::exposed_value),
                                             column("unexposed_value", &R::unexposed_value),
                                             column("diff", &R::diff),
                                             column("ratio", &R::ratio)};
  // Kinds are set per column and not per row, so the four figures count as cost figures whatever
  // metric a row names. They are plain statistics with no base, since the table has no column of
  // persons.
  static constexpr ReleaseColumn release_columns[] = {release::label("cohort_type"),
                                                      release::label("year"),
                                                      release::label("metric"),
                                                      release::cost_figure(release::statistic("exposed_value")),
                                                      release::cost_figure(release::statistic("unexposed_value")),
                                                      release::cost_figure(release::statistic("diff")),
                                                      release::cost_figure(release::statistic("ratio"))};
  // Exposed and unexposed stand in columns of one row rather than in rows of their own, so there
  // is no group column to name, and the metrics are not declared as parts of a sum.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

template <>
struct CsvRowDescriptor<cohort_builder_domain::DescriptiveComponentGapRow> {
  using R = cohort_builder_domain::DescriptiveComponentGapRow;
  static constexpr std::string_view type_name =
      "cohort_builder_domain::descriptive_row_types::DescriptiveComponentGapRow";
  // The gap table's layout with component in place of metric, and with exposed_total and
  // unexposed_total in place of the _value headers. A reader for one table therefore does not fit
  // the other unchanged.
  static constexpr auto columns = std::tuple{column("cohort_type", &R::cohort_type),
                                             column("year", &R::year),
                                             column("component", &R::component),
                                             column("exposed_total", &R::exposed_total),
                                             column("unexposed_total", &R::unexposed_total),
                                             column("diff", &R::diff),
                                             column("ratio", &R::ratio)};
  static constexpr ReleaseColumn release_columns[] = {release::label("cohort_type"),
                                                      release::label("year"),
                                                      release::label("component"),
                                                      release::cost_figure(release::statistic("exposed_total")),
                                                      release::cost_figure(release::statistic("unexposed_total")),
                                                      release::cost_figure(release::statistic("diff")),
                                                      release::cost_figure(release::statistic("ratio"))};
  // The components are plain labels here. Their split of a group's cost is declared in
  // DescriptiveComponentRow, which names component as its magnitude split and also shows each
  // component's share.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

template <>
struct CsvRowDescriptor<cohort_builder_domain::CostValidationRow> {
  using R = cohort_builder_domain::CostValidationRow;
  // This text and the one of ComponentCoverageRow name
  // cohort_builder_domain_scd::analysis_row_types, while both C++ types come from
  // cohort_builder_domain.
  static constexpr std::string_view type_name = "cohort_builder_domain_scd::analysis_row_types::CostValidationRow";
  static constexpr auto columns =
      std::tuple{column("component", &R::component),   column("metric", &R::metric),
                 column("total_rows", &R::total_rows), column("nonzero_rows", &R::nonzero_rows),
                 column("zero_rows", &R::zero_rows),   column("mean_value", &R::mean_value),
                 column("min_value", &R::min_value),   column("max_value", &R::max_value),
                 column("zero_share", &R::zero_share)};
  // Rows with and without cost add up to all rows; the zero share is of all rows. The mean is
  // over all rows; the smallest and largest values are one person-year's own cost.
  static constexpr ReleaseColumn release_columns[] = {
      release::label("component"),
      release::label("metric"),
      release::total("total_rows"),
      release::count("nonzero_rows"),
      release::count("zero_rows"),
      release::cost_figure(release::statistic_over("mean_value", "total_rows")),
      release::cost_companion(release::own_value("min_value")),
      release::cost_companion(release::own_value("max_value")),
      release::share("zero_share", "zero_rows")};
  // The counts add up within a row, so the total and count kinds carry the link and no category
  // column is needed. With 100 total_rows and 97 nonzero_rows there are 3 zero_rows and a
  // zero_share of 3 in 100: each of these can be worked out from the others.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

template <>
struct CsvRowDescriptor<cohort_builder_domain::ComponentCoverageRow> {
  using R = cohort_builder_domain::ComponentCoverageRow;
  static constexpr std::string_view type_name = "cohort_builder_domain_scd::analysis_row_types::ComponentCoverageRow";
  static constexpr auto columns = std::tuple{column("component", &R::component), column("metric", &R::metric),
                                             column("expected_person_years", &R::expected_person_years),
                                             column("observed_person_years", &R::observed_person_years),
                                             column("coverage_rate", &R::coverage_rate)};
  // Person-years with the component's data of all the cohort's person-years.
  static constexpr ReleaseColumn release_columns[] = {
      release::label("component"), release::label("metric"), release::total("expected_person_years"),
      release::count("observed_person_years"), release::share("coverage_rate", "observed_person_years")};
  // The rate names its numerator: 190 observed of 200 expected person-years is 95 in 100, and the
  // difference of 10 is the number without the component's data. Since the total, the count and
  // the rate stand in one row, no relation between rows is declared.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

}  // namespace platform::csv_rows
