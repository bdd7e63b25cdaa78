/*
 * Maps the columns of LMDB files, SAS7BDAT or CSV, onto one record type with a fixed set of
 * fields. The numeric value of a field is its index into the name table and the per-field buffers,
 * so the enum and the tables must keep one order. The SAS path resolves a column plan once and
 * then converts row by row; the CSV path reads the header in the first call of next and keeps a
 * map from column to field. Text in a record is a view of storage that the next row reuses.
 */
#include "cohort_builder_ingest/prescription_register_io.hpp"

#include "cohort_builder_ingest/hospital_drugs_io.hpp"
#include "platform/csv_rows/read_csv_rows.hpp"
#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>

namespace cohort_builder_ingest {

namespace {

// Indexed by field value. The array type also accepts too few names and leaves the rest empty, so
// a new field needs its name here at its own place.
constexpr std::array<std::string_view, kLmdbFieldCount> kFieldNames = {
    "PNR",  "EKSD", "ATC",    "VNR",         "APK",        "PACKSIZE", "PACKTEXT", "NAME",
    "INDO", "DOSO", "VOLUME", "VOLTYPECODE", "VOLTYPETXT", "CPRTJEK",  "CPRTYPE"};

constexpr std::size_t index_of(LmdbField f) noexcept { return static_cast<std::size_t>(f); }

// Must agree with number_slot: the callers dereference that slot without a null test for each
// field accepted here.
bool is_number_field(LmdbField f) noexcept {
  return f == LmdbField::APK || f == LmdbField::PACKSIZE || f == LmdbField::VOLUME;
}

std::optional<double>* number_slot(LmdbRecord& r, LmdbField f) noexcept {
  switch (f) {
    case LmdbField::APK:
      return &r.APK;
    case LmdbField::PACKSIZE:
      return &r.PACKSIZE;
    case LmdbField::VOLUME:
      return &r.VOLUME;
    default:
      return nullptr;
  }
}

// Null for the number fields and for PNR and EKSD. The callers handle those before they come here,
// so they use the result without a test.
std::optional<std::string_view>* text_slot(LmdbRecord& r, LmdbField f) noexcept {
  switch (f) {
    case LmdbField::ATC:
      return &r.ATC;
    case LmdbField::VNR:
      return &r.VNR;
    case LmdbField::PACKTEXT:
      return &r.PACKTEXT;
    case LmdbField::NAME:
      return &r.NAME;
    case LmdbField::INDO:
      return &r.INDO;
    case LmdbField::DOSO:
      return &r.DOSO;
    case LmdbField::VOLTYPECODE:
      return &r.VOLTYPECODE;
    case LmdbField::VOLTYPETXT:
      return &r.VOLTYPETXT;
    case LmdbField::CPRTJEK:
      return &r.CPRTJEK;
    case LmdbField::CPRTYPE:
      return &r.CPRTYPE;
    default:
      return nullptr;
  }
}

std::string_view sas_column_name(const SasColumn& c) { return c.name; }

}  // namespace

std::string_view lmdb_field_name(LmdbField field) noexcept { return kFieldNames[index_of(field)]; }

namespace {

namespace cbc = cohort_builder_common;
constexpr std::string_view kCarried =
    "carried in the records as read; the yearly totals read PNR, EKSD, ATC, APK and VOLUME only";

// The optional fields ATC to CPRTYPE, in field order.
constexpr cbc::OptionalColumn kOptionalFields[kLmdbFieldCount - 2] = {
    cbc::feeds("ATC",
               "no dispensing has an ATC code, so its prescriptions are missing from the ATC level tables and the "
               "distinct ATC counts, and counted in missing_atc"),
    cbc::unused("VNR", kCarried),
    cbc::feeds("APK", "no dispensing has a number of packages, so its packages count 0"),
    cbc::unused("PACKSIZE", kCarried),
    cbc::unused("PACKTEXT", kCarried),
    cbc::unused("NAME", kCarried),
    cbc::unused("INDO", kCarried),
    cbc::unused("DOSO", kCarried),
    cbc::feeds("VOLUME", "no dispensing has a volume, so its volume counts 0"),
    cbc::unused("VOLTYPECODE", kCarried),
    cbc::unused("VOLTYPETXT", kCarried),
    cbc::unused("CPRTJEK", kCarried),
    cbc::unused("CPRTYPE", kCarried),
};

consteval bool declared_in_field_order() {
  // PNR and EKSD are required and take the first two indexes, so field f stands at f - 2 in the
  // optional list. ATC, index 2, is compared with entry 0. A list out of step with the names stops
  // the build.
  for (std::size_t f = index_of(LmdbField::ATC); f < kLmdbFieldCount; ++f) {
    if (kOptionalFields[f - 2].column != kFieldNames[f]) return false;
  }
  return true;
}
static_assert(declared_in_field_order());

}  // namespace

std::span<const cohort_builder_common::OptionalColumn> lmdb_optional_columns() { return kOptionalFields; }

std::vector<cohort_builder_common::ColumnGap> lmdb_column_gaps(const std::function<bool(LmdbField)>& has) {
  // The gaps are asked for by column name, and this turns the name back into its field so that
  // each reader can answer from its own map. A name that matches no field counts as absent.
  return cbc::optional_column_gaps(kOptionalFields, [&](std::string_view column) {
    for (std::size_t f = index_of(LmdbField::ATC); f < kLmdbFieldCount; ++f) {
      if (kFieldNames[f] == column) return has(static_cast<LmdbField>(f));
    }
    return false;
  });
}

// ---- SAS7BDAT -------------------------------------------------------------------------------

std::expected<LmdbColumnPlan, std::string> resolve_lmdb_columns(const std::vector<SasColumn>& columns) {
  // If the file repeats a name, its first column is used; the CSV reader treats the same case as
  // an error.
  const ColumnNameMap map = build_name_map(columns, sas_column_name, DuplicateNames::first_wins);
  LmdbColumnPlan plan;
  // The three lists grow together, so entry k of each describes the same column.
  const auto add = [&](std::size_t position, LmdbField field) {
    plan.positions.push_back(position);
    plan.names.push_back(columns[position].name);
    plan.fields.push_back(field);
  };
  // PNR is the first candidate, so it wins over PNR12 when the file has both.
  const auto person = find_first_candidate(map, {"PNR", "PNR12"});
  if (!person) return std::unexpected(std::string("missing required LMDB column: PNR/PNR12"));
  add(*person, LmdbField::PNR);
  const auto eksd = find_first_candidate(map, {"EKSD"});
  if (!eksd) return std::unexpected(std::string("missing required LMDB column: EKSD"));
  add(*eksd, LmdbField::EKSD);
  for (std::size_t f = index_of(LmdbField::ATC); f < kLmdbFieldCount; ++f) {
    // A missing optional column just gets no entry in the plan, and its field stays absent in
    // every record.
    if (auto position = find_first_candidate(map, {kFieldNames[f]})) add(*position, static_cast<LmdbField>(f));
  }
  return plan;
}

LmdbSasRowConverter::LmdbSasRowConverter(LmdbColumnPlan plan, LmdbFieldSet fields)
    : plan_(std::move(plan)), fields_(fields) {}

SasResult<void> LmdbSasRowConverter::convert(const ProjectedRow& row, LmdbRecord& record) {
  // Clears the previous row, whose values would otherwise remain in fields that this row or plan
  // does not fill.
  record = LmdbRecord{};
  for (std::size_t k = 0; k < plan_.size(); ++k) {
    const LmdbField field = plan_.fields[k];
    const bool wanted = (fields_ & lmdb_field_bit(field)) != 0;
    // Every planned cell must be there; the unwanted ones are only checked, not decoded.
    if (!wanted && row.view.all_columns_fit) continue;
    auto cell = sas7bdat::column_slice(row.view, plan_.positions[k]);
    if (!cell) return std::unexpected(std::move(cell.error()));
    if (!wanted) continue;
    const std::size_t f = index_of(field);
    // Each field has its own buffer, so decoding one cell does not overwrite the text of another
    // in the same record.
    const SasValue value = sas7bdat::decode_cell(*cell, scratch_[f]);
    if (is_number_field(field)) {
      *number_slot(record, field) = drug_value_to_price(value);
      continue;
    }
    std::optional<std::string_view> text;
    const bool dated =
        std::holds_alternative<sas7bdat::SasDate>(value) || std::holds_alternative<sas7bdat::SasDateTime>(value);
    if (field == LmdbField::EKSD && dated) {
      // A date cell is its calendar date: the age at dispensing needs the day, not only the year.
      const year_month_day date = drug_value_to_date(value).value_or(year_month_day{});
      // The buffer is made large enough for the longest date text and then cut to the length that
      // was written.
      text_[f].resize(platform::text::kDateTextCapacity);
      text_[f].resize(platform::text::format_date(date, text_[f].data()));
      text = text_[f];
    } else {
      text = drug_value_text_view(value, text_[f]);
    }
    switch (field) {
      case LmdbField::PNR:
        // An absent person number becomes an empty one, which the screening counts as
        // missing_person; an absent date likewise becomes empty text.
        record.PNR = text.value_or(std::string_view{});
        break;
      case LmdbField::EKSD:
        record.EKSD = text.value_or(std::string_view{});
        break;
      // Number fields have already left through the continue above, so text_slot is not null here.
      // These fields keep absent apart from empty.
      default:
        *text_slot(record, field) = text;
        break;
    }
  }
  return {};
}

// The returned record still views the converter's buffers, so it is good only until the next
// conversion and while the converter lives.
SasResult<LmdbRecord> lmdb_row_to_record(LmdbSasRowConverter& converter, const ProjectedRow& row) {
  LmdbRecord record;
  if (auto done = converter.convert(row, record); !done) return std::unexpected(std::move(done.error()));
  return record;
}

// ---- CSV ------------------------------------------------------------------------------------

namespace {

// Marks a header column that is no LMDB field; the value lies far above any field index.
constexpr std::uint8_t kPassedOver = 0xFF;

// A number cell: a decimal literal, else with a decimal comma; blank is absent.
std::expected<std::optional<double>, std::string> parse_lmdb_number(std::string_view cell) {
  if (platform::text::trim(cell).empty()) return std::optional<double>{};
  // Only these exact words get the type error; other unreadable text gets the number error below.
  if (cell == "true" || cell == "false") {
    return std::unexpected(fmt::format("invalid type: boolean `{}`, expected optional number", cell));
  }
  // The plain literal goes first: 12.5 is read here, and 12,5 by the next line. Text that neither
  // accepts is an error and not an absent value.
  if (auto v = platform::text::parse_float(cell)) return std::optional<double>(*v);
  if (auto v = parse_decimal_comma(cell)) return std::optional<double>(*v);
  return std::unexpected(fmt::format("invalid number: {}", cell));
}

}  // namespace

struct LmdbCsvReader::Impl {
  platform::csv_rows::ReportRecords in{platform::csv_rows::ReadMode::strict};
  bool started = false;
  std::vector<std::uint8_t> field_of;  // per header column
  std::array<bool, kLmdbFieldCount> seen{};  // the fields the header names
  std::string row_problem;             // a header fault that fails every row
};

// False for every field until the first call of next has read the header.
bool LmdbCsvReader::has_column(LmdbField field) const noexcept { return impl_->seen[index_of(field)]; }

LmdbCsvReader::LmdbCsvReader(platform::csv::FileSource file) : impl_(std::make_unique<Impl>()) {
  impl_->in.open(std::move(file));
}

LmdbCsvReader::~LmdbCsvReader() = default;

// Gives true with a filled record, false at the end of the file, or an error text. Reading the
// header here and not in the constructor lets a header fault come back as an ordinary error.
std::expected<bool, std::string> LmdbCsvReader::next(LmdbRecord& record) {
  namespace detail = platform::csv_rows::detail;
  Impl& s = *impl_;
  if (!s.started) {
    s.started = true;
    auto has_header = s.in.read_header();
    if (!has_header) return std::unexpected(std::move(has_header.error().message));
    if (!*has_header) return false;
    const platform::csv::Record& header = s.in.header();
    s.field_of.assign(header.size(), kPassedOver);
    std::array<bool, kLmdbFieldCount>& seen = s.seen;
    for (std::size_t i = 0; i < header.size(); ++i) {
      std::size_t f = kLmdbFieldCount;
      // PNR12 is an alias of PNR, and the names must match exactly, including case.
      if (header[i] == "PNR12") {
        f = index_of(LmdbField::PNR);
      } else {
        for (std::size_t j = 0; j < kLmdbFieldCount; ++j) {
          if (header[i] == kFieldNames[j]) f = j;
        }
      }
      if (f == kLmdbFieldCount) continue;
      // Only the first header fault is kept. A header with both PNR and PNR12 names one field
      // twice, so it is a duplicate, reported as PNR.
      if (seen[f] && s.row_problem.empty()) s.row_problem = detail::duplicate_field_detail(kFieldNames[f]);
      seen[f] = true;
      s.field_of[i] = static_cast<std::uint8_t>(f);
    }
    for (LmdbField required : {LmdbField::PNR, LmdbField::EKSD}) {
      if (!seen[index_of(required)] && s.row_problem.empty()) {
        s.row_problem = detail::missing_field_detail(kFieldNames[index_of(required)]);
      }
    }
  }
  auto more = s.in.next();
  if (!more) return std::unexpected(std::move(more.error().message));
  if (!*more) return false;
  // A header fault is raised only once there is a row to fail, so a file with a faulty header and
  // no rows ends normally.
  if (!s.row_problem.empty()) return std::unexpected(s.in.deserialize_error(s.row_problem).message);
  record = LmdbRecord{};
  const platform::csv::Record& rec = s.in.record();
  for (std::size_t i = 0; i < rec.size(); ++i) {
    // The map has one entry per header column, so this lookup needs rows no longer than the
    // header.
    const std::uint8_t f = s.field_of[i];
    if (f == kPassedOver) continue;
    const LmdbField field = static_cast<LmdbField>(f);
    // The text fields below view this cell and end with the next call. An empty text cell leaves
    // its field absent, while one of spaces only is kept as text.
    const std::string_view cell = rec[i];
    if (field == LmdbField::PNR) {
      record.PNR = platform::text::trim(cell);
    } else if (field == LmdbField::EKSD) {
      record.EKSD = cell;
    } else if (is_number_field(field)) {
      auto number = parse_lmdb_number(cell);
      if (!number)
        return std::unexpected(s.in.deserialize_error(detail::field_error_detail(i, number.error())).message);
      *number_slot(record, field) = *number;
    } else if (!cell.empty()) {
      *text_slot(record, field) = cell;
    }
  }
  return true;
}

}  // namespace cohort_builder_ingest
