#pragma once
// Rows of the prescription (LMDB), hospital-drug and primary-sector sources that their Arrow
// tables hold. Counts saturate at 4294967295.
#include <cstdint>
#include <optional>
#include <string>

namespace cohort_builder_domain {

// One person-year of dispensings.
struct LmdbUsageRow {
  std::string person_id;
  double packages = 0.0;
  double volume = 0.0;
  std::int32_t year = 0;
  std::uint32_t dispenses = 0;
  bool operator==(const LmdbUsageRow&) const = default;
};

// One person-year-code of one ATC level; atc_code is trimmed, upper-case, cut to atc_level
// characters.
struct LmdbAtcLevelRow {
  std::string person_id;
  std::string atc_code;
  double packages = 0.0;
  double volume = 0.0;
  std::int32_t year = 0;
  std::uint32_t dispenses = 0;
  std::uint8_t atc_level = 0;
  bool operator==(const LmdbAtcLevelRow&) const = default;
};

// A usage row with room for a price that the prescription step leaves absent.
struct LmdbCostPlaceholderRow {
  std::optional<double> cost;
  std::string person_id;
  std::optional<std::string> price_source;
  double packages = 0.0;
  double volume = 0.0;
  std::int32_t year = 0;
  std::uint32_t dispenses = 0;
  bool operator==(const LmdbCostPlaceholderRow&) const = default;
};

// One person-year of hospital drugs.
struct HospitalDrugUsageRow {
  std::string person_id;
  std::int32_t year = 0;
  std::uint32_t dispenses = 0;
  double adm_price = 0.0;  // sum of the prices present
  bool operator==(const HospitalDrugUsageRow&) const = default;
};

// One product number, with the product lookup's ATC code and name where it has them.
struct HospitalDrugProductRow {
  std::string product_code;
  std::optional<std::string> atc;
  std::optional<std::string> name;
  std::uint32_t dispenses = 0;
  double total_cost = 0.0;
  double share_of_total = 0.0;
  bool operator==(const HospitalDrugProductRow&) const = default;
};

// One ATC code of the hospital drugs.
struct HospitalDrugAtcRow {
  std::string atc_code;
  std::uint32_t dispenses = 0;
  double total_cost = 0.0;
  double share_of_total = 0.0;
  bool operator==(const HospitalDrugAtcRow&) const = default;
};

// One person-year of primary-sector services.
struct PrimarySectorUsageRow {
  std::string person_id;  // trimmed PNR
  double contacts = 0.0;
  double services = 0.0;
  std::int32_t year = 0;
  bool operator==(const PrimarySectorUsageRow&) const = default;
};

}  // namespace cohort_builder_domain
