#pragma once
// The definition of severe chronic disease (SCD) in children: ten disease categories, each given
// by three-character ICD-10 prefixes and a few named sub-diagnoses written as regular
// expressions, built into a lookup structure. Register codes are normalised before any test
// ("DE10.9" -> "E109"), and the answers for a raw code are memoised, since the same codes recur
// millions of times. One ScdCodeSets serves one thread at a time (the lookups fill its caches).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace re2 {
class RE2;
}

namespace cohort_builder_domain_scd {

// Hashing that takes both strings and views, so a lookup by a view builds no string.
struct CodeTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
template <class V>
using CodeTextMap = std::unordered_map<std::string, V, CodeTextHash, std::equal_to<>>;

// A prefix entry (label = the category's label) or a sub-diagnosis pattern entry.
struct ScdCodeEntry {
  std::string label;
  std::optional<std::string> prefix;
  std::shared_ptr<const re2::RE2> pattern;  // null on prefix entries
};

struct ScdCategory {
  std::string key;
  std::string label;
  std::vector<ScdCodeEntry> entries;  // prefixes in table order, then patterns in table order
};

// The memo caches stop growing at this many entries; later codes are computed each time.
inline constexpr std::size_t kScdCodeCacheLimit = 100'000;

struct ScdCodeSets {
  std::vector<std::string> category_keys;  // ascending byte order
  std::map<std::string, std::vector<ScdCodeEntry>> categories;
  std::unordered_set<std::string> prefixes;
  std::map<std::string, std::uint32_t> key_bits;  // key -> position in category_keys
  CodeTextMap<bool> scd_code_cache;
  CodeTextMap<std::uint64_t> category_mask_cache;
  // Chapter number per raw code (-1: none); a memo of our own for the classification's hot path.
  CodeTextMap<std::int8_t> chapter_cache;
  // Per category key position: its entries, in the order of `category_keys`, for the mask walk.
  std::vector<const std::vector<ScdCodeEntry>*> entries_by_bit;
};

// The ten categories with their prefixes and patterns, as the table defines them.
std::vector<ScdCategory> scd_category_table();

// A new lookup structure with empty caches.
ScdCodeSets scd_code_sets();

// Trimmed, upper-cased (full Unicode), white space removed, a leading register "D" before a
// letter dropped, then only ASCII letters and digits kept (digits before the first letter
// dropped). None when nothing is left.
std::optional<std::string> normalize_diagnosis_code(std::string_view raw);

// Whether the raw code is an SCD code (by prefix, else by any entry).
bool lookup_scd_code(ScdCodeSets& sets, std::string_view raw);

// One bit per category (positions of `key_bits`) whose entries match the raw code.
std::uint64_t scd_category_mask(ScdCodeSets& sets, std::string_view raw);

// A prefix entry matches a normalised code starting with it; a pattern entry one in which the
// pattern occurs anywhere.
bool scd_entry_matches(const ScdCodeEntry& entry, std::string_view normalized);

// The ICD-10 chapter number (0..21) of a normalised code.
std::optional<int> icd10_chapter_index(std::string_view normalized);

// The chapter label of a raw code.
std::optional<std::string_view> icd10_chapter_label(std::string_view raw);

// The label of a chapter number 0..21.
std::string_view icd10_chapter_name(int index);

// The chapter number of a raw code, memoised in the sets (-1: none).
int scd_chapter_index_cached(ScdCodeSets& sets, std::string_view raw);

}  // namespace cohort_builder_domain_scd
