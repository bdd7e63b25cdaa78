/*
 * Converts one LPR3 row into a unified contact, in a copying and a moving form that share the same
 * helpers. One helper settles start and end from a date-time and a date, the other drops a course
 * key that trims to nothing. The patient type comes from the caller and is stored as given.
 */
#include "cohort_builder_ingest/lpr_io/lpr3_contact_row.hpp"

#include "platform/text/text.hpp"

namespace cohort_builder_ingest {

namespace {

// A date-time wins over the plain date: 2024-03-05 alone gives 2024-03-05 00:00, and with neither
// the contact has no time on that side.
std::optional<DateTime> datetime_or_midnight(const std::optional<DateTime>& datetime,
                                             const std::optional<std::chrono::year_month_day>& date) {
  if (datetime) return datetime;
  if (date) return cohort_builder_domain::at_midnight(*date);
  return std::nullopt;
}

// A blank course key names no course: kept, it would join every blank-course contact of a
// person into one episode.
std::optional<std::string> course_key(const std::optional<std::string>& course) {
  if (!course || platform::text::trim(*course).empty()) return std::nullopt;
  return course;
}
std::optional<std::string> course_key(std::optional<std::string>&& course) {
  if (!course || platform::text::trim(*course).empty()) return std::nullopt;
  return std::move(course);
}

}  // namespace

LprContact lpr3_row_to_contact(const Lpr3ContactRow& row, PatientType type) {
  return LprContact{row.person_id,
                    row.contact_id,
                    course_key(row.course_id),
                    datetime_or_midnight(row.start_datetime, row.start_date),
                    datetime_or_midnight(row.end_datetime, row.end_date),
                    cohort_builder_domain::LprSource::Contacts,
                    type};
}

// The texts are moved out of the row, so the caller must not rely on them afterwards.
LprContact lpr3_row_to_contact(Lpr3ContactRow&& row, PatientType type) {
  return LprContact{std::move(row.person_id),
                    std::move(row.contact_id),
                    course_key(std::move(row.course_id)),
                    datetime_or_midnight(row.start_datetime, row.start_date),
                    datetime_or_midnight(row.end_datetime, row.end_date),
                    cohort_builder_domain::LprSource::Contacts,
                    type};
}

}  // namespace cohort_builder_ingest
