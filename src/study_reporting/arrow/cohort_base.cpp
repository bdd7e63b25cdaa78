/*
 * Turns cohort rows into an Arrow IPC file through one column list, which gives the schema, the
 * typed builders and the column order together. Opening yields a writer whose State owns the
 * output file and the builders. Pushed rows gather in the builders until a flush writes them as a
 * record batch, while ready-made batches go to the file directly after such a flush. The first
 * failed batch write is stored in the State, and later pushes, appends and the finish return it.
 * Finishing or closing takes the State out of the writer, so neither may be followed by another
 * push.
 */
#include "study_reporting/arrow/cohort_base.hpp"

#include <limits>

#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "study_reporting/arrow/columns.hpp"

namespace study_reporting::arrow {

namespace {

auto cohort_base_columns() {
  using R = CohortBaseRow;
  // The order here is the column order in the file, and each entry ties a row member to its column
  // name. A new field of the row reaches the file only when it is also listed here.
  return std::tuple{
      column<&R::person_id>("person_id"),
      column<&R::reference_date>("reference_date"),
      column<&R::sex>("sex"),
      column<&R::age>("age"),
      column<&R::birth_date>("birth_date"),
      column<&R::civil_status>("civil_status"),
      column<&R::municipality>("municipality"),
      column<&R::region>("region"),
      column<&R::household_size>("household_size"),
      column<&R::household_children>("household_children"),
      column<&R::family_size>("family_size"),
      column<&R::family_children>("family_children"),
      column<&R::household_type>("household_type"),
      column<&R::family_type>("family_type"),
      column<&R::family_id>("family_id"),
      column<&R::fm_mark>("fm_mark"),
      column<&R::spouse_id>("spouse_id"),
      column<&R::cohabiting_partner_id>("cohabiting_partner_id"),
      column<&R::mother_id>("mother_id"),
      column<&R::father_id>("father_id"),
      column<&R::origin_country>("origin_country"),
      column<&R::ie_type>("ie_type"),
      column<&R::citizenship>("citizenship"),
      column<&R::residence_from>("residence_from"),
      column<&R::civil_status_from>("civil_status_from"),
      column<&R::family_position>("family_position"),
      column<&R::cpr_check>("cpr_check"),
      column<&R::cpr_type>("cpr_type"),
      column<&R::version>("version"),
  };
}

using Columns = decltype(cohort_base_columns());
using Builders = column_set_for_t<Columns>;

// Stays at the maximum instead of wrapping to 0, so a full counter still compares as at least the
// batch size.
std::uint64_t saturating_increment(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

}  // namespace

std::shared_ptr<const platform::columnar::Schema> cohort_base_schema() { return schema_of(cohort_base_columns()); }

struct CohortBaseWriter::State {
  platform::arrow_ipc::FileWriter file;
  Columns columns;
  Builders builders;
  std::uint64_t batch_size;
  std::uint64_t buffered = 0;
  std::uint64_t pushed = 0;
  std::uint64_t written = 0;
  std::optional<IoError> failure;

  // Writes the buffered rows as one record batch; a failure fails the writer for good.
  std::expected<void, IoError> flush() {
    // Checked before the empty case, so append and finish report an earlier failure even when no
    // rows are waiting.
    if (failure) return std::unexpected(*failure);
    if (buffered == 0) return {};
    // Fresh builders take over before the full ones are finished, so the next row starts a new
    // batch.
    Builders full = std::exchange(builders, Builders(columns, batch_size));
    const auto rows = static_cast<std::uint64_t>(full.rows());
    if (auto r = file.write_batch(full.finish()); !r) return fail(to_io_error(r.error(), file.path()));
    buffered = 0;
    written += rows;
    return {};
  }

