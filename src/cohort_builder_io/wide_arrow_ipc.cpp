/*
 * Pulls person-year rows one at a time and writes them to an Arrow file in batches, so memory is
 * bounded by a batch and not by the table. The overloads form a chain: the one without codes makes
 * them from the table's cohort, the next wraps the table in a callback, and the callback version
 * does the writing. A single tuple of column descriptions yields the schema, the dictionaries and
 * the builders, which keeps their order the same. The cost columns are handled beside it, because
 * their number is known only at run time.
 */
#include "cohort_builder_io/wide_arrow_ipc.hpp"

#include "study_reporting/arrow/columns.hpp"

namespace cohort_builder_io {

namespace sr = study_reporting::arrow;
namespace col = platform::columnar;
using cohort_builder_domain::AnalysisCohortRow;
using cohort_builder_domain::PersonYearCostRowView;

namespace {

// Rows per record batch: about 300 bytes a row in the builders.
constexpr std::size_t kBatchRows = 250'000;

// Built on the first call and then shared by later ones; C++ makes the initialisation of a local
// static thread-safe. The exposed group comes first in the dictionary and the unexposed group
// second.
const std::shared_ptr<const col::Array>& exposure_groups() {
  static const std::string_view groups[] = {cohort_builder_domain::kExposedGroup,
                                            cohort_builder_domain::kUnexposedGroup};
  static const std::shared_ptr<const col::Array> dictionary = sr::text_dictionary(groups);
  return dictionary;
}

// The texts are coded by the cohort's codes, so each column's dictionary is known up front.
auto wide_fixed_columns(const sr::CohortTextCodes& codes) {
  using V = PersonYearCostRowView;
  using C = AnalysisCohortRow;
  using sr::column;
  using sr::through;
  constexpr auto person = &V::person;
  constexpr auto context = &V::context;
  // `Via` picks the cohort row to read, person or context, and `Member` the field in it. No
  // parameter lets the compiler deduce them, hence the explicit `.template operator()` calls
  // below.
  const auto code = [&]<auto Via, auto Member>(std::string_view name) {
    return sr::cohort_code<Via, Member>(name, codes);
  };
  // The order here is the column order of the file. Group, index person and index date come from
  // the context row, while the other cohort fields come from the person row; swapping the two
  // would still compile where the field types agree.
  return std::tuple{
      code.template operator()<context, &C::person_id>("group_id"),
      sr::listed_text<&V::exposure_group>("exposure_group", exposure_groups()),
      code.template operator()<context, &C::person_id>("index_person_id"),
      code.template operator()<person, &C::person_id>("person_id"),
      column<&V::year>("year"),
      through<context>(column<&C::index_date>("index_date")),
      through<person>(column<&C::exposure_date>("exposure_date")),
      through<person>(column<&C::exposed>("exposed")),
      through<person>(column<&C::unexposed>("unexposed")),
      code.template operator()<person, &C::diagnosis_group>("diagnosis_group"),
      code.template operator()<person, &C::severity>("severity"),
      through<person>(column<&C::baseline_start>("baseline_start")),
      through<person>(column<&C::baseline_end>("baseline_end")),
      through<person>(column<&C::sex>("sex")),
      through<person>(column<&C::birth_date>("birth_date")),
      code.template operator()<person, &C::municipality>("municipality"),
      code.template operator()<person, &C::region>("region"),
      code.template operator()<person, &C::family_id>("family_id"),
      code.template operator()<person, &C::mother_id>("mother_id"),
      code.template operator()<person, &C::father_id>("father_id"),
      through<person>(column<&C::scd_first_date>("scd_first_date")),
      code.template operator()<person, &C::scd_first_chapter>("scd_first_chapter"),
      through<person>(column<&C::scd_is_case>("scd_is_case")),
      through<person>(column<&C::censor_date>("censor_date")),
      code.template operator()<person, &C::censor_reason>("censor_reason"),
      through<person>(column<&C::death_date>("death_date")),
      through<person>(column<&C::emigration_date>("emigration_date")),
      through<person>(column<&C::is_resident_eligible>("is_resident_eligible")),
  };
}

}  // namespace

std::expected<void, IoError> write_wide_cohort_arrow(std::span<const std::string> cost_keys,
                                                     const std::function<bool(PersonYearCostRowView&)>& next,
                                                     const study_reporting::arrow::CohortTextCodes& codes,
                                                     bool include_total_cost, const std::filesystem::path& path) {
  PersonYearCostRowView row;
  // One row is pulled before the writer exists, so an empty source touches nothing but the old
  // file. From here on `row` holds a row not yet written whenever `more` is true.
  bool more = next(row);
  if (!more) {
    // A file that can't be removed is reported as a failed write of `path`, since a stale table
    // would otherwise remain.
    if (auto removed = platform::files::remove_file_if_exists(path); !removed)
      return std::unexpected(IoError::on_file(platform::files::FileOperation::write, path, removed.error()));
    return {};
  }
  const auto fixed = wide_fixed_columns(codes);
  auto schema = std::make_shared<col::Schema>(col::Schema{sr::fields_of(fixed)});
  // The total goes before the cost keys; the finished columns further down must be added in the
  // same order, because a batch matches the schema by position.
  if (include_total_cost) schema->fields.push_back({"total_cost", col::DataType::float64(), false});
  // A key may equal the name of a fixed column; the schema then has two fields of that name.
  for (const std::string& key : cost_keys) schema->fields.push_back({key, col::DataType::float64(), false});
  auto writer = platform::arrow_ipc::FileWriter::create(path, std::move(schema), sr::dictionaries_of(fixed));
  if (!writer) return std::unexpected(sr::to_io_error(writer.error(), path));

  const std::size_t keys = cost_keys.size();
  std::vector<std::size_t> text_bytes;
  // One round per record batch, with new builders each time. 600,000 rows give batches of 250,000,
  // 250,000 and 100,000; exactly 250,000 rows give one, because the pull after the last row clears
  // `more` and no empty batch follows.
  while (more) {
    sr::column_set_for_t<decltype(fixed)> fixed_builders(fixed, kBatchRows, text_bytes);
    col::Float64Builder total(include_total_cost ? kBatchRows : 0);
    std::vector<col::Float64Builder> per_key;
    per_key.reserve(keys);
    for (std::size_t k = 0; k < keys; ++k) per_key.emplace_back(kBatchRows);
    for (std::size_t n = 0; more && n < kBatchRows; ++n) {
      fixed_builders.append(row);
      if (include_total_cost) {
        // -0.0 is the neutral start of a floating-point sum: -0.0 + x is x for every number, even
        // -0.0, whereas 0.0 + -0.0 would give +0.0.
        double sum = -0.0;
        for (std::size_t k = 0; k < keys; ++k) {
          // Cells without a value are skipped although they hold 0.0, since adding that would turn
          // a sum of -0.0 into +0.0.
          if (row.has_cost(k)) sum += row.costs[k];
        }
        total.append(sum);
      }
      for (std::size_t k = 0; k < keys; ++k) per_key[k].append(row.costs[k]);
      // Pulled last, because it overwrites the row that the appends above read.
      more = next(row);
    }
    std::vector<col::Column> columns = fixed_builders.finish();
    // Carries the text sizes of this batch to the builders of the next; the first batch starts
    // with an empty list.
    text_bytes = sr::text_bytes_of(columns);
    if (include_total_cost) columns.emplace_back(total.finish());
    for (auto& b : per_key) columns.emplace_back(b.finish());
    if (auto r = writer->write_batch(columns); !r) return std::unexpected(sr::to_io_error(r.error(), path));
  }
  if (auto r = writer->finish(); !r) return std::unexpected(sr::to_io_error(r.error(), path));
  return {};
}

std::expected<void, IoError> write_wide_cohort_arrow(const cohort_builder_domain::PersonYearCostTable& table,
                                                     bool include_total_cost, const std::filesystem::path& path) {
  // An empty table only leads to the removal of an old file, so its cohort is not coded.
  if (table.empty()) return write_wide_cohort_arrow(table, sr::CohortTextCodes({}), include_total_cost, path);
  return write_wide_cohort_arrow(table, sr::CohortTextCodes(table.cohort()), include_total_cost, path);
}

std::expected<void, IoError> write_wide_cohort_arrow(const cohort_builder_domain::PersonYearCostTable& table,
                                                     const study_reporting::arrow::CohortTextCodes& codes,
                                                     bool include_total_cost, const std::filesystem::path& path) {
  // Lives outside the callback and is captured by reference, so the position survives from call to
  // call. It stops at the table's size, and further calls keep returning false.
  std::size_t i = 0;
  return write_wide_cohort_arrow(
      table.cost_columns(),
      [&](PersonYearCostRowView& row) {
        if (i == table.size()) return false;
        row = table[i++];
        return true;
      },
      codes, include_total_cost, path);
}

}  // namespace cohort_builder_io
