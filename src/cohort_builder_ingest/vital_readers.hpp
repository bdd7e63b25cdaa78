#pragma once
// The vital-event registers in SAS7BDAT form: migrations (VNDS), deaths (DOD) and the two
// cause-of-death registers (DODSAARS, DODSAASG). Each reader returns every row with a non-blank
// identifier (and, with a person set, only identifiers in it, compared exactly) in file order.
// With `invalid_dates`, it receives the number of date cells that held something other than a
// date (an impossible number, text that is no date): those fields read as absent. With `checks`,
// it counts every row (records), the rows dropped for a blank identifier (missing_person) and
// notes the columns the steps' results depend on that the file lacks (column_gaps: DOD's DODDATO,
// VNDS's HAEND_DATO and INDUD_KODE, the causes of DODSAARS and DODSAASG), as each register's
// table of optional columns declares them.
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/optional_columns.hpp"
#include "cohort_builder_domain/dod.hpp"
#include "cohort_builder_domain/vnds.hpp"
#include "cohort_builder_ingest/register_errors.hpp"
#include "cohort_builder_ingest/register_sas_readers.hpp"

#include <expected>
#include <filesystem>
#include <functional>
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

using cohort_builder_common::FileChecks;

std::expected<std::vector<VndsRecord>, VndsReadError> read_vnds_sas(const std::filesystem::path& path,
                                                                    const PersonIdSet* person_filter,
                                                                    std::uint64_t* invalid_dates = nullptr,
                                                                    FileChecks* checks = nullptr);
std::expected<std::vector<DodRecord>, DodReadError> read_dod_sas(const std::filesystem::path& path,
                                                                 const PersonIdSet* person_filter,
                                                                 std::uint64_t* invalid_dates = nullptr,
                                                                 FileChecks* checks = nullptr);
std::expected<std::vector<DodsaarsRecord>, DodsaarsReadError> read_dodsaars_sas(const std::filesystem::path& path,
                                                                                const PersonIdSet* person_filter,
                                                                                std::uint64_t* invalid_dates = nullptr,
                                                                                FileChecks* checks = nullptr);
std::expected<std::vector<DodsaasgRecord>, DodsaasgReadError> read_dodsaasg_sas(const std::filesystem::path& path,
                                                                                const PersonIdSet* person_filter,
                                                                                std::uint64_t* invalid_dates = nullptr,
                                                                                FileChecks* checks = nullptr);

// The columns of a VNDS or DOD file that the steps' results depend on and the file lacks, in
// table order; `has(name)` tells whether the file holds the column (as its form matches names).
// Declared once for both forms: the SAS7BDAT readers above and the CSV reader of the steps.
std::vector<cohort_builder_common::ColumnGap> vnds_column_gaps(const std::function<bool(std::string_view)>& has);
std::vector<cohort_builder_common::ColumnGap> dod_column_gaps(const std::function<bool(std::string_view)>& has);

// Each register's optional columns (every column but PNR), as its readers resolve them.
std::span<const cohort_builder_common::OptionalColumn> vnds_optional_columns();
std::span<const cohort_builder_common::OptionalColumn> dod_optional_columns();
std::span<const cohort_builder_common::OptionalColumn> dodsaars_optional_columns();
std::span<const cohort_builder_common::OptionalColumn> dodsaasg_optional_columns();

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
