/*
 * Builds calendar dates and minimal candidate records; a record gets only an id, a birth date and
 * perhaps a transition date, and tests set whatever else a case needs.
 */
#pragma once
// Small record builders for the engine's tests.
#include "cohort_matching/types.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace cohort_matching::testing {

inline Date ymd(int y, unsigned m, unsigned d) {
  return Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

inline MatchCandidate record(std::string id, Date birth, std::optional<Date> transition = std::nullopt) {
  MatchCandidate r;
  r.id = std::move(id);
  r.birth_date = birth;
  r.transition_date = transition;
  return r;
}

}  // namespace cohort_matching::testing
