# Reference values of the analysis engine's unpenalised two-part and Tweedie fits, from R.
# Run from this folder:  Rscript make_reference.R
# Needs: scripts/setup.sh --with-r  (r-base-core, r-cran-statmod, r-cran-sandwich).
#
# Reads model_ready_extract.csv: person-years of a synthetic model-ready cost table in the shape
# the analysis dataset builds (written by the test ReferenceExtract.DISABLED_WriteReferenceExtract
# of analysis_core_tests: 100 matched groups, seed 20260301). Writes reference.csv (model,
# component, feature, estimate, std_error; NaN for a column left out of the fit).
#
# The design is built here from the person-year fields, independently of the engine, by the same
# rules: intercept, exposed, sex_male, sex_other (code 2 the reference), birth_year and age at
# index with their missing flags (the means of the known values filled in), then one 0/1 column
# per level after the first of region, severity, diagnosis, cohabitation, ethnicity, parent
# education and parent socio group (absent values the level "unknown", levels in byte order).
# The outcome is the total cost of the person-year; clusters are family ids, a person-year
# without one a cluster of its own.
#
# Aliased columns are found as lm does (qr with tolerance 1e-7, the engine's rule), left out, and
# reported NaN. Each family is then fitted on its kept columns to full precision (epsilon 1e-15)
# and its standard errors are the cluster-robust sandwich without small-sample adjustment
# (vcovCL, type HC0, cadjust FALSE), the engine's robust covariance: rows with fit "mle".
#
# The Tweedie log-likelihood at p = 1.2, 1.5 and 1.8 (rows with fit "likelihood", feature
# "loglik": the log-likelihood as estimate, the dispersion as std_error) is the compound
# Poisson-Gamma sum itself, at the means of the maximum likelihood fit on the kept columns and the
# dispersion that maximises it: N ~ Poisson(mu^(2-p) / (phi (2-p))) gamma terms, each of shape
# (2-p)/(p-1) and scale phi (p-1) mu^(p-1), summed over every N = j whose term is within e^-40 of the
# largest.
#
# The two-part and lognormal log-likelihoods on every row (rows with fit "likelihood", component
# "all"), as the comparison's information criteria take them: see the end of the first section.
#
# The engine's Tweedie fit stops when no coefficient moves by 1e-6 or the deviance changes by
# less than 1e-6 of itself, which leaves its estimates about 1e-3 of a standard error from the
# maximum. Rows with fit "engine_rule" are the Tweedie fit by that same loop (start at the log
# mean, IRLS with step halving on the deviance, the same stopping rule and limit of 50 steps),
# with the same sandwich at its estimates (checked here against vcovCL at the maximum).
suppressPackageStartupMessages({
  library(statmod)
  library(sandwich)
})

# The design matrix, outcome and cluster labels of an extract.
read_extract <- function(path) {
  d <- read.csv(path, colClasses = "character", na.strings = "", check.names = FALSE, encoding = "UTF-8")
  fixed <- c("group_id", "exposure_group", "index_person_id", "person_id", "year", "index_date",
             "exposure_date", "exposed", "unexposed", "diagnosis_group", "severity", "sex",
             "birth_date", "region", "family_id", "mother_id", "father_id", "cohabitation_group",
             "ethnicity_group", "parent_education_group", "parent_socio_group")
  cost_columns <- setdiff(names(d), fixed)
  n <- nrow(d)
  y <- rep(0, n)
  for (c in cost_columns) y <- y + ifelse(is.na(d[[c]]), 0, as.numeric(d[[c]]))

  exposed <- as.numeric(d$exposed == "true")
  sex <- as.integer(d$sex)
  index_year <- as.integer(substr(d$index_date, 1, 4))
  birth <- as.integer(substr(d$birth_date, 1, 4))
  known <- !is.na(birth)
  mean_birth <- if (any(known)) sum(birth[known]) / sum(known) else 0
  mean_age <- if (any(known)) sum(index_year[known] - birth[known]) / sum(known) else 0
  X <- cbind(intercept = 1,
             exposed = exposed,
             sex_male = as.numeric(!is.na(sex) & sex == 1),
             sex_other = as.numeric(is.na(sex) | !(sex %in% c(1, 2))),
             birth_year = ifelse(known, birth, mean_birth),
             birth_year_missing = as.numeric(!known),
             age_at_index = ifelse(known, index_year - birth, mean_age),
             age_missing = as.numeric(!known))
  for (cov in list(c("region", "region_"), c("severity", "severity_"), c("diagnosis_group", "diagnosis_"),
                   c("cohabitation_group", "cohabitation_"), c("ethnicity_group", "ethnicity_"),
                   c("parent_education_group", "parent_education_"),
                   c("parent_socio_group", "parent_socio_"))) {
    v <- ifelse(is.na(d[[cov[1]]]), "unknown", d[[cov[1]]])
    levels <- sort(unique(v), method = "radix")  # byte order
    for (l in levels[-1]) {
      X <- cbind(X, as.numeric(v == l))
      colnames(X)[ncol(X)] <- paste0(cov[2], l)
    }
  }
  cluster <- ifelse(is.na(d$family_id), paste0("single:", seq_len(n)), d$family_id)
  list(X = X, y = y, cluster = cluster)
}

