/*
 * Answers three questions about a raw register code: whether it is an SCD code, which disease
 * categories it falls in, and its ICD-10 chapter. A static table is expanded into prefix and
 * compiled pattern entries, and scd_code_sets indexes these by category key. Each cached lookup
 * first tries its own cache, keyed by the raw text, and on a miss normalises the code, tests it
 * and stores the answer, negative ones included. Bit positions in a category mask follow the byte
 * order of the keys, not the order of the table.
 */
#include "cohort_builder_domain_scd/scd/diagnosis_code_sets.hpp"

#include "platform/text/text.hpp"

#include <re2/re2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace cohort_builder_domain_scd {

namespace {

// The views point at string literals, so they stay valid for the whole run.
struct PatternSpec {
  // Has no dot, since it is tested on normalised codes: "D61[0389]" finds D61.0 as "D610".
  std::string_view pattern;
  std::string_view label;
};

// Every pattern in the table begins with a prefix of its own category, so a code that starts with
// a pattern already matches by prefix. The patterns add the sub-diagnosis label, and reach further
// codes only when they occur later in the text.
struct CategorySpec {
  std::string_view key;
  std::string_view label;
  // Separate with exactly one space: two in a row would yield an empty prefix, and every
  // normalised code starts with that.
  std::string_view prefixes;  // space-separated
  std::vector<PatternSpec> patterns;
};

// The static is built on the first call, and C++ makes that safe when several threads arrive
// together, as they can when each builds its own ScdCodeSets.
const std::vector<CategorySpec>& category_specs() {
  static const std::vector<CategorySpec> specs = {
      {"blood_disorders",
       "Blood disorders",
       "D55 D56 D57 D58 D59 D60 D61 D64 D65 D66 D67 D68 D69 D70 D71 D72 D73 D76",
       {{"D61[0389]", "Aplastic anaemias"}, {"D762", "Haemophagocytic syndrome"}}},
      {"immune_system", "Immune system disorders", "D80 D81 D82 D83 D84 D86 D89", {{"D8[012]", "Immunodeficiencies"}}},
      {"endocrine",
       "Endocrine disorders",
       "E22 E23 E24 E25 E26 E27 E31 E34 E70 E71 E72 E73 E74 E75 E76 E77 E78 E79 E80 E83 E84 E85 E88",
       {}},
      {"neurological",
       "Neurological disorders",
       "F84 G11 G12 G13 G23 G24 G25 G31 G40 G41 G70 G71 G72 G80 G81 G82",
       {{"G11[01234789]", "Hereditary ataxias"},
        {"G12[012345]", "Motor neuron diseases"},
        {"G23[123]", "Other degenerative diseases of basal ganglia"},
        {"G24[01345]", "Dystonia"},
        {"G40[0123456789]", "Epilepsy"},
        {"G41[0129]", "Status epilepticus"}}},
      {"cardiovascular", "Cardiovascular disorders", "I27 I42 I43 I50 I81 I82 I83", {}},
      {"respiratory",
       "Respiratory disorders",
       "J41 J42 J43 J44 J45 J47 J60 J61 J62 J63 J64 J65 J66 J67 J68 J69 J70 J84 J96",
       {{"J43[012]", "Emphysema"},
        {"J44[019]", "COPD"},
        {"J47", "Bronchiectasis"},
        {"J84[189]", "Other interstitial pulmonary diseases"}}},
      {"gastrointestinal",
       "Gastrointestinal disorders",
       "K50 K51 K73 K74 K86 K87 K90",
       {{"K50[012345678]", "Crohn's disease"},
        {"K51[012345678]", "Ulcerative colitis"},
        {"K74[0123456]", "Hepatic fibrosis and cirrhosis"}}},
      {"musculoskeletal",
       "Musculoskeletal disorders",
       "M05 M06 M07 M08 M09 M30 M31 M32 M33 M34 M35 M40 M41 M42 M43 M45 M46",
       {{"M05[0123489]", "Rheumatoid arthritis with other organ involvement"},
        {"M06[0123489]", "Other rheumatoid arthritis"},
        {"M32[18]", "Systemic lupus erythematosus"},
        {"M33[012]", "Dermatopolymyositis"},
        {"M34[0189]", "Systemic sclerosis"}}},
      {"renal",
       "Renal disorders",
       "N01 N02 N03 N04 N05 N06 N07 N08 N11 N12 N13 N14 N15 N16 N18 N19 N20 N21 N22 N23 N24 N25 N26 N27 N28 N29",
       {{"N18[12345]", "Chronic kidney disease"}}},
      {"congenital",
       "Congenital disorders",
       "P27 Q01 Q02 Q03 Q04 Q05 Q06 Q07 Q20 Q21 Q22 Q23 Q24 Q25 Q26 Q27 Q28 Q30 Q31 Q32 Q33 Q34 Q35 Q36 Q37 Q38 "
       "Q39 Q40 Q41 Q42 Q43 Q44 Q45 Q60 Q61 Q62 Q63 Q64 Q77 Q78 Q79 Q80 Q81 Q82 Q83 Q84 Q85 Q86 Q87 Q89",
       {}},
  };
  return specs;
}

// The position is the number that icd10_chapter_index returns, so the order must follow its
// switch: G gives 5, which is the label beginning with VI.
constexpr std::array<std::string_view, 22> kChapterLabels = {
    "I Infectious and parasitic diseases",
    "II Neoplasms",
    "III Blood and immune disorders",
    "IV Endocrine, nutritional and metabolic diseases",
    "V Mental and behavioural disorders",
    "VI Diseases of the nervous system",
    "VII Diseases of the eye and adnexa",
    "VIII Diseases of the ear and mastoid process",
    "IX Diseases of the circulatory system",
    "X Diseases of the respiratory system",
    "XI Diseases of the digestive system",
    "XII Diseases of the skin and subcutaneous tissue",
    "XIII Diseases of the musculoskeletal system",
    "XIV Diseases of the genitourinary system",
    "XV Pregnancy, childbirth and the puerperium",
    "XVI Certain conditions originating in the perinatal period",
    "XVII Congenital malformations, deformations and chromosomal abnormalities",
    "XVIII Symptoms, signs and abnormal findings",
    "XIX Injury, poisoning and external causes",
    "XX External causes of morbidity and mortality",
    "XXI Factors influencing health status and contact with health services",
    "XXII Codes for special purposes",
};

// ASCII only, which is what lets normalize_diagnosis_code narrow each kept code point to a char
// without loss.
bool ascii_letter(char32_t c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char32_t c) noexcept { return c >= '0' && c <= '9'; }

// The code points of the text upper-cased (full Unicode mapping, so one character may become
// several); invalid bytes become U+FFFD, which no later step keeps.
void upper_code_points(std::string_view raw, std::vector<char32_t>& out) {
  // For pure ASCII the Unicode mapping is the plain a-z to A-Z shift, so these codes skip both
  // UTF-16 conversions.
  const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (char c : raw) out.push_back(static_cast<char32_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    return;
  }
  const std::string valid = platform::text::utf8_lossy(raw);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t utf16_len = 0;
  // A sizing call: without a buffer ICU reports the needed length together with an overflow
  // status. The status has to be reset before the real call, because ICU functions do nothing when
  // handed a failure.
  u_strFromUTF8(nullptr, 0, &utf16_len, valid.data(), static_cast<std::int32_t>(valid.size()), &status);
  status = U_ZERO_ERROR;
  std::u16string utf16(static_cast<std::size_t>(utf16_len), u'\0');
  u_strFromUTF8(utf16.data(), utf16_len, nullptr, valid.data(), static_cast<std::int32_t>(valid.size()), &status);
  // Nothing has been appended yet, so on failure the caller sees no code points and the code
  // normalises to none.
  if (U_FAILURE(status)) return;
  // The empty locale name is ICU's root locale, so the result does not depend on the machine's
  // language settings. The length is measured anew because upper-casing can lengthen the text: a
  // sharp s becomes SS.
  std::int32_t upper_len = u_strToUpper(nullptr, 0, utf16.data(), utf16_len, "", &status);
  status = U_ZERO_ERROR;
  std::u16string upper(static_cast<std::size_t>(upper_len), u'\0');
  u_strToUpper(upper.data(), upper_len, utf16.data(), utf16_len, "", &status);
  if (U_FAILURE(status)) return;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    char32_t c = upper[i];
    // Joins a surrogate pair into one code point: D835 DC00 gives 0x10000 + (0x35 << 10) + 0 =
    // 0x1D400. An unpaired surrogate passes through as it is and is dropped later, being neither
    // letter nor digit.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < upper.size() && upper[i + 1] >= 0xDC00 && upper[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (upper[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
}

// Copies the raw text into an owned key only when it is stored, since the view may not outlive the
// cache. Nothing is evicted, so the first codes seen keep their places.
template <class V>
void remember(CodeTextMap<V>& cache, std::string_view raw, V value) {
  if (cache.size() < kScdCodeCacheLimit) cache.emplace(std::string(raw), value);
}

}  // namespace

