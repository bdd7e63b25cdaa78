// LPR3 patient-type attribution: priority classes, department statistics and the two methods.
#include <gtest/gtest.h>

#include "cohort_builder_ingest/lpr_io/lpr3_attribution.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
using cohort_builder_domain::PatientType;
using ingest_test::ymd;
using std::nullopt;
using std::optional;
using std::string;

namespace {

// A contact of a department: overnight ends the day after it starts.
cbi::Lpr3ContactRow contact(string id, optional<string> unit, optional<string> code, bool overnight) {
  // The referral mode is left unset, so these rows are classified by their priority code. The
  // department goes into the answering unit, which the settings used here read by default.
  cbi::Lpr3ContactRow r;
  r.contact_id = std::move(id);
  r.person_id = "P";
  r.unit_answering = std::move(unit);
  r.priority = std::move(code);
  r.start_date = ymd(2019, 3, 5);
  r.end_date = overnight ? ymd(2019, 3, 6) : ymd(2019, 3, 5);
  return r;
}

// `n` contacts of the department with the code, the first `overnight` of them overnight.
void add(std::vector<cbi::Lpr3ContactRow>& rows, const string& unit, const string& code, int n, int overnight) {
  // Ids are unit, code and index run together, so `D1`, `ATA1` and index 0 give `D1ATA10`. The
  // batch test looks rows up by these ids, and a second call with the same unit and code would
  // repeat them.
  for (int i = 0; i < n; ++i) rows.push_back(contact(unit + code + std::to_string(i), unit, code, i < overnight));
}

// The elective code is in lower case while the rows carry `ATA3`, so the expected results hold
// only if codes match without regard to case.
cbi::ContactAttributionSettings settings(bool data_driven) {
  cbi::ContactAttributionSettings s;
  s.acute_codes = {"ATA1"};
  s.elective_codes = {"ata3"};
  s.data_driven = data_driven;
  return s;
}

// Records all rows before attributing the probe, since the shares are only final once every row is
// counted. The probe itself is not recorded, so its own stay cannot shift the department's shares.
// The statistics are created for the same method that the settings select.
PatientType type_of(const std::vector<cbi::Lpr3ContactRow>& rows, const cbi::ContactAttributionSettings& s,
                    const cbi::Lpr3ContactRow& probe) {
  cbi::DepartmentContactStats stats = cbi::new_department_contact_stats(s.data_driven);
  for (const auto& r : rows) cbi::record_department_contact(stats, r, s);
  return cbi::attribute_contact_patient_type(probe, s, stats);
}

}  // namespace

TEST(Lpr3Attribution, PriorityClasses) {
  const cbi::ContactAttributionSettings s = settings(false);
  struct Case {
    optional<string> referral_mode;
    optional<string> priority;
    cbi::PriorityClass want;
  };
  // A referral mode that is present takes the place of the priority: `ATA3` over `ATA1` gives
  // elective. Matching ignores case but covers the whole untrimmed code, so both ` ATA1` and
  // `ATA11` fall to other.
  const std::vector<Case> cases = {
      {nullopt, "ATA1", cbi::PriorityClass::acute},   {nullopt, "ata1", cbi::PriorityClass::acute},
      {nullopt, " ATA1", cbi::PriorityClass::other},  {nullopt, "ATA3", cbi::PriorityClass::elective},
      {"ATA3", "ATA1", cbi::PriorityClass::elective}, {"", "ATA1", cbi::PriorityClass::other},
      {nullopt, nullopt, cbi::PriorityClass::other},  {nullopt, "ATA11", cbi::PriorityClass::other},
  };
  for (const Case& c : cases) {
    cbi::Lpr3ContactRow r;
    r.referral_mode = c.referral_mode;
    r.priority = c.priority;
    EXPECT_EQ(cbi::classify_contact_priority(r, s), c.want)
        << c.referral_mode.value_or("-") << c.priority.value_or("-");
  }
  cbi::ContactAttributionSettings both = s;
  both.elective_codes.push_back("ATA1");
  cbi::Lpr3ContactRow r;
  r.priority = "ATA1";
  EXPECT_EQ(cbi::classify_contact_priority(r, both), cbi::PriorityClass::acute);  // the acute list comes first
  cbi::ContactAttributionSettings empty_entry;
  empty_entry.elective_codes = {""};
  EXPECT_EQ(cbi::classify_contact_priority(cbi::Lpr3ContactRow{}, empty_entry), cbi::PriorityClass::elective);
}