tight <- glm.control(epsilon = 1e-15, maxit = 200)
out <- list()
put <- function(model, component, fit, features, est, sds) {
  out[[length(out) + 1]] <<- data.frame(model = model, component = component, fit = fit, feature = features,
                                        estimate = sprintf("%.17g", est), std_error = sprintf("%.17g", sds))
}
fit_family <- function(model, component, x, yy, cl, family) {
  q <- qr(x, tol = 1e-7)
  kept <- sort(q$pivot[seq_len(q$rank)])
  xk <- x[, kept, drop = FALSE]
  fit <- glm(yy ~ xk - 1, family = family, control = tight)
  if (!fit$converged) stop(model, " ", component, " did not converge")
  se <- sqrt(diag(vcovCL(fit, cluster = cl, type = "HC0", cadjust = FALSE)))
  est <- rep(NaN, ncol(x))
  sds <- rep(NaN, ncol(x))
  est[kept] <- coef(fit)
  sds[kept] <- se
  put(model, component, "mle", colnames(x), est, sds)
  invisible(list(fit = fit, kept = kept))
}

# The log density of the compound Poisson-Gamma distribution, summed over the rows.
tweedie_loglik <- function(y, mu, p, phi) {
  lambda <- mu^(2 - p) / (phi * (2 - p))
  shape <- (2 - p) / (p - 1)
  scale <- phi * (p - 1) * mu^(p - 1)
  total <- -sum(lambda[y == 0])
  for (i in which(y > 0)) {
    mode <- y[i]^(2 - p) / (phi * (2 - p))
    j <- seq(max(1, floor(mode - 15 * sqrt(mode) - 30)), ceiling(mode + 15 * sqrt(mode) + 30))
    terms <- dpois(j, lambda[i], log = TRUE) + dgamma(y[i], shape = j * shape, scale = scale[i], log = TRUE)
    top <- max(terms)
    if (!(j[1] == 1 || terms[1] < top - 40) || !(terms[length(terms)] < top - 40)) stop("series window too short")
    total <- total + top + log(sum(exp(terms - top)))
  }
  total
}

# The log-likelihood at the dispersion that maximises it, and that dispersion.
tweedie_profile <- function(y, mu, p) {
  start <- sum((y - mu)^2 / mu^p) / length(y)
  o <- optimize(function(u) tweedie_loglik(y, mu, p, exp(u)), c(log(start) - 4, log(start) + 4), maximum = TRUE,
                tol = 1e-10)
  if (abs(o$maximum - log(start)) > 3.9) stop("the dispersion's maximum lies at the edge of the search")
  list(loglik = o$objective, phi = exp(o$maximum))
}

# The engine's sandwich: bread X'WX, meat of the cluster sums of w (y - mu) / mu x.
tweedie_sandwich_se <- function(x, y, beta, p, cl, floor = 1e-6) {
  mu <- exp(pmin(pmax(drop(x %*% beta), -30), 30))
  w <- pmax(floor, mu^(2 - p))
  bread <- crossprod(x, w * x)
  scores <- rowsum(w * (y - mu) / mu * x, cl, reorder = FALSE)
  v <- solve(bread, crossprod(scores)) %*% solve(bread)
  sqrt(diag(v))
}

tweedie_deviance <- function(y, mu, p) {
  m <- pmax(mu, 1e-12)
  a <- 1 - p
  b <- 2 - p
  sum(ifelse(y != 0, 2 * (y^b / (a * b) - y * m^a / a + m^b / b), 2 * m^b / b))
}