std::vector<ScdCategory> scd_category_table() {
  std::vector<ScdCategory> out;
  for (const CategorySpec& spec : category_specs()) {
    ScdCategory category{std::string(spec.key), std::string(spec.label), {}};
    std::string_view rest = spec.prefixes;
    // For "I27 I42" the first round takes "I27" and leaves "I42". The second finds no space, takes
    // the remainder whole and empties rest, which ends the loop.
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      const std::string_view prefix = rest.substr(0, space);
      category.entries.push_back({std::string(spec.label), std::string(prefix), nullptr});
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    }
    for (const PatternSpec& p : spec.patterns) {
      RE2::Options options;
      options.set_log_errors(false);
      // Shared, because an RE2 cannot be copied while entries can: copies of an entry use the one
      // compiled pattern.
      auto re = std::make_shared<const RE2>(std::string(p.pattern), options);
      if (!re->ok()) continue;  // a pattern that does not compile is left out
      category.entries.push_back({std::string(p.label), std::nullopt, std::move(re)});
    }
    out.push_back(std::move(category));
  }
  return out;
}

// Compiles every pattern anew on each call, so callers should build one structure and keep it
// rather than call this per code.
ScdCodeSets scd_code_sets() {
  ScdCodeSets sets;
  for (ScdCategory& category : scd_category_table()) {
    // Has to run before the entries are moved out below, which leaves the category's own list
    // without them.
    for (const ScdCodeEntry& entry : category.entries) {
      if (entry.prefix) sets.prefixes.insert(*entry.prefix);
    }
    // Appending means that table rows sharing a key would be merged into one category instead of
    // the later replacing the earlier.
    auto& entries = sets.categories[category.key];
    entries.insert(entries.end(), std::make_move_iterator(category.entries.begin()),
                   std::make_move_iterator(category.entries.end()));
  }
  for (const auto& [key, entries] : sets.categories) sets.category_keys.push_back(key);  // map order: byte order
  // A mask has one bit per category in 64 bits. Stopping here keeps a category beyond that from
  // silently missing in every mask.
  if (sets.category_keys.size() > 64) {
    std::fputs("SCD category count exceeds 64; update bitmask width\n", stderr);
    std::abort();
  }
  for (std::uint32_t i = 0; i < sets.category_keys.size(); ++i) {
    sets.key_bits.emplace(sets.category_keys[i], i);
    // Points into map nodes, which stay where they are when the structure is moved. In a copy
    // these pointers would still refer to the source's map, so hand the structure on by reference
    // or by move.
    sets.entries_by_bit.push_back(&sets.categories.at(sets.category_keys[i]));
  }
  // Room for the full limit up front, so these two caches do not rehash while they fill;
  // chapter_cache grows as needed.
  sets.scd_code_cache.reserve(kScdCodeCacheLimit);
  sets.category_mask_cache.reserve(kScdCodeCacheLimit);
  return sets;
}

