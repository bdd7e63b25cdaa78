#pragma once
// Input path lists: the texts that name a register's input files.
//
// A path list holds entries separated by ";" and line feeds (each trimmed, empty ones
// dropped). An entry with "*", "?" or "[" is a glob pattern, any other entry a plain path to
// a file or directory, absolute or relative to a base directory or to the run's roots.
//
// Path rules are stated on text so that a configuration written for the Windows research
// server reads the same everywhere:
// - windows rules: both slashes separate; a path is absolute when it begins with two
//   separators or with a drive letter, a colon and a separator; an entry with a single
//   leading separator is "rooted" and loses it before it is joined to a base or a root.
// - posix rules (any other host): a path that begins with "/" is absolute as well; the
//   backslash is an ordinary file-name character except in drive ("C:\...") and network
//   ("\\server\...") forms; nothing is rooted.
// Joining inserts a forward slash, which both rule sets read back as a separator.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace study_config {

// ---------------------------------------------------------------- host path rules

enum class HostPathRules { windows, posix };

// The rules every path operation follows: those of the running host, unless a
// ScopedHostPathRules is alive.
HostPathRules host_path_rules() noexcept;

// Switches the path rules for as long as it lives (tests exercise both rule sets on one host).
class ScopedHostPathRules {
 public:
  explicit ScopedHostPathRules(HostPathRules rules) noexcept;
  ~ScopedHostPathRules();
  ScopedHostPathRules(const ScopedHostPathRules&) = delete;
  ScopedHostPathRules& operator=(const ScopedHostPathRules&) = delete;

 private:
  int previous_;
};

// ---------------------------------------------------------------- environment

// The variable's value when it is set and valid UTF-8; every environment read goes through here.
std::optional<std::string> env_text(const char* name);

// True when the variable, trimmed and lower-cased, is "1", "on", "yes" or "true".
bool env_flag_enabled(const char* name);

// VARNAK_VERBOSE_PATHS, or else PIPELINE_VERBOSE_PATHS, is enabled.
bool verbose_paths_enabled();

// ---------------------------------------------------------------- path text

// True when the backslash separates components in this path under the current rules.
bool backslash_separates(std::string_view path) noexcept;
bool is_absolute_path(std::string_view path) noexcept;
bool is_glob_pattern(std::string_view entry) noexcept;
// The entry holds a separator (under the current rules).
bool has_path_separator(std::string_view entry) noexcept;

// The pieces of `text` between any of the `separators`, trimmed, without empty ones; views
// into `text`.
std::vector<std::string_view> split_trimmed(std::string_view text, std::string_view separators);

// Entries of a path list, trimmed, without empty ones; views into `spec`.
std::vector<std::string_view> split_path_spec(std::string_view spec);

// A rooted entry, trimmed and without its leading separators; any other entry unchanged.
std::string_view strip_rooted_prefix(std::string_view entry) noexcept;

// `base` + "/" + `entry`, without a second separator after a base that ends with one or is
// a bare drive ("C:"); an entry with a drive and no separator ("C:x") replaces the base; an
// empty entry gives the base itself.
std::string join_path(std::string_view base, std::string_view entry);

// The entry made concrete against the base (rooted entries lose their leading separators first).
std::string resolve_path_against_base(std::optional<std::string_view> base, std::string_view entry);

// Every entry resolved against the base, joined with ";". A blank path list comes back as written.
std::string resolve_path_spec(std::optional<std::string_view> base, std::string_view spec);

// The trimmed non-blank entries of `base_paths`, or else `base_path` as written when it is not blank.
std::vector<std::string> collect_base_roots(const std::optional<std::string>& base_path,
                                            std::span<const std::string> base_paths);

// Last component; none for a root, "." or "..".
std::optional<std::string_view> path_file_name(std::string_view path) noexcept;
// Text after the last full stop of the file name, unless that full stop starts the name.
std::optional<std::string_view> path_extension(std::string_view path) noexcept;
// The file name without its extension.
std::optional<std::string_view> path_file_stem(std::string_view path) noexcept;

// "parquet" or "sas7bdat", in any ASCII case.
bool is_data_file_extension(std::string_view extension) noexcept;
// The path's extension is valid UTF-8 and a data file extension.
bool is_data_file(std::string_view path) noexcept;

// ---------------------------------------------------------------- path order

