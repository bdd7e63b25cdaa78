#pragma once
// "cohort_base.arrow": one row per kept BEF record with its snapshot's reference date, streamed
// to disk in record batches by CohortBaseWriter, which holds at most one batch of rows.
//
// The file is written under a temporary name beside its path and appears there only when
// finish succeeds; opening removes a file an earlier run left at the path. After a failed batch
// write the writer is failed: the temporary file is gone and every later call returns that same
// failure, so no call ever reports rows that are not in a finished file.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/columnar/columnar.hpp"
#include "platform/files/files.hpp"

namespace study_reporting::arrow {

using platform::files::IoError;

// One row of the cohort base, one field per column in file order.
struct CohortBaseRow {
  std::string person_id;
  std::chrono::year_month_day reference_date{};
  std::optional<std::int32_t> sex;
  std::optional<std::int32_t> age;
  std::optional<std::chrono::year_month_day> birth_date;
  std::optional<std::string> civil_status;
  std::optional<std::string> municipality;
  std::optional<std::string> region;
  std::optional<std::int32_t> household_size;
  std::optional<std::int32_t> household_children;
  std::optional<std::int32_t> family_size;
  std::optional<std::int32_t> family_children;
  std::optional<std::int32_t> household_type;
  std::optional<std::int32_t> family_type;
  std::optional<std::string> family_id;
  std::optional<std::int32_t> fm_mark;
  std::optional<std::string> spouse_id;
  std::optional<std::string> cohabiting_partner_id;
  std::optional<std::string> mother_id;
  std::optional<std::string> father_id;
  std::optional<std::int32_t> origin_country;
  std::optional<std::int32_t> ie_type;
  std::optional<std::int32_t> citizenship;
  std::optional<std::chrono::year_month_day> residence_from;
  std::optional<std::chrono::year_month_day> civil_status_from;
  std::optional<std::int32_t> family_position;
  std::optional<std::string> cpr_check;
  std::optional<std::string> cpr_type;
  std::optional<std::int32_t> version;
  bool operator==(const CohortBaseRow&) const = default;
};

// 29 fields: 11 Utf8, 4 Date32, 14 Int32; only person_id and reference_date are not nullable.
std::shared_ptr<const platform::columnar::Schema> cohort_base_schema();

// The open streaming writer; owned by one thread at a time. Dropping it unfinished (or
// close_cohort_base_writer) removes the temporary file and leaves the path without a file.
class CohortBaseWriter {
 public:
  CohortBaseWriter(CohortBaseWriter&&) noexcept;
  CohortBaseWriter& operator=(CohortBaseWriter&&) noexcept;
  ~CohortBaseWriter();

  std::uint64_t rows_pushed() const noexcept;    // saturating
  std::uint64_t buffered_rows() const noexcept;  // since the last batch written
  std::uint64_t batch_size() const noexcept;

 private:
  struct State;
  explicit CohortBaseWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend std::expected<CohortBaseWriter, IoError> open_cohort_base_writer(const std::filesystem::path&, std::uint64_t);
  friend std::expected<void, IoError> push_cohort_base_row(CohortBaseWriter&, const CohortBaseRow&);
  friend std::expected<void, IoError> append_cohort_base_batch(CohortBaseWriter&,
                                                               const platform::columnar::RecordBatch&);
  friend std::expected<std::uint64_t, IoError> finish_cohort_base_writer(CohortBaseWriter&&);
  friend void close_cohort_base_writer(CohortBaseWriter&&) noexcept;
};

// Creates the parent folders and the temporary file (failures unchanged), writes the opening
// magic and the schema, and removes an earlier file at `path`. A batch size of 0 counts as 1.
std::expected<CohortBaseWriter, IoError> open_cohort_base_writer(const std::filesystem::path& path,
                                                                 std::uint64_t batch_size);

// Appends the row; when batch_size rows are buffered, writes them as one record batch.
std::expected<void, IoError> push_cohort_base_row(CohortBaseWriter& writer, const CohortBaseRow& row);

// Writes the buffered rows, then the batch as a record batch of its own (a batch of another
// cohort-base file, read back whole); its columns must fit the schema.
std::expected<void, IoError> append_cohort_base_batch(CohortBaseWriter& writer,
                                                      const platform::columnar::RecordBatch& batch);

// Writes the buffered rows as a last batch (none when there are none), the footer and the
// closing magic, puts the file at its path and returns the number of rows it holds.
std::expected<std::uint64_t, IoError> finish_cohort_base_writer(CohortBaseWriter&& writer);

// Releases an unfinished writer without writing anything further.
void close_cohort_base_writer(CohortBaseWriter&& writer) noexcept;

}  // namespace study_reporting::arrow