# The engine's Tweedie loop without a penalty, on the kept columns.
tweedie_engine_rule <- function(x, y, p, tol = 1e-6, maxit = 50, floor = 1e-6) {
  means <- function(b) {
    eta <- drop(x %*% b)
    list(eta = eta, mu = exp(pmin(pmax(eta, -30), 30)))
  }
  beta <- rep(0, ncol(x))
  beta[1] <- log(max(floor, sum(y) / max(length(y), 1)))
  current <- means(beta)
  d_old <- tweedie_deviance(y, current$mu, p)
  for (it in seq_len(maxit)) {
    w <- pmax(floor, current$mu^(2 - p))
    z <- current$eta + (y - current$mu) / current$mu
    full <- drop(solve(crossprod(x, w * x), crossprod(x, w * z)))
    step <- 1
    best <- full
    best_dev <- Inf
    d_new <- Inf
    nxt <- NULL
    for (trial in 0:11) {
      candidate <- if (trial == 0) full else beta + step * (full - beta)
      cm <- means(candidate)
      dc <- tweedie_deviance(y, cm$mu, p)
      finite <- is.finite(dc)
      if ((finite && (dc <= d_old || dc < best_dev)) || trial == 0) {
        best <- candidate
        nxt <- cm
        d_new <- dc
        if (finite && dc <= d_old) break
        if (finite) best_dev <- dc
      }
      step <- step * 0.5
    }
    delta <- max(abs(best - beta))
    rho <- if (is.finite(d_new) && is.finite(d_old)) abs(d_new - d_old) / max(abs(d_old), 1) else Inf
    beta <- best
    current <- nxt
    d_old <- d_new
    if (delta < tol || rho < tol) return(beta)
  }
  stop("the engine's Tweedie loop did not converge")
}

# ---- The synthetic extract -------------------------------------------------------------------
e <- read_extract("model_ready_extract.csv")
X <- e$X
y <- e$y
cluster <- e$cluster
positive <- y > 0
fit_family("two_part", "logit", X, as.numeric(positive), cluster, binomial())
fit_family("two_part", "gamma", X[positive, , drop = FALSE], y[positive], cluster[positive], Gamma("log"))
tw <- fit_family("tweedie p=1.2", "mean", X, y, cluster, tweedie(var.power = 1.2, link.power = 0))

xk <- X[, tw$kept, drop = FALSE]
at_mle <- tweedie_sandwich_se(xk, y, coef(tw$fit), 1.2, cluster)
vcl <- sqrt(diag(vcovCL(tw$fit, cluster = cluster, type = "HC0", cadjust = FALSE)))
if (max(abs(at_mle - vcl) / vcl) > 1e-8) stop("the engine's sandwich differs from vcovCL at the maximum")
rule <- tweedie_engine_rule(xk, y, 1.2)
est <- rep(NaN, ncol(X))
sds <- rep(NaN, ncol(X))
est[tw$kept] <- rule
sds[tw$kept] <- tweedie_sandwich_se(xk, y, rule, 1.2, cluster)
put("tweedie p=1.2", "mean", "engine_rule", colnames(X), est, sds)

for (p in c(1.2, 1.5, 1.8)) {
  q <- qr(X, tol = 1e-7)
  xp <- X[, sort(q$pivot[seq_len(q$rank)]), drop = FALSE]
  fit <- glm(y ~ xp - 1, family = tweedie(var.power = p, link.power = 0), control = tight)
  if (!fit$converged) stop("tweedie p=", p, " did not converge")
  profile <- tweedie_profile(y, fitted(fit), p)
  put(sprintf("tweedie p=%s", format(p)), "mean", "likelihood", "loglik", profile$loglik, profile$phi)
}

# Every model's log-likelihood covers the same rows, zero costs included (rows with fit
# "likelihood", component "all"): the two-part model is the logit part's Bernoulli log-likelihood
# (glm binomial) plus the Gamma log density of the positive costs at the maximum likelihood means
# and the shape that maximises it (std_error: the dispersion 1/shape); the lognormal hurdle is the
# same Bernoulli part plus the normal density of the log costs at the least-squares fit and its
# maximum likelihood variance (std_error), with the Jacobian -log y that puts it on the cost scale.
kept_of <- function(x) {
  q <- qr(x, tol = 1e-7)
  sort(q$pivot[seq_len(q$rank)])
}
logit_all <- glm(as.numeric(positive) ~ X[, kept_of(X), drop = FALSE] - 1, family = binomial(), control = tight)
if (!logit_all$converged) stop("the logit part did not converge")
bernoulli <- as.numeric(logLik(logit_all))
xp <- X[positive, , drop = FALSE]
xpk <- xp[, kept_of(xp), drop = FALSE]
yp <- y[positive]
gamma_all <- glm(yp ~ xpk - 1, family = Gamma("log"), control = tight)
mu <- fitted(gamma_all)
shape_score <- function(u) {
  nu <- exp(u)
  length(yp) * (log(nu) + 1 - digamma(nu)) + sum(log(yp)) - sum(yp / mu + log(mu))
}
shape <- exp(uniroot(shape_score, c(-20, 20), tol = 1e-14)$root)
gamma_ll <- sum(dgamma(yp, shape = shape, scale = mu / shape, log = TRUE))
put("two_part", "all", "likelihood", "loglik", bernoulli + gamma_ll, 1 / shape)
log_fit <- lm(log(yp) ~ xpk - 1)
sigma2 <- sum(residuals(log_fit)^2) / length(yp)
lognormal_ll <- sum(dnorm(log(yp), fitted(log_fit), sqrt(sigma2), log = TRUE)) - sum(log(yp))
put("lognormal", "all", "likelihood", "loglik", bernoulli + lognormal_ll, sigma2)
message("zero costs: ", sum(!positive), " of ", length(y), " rows")

