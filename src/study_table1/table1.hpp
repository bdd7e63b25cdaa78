#pragma once
// Table 1 statistics: baseline characteristics by group, each group compared with one reference
// group by the standardised mean difference (SMD). A pure computation over columns held in
// memory; optional per-row weights turn every statistic into its weighted form.
//
// Statistics, per group (w = the row's weight, 1 without weights; sums in ascending row order):
//   mean      Σw·x / Σw (exactly 0 when Σw <= 0)
//   std_dev   sqrt(S · (W / (W² − Σw²))) with S = Σw·(x − mean)², W = Σw; absent when
//             W² − Σw² <= 0; without weights the sample SD with divisor n − 1 (absent for one
//             value); a negative or NaN variance is raised to 0
//   q1, median, q3   inverse of the weighted empirical distribution function, no interpolation:
//             the first value (ascending, IEEE total order) whose running weight reaches
//             p · Σw; without weights the ceil(n·p)-th smallest value (at least the first)
//   proportion  count / denominator; the denominator counts absent values only when they form
//             the missing category
// SMD of a group g against the reference group r (the reference's own SMD is 0):
//   continuous   (mean_g − mean_r) / sqrt((sd_g² + sd_r²) / 2)
//   categorical  (p_g − p_r) / sqrt((p_g(1 − p_g) + p_r(1 − p_r)) / 2), per category, each
//                category on its own (not the multivariate SMD over all categories)
// Absent whenever an ingredient is absent or the pooled variance is not greater than 0.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace study_table1 {

// One optional double per row; absent = missing. Any double counts as present, NaN included.
struct ContinuousColumn {
  std::string name;
  std::vector<std::optional<double>> values;
};

// One optional text per row, dictionary-encoded: `codes[i]` indexes `levels`, or is kMissing.
// Millions of rows share a handful of texts, so rows hold 4-byte codes instead of strings.
// Equal texts may appear as different levels; they merge into one category.
struct CategoricalColumn {
  static constexpr std::uint32_t kMissing = 0xFFFFFFFFu;
  std::string name;
  std::vector<std::string> levels;
  std::vector<std::uint32_t> codes;

  std::size_t size() const noexcept { return codes.size(); }
  // Builds the encoded column from plain optional texts (tests and small callers).
  static CategoricalColumn from_texts(std::string name, const std::vector<std::optional<std::string>>& values);
};

// The caller keeps ownership; `groups` views texts that outlive the call.
struct Table1Input {
  std::vector<std::string_view> groups;  // one label per row
  std::vector<ContinuousColumn> continuous;
  std::vector<CategoricalColumn> categorical;
  std::optional<std::vector<double>> weights;
};

struct Table1Options {
  std::string missing_label = "(missing)";
  std::optional<std::string> reference_group;  // absent: the first label in byte order
  bool include_missing_categorical = true;
};

struct ContinuousSummaryRow {
  std::string variable;
  std::string group;
  bool is_weighted = false;
  std::uint64_t n_non_missing = 0;
  std::uint64_t n_missing = 0;
  std::optional<double> mean;
  std::optional<double> std_dev;
  std::optional<double> median;
  std::optional<double> q1;
  std::optional<double> q3;
  std::optional<double> smd_vs_reference;
  bool operator==(const ContinuousSummaryRow&) const = default;
};

struct CategoricalSummaryRow {
  std::string variable;
  std::string category;
  std::string group;
  bool is_weighted = false;
  double count = 0.0;
  double denominator = 0.0;
  std::optional<double> proportion;
  std::optional<double> smd_vs_reference;
  bool operator==(const CategoricalSummaryRow&) const = default;
};

struct Table1Result {
  std::vector<std::string> groups;  // distinct labels, ascending bytes
  std::string reference_group;
  std::vector<ContinuousSummaryRow> continuous;    // per column, one row per group
  std::vector<CategoricalSummaryRow> categorical;  // per column, categories outer, groups inner
};

struct Table1Error {
  enum class Kind : std::uint8_t {
    EmptyInput,
    EmptyGroup,
    WeightsLengthMismatch,
    NegativeWeight,
    ContinuousLengthMismatch,
    CategoricalLengthMismatch,
    ReferenceGroupNotFound,
    Csv,
    Io,
  };
  Kind kind = Kind::EmptyInput;
  std::uint64_t row = 0;     // EmptyGroup, NegativeWeight
  std::uint64_t length = 0;  // the weights' or the column's length
  std::uint64_t rows = 0;    // the number of rows
  double weight = 0.0;       // NegativeWeight
  std::string name;          // column name or requested reference group
  std::string detail;        // Csv, Io: the underlying error's text
  bool operator==(const Table1Error&) const = default;

  static Table1Error of(Kind kind) {
    Table1Error e;
    e.kind = kind;
    return e;
  }
};

// "input has no rows", "group at row {row} is empty", ... (exact texts).
std::string table1_error_message(const Table1Error& error);

// The first input fault, in the order: no rows, blank group label, weights length, negative
// weight (sign bit set, -0 included), continuous length, categorical length.
std::optional<Table1Error> validate_table1_input(const Table1Input& input);

// Validates, then computes every statistic; never a partial result.
std::expected<Table1Result, Table1Error> build_table1(const Table1Input& input, const Table1Options& options);

// (a + b) / 2, halved first where the sum could overflow. For the continuous SMD a and b are
// the squared standard deviations; for the categorical one they are p(1 − p).
double pooled_variance_of(double a, double b) noexcept;

// The weighted quantile at level p of (value, weight) pairs (see the header comment); absent
// when the summed weight is not greater than 0.
std::optional<double> weighted_quantile(std::vector<std::pair<double, double>> pairs, double p);

}  // namespace study_table1
