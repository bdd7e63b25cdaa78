#pragma once
// Yearly events of one person: hospital contacts, prescriptions, hospital drugs and
// primary-sector services. Each is drawn from the person's own stream for that year, so every
// file that shows an event (admission, visit and diagnosis files; contact and diagnosis file
// pairs) draws the same events.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "synth_registers/code_tables.hpp"
#include "synth_registers/population.hpp"

namespace synth_registers {

enum class ContactKind : std::uint8_t { Inpatient, Outpatient, Emergency };

struct Diagnosis {
  std::array<char, 4> code{};  // ICD-10 without the register's "D"
  char type = 'A';             // 'A' action diagnosis, 'B' secondary diagnosis
  bool scd = false;

  std::string_view icd10() const { return std::string_view(code.data(), code.size()); }
};

struct HospitalContact {
  std::uint16_t seq = 0;  // number within the person-year, from 0
  ContactKind kind = ContactKind::Inpatient;
  bool acute = false;
  std::uint16_t department = 0;  // index into departments()
  Day start = 0;
  Day end = 0;
  std::int32_t start_second = 0;  // time of day, seconds after midnight
  std::int32_t end_second = 0;
  std::uint8_t visits = 0;  // outpatient visits (at least 1 for an outpatient course)
  std::array<Day, 4> visit_days{};
  std::uint8_t diagnoses = 0;
  std::array<Diagnosis, 3> diagnosis{};
};

// The person's hospital contacts that start in `year`, in start order.
void hospital_contacts(const Population& pop, const Streams& streams, std::size_t person, int year,
                       std::vector<HospitalContact>& out);

struct Prescription {
  Day date = 0;
  const Product* product = nullptr;
  double packages = 1;
};
void prescriptions(const Population& pop, const Streams& streams, std::size_t person, int year,
                   std::vector<Prescription>& out);

struct HospitalDrug {
  std::uint16_t seq = 0;
  Day contact_start = 0;
  Day order_start = 0;
  Day order_end = 0;
  const Product* product = nullptr;
  double price = 0;
  bool atc_left_out = false;  // the row leaves C_ATC empty; the product lookup has it
};
void hospital_drugs(const Population& pop, const Streams& streams, std::size_t person, int year,
                    std::vector<HospitalDrug>& out);

enum class PrimarySource : std::uint8_t { Sssy, Sysi, Ssko };
struct PrimaryService {
  std::uint8_t month = 1;
  double contacts = 0;
  double services = 0;
  std::string_view speciality;
};
void primary_services(const Population& pop, const Streams& streams, std::size_t person, int year, PrimarySource source,
                      std::vector<PrimaryService>& out);

// Age in completed years on 1 July of the year.
int age_in_year(const Person& p, int year);

}  // namespace synth_registers
