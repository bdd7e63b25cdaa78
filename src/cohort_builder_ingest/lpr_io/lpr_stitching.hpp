#pragma once
// Contact-to-episode stitching. One course of hospital care can show as several contacts (an
// admission and a visit on its discharge day, several LPR3 contacts of one course); each
// person's contacts are sorted by start and walked in order, and a contact joins the open episode
// when it shares a course key with it or starts within the window after the episode's running
// end. The contact list itself is never reordered.
#include "cohort_builder_domain/lpr_rows.hpp"
#include "study_config/config.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace cohort_builder_ingest {

using cohort_builder_domain::DateTime;
using cohort_builder_domain::LprContact;
using cohort_builder_domain::LprEpisode;
using cohort_builder_domain::PatientType;

// The largest window, in hours either way, that the stitching represents.
inline constexpr std::int64_t kMaxStitchWindowHours = study_config::kMaxStitchWindowHours;

struct StitchSettings {
  // Person buckets; absent, 0 or 1: one run over all contacts.
  std::optional<std::uint64_t> partitions;
  // The gap in whole hours, already defaulted and bounded by the caller (values beyond
  // kMaxStitchWindowHours either way are taken as that bound).
  std::int64_t window_hours = 4;
  // The contacts of each run are already in stitching order: no sort.
  bool presorted = false;
};

struct StitchOutcome {
  std::vector<LprEpisode> episodes;
  std::uint64_t contacts_seen = 0;
  std::uint64_t episodes_built = 0;
  std::uint64_t contacts_without_dates = 0;
};

// The episodes, run by run (a run is a SipHash-1-3 bucket of the person id when partitioned), and
// within a run persons in byte order of their ids, each person's episodes in the order they
// opened. Runs, and persons within a run, are stitched in parallel on the task pool; the output
// does not depend on the thread count.
StitchOutcome stitch_contacts_into_episodes(std::span<const LprContact> contacts, const StitchSettings& settings);

// start when present, else end; end when present, else start.
const std::optional<DateTime>& effective_start(const LprContact& contact) noexcept;
const std::optional<DateTime>& effective_end(const LprContact& contact) noexcept;

// inpatient above emergency above acute_outpatient above elective_outpatient above outpatient
// above unknown, whatever the order of the two.
PatientType combine_patient_types(PatientType episode, PatientType contact) noexcept;

// A one-contact episode "{person_id}-{n}". An episode's bed days are the calendar days its
// inpatient and emergency contacts cover, each from the day of its effective start to the day of
// its effective end (none when it ends before it starts), a day two of them share counted once.
LprEpisode new_episode_from_contact(std::string_view person_id, std::uint64_t n, const LprContact& contact);

// SipHash-1-3 of the bytes under the 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const unsigned char> bytes) noexcept;

// The bucket hash of a person id: SipHash-1-3 with both keys 0 over the id's bytes and one byte
// 0xFF.
std::uint64_t person_bucket_hash(std::string_view person_id) noexcept;

}  // namespace cohort_builder_ingest