// Fixes the order of decisions in the data-driven method. A very high overnight share gives
// inpatient, and a very low one leaves the contact's own code to choose the outpatient type. In
// between, the department's elective share decides.
TEST(Lpr3Attribution, DataDrivenShares) {
  const cbi::ContactAttributionSettings s = settings(true);
  struct Case {
    string what;
    int overnight;        // of 50 contacts
    int elective, acute;  // of those 50 (the rest have code other)
    string probe_code;
    PatientType want;
  };
  // The elective share counts only coded contacts: 10 elective and 20 acute give 10/30, and the 20
  // rows with code X do not lower it. At an overnight share of 0.92, an elective share of 0.36
  // gives inpatient, 1/3 gives unknown, and 0.2 or 0.23 gives an outpatient type taken from the
  // probe's code. With no coded contacts there is no elective share, hence unknown.
  const std::vector<Case> cases = {
      {"all overnight", 50, 0, 50, "ATA3", PatientType::inpatient},
      {"overnight share 0.94", 47, 0, 0, "ATA1", PatientType::inpatient},
      {"0.92, elective share 1/3", 46, 10, 20, "ATA1", PatientType::unknown},
      {"0.92, elective share 0.36", 46, 9, 16, "ATA1", PatientType::inpatient},
      {"0.92, elective share 0.2", 46, 5, 20, "ATA1", PatientType::acute_outpatient},
      {"0.92, elective share 0.23, code other", 46, 23, 77, "X", PatientType::elective_outpatient},
      {"overnight share 0.04", 2, 40, 10, "ATA1", PatientType::acute_outpatient},
      {"0.92, no coded contacts", 46, 0, 0, "ATA1", PatientType::unknown},
  };
  for (const Case& c : cases) {
    std::vector<cbi::Lpr3ContactRow> rows;
    // The case with 23 elective and 77 acute contacts needs 100 rows, so the overnight count is
    // scaled to keep its share: 46 * 100 / 50 = 92 overnight rows, still 0.92. The division is
    // exact because the total here is either 50 or 100.
    const int total = std::max(50, c.elective + c.acute);
    for (int i = 0; i < total; ++i) {
      const string code = i < c.elective ? "ATA3" : i < c.elective + c.acute ? "ATA1" : "X";
      rows.push_back(contact("C" + std::to_string(i), "D1", code, i < c.overnight * total / 50));
    }
    // The probe is never overnight here, yet some cases expect inpatient: the department's history
    // decides, not the probe's own stay.
    EXPECT_EQ(type_of(rows, s, contact("probe", "D1", c.probe_code, false)), c.want) << c.what;
  }
  std::vector<cbi::Lpr3ContactRow> rows;
  add(rows, "D1", "ATA1", 20, 1);  // 0.05 exactly
  // The reverse holds too: an overnight probe stays outpatient because only 1 of the 20 recorded
  // contacts was overnight.
  EXPECT_EQ(type_of(rows, s, contact("probe", "D1", "ATA1", true)), PatientType::acute_outpatient);
  EXPECT_EQ(type_of(rows, s, contact("probe", "D2", "ATA1", true)), PatientType::unknown);  // no statistics
  EXPECT_EQ(type_of(rows, s, contact("probe", "  ", "ATA1", true)), PatientType::unknown);  // blank
  EXPECT_EQ(type_of(rows, s, contact("probe", nullopt, "ATA1", true)), PatientType::unknown);
  EXPECT_EQ(type_of(rows, s, contact("probe", "D1 ", "ATA1", true)), PatientType::unknown);  // another department
}

// The hybrid method compares the overnight share within the probe's own priority class, with a
// separate threshold for each class. The elective one lies between 0.20 and 0.30, the acute one
// between 0.22 and 0.23.
TEST(Lpr3Attribution, HybridThresholds) {
  const cbi::ContactAttributionSettings s = settings(false);
  std::vector<cbi::Lpr3ContactRow> rows;
  add(rows, "E3", "ATA3", 10, 3);
  add(rows, "E2", "ATA3", 10, 2);
  add(rows, "A23", "ATA1", 100, 23);
  add(rows, "A22", "ATA1", 100, 22);
  // All ten are overnight, so if they counted, the blank-department case below would see a share
  // of 1.0 and become inpatient.
  add(rows, "  ", "ATA1", 10, 10);  // a blank department is never recorded
  struct Case {
    optional<string> unit;
    string code;
    PatientType want;
  };
  // Without statistics for the department and class, a coded contact gets the outpatient type of
  // its code, as `E3 ` with its trailing space shows. A missing department gives unknown, but a
  // blank one still falls back to the code. Code X belongs to neither class, so even the known
  // department E3 gives unknown.
  const std::vector<Case> cases = {
      {"E3", "ATA3", PatientType::inpatient},
      {"E2", "ATA3", PatientType::elective_outpatient},
      {"A23", "ATA1", PatientType::inpatient},
      {"A22", "ATA1", PatientType::acute_outpatient},
      {"E3", "ATA1", PatientType::acute_outpatient},  // no acute statistics in E3
      {"E3", "X", PatientType::unknown},
      {"  ", "ATA1", PatientType::acute_outpatient},
      {nullopt, "ATA1", PatientType::unknown},
      {"E3 ", "ATA3", PatientType::elective_outpatient},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(type_of(rows, s, contact("probe", c.unit, c.code, false)), c.want) << c.unit.value_or("<none>") << c.code;
  }
  // With default settings, even the unit and code that gave inpatient above give unknown.
  cbi::ContactAttributionSettings empty;
  EXPECT_EQ(type_of(rows, empty, contact("probe", "E3", "ATA3", false)), PatientType::unknown);
}

