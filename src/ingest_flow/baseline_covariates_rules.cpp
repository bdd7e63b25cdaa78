/*
 * Maps raw register codes and birth values to the fixed group labels through code tables and
 * thresholds, keeping no state between calls. Text codes are trimmed before they are matched. The
 * socio-economic and education rules work in two stages: a code becomes an enum value for one
 * parent, then the two parents' values are merged by comparing enum order, so that order is part
 * of the rule. Codes that no rule recognises end in a catch-all label, while birth values that
 * cannot be used leave their optional field empty.
 */
#include "ingest_flow/baseline_covariates_rules.hpp"

#include "platform/text/text.hpp"

#include <algorithm>
#include <limits>

namespace ingest_flow {

namespace {

// An optional sign and at least one digit, nothing else, within 32 bits.
std::optional<std::int32_t> parse_status(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches blank text and also a lone sign, which the step above has already removed.
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing however long the text is.
    // The extra one lets 2147483648 through, the magnitude of the smallest 32-bit number; without
    // a minus sign it is rejected by the range check below.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// Zero, negative numbers and 9999 count as no value.
bool valid_birth_value(std::optional<std::int32_t> v) noexcept { return v && *v > 0 && *v != 9999; }

template <std::size_t N>
bool listed(std::int32_t code, const std::array<std::int32_t, N>& codes) noexcept {
  return std::ranges::binary_search(codes, code);
}

// The two lists share no code. An origin found in neither is treated as non-western by
// ethnicity_group.
constexpr std::array<std::int32_t, 5> kDanishOrigins = {5100, 5101, 5115, 5901, 5902};
constexpr std::array<std::int32_t, 46> kWesternOrigins = {
    5104, 5105, 5106, 5107, 5108, 5109, 5110, 5111, 5116, 5120, 5124, 5126, 5128, 5129, 5130, 5134,
    5140, 5142, 5150, 5153, 5154, 5156, 5158, 5159, 5160, 5164, 5170, 5174, 5176, 5180, 5182, 5184,
    5314, 5390, 5397, 5399, 5422, 5502, 5514, 5607, 5609, 5611, 5750, 5752, 5776, 5778};
// The lookup is a binary search, which could miss codes in an unsorted list, so a code inserted
// out of order stops the build.
static_assert(std::ranges::is_sorted(kDanishOrigins) && std::ranges::is_sorted(kWesternOrigins));

}  // namespace

// The comparison is numeric, so "0110" and "+110" both match 110, while "110.0" does not parse and
// gives MissingOther.
SocioGroup socio_group_from_code(std::string_view status) noexcept {
  const auto code = parse_status(platform::text::trim(status));
  if (!code) return SocioGroup::MissingOther;
  switch (*code) {
    case 110:
    case 111:
    case 112:
    case 113:
    case 114:
    case 120:
    case 131:
    case 132:
    case 133:
    case 134:
    case 135:
    case 139:
    case 310:
      return SocioGroup::WorkingStudying;
    case 210:
    case 410:
      return SocioGroup::TemporarilyOut;
    case 220:
    case 321:
    case 330:
      return SocioGroup::OutsideWorkforce;
    case 322:
    case 323:
      return SocioGroup::Retired;
    default:
      return SocioGroup::MissingOther;
  }
}

EducationGroup education_group_from_uddf(std::optional<std::string_view> level,
                                         std::optional<std::string_view> source) noexcept {
  // The source is tested first, so an excluded source overrides even a usable level.
  if (source) {
    const std::string_view s = platform::text::trim(*source);
    if (s == "9" || s == "10" || s == "18") return EducationGroup::NoCompletedOrMissing;
  }
  if (!level) return EducationGroup::NoCompletedOrMissing;
  const std::string_view l = platform::text::trim(*level);
  if (l.size() < 2 || l.starts_with("90")) return EducationGroup::NoCompletedOrMissing;
  if (l.size() == 4) {
    if (l == "9000" || l == "9999") return EducationGroup::NoCompletedOrMissing;
    // The list matters for prefixes 11, 14 and 17, which the two-digit rule below does not know:
    // "1121" is Short here, but "1199" falls through to NoCompletedOrMissing.
    static constexpr std::string_view kShortCodes[] = {"1021", "1022", "1023", "1121", "1122", "1123",
                                                       "1423", "1522", "1523", "1721", "1722", "1723"};
    if (std::ranges::find(kShortCodes, l) != std::end(kShortCodes)) return EducationGroup::Short;
  }
  const std::string_view prefix = l.substr(0, 2);
  if (prefix == "20" || prefix == "30" || prefix == "35") return EducationGroup::Medium;
  if (prefix == "10" || prefix == "15") return EducationGroup::Short;
  if (prefix == "40" || prefix == "50" || prefix == "60" || prefix == "70" || prefix == "80")
    return EducationGroup::Long;
  return EducationGroup::NoCompletedOrMissing;
}

std::string_view parent_socio_group(std::optional<SocioGroup> mother, std::optional<SocioGroup> father) noexcept {
  // The smaller enum value wins, so Retired with TemporarilyOut gives "temporarily_out".
  // MissingOther is the largest and yields to the other parent's known group.
  if (mother && father) return label(std::min(*mother, *father));
  if (mother) return label(*mother);
  if (father) return label(*father);
  return label(SocioGroup::MissingOther);
}

std::string_view parent_education_group(std::optional<EducationGroup> mother,
                                        std::optional<EducationGroup> father) noexcept {
  // Here the larger value wins, so Short with Long gives "long", and NoCompletedOrMissing, the
  // smallest, yields to any completed level.
  if (mother && father) return label(std::max(*mother, *father));
  if (mother) return label(*mother);
  if (father) return label(*father);
  return label(EducationGroup::NoCompletedOrMissing);
}

std::string_view cohabitation_group(std::optional<std::int32_t> family_type,
                                    std::optional<std::string_view> civil_status) noexcept {
  if (family_type) {
    switch (*family_type) {
      case 1:
      case 2:
      case 3:
      case 4:
      case 7:
      case 8:
        return "cohabiting";
      case 5:
      case 9:
      case 10:
        return "single";
      // An unlisted family type, such as 6, does not settle the group; the civil status decides
      // instead.
      default:
        break;
    }
  }
  if (!civil_status) return "unknown";
  const std::string_view s = platform::text::trim(*civil_status);
  if (s.size() != 1) return "unknown";
  switch (s.front()) {
    case 'D':
    case 'E':
    case 'F':
    case 'L':
    case 'O':
    case 'U':
    case 'd':
    case 'e':
    case 'f':
    case 'l':
    case 'o':
    case 'u':
      return "single";
    case 'G':
    case 'P':
    case 'g':
    case 'p':
      return "cohabiting";
    default:
      return "unknown";
  }
}

bool is_danish_origin(std::int32_t origin_country) noexcept { return listed(origin_country, kDanishOrigins); }
bool is_western_origin(std::int32_t origin_country) noexcept { return listed(origin_country, kWesternOrigins); }

std::string_view ethnicity_group(std::optional<std::int32_t> child_origin, std::optional<std::int32_t> ie_type,
                                 std::optional<std::int32_t> mother_origin,
                                 std::optional<std::int32_t> father_origin) noexcept {
  if (!child_origin) return "unknown";
  if (is_danish_origin(*child_origin)) {
    // A parent whose origin is unknown counts as not Danish, so the child becomes
    // "mixed_background" rather than "unknown".
    const bool both_danish =
        mother_origin && father_origin && is_danish_origin(*mother_origin) && is_danish_origin(*father_origin);
    return both_danish ? "danish" : "mixed_background";
  }
  // The type is needed only for a child of non-Danish origin: 2 is an immigrant and 3 a
  // descendant, so origin 5120 with type 3 gives "western_descendant".
  if (!ie_type || (*ie_type != 2 && *ie_type != 3)) return "unknown";
  const bool immigrant = *ie_type == 2;
  if (is_western_origin(*child_origin)) return immigrant ? "western_immigrant" : "western_descendant";
  return immigrant ? "non_western_immigrant" : "non_western_descendant";
}

std::string_view maternal_age_band(std::int32_t a) noexcept {
  // Each limit belongs to the band above it: 25 gives "25_29".
  return a < 20 ? "lt20" : a < 25 ? "20_24" : a < 30 ? "25_29" : a < 35 ? "30_34" : a < 40 ? "35_39" : "40_plus";
}

void set_birth_covariates(const MfrBirthSummary& s, BaselineCovariates& b) noexcept {
  // Clearing first keeps labels from an earlier summary out of a reused record, since the steps
  // below write only when they have a value.
  b.gest_age_cat = b.birth_weight_cat = b.parity_cat = b.multiple_birth = b.maternal_age_birth_group = b.apgar_cat =
      std::nullopt;
  if (valid_birth_value(s.gestational_age_days)) {
    const std::int32_t d = *s.gestational_age_days;
    // The limits are whole weeks in days: 224 is 32 weeks, 259 is 37 and 294 is 42. So 258 days,
    // 36 weeks and 6 days, is still "32_36w".
    b.gest_age_cat = d < 224 ? "lt32w" : d < 259 ? "32_36w" : d < 294 ? "37_41w" : "42w_plus";
  }
  if (valid_birth_value(s.birth_weight_grams)) {
    const std::int32_t g = *s.birth_weight_grams;
    b.birth_weight_cat = g < 1500 ? "lt1500g" : g < 2500 ? "1500_2499g" : g < 4000 ? "2500_3999g" : "4000_plus_g";
  }
  std::optional<std::int32_t> parity;
  if (valid_birth_value(s.parity)) {
    parity = s.parity;
  } else if (valid_birth_value(s.births_count)) {
    // Adding one to the largest 32-bit number would be signed overflow, so that count is kept as
    // it is; the label is "3_plus" either way.
    parity = *s.births_count == std::numeric_limits<std::int32_t>::max() ? *s.births_count : *s.births_count + 1;
  }
  if (parity) b.parity_cat = *parity == 1 ? "1" : *parity == 2 ? "2" : "3_plus";
  // The first field present decides alone, even when it says no: a flag of 0 gives "no" whatever
  // the number fields hold.
  if (s.multiple_birth_flag) {
    b.multiple_birth = *s.multiple_birth_flag > 0 ? "yes" : "no";
  } else if (s.multiple_birth_number) {
    b.multiple_birth = *s.multiple_birth_number >= 2 ? "yes" : "no";
  } else if (s.births_count) {
    b.multiple_birth = *s.births_count >= 2 ? "yes" : "no";
  }
  b.maternal_age_birth = s.maternal_age;
  if (s.maternal_age) b.maternal_age_birth_group = maternal_age_band(*s.maternal_age);
  if (s.apgar_score_5min) {
    const std::int32_t a = *s.apgar_score_5min;
    // Zero is a real score here, so valid_birth_value is not used. A score outside 0 to 10 becomes
    // "unknown", while an absent one leaves the field empty.
    b.apgar_cat = a < 0 || a > 10 ? "unknown" : a <= 3 ? "0_3" : a <= 6 ? "4_6" : "7_10";
  }
}

}  // namespace ingest_flow