// Compares component by component (both slashes alike where they separate; repeated
// separators and "." components after the first ignored), each component byte-wise; a path
// whose components lead another's comes first. <0, 0 or >0.
int compare_paths(std::string_view a, std::string_view b) noexcept;
inline bool path_less(std::string_view a, std::string_view b) noexcept { return compare_paths(a, b) < 0; }
inline bool same_path(std::string_view a, std::string_view b) noexcept { return compare_paths(a, b) == 0; }

// Stable sort in path order, then drop each path equal to the one before it.
void sort_unique_paths(std::vector<std::string>& paths);

// ---------------------------------------------------------------- expansion

// An input/output failure: the operating system's text or a glob matcher message.
struct ExpansionError {
  std::string text;
  const std::string& to_string() const noexcept { return text; }
};

using FileList = std::vector<std::string>;
using ExpansionResult = std::expected<FileList, ExpansionError>;

// Files (and directory entries) a path list names, against the roots: glob matches,
// the direct entries of a directory, or the path itself; only paths with `extension`
// (ASCII case ignored) when one is given. A relative plain entry is taken under each root
// where it exists.
ExpansionResult expand_path_spec(std::span<const std::string> roots, std::string_view spec,
                                 std::optional<std::string_view> extension);

// Data files (sas7bdat, parquet) a path list names. A bare name pattern ("*bef*.sas7bdat")
// searches the trees below the roots ignoring ASCII case; a plain file path is taken as is.
ExpansionResult expand_input_patterns(std::span<const std::string> roots, std::string_view spec);

// ---------------------------------------------------------------- a register's files

// The forms a register's reader takes, as the extensions of its files (comma-separated, ASCII
// case ignored), in order of preference where one name comes in several: SAS7BDAT, the form the
// delivery comes in, before Parquet and CSV, which are extracts of it.
inline constexpr std::string_view kSasForm = "sas7bdat";
inline constexpr std::string_view kCsvForm = "csv";
inline constexpr std::string_view kDataForms = "sas7bdat,parquet";      // read side by side
inline constexpr std::string_view kEveryForm = "sas7bdat,parquet,csv";  // the covariate registers

// The forms a reader of every form takes under a setting of the form `preferred`: that form first,
// then the others of kEveryForm in their order. A format setting of one form reads that form: of a
// name in several forms, the one the setting names is read and the others are passed over.
std::string every_form_preferring(std::string_view preferred);

// What a register's path list names, by what its reader does with each file.
struct RegisterFiles {
  FileList read;        // the files it reads, in path order
  FileList duplicates;  // passed over: another form of a name read (form_free_name, wherever the
                        // two lie)
  FileList unread;      // passed over: of no form it reads, no file read sharing its name
};

// The name a file goes by in every form: its file name without the extension, ASCII lower-cased.
std::string form_free_name(std::string_view path);

// Every entry the path list names for a reader of `forms`, split three ways; a folder of another
// form is none of them. A reader of CSV files finds them as expand_path_spec does (a pattern
// within its folder), a reader of data files only as expand_input_patterns does (a bare name
// pattern searches the trees below the roots): what either passes over lies where it looks. Of a
// name in several forms read, the first form of `forms` is read and the others are duplicates.
std::expected<RegisterFiles, ExpansionError> register_files(std::span<const std::string> roots, std::string_view spec,
                                                            std::string_view forms);

// The files a reader of `forms` reads (register_files), and on success with verbose paths enabled
// the line "[pipeline] {label}: {n} file(s) from {spec} (roots={roots})" on standard error. The
// input validation has named what it passes over before the run.
ExpansionResult resolve_input_files(std::string_view label, std::span<const std::string> roots, std::string_view spec,
                                    std::string_view forms = kDataForms);

// ---------------------------------------------------------------- study-year file filter

struct YearFilterResult {
  FileList files;
  std::uint64_t dropped = 0;
};

// The year a file name carries: the first run of four of the stem's ASCII digits (taken in
// order, other characters skipped) whose value lies in 1900..=2100.
std::optional<std::int32_t> file_name_year(std::string_view path);

// Drops the files whose name carries a year outside the inclusive window; files without a
// year stay. With no bound nothing is dropped.
YearFilterResult filter_files_by_year_range(FileList files, std::optional<std::int32_t> lowest,
                                            std::optional<std::int32_t> highest);

}  // namespace study_config