// " dk50.1 " becomes "DK50.1", loses the D before the letter K and ends as "K501". "D61.0" keeps
// its D, because a digit follows, and gives "D610". "12E10" gives "E10".
std::optional<std::string> normalize_diagnosis_code(std::string_view raw) {
  // Kept between calls to reuse its memory, hence the clear on entry.
  thread_local std::vector<char32_t> points;
  points.clear();
  upper_code_points(raw, points);
  // Trimming and removing every white-space character come to the same: none is left.
  std::erase_if(points, [](char32_t c) { return platform::text::is_unicode_white_space(c); });
  std::size_t from = 0;
  // Looks at the character right after the D once white space is gone but before punctuation is:
  // "D E10" loses its D, whereas "D-E10" keeps it and becomes "DE10".
  if (points.size() >= 2 && points[0] == U'D' && ascii_letter(points[1])) from = 1;
  std::string out;
  for (std::size_t i = from; i < points.size(); ++i) {
    const char32_t c = points[i];
    if (ascii_letter(c) || (ascii_digit(c) && !out.empty())) out.push_back(static_cast<char>(c));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The comparison is case-sensitive and knows no dots, so the code must come from
// normalize_diagnosis_code. The prefix decides alone when an entry has one.
bool scd_entry_matches(const ScdCodeEntry& entry, std::string_view normalized) {
  if (entry.prefix) return normalized.starts_with(*entry.prefix);
  if (entry.pattern) return RE2::PartialMatch(normalized, *entry.pattern);
  return false;
}

// The key is the raw text, so "DE10.9" and "E109" take two cache entries with the same answer. A
// code that normalises to nothing is remembered as false.
bool lookup_scd_code(ScdCodeSets& sets, std::string_view raw) {
  if (!sets.scd_code_cache.empty()) {
    if (auto it = sets.scd_code_cache.find(raw); it != sets.scd_code_cache.end()) return it->second;
  }
  bool answer = false;
  if (const auto code = normalize_diagnosis_code(raw)) {
    // Every prefix has three characters, so one probe of the set answers the prefix test.
    answer = code->size() >= 3 && sets.prefixes.contains(code->substr(0, 3));
    // Reached with answer still false only when the first three characters are no known prefix. A
    // pattern may yet occur further in: "AD610" has the unknown start "AD6" but contains
    // D61[0389], so it counts.
    for (const auto& [key, entries] : sets.categories) {
      if (answer) break;
      answer = std::any_of(entries.begin(), entries.end(),
                           [&](const ScdCodeEntry& e) { return scd_entry_matches(e, *code); });
    }
  }
  remember(sets.scd_code_cache, raw, answer);
  return answer;
}

// Tests the same entries as lookup_scd_code, so the mask is non-zero exactly when that returns
// true. "I50.0" becomes "I500" and matches only cardiovascular, the second key in byte order: bit
// 1, mask 2.
std::uint64_t scd_category_mask(ScdCodeSets& sets, std::string_view raw) {
  if (!sets.category_mask_cache.empty()) {
    if (auto it = sets.category_mask_cache.find(raw); it != sets.category_mask_cache.end()) return it->second;
  }
  std::uint64_t mask = 0;
  if (const auto code = normalize_diagnosis_code(raw)) {
    // The bound of 64 also keeps the shift below within the width of the mask.
    for (std::size_t bit = 0; bit < sets.entries_by_bit.size() && bit < 64; ++bit) {
      const auto& entries = *sets.entries_by_bit[bit];
      if (std::any_of(entries.begin(), entries.end(),
                      [&](const ScdCodeEntry& e) { return scd_entry_matches(e, *code); }))
        mask |= std::uint64_t{1} << bit;
    }
  }
  remember(sets.category_mask_cache, raw, mask);
  return mask;
}

std::optional<int> icd10_chapter_index(std::string_view normalized) {
  if (normalized.empty()) return std::nullopt;
  char first = normalized[0];
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  // Reads at most two digits directly after the letter: "H600" gives 60, "H6" gives 6, and a
  // letter without a digit gives none.
  auto number = [&]() -> std::optional<int> {
    int value = 0;
    std::size_t digits = 0;
    for (std::size_t i = 1; i < normalized.size() && digits < 2 && ascii_digit(normalized[i]); ++i, ++digits)
      value = value * 10 + (normalized[i] - '0');
    if (digits == 0) return std::nullopt;
    return value;
  };
  switch (first) {
    case 'A':
    case 'B':
      return 0;
    case 'C':
      return 1;
    case 'D': {
      // D is shared by two chapters, so without a digit there is no answer: "D489" reads 48 and
      // gives 1, "D500" reads 50 and gives 2. Letters that belong to one chapter are not checked
      // for digits.
      const auto n = number();
      if (!n) return std::nullopt;
      return *n < 50 ? 1 : 2;
    }
    case 'E':
      return 3;
    case 'F':
      return 4;
    case 'G':
      return 5;
    case 'H': {
      const auto n = number();
      // Numbers 96 to 99 belong to neither of the two H chapters.
      if (!n || *n >= 96) return std::nullopt;
      return *n < 60 ? 6 : 7;
    }
    case 'I':
      return 8;
    case 'J':
      return 9;
    case 'K':
      return 10;
    case 'L':
      return 11;
    case 'M':
      return 12;
    case 'N':
      return 13;
    case 'O':
      return 14;
    case 'P':
      return 15;
    case 'Q':
      return 16;
    case 'R':
      return 17;
    case 'S':
    case 'T':
      return 18;
    case 'V':
    case 'W':
    case 'X':
    case 'Y':
      return 19;
    case 'Z':
      return 20;
    case 'U':
      return 21;
    default:
      return std::nullopt;
  }
}

std::string_view icd10_chapter_name(int index) {
  if (index < 0 || index >= static_cast<int>(kChapterLabels.size())) return {};
  return kChapterLabels[static_cast<std::size_t>(index)];
}

// A normalised code starts with a letter and every letter has a case, so beyond codes that
// normalise to nothing only D or H without a digit, and H96 to H99, have no label.
std::optional<std::string_view> icd10_chapter_label(std::string_view raw) {
  const auto code = normalize_diagnosis_code(raw);
  if (!code) return std::nullopt;
  const auto index = icd10_chapter_index(*code);
  if (!index) return std::nullopt;
  return icd10_chapter_name(*index);
}

int scd_chapter_index_cached(ScdCodeSets& sets, std::string_view raw) {
  if (auto it = sets.chapter_cache.find(raw); it != sets.chapter_cache.end()) return it->second;
  // -1 is cached like any chapter, so codes without one are not worked out again; the range -1 to
  // 21 fits the int8_t of the cache.
  int index = -1;
  if (const auto code = normalize_diagnosis_code(raw)) index = icd10_chapter_index(*code).value_or(-1);
  remember(sets.chapter_cache, raw, static_cast<std::int8_t>(index));
  return index;
}

}  // namespace cohort_builder_domain_scd
