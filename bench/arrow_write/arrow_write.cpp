// Writes a register-like table of N rows as an Arrow IPC file in batches, the way the cohort base
// is streamed: builders filled row by row, each full batch written straight from them.
//   arrow_write <out.arrow> [rows=10000000] [batch_rows=50000]
// Prints rows/s, MB/s and the peak resident memory.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/columnar/builder.hpp"

namespace col = platform::columnar;

namespace {

// Zero-padded decimal digits of v into out[0..width), without the cost of a formatting library.
void digits(char* out, int width, std::uint64_t v) {
  // Fills from the right, so short numbers get leading zeros and digits beyond the width are
  // dropped: 42 in width 4 gives "0042", 12345 in width 3 gives "345". No terminating null is
  // written, which is why callers pass an explicit length to string_view.
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: arrow_write <out.arrow> [rows] [batch_rows]\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const std::int64_t rows = argc > 2 ? std::atoll(argv[2]) : 10'000'000;
  // Must be at least 1: row moves on by the batch size, so with 0 the loop below would not end.
  const std::int64_t batch_rows = argc > 3 ? std::atoll(argv[3]) : 50'000;

  using col::DataType;
  // The order here must match the order of the columns vector built for each batch. The columns
  // that receive nulls below (sex, family_id, mother_id and income) all carry true as their last
  // value.
  auto schema = std::make_shared<col::Schema>(col::Schema{{
      {"person_id", DataType::utf8(), false},
      {"reference_date", DataType::date32(), false},
      {"sex", DataType::int32(), true},
      {"age", DataType::int32(), true},
      {"birth_date", DataType::date32(), true},
      {"municipality", DataType::utf8(), true},
      {"family_id", DataType::utf8(), true},
      {"mother_id", DataType::utf8(), true},
      {"income", DataType::float64(), true},
      {"resident", DataType::boolean(), true},
      {"contact_start", DataType::timestamp(col::TimeUnit::Second), true},
      {"contacts", DataType::int64(), false},
  }});

  auto t0 = Clock::now();
  // Sums only the time inside write_batch and finish. What is left of the total is mostly the cost
  // of making values and filling the builders.
  Clock::duration in_writer{};
  auto writer = platform::arrow_ipc::FileWriter::create(out, schema);
  if (!writer) {
    fmt::print(stderr, "{}\n", writer.error().message);
    return 1;
  }
  char id[16];
  std::int64_t row = 0;
  while (row < rows) {
    // The last batch takes what remains: 120,000 rows with batches of 50,000 are written as
    // 50,000, 50,000 and 20,000.
    const auto n = static_cast<std::size_t>(std::min(batch_rows, rows - row));
    col::StringBuilder person_id, municipality, family_id, mother_id;
    col::Date32Builder reference_date(n), birth_date(n);
    col::Int32Builder sex(n), age(n);
    col::Float64Builder income(n);
    col::BooleanBuilder resident(n);
    col::TimestampSecondBuilder contact_start(n);
    col::Int64Builder contacts(n);
    for (std::size_t i = 0; i < n; ++i, ++row) {
      // Scatters the row number over a wide range without a random generator, so every run writes
      // the same values. Row 1 gives 2654435761. Row 0 gives 0, which makes sex, family_id,
      // mother_id and income null and resident false.
      const auto r = static_cast<std::uint64_t>(row) * 2654435761u;
      digits(id, 10, r);
      person_id.append(std::string_view(id, 10));
      // Uses the plain row number, so the dates rise by a day per row and start again at 16000
      // after 3650 rows.
      reference_date.append(static_cast<std::int32_t>(16000 + row % 3650));
      if (r % 50 == 0)
        sex.append_null();
      else
        sex.append(static_cast<std::int32_t>(1 + r % 2));
      age.append(static_cast<std::int32_t>(r % 18));
      birth_date.append(static_cast<std::int32_t>(10000 + r % 7000));
      // The same small buffer serves all the text columns, so each value has to be appended before
      // the next digits call overwrites it.
      digits(id, 3, r);
      municipality.append(std::string_view(id, 3));
      if (r % 10 == 0)
        family_id.append_null();
      else {
        // The letter and nine digits fill the same ten characters as the other ids: row 1 gives
        // "F884811920".
        id[0] = 'F';
        digits(id + 1, 9, r / 3);
        family_id.append(std::string_view(id, 10));
      }
      if (r % 20 == 0)
        mother_id.append_null();
      else {
        digits(id, 10, r / 7);
        mother_id.append(std::string_view(id, 10));
      }
      // Dividing by 3 gives mostly values with a long fraction, so the column does not consist of
      // round numbers.
      if (r % 9 == 0)
        income.append_null();
      else
        income.append(static_cast<double>(r % 1'000'000) / 3.0);
      resident.append(r % 7 != 0);
      contact_start.append(static_cast<std::int64_t>(1'500'000'000 + r % 300'000'000));
      contacts.append(static_cast<std::int64_t>(r % 40));
    }
    // Listed in schema order, not in the order the builders were declared or filled.
    std::vector<col::Column> columns{person_id.finish(), reference_date.finish(), sex.finish(),
                                     age.finish(),       birth_date.finish(),     municipality.finish(),
                                     family_id.finish(), mother_id.finish(),      income.finish(),
                                     resident.finish(),  contact_start.finish(),  contacts.finish()};
    auto w0 = Clock::now();
    if (auto r = writer->write_batch(columns); !r) {
      fmt::print(stderr, "{}\n", r.error().message);
      return 1;
    }
    in_writer += Clock::now() - w0;
  }
  auto w0 = Clock::now();
  // Has to succeed before the file is measured below, since the size should include what is
  // written at the end of the file.
  if (auto r = writer->finish(); !r) {
    fmt::print(stderr, "{}\n", r.error().message);
    return 1;
  }
  in_writer += Clock::now() - w0;
  const double secs = seconds(Clock::now() - t0);
  // File sizes count a million bytes as a MB, while the peak memory below is kB divided by 1024,
  // so the two units differ slightly.
  const double mb = static_cast<double>(std::filesystem::file_size(out)) / 1e6;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  fmt::print("rows {} in {:.2f} s: {:.2f} million rows/s, {:.0f} MB written ({:.0f} MB/s), peak RSS {:.0f} MB\n", rows,
             secs, static_cast<double>(rows) / secs / 1e6, mb, mb / secs, static_cast<double>(ru.ru_maxrss) / 1024.0);
  fmt::print("of which in the IPC writer {:.2f} s: {:.2f} million rows/s, {:.0f} MB/s\n", seconds(in_writer),
             static_cast<double>(rows) / seconds(in_writer) / 1e6, mb / seconds(in_writer));
  return 0;
}