write.csv(do.call(rbind, out), "reference.csv", row.names = FALSE, quote = FALSE, fileEncoding = "UTF-8")

# ---- The pipeline extract --------------------------------------------------------------------
out <- list()
e <- read_extract("pipeline_extract.csv")
X <- e$X
y <- e$y
cluster <- e$cluster
if (any(y <= 0)) stop("the pipeline extract was expected to have positive costs only")
gamma_fit <- fit_family("two_part", "gamma", X, y, cluster, Gamma("log"))
message("R's Gamma fit: ", gamma_fit$fit$iter, " iterations")
tw_pipeline <- fit_family("tweedie p=1.2", "mean", X, y, cluster, tweedie(var.power = 1.2, link.power = 0))
# How close to collinear the kept columns are: the condition number of the bread X'WX.
for (f in list(list("Gamma", gamma_fit), list("Tweedie p=1.2", tw_pipeline))) {
  xk <- X[, f[[2]]$kept, drop = FALSE]
  message("condition number of X'WX, ", f[[1]], ": ",
          sprintf("%.3g", kappa(crossprod(xk, f[[2]]$fit$weights * xk), exact = TRUE)))
}

# The elastic-net Gamma part on the kept columns (the aliased ones are left out, as in every fit):
# minimise D/2 + P over b = (b0, u - v), u, v >= 0, with the columns after the intercept centred
# (b0 takes up the shift; P is unchanged).
lambda <- 0.1
alpha <- 0.5
l1 <- lambda * alpha
l2 <- lambda * (1 - alpha)
q <- qr(X, tol = 1e-7)
kept <- sort(q$pivot[seq_len(q$rank)])
Xall <- X
X <- X[, kept, drop = FALSE]
p <- ncol(X)
centres <- c(0, colMeans(X[, -1, drop = FALSE]))
Xc <- sweep(X, 2, centres)
Xc[, 1] <- 1
objective <- function(b) {
  eta <- drop(Xc %*% b)
  sum(y * exp(-eta) - 1 - log(y) + eta) + l1 * sum(abs(b[-1])) + l2 / 2 * sum(b[-1]^2)
}
split <- function(theta) c(theta[1], theta[2:p] - theta[(p + 1):(2 * p - 1)])
smooth <- function(theta) {
  b <- split(theta)
  eta <- drop(Xc %*% b)
  sum(y * exp(-eta) - 1 - log(y) + eta) + l1 * sum(theta[-1]) + l2 / 2 * sum(b[-1]^2)
}
gradient <- function(theta) {
  b <- split(theta)
  eta <- drop(Xc %*% b)
  g <- drop(crossprod(Xc, 1 - y * exp(-eta)))
  g[-1] <- g[-1] + l2 * b[-1]
  c(g[1], g[-1] + l1, -g[-1] + l1)
}
start <- c(mean(log(y)), rep(0, 2 * (p - 1)))
best <- NULL
for (round in 1:20) {
  o <- optim(if (is.null(best)) start else best$par, smooth, gradient, method = "L-BFGS-B",
             lower = c(-Inf, rep(0, 2 * (p - 1))), control = list(maxit = 100000, factr = 1, pgtol = 0))
  if (!is.null(best) && best$value - o$value < 1e-12 * abs(o$value)) {
    best <- o
    break
  }
  best <- o
}
bc <- split(best$par)
b <- bc
b[1] <- bc[1] - sum(centres[-1] * bc[-1])  # back to the uncentred columns
value <- objective(bc)
# Its optimality: the gradient of the smooth part against the L1 subgradient.
eta <- drop(X %*% b)
score <- drop(crossprod(X, y * exp(-eta) - 1))
kkt <- c(abs(score[1]), ifelse(b[-1] != 0, abs(score[-1] - l2 * b[-1] - l1 * sign(b[-1])),
                               pmax(0, abs(score[-1]) - l1)))
message("elastic-net Gamma optimum: objective ", sprintf("%.12g", value), ", largest KKT violation ",
        sprintf("%.3g", max(kkt)))
est <- rep(NaN, ncol(Xall))
est[kept] <- b
put("two_part", "gamma", "elastic_net", colnames(Xall), est, rep(NaN, ncol(Xall)))
put("two_part", "gamma", "elastic_net", "objective", value, NaN)

# Feature names may hold commas (diagnosis chapters): that column is quoted.
write.csv(do.call(rbind, out), "pipeline_reference.csv", row.names = FALSE, quote = 4, fileEncoding = "UTF-8")
