/*
 * Turns admission and visit files into contacts, in an order the callers must keep: admissions
 * first, then visits, then courses. Reading admissions fills an index from RECNUM to person,
 * admission date and row kind, and visits look up their person and course key in it. Outpatient
 * courses wait in a list of their own until the visits are known, when lpr2_courses_without_visits
 * keeps those that no visit stands for. RECNUMs of admissions outside the scope are collected in
 * left_out, by which the visit reader tells a filtered visit from a lost one. Both file forms end
 * in the same append_admission and append_visit.
 */
#include "cohort_builder_ingest/lpr_io/lpr2_readers.hpp"

#include "platform/text/text.hpp"

#include <charconv>
#include <unordered_set>

namespace cohort_builder_ingest {

using namespace std::chrono;
using cohort_builder_domain::at_midnight;
using cohort_builder_domain::LprSource;
using cohort_builder_domain::PatientType;
using platform::columnar::RecordBatch;

namespace {

// The order fixes the cell positions in scan_sas_admissions: person 0, RECNUM 1, admission date 2,
// discharge date 3.
constexpr std::string_view kAdmissionColumns[] = {"PNR", "RECNUM", "D_INDDTO", "D_UDDTO"};
constexpr std::string_view kPatientTypeCandidates[] = {"C_PATTYPE", "pattype"};
// The two visit lists differ by the leading PNR alone, so read_lpr2_visits can tell them apart by
// length and shift the other positions by one.
constexpr std::string_view kVisitColumnsWithPerson[] = {"PNR", "RECNUM", "D_AMBDTO"};
constexpr std::string_view kVisitColumnsWithoutPerson[] = {"RECNUM", "D_AMBDTO"};

constexpr std::string_view kPersonCandidates[] = {"PNR", "person_id"};
constexpr std::string_view kRecnumCandidates[] = {"RECNUM", "recnum"};
constexpr std::string_view kAdmissionDateCandidates[] = {"D_INDDTO", "admission_date", "inddto"};
constexpr std::string_view kDischargeDateCandidates[] = {"D_UDDTO", "discharge_date", "uddto"};
constexpr std::string_view kVisitDateCandidates[] = {"D_AMBDTO", "visit_date", "ambdto"};

namespace cbc = cohort_builder_common;

// The optional columns, by the register's names (a Parquet file finds each by its candidates).
constexpr std::string_view kPatientTypeLoss =
    "every row is taken as an inpatient contact, outpatient courses and emergency-room visits included";
constexpr std::string_view kDischargeDate[] = {"D_UDDTO"};
constexpr cbc::OptionalColumn kAdmissionSasUses[] = {cbc::feeds("C_PATTYPE", kPatientTypeLoss)};
constexpr cbc::OptionalColumn kAdmissionParquetUses[] = {
    cbc::feeds_or("D_INDDTO", kDischargeDate, "every admission starts on its discharge day",
                  "no admission nor discharge dates, so no admission has a date"),
    cbc::feeds("D_UDDTO", "no discharge dates, so every admission ends on its admission day"),
    cbc::feeds("C_PATTYPE", kPatientTypeLoss),
};
// The visits of the register carry no person number of their own: each takes its admission's.
constexpr cbc::OptionalColumn kVisitUses[] = {
    cbc::unused("PNR",
                "a visit without a person number takes its admission's person by RECNUM, as LPR_BES is delivered"),
};

// The Parquet candidates of each optional admissions column.
Candidates admission_candidates(std::string_view column) {
  // The last return serves C_PATTYPE. A further entry in kAdmissionParquetUses needs its own
  // branch here, or it would be looked up as the patient type.
  if (column == "D_INDDTO") return kAdmissionDateCandidates;
  if (column == "D_UDDTO") return kDischargeDateCandidates;
  return kPatientTypeCandidates;
}

bool blank(std::string_view s) noexcept { return platform::text::trim(s).empty(); }

// A missing date stays missing, so a contact can be built without a start or an end.
std::optional<DateTime> midnight(std::optional<year_month_day> d) {
  if (!d) return std::nullopt;
  return at_midnight(*d);
}

std::optional<year_month_day> date_cell(const sas7bdat::SasCell& cell) {
  return sas_value_to_date(sas7bdat::decode_cell(cell));
}

// Records one admission row in the index and adds it to either contacts or courses, by its kind. A
// row with a blank person or RECNUM leaves all three untouched, so a visit cannot take a blank
// person from the index.
void append_admission(std::string person, std::string recnum, std::optional<year_month_day> admitted,
                      std::optional<year_month_day> discharged, Lpr2RowKind kind, Lpr2AdmissionIndex& index,
                      std::vector<LprContact>& contacts, std::vector<LprContact>& courses) {
  if (blank(person) || blank(recnum)) return;
  // Must come before the switch, whose branches move person and recnum away. When a RECNUM
  // repeats, the later row replaces the index entry, while the contacts of both rows stay in the
  // lists.
  index.insert_or_assign(recnum, Lpr2AdmissionEntry{person, admitted, kind});
  switch (kind) {
    case Lpr2RowKind::admission:
      // An inpatient stay keeps its two dates as they are: a missing one is not filled from the
      // other, unlike the two kinds below.
      contacts.push_back(LprContact{std::move(person), std::move(recnum), std::nullopt, midnight(admitted),
                                    midnight(discharged), LprSource::Admissions, PatientType::inpatient});
      return;
    case Lpr2RowKind::emergency_room: {
      // An emergency-room visit lasts its day and is no stay, whatever its discharge date: typed
      // as its successor in the newer register (a same-day acute contact) is, so that the change
      // of register makes no step in bed days or acute visits.
      const auto day = midnight(admitted ? admitted : discharged);
      // Start and end are the same moment: admitted 3 March and discharged 5 March gives 3 March
      // 00:00 twice; without the admission date it gives 5 March twice.
      contacts.push_back(LprContact{std::move(person), std::move(recnum), std::nullopt, day, day, LprSource::Admissions,
                                    PatientType::acute_outpatient});
      return;
    }
    case Lpr2RowKind::outpatient_course: {
      // A course spans weeks between visits; only its start day stands for it, and only when no
      // visit of the course does (decided once every visit file is read).
      const auto day = midnight(admitted ? admitted : discharged);
      // Copied before recnum is moved into the contact. The course carries its RECNUM both as
      // contact id and as course key, the same key append_visit gives to its visits.
      std::optional<std::string> key(recnum);
      courses.push_back(LprContact{std::move(person), std::move(recnum), std::move(key), day, day,
                                   LprSource::Admissions, PatientType::outpatient});
      return;
    }
  }
}

// Adds one visit as a one-day outpatient contact and returns false when no person can be found or
// the RECNUM is blank. A person given with the row wins over the admission's: a visit without one
// whose RECNUM is indexed under person A becomes a contact of A.
bool append_visit(std::optional<std::string_view> person, std::string_view recnum, std::optional<year_month_day> date,
                  const Lpr2AdmissionIndex& index, std::vector<LprContact>& contacts) {
  std::string_view who;
  // Looked up even when the row names its person, because the course key below depends on the
  // admission's kind.
  const auto it = index.find(recnum);
  if (person) {
    who = *person;
  } else if (it != index.end()) {
    who = it->second.person_id;
  }
  // Also covers a row without a person whose RECNUM is not in the index, since who is then still
  // empty.
  if (blank(who) || blank(recnum)) return false;
  // The visits of one outpatient course belong together as the contacts of one LPR3 course do:
  // the course's record number is their course key.
  std::optional<std::string> course;
  // A visit to an admission of another kind, or to one not in the index, gets no course key.
  if (it != index.end() && it->second.kind == Lpr2RowKind::outpatient_course) course.emplace(recnum);
  contacts.push_back(LprContact{std::string(who), std::string(recnum), std::move(course), midnight(date),
                                midnight(date), LprSource::Visits, PatientType::outpatient});
  return true;
}

// The field's first candidate present, else MissingColumns with its first candidate alone.
LprResult<std::size_t> required_field(const ColumnNameMap& index, Candidates candidates, std::string_view label) {
  if (auto at = find_first_candidate(index, candidates)) return *at;
  return std::unexpected(LprReaderError::missing_columns(std::string(label), {std::string(candidates.front())}));
}

// A row lost for a blank person number, else for a blank RECNUM (neither is ever a contact).
void count_blank_keys(Lpr2AdmissionsRead& tally, std::string_view person, std::string_view recnum) {
  // A row counts once at most: with both keys blank it goes under missing_person alone.
  if (blank(person)) {
    tally.missing_person = saturating_add(tally.missing_person, 1);
  } else if (blank(recnum)) {
    tally.missing_recnum = saturating_add(tally.missing_recnum, 1);
  }
}

// Admission rows of a SAS7BDAT file: on_row(person, recnum, admitted, discharged) for each row
// the filter keeps (every row without a filter). With `tally`, the rows with a blank person
// number, else a blank RECNUM, and the optional columns the file lacks.
template <class OnRow, class OnRows>
LprResult<void> scan_sas_admissions(const std::filesystem::path& path, const LprRowFilter* filter, OnRow&& on_row,
                                    OnRows&& on_rows, Lpr2AdmissionsRead* tally) {
  auto file = open_lpr_sas_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The header's row count includes rows the filter will drop, so it is an upper limit for the
  // caller's reserve, not the number of rows kept.
  on_rows(file->reader.header().row_count);
  auto columns = resolve_lpr_sas_columns(file->names, kAdmissionColumns, "LPR2_ADM");
  if (!columns) return std::unexpected(std::move(columns.error()));
  const auto pattype_at = find_first_candidate(file->names, kPatientTypeCandidates);
  if (tally != nullptr) {
    tally->has_patient_type = pattype_at.has_value();
    tally->column_gaps =
        cbc::optional_column_gaps(kAdmissionSasUses, [&](std::string_view) { return pattype_at.has_value(); });
  }
  // Appended behind the four required columns, which makes the patient type cells[4]; the row step
  // reads that cell just when the column was found.
  if (pattype_at) columns->push_back(*pattype_at);
  // One object for each text column, as the person and RECNUM views are still in use when the
  // patient type is read.
  LprTextCell person;
  LprTextCell recnum;
  LprTextCell pattype;
  return for_each_lpr_sas_row(
      file->reader, *columns, "LPR2_ADM", [&](std::span<const sas7bdat::SasCell> cells) -> LprResult<void> {
        const std::string_view who = person.read_or_empty(cells[0]);
        const std::string_view key = recnum.read_or_empty(cells[1]);
        // Counted ahead of the filter, so blank keys outside the scope are included. Such rows are
        // not skipped here: if the filter keeps them they reach on_row, where append_admission
        // ignores them and read_lpr2_admission_rows keeps them.
        if (tally != nullptr) count_blank_keys(*tally, who, key);
        const auto admitted = date_cell(cells[2]);
        const auto discharged = date_cell(cells[3]);
        if (filter != nullptr && !lpr_row_in_scope(*filter, who, admitted ? admitted : discharged)) {
          // Remembers the RECNUM so that read_lpr2_visits does not count the visits of this
          // admission as unlinked.
          if (tally != nullptr && !blank(key)) tally->left_out.add(key);
          return {};
        }
        const Lpr2RowKind kind = pattype_at ? lpr2_row_kind(pattype.read(cells[4])) : Lpr2RowKind::admission;
        on_row(who, key, admitted, discharged, kind);
        return {};
      });
}

// Admission rows of a Parquet file, rows with a blank person or RECNUM skipped first.
template <class OnRow, class OnRows>
LprResult<void> scan_parquet_admissions(const std::filesystem::path& path, const LprRowFilter* filter, OnRow&& on_row,
                                        OnRows&& on_rows, Lpr2AdmissionsRead* tally) {
  auto file = LprParquetFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  on_rows(file->row_count());
  const ColumnNameMap& index = file->column_index();
  constexpr std::string_view kLabel = "LPR2_ADM(PARQUET)";
  auto person_at = required_field(index, kPersonCandidates, kLabel);
  if (!person_at) return std::unexpected(std::move(person_at.error()));
  auto recnum_at = required_field(index, kRecnumCandidates, kLabel);
  if (!recnum_at) return std::unexpected(std::move(recnum_at.error()));
  // The two dates are optional here, while the SAS7BDAT form requires them; an absent column is
  // reported through column_gaps.
  const auto admitted_at = find_first_candidate(index, kAdmissionDateCandidates);
  const auto discharged_at = find_first_candidate(index, kDischargeDateCandidates);
  const auto pattype_at = find_first_candidate(index, kPatientTypeCandidates);
  if (tally != nullptr) {
    tally->has_patient_type = pattype_at.has_value();
    tally->column_gaps = cbc::optional_column_gaps(kAdmissionParquetUses, [&](std::string_view column) {
      return find_first_candidate(index, admission_candidates(column)).has_value();
    });
  }
  std::string person_scratch;
  std::string recnum_scratch;
  std::string pattype_scratch;
  // Stands in when the caller passes no filter, so that one scope test below serves both cases.
  const LprRowFilter open_filter{};
  return file->for_each_batch([&](const RecordBatch& batch) -> LprResult<void> {
    for (std::int64_t r = 0; r < batch.num_rows; ++r) {
      auto person = lpr_text_view_cell(batch, r, *person_at, person_scratch);
      if (!person) return std::unexpected(std::move(person.error()));
      auto recnum = lpr_text_view_cell(batch, r, *recnum_at, recnum_scratch);
      if (!recnum) return std::unexpected(std::move(recnum.error()));
      const std::string_view who = person->value_or(std::string_view{});
      const std::string_view key = recnum->value_or(std::string_view{});
      if (tally != nullptr) count_blank_keys(*tally, who, key);
      // Rows not read leave their RECNUM behind, so that their visits and diagnoses are known
      // as filtered with them.
      const auto leave_out = [&] {
        if (tally != nullptr && !blank(key)) tally->left_out.add(key);
      };
      // A row with a RECNUM but no person also goes to left_out, so its visits count as filtered
      // rather than lost.
      if (blank(who) || blank(key)) {
        leave_out();
        continue;
      }
      // Decoded after the blank-key test, so a bad date in a row without keys does not fail the
      // file, but before the scope test, which needs them.
      auto admitted = lpr_optional_date_cell(batch, r, admitted_at);
      if (!admitted) return std::unexpected(std::move(admitted.error()));
      auto discharged = lpr_optional_date_cell(batch, r, discharged_at);
      if (!discharged) return std::unexpected(std::move(discharged.error()));
      if (!lpr_row_in_scope(filter != nullptr ? *filter : open_filter, who, *admitted ? *admitted : *discharged)) {
        leave_out();
        continue;
      }
      Lpr2RowKind kind = Lpr2RowKind::admission;
      // Read for rows in scope alone. Without the column each row keeps the kind set above,
      // admission.
      if (pattype_at) {
        auto pattype = lpr_text_view_cell(batch, r, *pattype_at, pattype_scratch);
        if (!pattype) return std::unexpected(std::move(pattype.error()));
        kind = lpr2_row_kind(*pattype);
      }
      // Both views may point into scratch buffers that the next row overwrites, so on_row has to
      // copy what it keeps.
      on_row(who, key, *admitted, *discharged, kind);
    }
    return {};
  });
}

}  // namespace

// Falls back to admission for whatever is not exactly 2 or 3: a missing cell, empty text, another
// number or text that is no number.
Lpr2RowKind lpr2_row_kind(std::optional<std::string_view> pattype) noexcept {
  if (!pattype) return Lpr2RowKind::admission;
  const std::string_view t = platform::text::trim(*pattype);
  // Numeric cells come rendered as numbers ("2", "2.0" alike).
  double code = 0.0;
  // from_chars does not skip leading spaces, hence the trim above, and it stops at the first
  // character that does not fit. For "2a" it reads 2 but end falls short of the text's end, so the
  // test below rejects it.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), code);
  if (ec != std::errc{} || end != t.data() + t.size()) return Lpr2RowKind::admission;
  if (code == 2.0) return Lpr2RowKind::outpatient_course;
  if (code == 3.0) return Lpr2RowKind::emergency_room;
  return Lpr2RowKind::admission;
}

void lpr2_admission_to_contact(Lpr2AdmissionRow&& row, Lpr2AdmissionIndex& index, std::vector<LprContact>& contacts,
                               std::vector<LprContact>& courses) {
  append_admission(std::move(row.person_id), std::move(row.recnum), row.admission_date, row.discharge_date, row.kind,
                   index, contacts, courses);
}

bool lpr2_visit_to_contact(Lpr2VisitRow&& row, const Lpr2AdmissionIndex& index, std::vector<LprContact>& contacts) {
  // Keeps a missing person apart from an empty one: the first is looked up in the index, the
  // second makes append_visit return false.
  return append_visit(row.person_id ? std::optional<std::string_view>(*row.person_id) : std::nullopt, row.recnum,
                      row.visit_date, index, contacts);
}

// Needs the visits of all files at once: a course whose visit lies in a part not passed in would
// be kept beside that visit. With courses A and B and one visit under A, the result is B alone.
// The courses list is emptied.
std::vector<LprContact> lpr2_courses_without_visits(std::vector<LprContact>&& courses,
                                                    std::span<const std::vector<LprContact>> visit_parts) {
  if (courses.empty()) return {};
  std::unordered_set<std::string_view> visited;
  for (const auto& part : visit_parts) {
    // The set holds views into the contacts of visit_parts, which must stay unchanged until the
    // loop below is done. Ids are compared as exact text, and repeated visits of one course
    // collapse into one entry.
    for (const LprContact& v : part) visited.insert(v.contact_id);
  }
  std::vector<LprContact> out;
  for (LprContact& c : courses) {
    if (!visited.contains(c.contact_id)) out.push_back(std::move(c));
  }
  courses.clear();
  return out;
}

LprResult<Lpr2AdmissionsRead> read_lpr2_admissions(const std::filesystem::path& path, const LprRowFilter& filter,
                                                   Lpr2AdmissionIndex& index, std::vector<LprContact>& contacts,
                                                   std::vector<LprContact>& courses) {
  Lpr2AdmissionsRead out;
  if (path_has_parquet_extension(path)) {
    // Converted only once the whole file has been read, so a failure leaves the caller's lists
    // and index as they were.
    Lpr2AdmissionIndex file_index;
    std::vector<LprContact> file_contacts;
    std::vector<LprContact> file_courses;
    auto read = scan_parquet_admissions(
        path, &filter,
        [&](std::string_view who, std::string_view key, auto admitted, auto discharged, Lpr2RowKind kind) {
          // Counts the rows the scan hands on, not the contacts made: an outpatient course is
          // counted too, although it goes to the courses list.
          out.rows = saturating_add(out.rows, 1);
          append_admission(std::string(who), std::string(key), admitted, discharged, kind, file_index, file_contacts,
                           file_courses);
        },
        [&](std::uint64_t rows) { reserve_for_rows(file_contacts, rows); }, &out);
    if (!read) return std::unexpected(std::move(read.error()));
    // Where a RECNUM was already indexed from an earlier file, the entry from this file replaces
    // it, as a later row does within one file.
    for (auto& [key, entry] : file_index) index.insert_or_assign(key, std::move(entry));
    contacts.insert(contacts.end(), std::make_move_iterator(file_contacts.begin()),
                    std::make_move_iterator(file_contacts.end()));
    courses.insert(courses.end(), std::make_move_iterator(file_courses.begin()),
                   std::make_move_iterator(file_courses.end()));
    return out;
  }
  // This form converts straight into the caller's lists and index, so an error partway leaves the
  // rows converted before it in place.
  auto read = scan_sas_admissions(
      path, &filter,
      [&](std::string_view who, std::string_view key, auto admitted, auto discharged, Lpr2RowKind kind) {
        out.rows = saturating_add(out.rows, 1);
        append_admission(std::string(who), std::string(key), admitted, discharged, kind, index, contacts, courses);
      },
      [&](std::uint64_t rows) { reserve_for_rows(contacts, rows); }, &out);
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Runs the same scans but keeps plain rows, for a caller that converts them later with
// lpr2_admission_to_contact. Both filter and tally may be null.
LprResult<std::vector<Lpr2AdmissionRow>> read_lpr2_admission_rows(const std::filesystem::path& path,
                                                                  const LprRowFilter* filter,
                                                                  Lpr2AdmissionsRead* tally) {
  std::vector<Lpr2AdmissionRow> rows;
  auto keep = [&](std::string_view who, std::string_view key, std::optional<year_month_day> admitted,
                  std::optional<year_month_day> discharged, Lpr2RowKind kind) {
    rows.push_back(Lpr2AdmissionRow{std::string(who), std::string(key), admitted, discharged, kind});
  };
  auto reserve = [&](std::uint64_t n) { reserve_for_rows(rows, n); };
  auto read = path_has_parquet_extension(path) ? scan_parquet_admissions(path, filter, keep, reserve, tally)
                                               : scan_sas_admissions(path, filter, keep, reserve, tally);
  if (!read) return std::unexpected(std::move(read.error()));
  return rows;
}

// Needs the index complete for the admissions these visits belong to, as a visit without a person
// can be resolved through it alone. The number returned is of rows accepted, including those no
// person was found for: of 10 rows with one blank RECNUM, two out of scope and one unlinked, it is
// 7, and 6 contacts are added.
LprResult<std::uint64_t> read_lpr2_visits(const std::filesystem::path& path, const LprRowFilter& filter,
                                          const Lpr2AdmissionIndex& index, std::vector<LprContact>& contacts,
                                          cohort_builder_common::FileChecks* checks, const LprKeyDigests* left_out) {
  std::uint64_t count = 0;
  cbc::FileChecks counted;
  counted.key_column = "RECNUM";
  counted.linked_to = "admission";
  // A row read without a person takes its admission's; without one read, it is lost unless its
  // admission was left out by the scope (then it is filtered with it).
  auto append = [&](std::optional<std::string_view> person, std::string_view recnum, std::optional<year_month_day> date,
                    std::vector<LprContact>& out) {
    count = saturating_add(count, 1);
    if (append_visit(person, recnum, date, index, out)) return;
    // Without a left_out set, each visit that append_visit turns down counts as unlinked.
    if (left_out == nullptr || !left_out->contains(recnum)) {
      counted.unlinked_key = saturating_add(counted.unlinked_key, 1);
    }
  };
  // A person cell that is there but blank loses the visit: only a visit without a person cell
  // takes its admission's person by the record number. A blank record number links to nothing.
  auto accepted = [&](std::optional<std::string_view> person, std::string_view recnum,
                      std::optional<year_month_day> date) {
    // Tested before the RECNUM, so a row with both blank is counted under missing_person alone.
    if (person && blank(*person)) {
      counted.missing_person = saturating_add(counted.missing_person, 1);
      return false;
    }
    if (blank(recnum)) {
      counted.missing_key = saturating_add(counted.missing_key, 1);
      return false;
    }
    // Without a person cell the person is not known yet, so the date alone can be tested here.
    return person ? lpr_row_in_scope(filter, *person, date) : lpr_year_in_scope(filter, date);
  };
  const auto report = [&](bool has_person) {
    // One flag answers for the whole list because kVisitUses has PNR as its one entry.
    counted.column_gaps = cbc::optional_column_gaps(kVisitUses, [&](std::string_view) { return has_person; });
    // Moves the counts out, so report has to be the last step and run once; both forms call it
    // after a successful read.
    if (checks != nullptr) *checks = std::move(counted);
  };
  if (path_has_parquet_extension(path)) {
    auto file = LprParquetFile::open(path);
    if (!file) return std::unexpected(std::move(file.error()));
    const ColumnNameMap& names = file->column_index();
    constexpr std::string_view kLabel = "LPR2_BES(PARQUET)";
    auto recnum_at = required_field(names, kRecnumCandidates, kLabel);
    if (!recnum_at) return std::unexpected(std::move(recnum_at.error()));
    auto date_at = required_field(names, kVisitDateCandidates, kLabel);
    if (!date_at) return std::unexpected(std::move(date_at.error()));
    const auto person_at = find_first_candidate(names, kPersonCandidates);
    std::string person_scratch;
    std::string recnum_scratch;
    // Filled apart from the caller's list and added at the end, so a failed read leaves contacts
    // unchanged.
    std::vector<LprContact> file_contacts;
    reserve_for_rows(file_contacts, file->row_count());
    auto read = file->for_each_batch([&](const RecordBatch& batch) -> LprResult<void> {
      for (std::int64_t r = 0; r < batch.num_rows; ++r) {
        // Stays empty both when the file has no person column and when this row's cell is missing;
        // either way the admission's person is used.
        std::optional<std::string_view> person;
        if (person_at) {
          auto cell = lpr_text_view_cell(batch, r, *person_at, person_scratch);
          if (!cell) return std::unexpected(std::move(cell.error()));
          person = *cell;
        }
        auto recnum = lpr_text_view_cell(batch, r, *recnum_at, recnum_scratch);
        if (!recnum) return std::unexpected(std::move(recnum.error()));
        auto date = lpr_optional_date_cell(batch, r, *date_at);
        if (!date) return std::unexpected(std::move(date.error()));
        if (!accepted(person, recnum->value_or(std::string_view{}), *date)) continue;
        append(person, recnum->value_or(std::string_view{}), *date, file_contacts);
      }
      return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    contacts.insert(contacts.end(), std::make_move_iterator(file_contacts.begin()),
                    std::make_move_iterator(file_contacts.end()));
    report(person_at.has_value());
    return count;
  }
  auto file = open_lpr_sas_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto columns =
      resolve_lpr_sas_columns_either(file->names, kVisitColumnsWithPerson, kVisitColumnsWithoutPerson, "LPR2_BES");
  if (!columns) return std::unexpected(std::move(columns.error()));
  reserve_for_rows(contacts, file->reader.header().row_count);
  // Three resolved columns mean PNR was found, two that it was not.
  const bool has_person = columns->size() == 3;
  // The position of RECNUM, with the date right after it: cells 1 and 2 behind a person column,
  // cells 0 and 1 without one.
  const std::size_t at = has_person ? 1 : 0;
  LprTextCell person;
  LprTextCell recnum;
  auto read = for_each_lpr_sas_row(
      file->reader, *columns, "LPR2_BES", [&](std::span<const sas7bdat::SasCell> cells) -> LprResult<void> {
        const std::optional<std::string_view> who = has_person ? person.read(cells[0]) : std::nullopt;
        const std::string_view key = recnum.read_or_empty(cells[at]);
        const auto date = date_cell(cells[at + 1]);
        if (!accepted(who, key, date)) return {};
        // Goes straight into the caller's list, unlike the Parquet branch, so contacts made before
        // an error stay there.
        append(who, key, date, contacts);
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  report(has_person);
  return count;
}

std::span<const cohort_builder_common::OptionalColumn> lpr2_admission_optional_columns(bool parquet) {
  // The explicit span types give both branches one type, as the arrays have different lengths; the
  // arrays are static, so the span outlives the call.
  return parquet ? std::span<const cohort_builder_common::OptionalColumn>(kAdmissionParquetUses)
                 : std::span<const cohort_builder_common::OptionalColumn>(kAdmissionSasUses);
}
std::span<const cohort_builder_common::OptionalColumn> lpr2_visit_optional_columns() { return kVisitUses; }

}  // namespace cohort_builder_ingest
