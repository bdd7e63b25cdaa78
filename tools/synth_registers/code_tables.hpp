#pragma once
// Fixed code lists the generator draws from: municipalities and regions, countries, ICD-10
// diagnoses (with the severe chronic disease categories), ATC products, hospital departments.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace synth_registers {

struct Municipality {
  std::int16_t code;
  std::int16_t region;  // 1081 Nordjylland ... 1085 Sjælland
  double weight;        // relative population
};
std::span<const Municipality> municipalities();

struct Country {
  std::int16_t code;
  bool western;
};
// Countries of origin of immigrant families (Danish origin is 5100).
std::span<const Country> immigrant_countries();
inline constexpr std::int16_t kDenmark = 5100;

// A severe chronic disease category: its key, ICD-10 prefixes (three characters) and, where the
// category has named sub-diagnoses, full codes that they match.
struct ScdCategory {
  std::string_view key;
  double weight;  // share among children with a severe chronic disease
  std::span<const std::string_view> prefixes;
  std::span<const std::string_view> typical_codes;  // four-character codes drawn first
  bool from_birth;                                  // congenital: onset in the first weeks
};
std::span<const ScdCategory> scd_categories();

// Everyday diagnoses (ICD-10 without the register's "D") that are no severe chronic disease.
std::span<const std::string_view> child_diagnoses();
std::span<const std::string_view> adult_diagnoses();
inline constexpr std::string_view kDeliveryDiagnosis = "O800";
inline constexpr std::string_view kLiveborn = "Z380";
inline constexpr std::string_view kLivebornTwin = "Z383";

// A dispensed or administered drug product.
struct Product {
  std::string_view atc;
  std::string_view product_number;  // six digits, kept as text
  std::string_view name;
  std::string_view pack_text;
  double pack_size;
  double volume;  // defined daily doses per package
  double price;   // AMGROS price per administration (hospital products)
};
std::span<const Product> child_prescriptions();
std::span<const Product> adult_prescriptions();
// Prescriptions typical of a disease category (index as scd_categories()).
std::span<const Product> scd_prescriptions(std::size_t category);
// Products given in hospital; the lookup table lists all of them.
std::span<const Product> hospital_products();
std::span<const Product> scd_hospital_products(std::size_t category);

enum class DepartmentKind : std::uint8_t { Paediatric, PaediatricClinic, Emergency, Obstetric, Medical, Surgical };
struct Department {
  std::string_view sor;       // SOR unit code (LPR3)
  std::string_view hospital;  // four-digit hospital code (LPR2 C_SGH)
  std::string_view unit;      // three-character unit code (LPR2 C_AFD)
  DepartmentKind kind;
  std::int16_t region;
};
std::span<const Department> departments();

}  // namespace synth_registers
