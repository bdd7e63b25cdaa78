/*
 * Scores the two-part, Tweedie and lognormal models on held-out rows, over folds cut from one
 * seeded shuffle. In each fold the models still in play are fitted on the training rows and
 * measured on the test rows, and their metrics are added to running sums, which become means after
 * the loop. A failed fit takes only its own model (or its own power) out of the later folds. A
 * stop request ends the loop and keeps the folds already done.
 */
#include "semicontinuous_models/models/cross_validation.hpp"

#include "platform/chacha/chacha.hpp"
#include "semicontinuous_models/models/prediction.hpp"
#include "semicontinuous_models/utils/stop.hpp"

#include <numeric>

namespace semicontinuous_models {

namespace {

using K = CrossValidationError::Kind;

void add(FitMetrics& sum, const FitMetrics& m) {
  sum.rmse += m.rmse;
  sum.mae += m.mae;
  sum.rmsle += m.rmsle;
  sum.r2 += m.r2;
  sum.deviance += m.deviance;
}

// Handles the same fields as add: one missing here would be reported as a sum over the folds
// instead of a mean. The caller makes sure that d is above zero.
void divide(FitMetrics& sum, double d) {
  sum.rmse /= d;
  sum.mae /= d;
  sum.rmsle /= d;
  sum.r2 /= d;
  sum.deviance /= d;
}

}  // namespace

std::string CrossValidationError::to_string() const {
  auto inner = [&]() -> std::string {
    return std::visit(
        [](const auto& e) -> std::string {
          // The empty alternative has no to_string, so this choice must be made at compile time.
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>)
            return {};
          else
            return e.to_string();
        },
        cause);
  };
  switch (kind) {
    case K::InvalidInput:
      return "invalid model input: " + inner();
    case K::FoldCount:
      return "k-fold must be at least 2 and no more than the number of rows";
    case K::TwoPart:
      return "two-part fit failed: " + inner();
    case K::Tweedie:
      return "tweedie fit failed: " + inner();
    case K::Lognormal:
      return "log-normal fit failed: " + inner();
  }
  return {};
}