TEST(Lpr3Attribution, BatchStreamingMergeAndSummary) {
  const cbi::ContactAttributionSettings s = settings(true);
  std::vector<cbi::Lpr3ContactRow> rows;
  add(rows, "D1", "ATA1", 30, 30);
  add(rows, "D2", "ATA3", 30, 0);
  // This makes 61 rows but 60 distinct ids. The first `D1ATA10` row is in D1, where every contact
  // is overnight, and this one is in D2, where none is, so the expected type shows which row won.
  rows.push_back(contact("D1ATA10", "D2", "ATA3", false));  // the later row of a repeated id wins
  const auto batch = cbi::assign_lpr3_patient_types(rows, s);
  EXPECT_EQ(batch.size(), 60u);
  EXPECT_EQ(batch.at("D1ATA11"), PatientType::inpatient);
  EXPECT_EQ(batch.at("D1ATA10"), PatientType::elective_outpatient);

  // Two per-file accumulators merged give the batch form's types.
  cbi::DepartmentContactStats total = cbi::new_department_contact_stats(true);
  // Even and odd row indexes go to separate accumulators, so both departments are split across the
  // two parts and the merge has to add their counts.
  for (std::size_t half : {std::size_t{0}, std::size_t{1}}) {
    cbi::DepartmentContactStats part = cbi::new_department_contact_stats(true);
    for (std::size_t i = half; i < rows.size(); i += 2) cbi::add_contact_to_department_stats(part, rows[i], s);
    cbi::merge_department_contact_stats(total, std::move(part));
  }
  for (const auto& r : rows) {
    // This id has two rows in different departments but one entry in the batch map, so its first
    // row would not match.
    if (r.contact_id == "D1ATA10") continue;
    EXPECT_EQ(cbi::attribute_contact_patient_type(r, s, total), batch.at(r.contact_id)) << r.contact_id;
  }

  cbi::DepartmentContactStats full = cbi::new_department_contact_stats(true);
  // Counts chosen to overflow on merging: plain unsigned addition of 5 would wrap the first two to
  // 3 and 4, while the merge must hold them at the maximum. The last two add normally to 10 and 5.
  full.departments["D1"] = {UINT64_MAX - 1, UINT64_MAX, 5, 0};
  cbi::DepartmentContactStats more = cbi::new_department_contact_stats(true);
  more.departments["D1"] = {5, 5, 5, 5};
  cbi::merge_department_contact_stats(full, std::move(more));
  EXPECT_EQ(full.departments.at("D1"), (cbi::DepartmentCounts{UINT64_MAX, UINT64_MAX, 10, 5}));
  // Counts beyond the share limits skip the overnight share; the elective share (10 of 15) decides.
  EXPECT_EQ(cbi::attribute_contact_patient_type(contact("x", "D1", "ATA1", false), s, full), PatientType::inpatient);

  cbi::ContactAttributionSettings hybrid = settings(false);
  hybrid.department_field = cbi::DepartmentField::admitting;
  EXPECT_EQ(cbi::summarize_contact_attribution(hybrid), (cbi::ContactAttributionSummary{"hybrid", "unit_admitting"}));
  EXPECT_EQ(cbi::summarize_contact_attribution(s),
            (cbi::ContactAttributionSummary{"department_data_driven", "unit_answering"}));

  std::vector<cbi::Lpr3ContactRow> join_rows = {contact("K1", "D1", "ATA1", false), contact("K2", "D1", "ATA1", false)};
  // The join drops a row whose person id is blank, but collecting contact ids still takes K2 from
  // it. The kept row K1 has no entry in the empty type map and so becomes unknown.
  join_rows[1].person_id = " ";
  const auto contacts = cbi::scd_lpr3_contact_join(join_rows, cbi::Lpr3PatientTypeMap{});
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].patient_type, PatientType::unknown);
  cbi::LprTextSet ids;
  cbi::collect_lpr3_contact_ids(ids, join_rows);
  EXPECT_EQ(ids, (cbi::LprTextSet{"K1", "K2"}));
}
