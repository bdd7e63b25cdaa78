# Regenerates the reference values of the cost-model tests with R (glm, lm, statmod, sandwich).
# Run from this folder:  Rscript make_reference.R
# Needs: scripts/setup.sh --with-r  (r-base-core, r-cran-statmod, r-cran-sandwich).
# Writes data.csv (the synthetic data set) and reference.csv (model, quantity, term, value).
suppressPackageStartupMessages({
  library(statmod)
  library(sandwich)
})

set.seed(20260214)
n <- 300
x1 <- rnorm(n)
x2 <- runif(n)
x3 <- rbinom(n, 1, 0.4)
cluster <- sample(1:40, n, replace = TRUE)
positive <- rbinom(n, 1, plogis(-0.2 + 0.8 * x1 - 0.5 * x3))
mu <- exp(1 + 0.3 * x1 + 0.7 * x2 - 0.4 * x3)
y <- ifelse(positive == 1, rgamma(n, shape = 2, scale = mu / 2), 0)
data <- data.frame(cluster = cluster, x1 = x1, x2 = x2, x3 = x3, y = y)
write.csv(data.frame(cluster = cluster, x1 = sprintf("%.17g", x1), x2 = sprintf("%.17g", x2),
                     x3 = x3, y = sprintf("%.17g", y)),
          "data.csv", row.names = FALSE, quote = FALSE)
# Re-read so that R fits exactly the values the tests read.
data <- read.csv("data.csv")
data$ind <- as.numeric(data$y > 0)
pos <- data[data$y > 0, ]

terms <- c("intercept", "x1", "x2", "x3")
out <- list()
put <- function(model, quantity, values) {
  out[[length(out) + 1]] <<- data.frame(model = model, quantity = quantity, term = terms,
                                        value = sprintf("%.17g", as.numeric(values)))
}
tight <- glm.control(epsilon = 1e-15, maxit = 200)

fit_and_put <- function(model, fit, cl) {
  put(model, "coef", coef(fit))
  put(model, "se_hc0", sqrt(diag(vcovHC(fit, type = "HC0"))))
  put(model, "se_cluster", sqrt(diag(vcovCL(fit, cluster = cl, type = "HC0", cadjust = FALSE))))
}

logit <- glm(ind ~ x1 + x2 + x3, family = binomial(), data = data, control = tight)
fit_and_put("logit", logit, data$cluster)

gamma <- glm(y ~ x1 + x2 + x3, family = Gamma("log"), data = pos, control = tight)
fit_and_put("gamma", gamma, pos$cluster)

for (p in c(1.2, 1.5)) {
  tw <- glm(y ~ x1 + x2 + x3, family = tweedie(var.power = p, link.power = 0), data = data,
            control = tight)
  fit_and_put(sprintf("tweedie_%.1f", p), tw, data$cluster)
}

ln <- lm(log(y) ~ x1 + x2 + x3, data = pos)
fit_and_put("lognormal", ln, pos$cluster)
out[[length(out) + 1]] <- data.frame(model = "lognormal", quantity = "smearing", term = "all",
                                     value = sprintf("%.17g", mean(exp(residuals(ln)))))

# Ridge on the log scale, intercept unpenalised: the closed form (X'X + lambda D)^-1 X'l.
X <- cbind(1, pos$x1, pos$x2, pos$x3)
D <- diag(c(0, 1, 1, 1))
put("lognormal_ridge_2", "coef", solve(t(X) %*% X + 2 * D, t(X) %*% log(pos$y)))

write.csv(do.call(rbind, out), "reference.csv", row.names = FALSE, quote = FALSE)