std::expected<CrossValidationResult, CrossValidationError> cross_validate_model(const ModelInput& input,
                                                                                std::span<const double> powers,
                                                                                const CrossValidationSettings& s,
                                                                                const CrossValidationSkip& skip) {
  if (auto ok = validate_model_input(input); !ok)
    return std::unexpected(CrossValidationError{K::InvalidInput, ok.error()});
  const std::size_t n = input.outcome.rows();
  const std::uint64_t k = s.folds;
  // The lower bound also keeps the width computation below from dividing by zero.
  if (k < 2 || k > n) return std::unexpected(CrossValidationError{K::FoldCount, {}});

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto rng = platform::chacha::chacha12_from_seed(s.seed);
  if (n > 1) rng.shuffle(std::span<std::size_t>(order));
  // Rounded up, so later folds can be smaller or empty. With n = 10 and k = 4 the width is 3 and
  // the folds hold 3, 3, 3 and 1 rows; with n = 6 and k = 4 the width is 2 and the fourth fold has
  // no rows.
  const std::size_t width = static_cast<std::size_t>((n + k - 1) / k);

  const Matrix& x = input.design;
  const std::span<const double> y = input.outcome.values();
  const std::span<const double> w = input.weights ? input.weights->values() : std::span<const double>();
  const bool has_labels = input.cluster_labels.has_value();
  const std::span<const std::uint64_t> labels =
      has_labels ? std::span<const std::uint64_t>(*input.cluster_labels) : std::span<const std::uint64_t>();

  // The folds' fits leave out their aliased columns silently: the in-sample fits report them.
  const AliasedWarningScope silent_folds(true);
  CrossValidationResult result;
  // Skipped powers get an entry too, so that positions here match both the power list and the skip
  // list.
  for (double p : powers) result.tweedie.push_back({p, {}, std::nullopt});
  auto skipped_power = [&](std::size_t i) { return i < skip.tweedie.size() && skip.tweedie[i]; };
  std::vector<bool> mask(n, false);
  for (std::uint64_t f = 0; f < k; ++f) {
    if (stop_requested()) break;
    const std::size_t start = static_cast<std::size_t>(f) * width;
    const std::size_t end = std::min(start + width, n);
    // A start at or past n would make the unsigned length below wrap around. Such a fold is not
    // counted as evaluated.
    if (start >= end) continue;
    const std::span<const std::size_t> test_rows(order.data() + start, end - start);
    // The mask is shared by all folds, so the previous fold's test rows must be cleared first.
    std::fill(mask.begin(), mask.end(), false);
    for (std::size_t r : test_rows) mask[r] = true;
    // The training and test sets are row lists over the one design; only the small
    // per-row vectors are gathered.
    const std::vector<std::size_t> train_rows = rows_outside_fold(mask, 0, n);
    const RowSet train = RowSet::list(train_rows);
    const RowSet test = RowSet::list(test_rows);
    const auto y_train = gather_by_index(y, train_rows);
    // The weights go to the two-part fit alone; the other two fits and the test metrics are not
    // given them.
    const auto w_train = w.empty() ? std::vector<double>() : gather_by_index(w, train_rows);
    const auto labels_train = has_labels ? gather_by_index(labels, train_rows) : std::vector<std::uint64_t>();
    std::optional<std::span<const std::uint64_t>> train_labels;
    // This is only a view, so labels_train has to live until the last fit of the fold.
    if (has_labels) train_labels = std::span<const std::uint64_t>(labels_train);
    const Matrix y_test = Matrix::column(gather_by_index(y, test_rows));

    if (!skip.two_part && !result.two_part_failure) {
      auto two_part =
          detail::fit_two_part_rows(x, train, y_train, w_train, train_labels, s.two_part, input.column_names);
      if (two_part) {
        const auto tp =
            detail::predict_two_part_rows(two_part->logit_coefficients, two_part->gamma_coefficients, x, test);
        add(result.two_part, compute_fit_metrics(y_test, tp.prediction));
      } else {
        result.two_part_failure = CrossValidationError{K::TwoPart, two_part.error()};
      }
    }

    for (std::size_t i = 0; i < result.tweedie.size(); ++i) {
      auto& entry = result.tweedie[i];
      if (skipped_power(i) || entry.failure) continue;
      // The negated form also refuses a NaN power, while 1 and 2 themselves pass. A bad power
      // becomes the failure of its own entry and does not end the call.
      if (!(entry.power >= 1.0 && entry.power <= 2.0)) {
        entry.failure = CrossValidationError{K::Tweedie, TweedieError{TweedieError::Kind::InvalidPower}};
        continue;
      }
      auto tw = detail::fit_tweedie_rows(x, train, y_train, train_labels, entry.power, s.tweedie, input.column_names);
      if (!tw) {
        entry.failure = CrossValidationError{K::Tweedie, tw.error()};
        continue;
      }
      const Matrix mu = Matrix::column(detail::predict_tweedie_rows(tw->coefficients, x, test));
      add(entry.metrics, compute_fit_metrics(y_test, mu, entry.power));
    }

    if (!skip.lognormal && !result.lognormal_failure) {
      auto ln = detail::fit_lognormal_rows(x, train, y_train, train_labels, s.lognormal, input.column_names);
      if (ln) {
        const Matrix ln_pred = Matrix::column(detail::predict_lognormal_rows(*ln, x, test));
        add(result.lognormal, compute_fit_metrics(y_test, ln_pred));
      } else {
        result.lognormal_failure = CrossValidationError{K::Lognormal, ln.error()};
      }
    }
    // Counted even when a fit failed in this fold. A model without a failure at the end has been
    // summed exactly this many times, so one divisor serves them all.
    ++result.folds_evaluated;
  }
  // A stop before the first fold leaves the count at 0; the metrics then keep their initial values
  // and nothing is divided by zero.
  if (result.folds_evaluated > 0) {
    const double d = saturating_count(result.folds_evaluated);
    divide(result.two_part, d);
    divide(result.lognormal, d);
    for (auto& entry : result.tweedie) divide(entry.metrics, d);
  }
  return result;
}

}  // namespace semicontinuous_models
