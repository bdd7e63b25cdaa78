# Reference values of the Bayesian chain's convergence diagnostics: split R-hat (posterior's
# rhat_basic) and bulk effective sample size (posterior's ess_bulk) of a few draw series.
# Run from this folder:  Rscript make_convergence_reference.R
# Needs: scripts/setup.sh --with-r  (r-base-core, r-cran-posterior).
# Writes convergence_reference.csv (series, quantity, value): the draws of each series in order
# ("draw"), then its "rhat" and "ess_bulk" (NA where posterior gives none).
suppressPackageStartupMessages(library(posterior, warn.conflicts = FALSE))

set.seed(20260315)
ar1 <- function(n, phi) {
  x <- numeric(n)
  x[1] <- rnorm(1)
  for (t in 2:n) x[t] <- phi * x[t - 1] + rnorm(1)
  x
}
series <- list(
  iid_30 = rnorm(30),                                  # a chain that mixes well
  ar1_40 = ar1(40, 0.6),                               # correlated draws
  antithetic_30 = ar1(30, -0.7),                       # negatively correlated draws
  stuck_30 = 0.3 + cumsum(rnorm(30, sd = 0.005)),      # tiny random-walk steps from a start
  trend_45 = seq(-1, 1, length.out = 45) + rnorm(45, sd = 0.1),  # drifting
  ties_31 = round(rnorm(31), 1),                       # ties, odd count (middle draw dropped)
  short_7 = rnorm(7)
)

out <- list()
for (name in names(series)) {
  x <- series[[name]]
  out[[length(out) + 1]] <- data.frame(series = name, quantity = "draw", value = sprintf("%.17g", x))
  out[[length(out) + 1]] <- data.frame(series = name, quantity = c("rhat", "ess_bulk"),
                                       value = sprintf("%.17g", c(rhat_basic(x), ess_bulk(x))))
}
write.csv(do.call(rbind, out), "convergence_reference.csv", row.names = FALSE, quote = FALSE)
