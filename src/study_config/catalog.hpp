#pragma once
// SAS catalog listings: text files shipped with the data that list where every register file
// lies, one path per line. A configured source may then name its files by a bare file name,
// a name stem or a short pattern, and the catalog places it.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace study_config {

// Lower-cased file name -> the listed paths carrying that name, in the order first listed.
struct SasCatalog {
  std::map<std::string, std::vector<std::string>> names;
  bool empty() const noexcept { return names.empty(); }
};

// The folder that holds the two built-in listing files "popc_sas.txt" and "eksterne_sas.txt".
inline constexpr std::string_view kBuiltinCatalogDir = "E:/workdata/604391/dataoverfoersel";

// The listing files in the order they are read: the two built-in files, then the ";"-separated
// entries of VARNAK_CATALOG_FILES (trimmed, empty ones dropped).
std::vector<std::string> catalog_listing_files();

// One line of a listing file as a listed path (trimmed, outer double quotes removed,
// backslashes read as forward slashes), or nothing for a blank or "#" comment line.
std::optional<std::string> read_catalog_line(std::string_view line);

// Moves a path listed under another machine's ".../rawdata/..." folder onto the root that holds
// the local rawdata folder: among the roots whose text contains "rawdata" (ASCII case ignored),
// the one whose trailing folders overlap most with the folders after the marker (the first
// among equals). Without such a marker or root the path stays as listed.
std::string apply_rawdata_rule(std::string_view listed, std::span<const std::string> roots);

// Reads every listing file (paths made concrete against `base`). Absent, unreadable or
// non-UTF-8 listings contribute nothing, and so does one that is no regular file (a folder, a
// FIFO: never opened for reading); a path listed twice (ASCII case ignored) counts once. A
// listing that does not read is named in a warning with the reason ("SAS catalog listing {path}
// not read: {reason}; ..."), once per process, except a built-in listing that is absent. The
// program starts its logging before it first reads the listings, so the one warning is seen.
SasCatalog load_sas_catalog(std::optional<std::string_view> base, std::span<const std::string> roots);

// A bare name placed by the catalog: a file name listed once gives its path; a stem or pattern
// whose listed matches share one folder gives that folder joined with the pattern, or the
// matched paths themselves joined with ";" when the pattern as written would not find them on
// a case-sensitive file system. Anything else resolves as an ordinary path against `base`.
std::string resolve_catalog_entry(const SasCatalog& catalog, std::optional<std::string_view> base,
                                  std::string_view entry);

// Every entry of a path list through resolve_catalog_entry, joined with ";".
// A path list without entries comes back as written.
std::string resolve_spec_via_catalog(const SasCatalog& catalog, std::optional<std::string_view> base,
                                     std::string_view spec);

}  // namespace study_config
