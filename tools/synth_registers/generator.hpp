#pragma once
// Writes a whole synthetic register delivery into one folder:
//
//   <out>/manifest.json            every file with its register, form, rows, columns and layout
//   <out>/sas7bdat/*.sas7bdat      the registers as the server delivers them
//   <out>/csv/*.csv                the CSV forms the registers accept (and the reference counts)
//   <out>/parquet/*.parquet        the Parquet forms, written by DuckDB (date-times as TIMESTAMP)
//   <out>/damaged/<kind>/<form>/   damaged and inconsistent copies, on request
//   <out>/truth/persons.csv        the generator's own record of every person
//   <out>/truth/background.csv     its origin, migration, yearly status and birth facts
//   <out>/truth/hospital_contacts.csv   every hospital contact the LPR files show
//
// The folder is built beside the target and renamed into place when complete. Equal options
// give byte-identical files whatever the number of threads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "synth_registers/population.hpp"
#include "synth_registers/registers.hpp"
#include "synth_registers/writers.hpp"

namespace synth_registers {

enum class Damage : std::uint8_t { MissingColumns, BadDates, BlankIds, Truncated, Inconsistent };
std::string_view damage_name(Damage d);  // "missing-columns", "bad-dates", ...
std::optional<Damage> damage_from_name(std::string_view name);
inline constexpr Damage kAllDamage[] = {Damage::MissingColumns, Damage::BadDates, Damage::BlankIds, Damage::Truncated,
                                        Damage::Inconsistent};

struct GeneratorOptions {
  std::filesystem::path out;
  std::uint64_t seed = 20240601;
  PopulationOptions population;
  GenerationSettings settings;
  std::vector<Form> forms = {Form::Sas7bdat};
  std::optional<TextEncoding> sas_encoding;       // unset: a mix of UTF-8 and windows-1252 files
  std::optional<SasCompression> sas_compression;  // unset: a mix of uncompressed and RLE files
  std::vector<Damage> damaged;
  unsigned threads = 0;              // 0: one per processor
  std::filesystem::path node_tools;  // folder with the pinned Node packages (package.json)
  std::filesystem::path parquet_script;
  bool quiet = false;
};

struct GeneratorSummary {
  std::uint64_t persons = 0;
  std::uint64_t files = 0;
  std::uint64_t rows = 0;
};

std::expected<GeneratorSummary, std::string> generate(const GeneratorOptions& options);

}  // namespace synth_registers
