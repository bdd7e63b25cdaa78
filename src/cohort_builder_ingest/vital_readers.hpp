#pragma once
// The vital-event registers in SAS7BDAT form: migrations (VNDS), deaths (DOD) and the two
// cause-of-death registers (DODSAARS, DODSAASG). Each reader returns every row with a non-blank
// identifier (and, with a person set, only identifiers in it, compared exactly) in file order.
// With `invalid_dates`, it receives the number of date cells that held something other than a
// date (an impossible number, text that is no date): those fields read as absent.
#include "cohort_builder_domain/dod.hpp"
#include "cohort_builder_domain/vnds.hpp"
#include "cohort_builder_ingest/register_errors.hpp"
#include "cohort_builder_ingest/register_sas_readers.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cohort_builder_ingest {

using cohort_builder_domain::DodRecord;
using cohort_builder_domain::DodsaarsRecord;
using cohort_builder_domain::DodsaasgRecord;
using cohort_builder_domain::VndsRecord;

using RegisterSasColumnPlan = SasColumnPlan;

std::expected<std::vector<VndsRecord>, VndsReadError> read_vnds_sas(const std::filesystem::path& path,
                                                                    const PersonIdSet* person_filter,
                                                                    std::uint64_t* invalid_dates = nullptr);
std::expected<std::vector<DodRecord>, DodReadError> read_dod_sas(const std::filesystem::path& path,
                                                                 const PersonIdSet* person_filter,
                                                                 std::uint64_t* invalid_dates = nullptr);
std::expected<std::vector<DodsaarsRecord>, DodsaarsReadError> read_dodsaars_sas(const std::filesystem::path& path,
                                                                                const PersonIdSet* person_filter,
                                                                                std::uint64_t* invalid_dates = nullptr);
std::expected<std::vector<DodsaasgRecord>, DodsaasgReadError> read_dodsaasg_sas(const std::filesystem::path& path,
                                                                                const PersonIdSet* person_filter,
                                                                                std::uint64_t* invalid_dates = nullptr);

// The column plans ("PNR" first, then the register's further columns present, in table order).
std::expected<RegisterSasColumnPlan, VndsReadError> resolve_vnds_columns(const SasReader& reader);
std::expected<RegisterSasColumnPlan, DodReadError> resolve_dod_columns(const SasReader& reader);
std::expected<RegisterSasColumnPlan, DodsaarsReadError> resolve_dodsaars_columns(const SasReader& reader);
std::expected<RegisterSasColumnPlan, DodsaasgReadError> resolve_dodsaasg_columns(const SasReader& reader);

enum class MigrationClass : std::uint8_t { Immigration = 0, Emigration = 1, Other = 2 };

// Immigration when the code equals an entry of first_codes, else Emigration when it equals one
// of second_codes, else Other; equal means same length and bytes after ASCII case folding, with
// nothing trimmed. No code: Other.
MigrationClass classify_migration_code(std::optional<std::string_view> code, std::span<const std::string> first_codes,
                                       std::span<const std::string> second_codes) noexcept;

}  // namespace cohort_builder_ingest