  // Keeps a copy for later calls, drops the output file and hands the error back ready to return.
  std::unexpected<IoError> fail(IoError error) {
    failure = error;
    file.abandon();
    return std::unexpected(std::move(error));
  }
};

CohortBaseWriter::CohortBaseWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
CohortBaseWriter::CohortBaseWriter(CohortBaseWriter&&) noexcept = default;
CohortBaseWriter& CohortBaseWriter::operator=(CohortBaseWriter&&) noexcept = default;
CohortBaseWriter::~CohortBaseWriter() = default;  // an unfinished FileWriter removes its temporary file

// A writer that was moved from, finished or closed has no State, and the three counters then read
// 0.
std::uint64_t CohortBaseWriter::rows_pushed() const noexcept { return state_ ? state_->pushed : 0; }
std::uint64_t CohortBaseWriter::buffered_rows() const noexcept { return state_ ? state_->buffered : 0; }
std::uint64_t CohortBaseWriter::batch_size() const noexcept { return state_ ? state_->batch_size : 0; }

std::expected<CohortBaseWriter, IoError> open_cohort_base_writer(const std::filesystem::path& path,
                                                                 std::uint64_t batch_size) {
  auto columns = cohort_base_columns();
  // Created before the earlier file is removed: if this fails, the function returns with that file
  // untouched.
  auto file = platform::arrow_ipc::FileWriter::create(path, schema_of(columns));
  if (!file) return std::unexpected(to_io_error(file.error(), path));
  // A table left by an earlier run must not stand in for this run's until it is finished.
  if (auto removed = platform::files::remove_file_if_exists(path); !removed)
    return std::unexpected(IoError::on_file(platform::files::FileOperation::write, path, removed.error()));
  const std::uint64_t size = batch_size == 0 ? 1 : batch_size;
  Builders builders(columns, static_cast<std::size_t>(size));
  // The values follow the member order of State: buffered, pushed and written start at 0, with no
  // failure.
  return CohortBaseWriter(std::make_unique<CohortBaseWriter::State>(
      CohortBaseWriter::State{std::move(*file), columns, std::move(builders), size, 0, 0, 0, std::nullopt}));
}

std::expected<void, IoError> push_cohort_base_row(CohortBaseWriter& writer, const CohortBaseRow& row) {
  auto& s = *writer.state_;
  if (s.failure) return std::unexpected(*s.failure);
  s.builders.append(row);
  s.buffered = saturating_increment(s.buffered);
  s.pushed = saturating_increment(s.pushed);
  // With a batch size of 3, seven pushes write batches after the third and sixth rows; finishing
  // writes the seventh alone and returns 7.
  if (s.buffered >= s.batch_size) return s.flush();
  return {};
}

std::expected<void, IoError> append_cohort_base_batch(CohortBaseWriter& writer,
                                                      const platform::columnar::RecordBatch& batch) {
  auto& s = *writer.state_;
  // Flushing first keeps the rows in call order: two buffered rows and a batch of five become
  // record batches of 2 and 5.
  if (auto r = s.flush(); !r) return r;
  std::vector<platform::columnar::Column> columns(batch.columns.begin(), batch.columns.end());
  if (auto r = s.file.write_batch(columns); !r) return s.fail(to_io_error(r.error(), s.file.path()));
  const auto rows = static_cast<std::uint64_t>(batch.num_rows);
  // The room left is compared before adding, because the sum itself could wrap.
  s.pushed = s.pushed > std::numeric_limits<std::uint64_t>::max() - rows ? std::numeric_limits<std::uint64_t>::max()
                                                                         : s.pushed + rows;
  s.written += rows;
  return {};
}

std::expected<std::uint64_t, IoError> finish_cohort_base_writer(CohortBaseWriter&& writer) {
  // The State now belongs to this call, so each return destroys it, and on a failure the
  // unfinished file goes with it.
  auto state = std::move(writer.state_);
  if (auto r = state->flush(); !r) return std::unexpected(r.error());
  const std::filesystem::path target = state->file.path();
  if (auto r = state->file.finish(); !r) return std::unexpected(to_io_error(r.error(), target));
  // Counts rows of batches that were written, not rows pushed.
  return state->written;
}

void close_cohort_base_writer(CohortBaseWriter&& writer) noexcept {
  auto state = std::move(writer.state_);
  if (state) state->file.abandon();
}

}  // namespace study_reporting::arrow
