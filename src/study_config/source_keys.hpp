#pragma once
// The configuration keys that name register files, declared once: the key ("section.key"), its
// value in a loaded configuration, the extensions its reader takes and the format setting beside
// it. The resolved configuration places each value from this table; the input validation, the
// check that no output folder holds input files, the digest of each prematch step's input files
// and the readers all find a key's files by source_key_files, so the file a check saw is the file
// its reader opens.
#include "study_config/config.hpp"
#include "study_config/paths.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace study_config {

struct SourceKey {
  std::string_view key;
  // The configured value; none when its section, or the optional key, is absent.
  std::optional<std::string> (*value)(const PipelineConfig&) = nullptr;
  // Where that value is stored, for the resolution that rewrites it; null when it is absent.
  std::string* (*text)(PipelineConfig&) = nullptr;
  // The forms its reader takes under this configuration, as the extensions register_files takes
  // (paths.hpp: comma-separated, preferred first): for a key with a format setting, that of the
  // format in use (BEF's "sas7bdat" with Parquet beside it). For AKM, UDDF and MFR, whose readers
  // take every form (reader_forms), the form their setting names, which is read first of a name
  // in several forms; a pattern of AKM or UDDF without a file of it is refused all the same.
  std::string (*extensions)(const PipelineConfig&) = nullptr;
  // The format setting beside the key ("cohort.akm.source_format") and the names of it that read
  // files (a "csv" the register's step refuses is left out), which are also the extensions each
  // reads; empty where there is none.
  std::string_view format_key;
  std::span<const std::string_view> formats;
  // Read as one file under this configuration (the reference counts, a CSV file of the
  // hospital-drug step): its path list must name exactly one file where its reader looks; null
  // where never.
  bool (*one_file)(const PipelineConfig&) = nullptr;
  // Checked by the input validation before a run; false for MFR and SYSI, whose readers meet
  // their files later (SYSI's files of the other form than its format setting are refused all the
  // same).
  bool validated = true;
  // Its reader reads each file in the form its extension names (the covariate registers AKM, UDDF
  // and MFR), the format setting only choosing which form of a name in several is read, and skips a
  // file of any other extension with a warning of its own. Every other key reads the forms of `extensions` only, and a
  // file its pattern matches in another form is refused. For every key, a file beside a namesake that is read (in a
  // form preferred to its own) is warned about as passed over.
  bool every_form = false;
};

// Every source key: the 26 validated ones in the validation's order, then MFR and SYSI.
std::span<const SourceKey> source_keys() noexcept;

// The row of `key` (exact spelling); none for a key not in the table.
const SourceKey* find_source_key(std::string_view key) noexcept;

// The forms `key`'s reader takes, where one name in several is read in the first: for a key that
// reads every form, the form its setting names first and then the others; else its extensions.
std::string reader_forms(const SourceKey& key, const PipelineConfig& config);

// The files `key` names under a resolved configuration, where its reader looks: its value, trimmed,
// expanded against the roots of base_path/base_paths by the forms of reader_forms and split as
// register_files splits them (empty for an absent or blank value). The one way a register key's
// files are found, by the input check, the step digests and the readers alike.
std::expected<RegisterFiles, ExpansionError> source_key_files(const PipelineConfig& config, const SourceKey& key);
// The same by the key's name; a key not in the table names no file.
std::expected<RegisterFiles, ExpansionError> source_key_files(const PipelineConfig& config, std::string_view key);

// The files of source_key_files that `key`'s reader reads, in path order, with the verbose line of
// resolve_input_files under `label`; a key not in the table names no file.
ExpansionResult resolve_source_key_files(std::string_view label, const PipelineConfig& config, std::string_view key);

// The configured value of `key`; none for an unknown key or an absent section or key.
std::optional<std::string> source_key_value(const PipelineConfig& config, std::string_view key);

}  // namespace study_config
