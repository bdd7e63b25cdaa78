# Regenerates the reference values of the separation tests with R (glm binomial).
# Run from this folder:  Rscript make_separation_reference.R
# Writes separation_data.csv (one data set, three outcomes) and separation_reference.csv
# (outcome, quantity, term, value).
#
# Terms: intercept, age, sex, exposed, the four diagnosis groups of the exposed (diag_d is the
# exposed less the other three, so it is aliased), rare (three unexposed rows), x (a strong
# continuous predictor).
#   y_exposed: every exposed row and every rare row has a cost. No finite estimate for exposed,
#     diag_a, diag_b, diag_c and rare; the finite columns are those of the fit over the other rows.
#   y_groups:  the rows of diag_b, diag_c and rare all have a cost; exposed and diag_a keep finite
#     estimates.
#   y_steep:   a cost by a steep logistic in x: fitted probabilities within 1e-4 of 0 and 1, but
#     a finite maximum; the fit over all rows.
set.seed(20261216)
n <- 400
i <- seq_len(n)
age <- round(runif(n, 0, 10), 3)
sex <- rbinom(n, 1, 0.5)
exposed <- as.numeric(i %% 10 == 0)
group <- (i %/% 10) %% 4
diag_a <- as.numeric(exposed == 1 & group == 0)
diag_b <- as.numeric(exposed == 1 & group == 1)
diag_c <- as.numeric(exposed == 1 & group == 2)
diag_d <- as.numeric(exposed == 1 & group == 3)
rare <- as.numeric(i %in% c(7, 13, 101))
x <- round(rnorm(n, 0, 2), 4)
cost <- function(positive) ifelse(positive == 1, round(rgamma(n, shape = 2, scale = 50), 3) + 1, 0)

base <- rbinom(n, 1, plogis(0.3 - 0.15 * age + 0.4 * sex))
p1 <- base
p1[exposed == 1 | rare == 1] <- 1
p2 <- base
p2[exposed == 1 & group %in% c(0, 3)] <- rbinom(sum(exposed == 1 & group %in% c(0, 3)), 1, 0.6)
p2[diag_b == 1 | diag_c == 1 | rare == 1] <- 1
p3 <- rbinom(n, 1, plogis(-1 + 4 * x))

data <- data.frame(age = age, sex = sex, exposed = exposed, diag_a = diag_a, diag_b = diag_b, diag_c = diag_c,
                   diag_d = diag_d, rare = rare, x = x, y_exposed = cost(p1), y_groups = cost(p2),
                   y_steep = cost(p3))
write.csv(data, "separation_data.csv", row.names = FALSE, quote = FALSE)
data <- read.csv("separation_data.csv")

tight <- glm.control(epsilon = 1e-15, maxit = 200)
out <- list()
put <- function(outcome, fit) {
  s <- summary(fit)$coefficients
  out[[length(out) + 1]] <<- data.frame(outcome = outcome, quantity = "coef", term = rownames(s),
                                        value = sprintf("%.17g", s[, 1]))
  out[[length(out) + 1]] <<- data.frame(outcome = outcome, quantity = "se", term = rownames(s),
                                        value = sprintf("%.17g", s[, 2]))
}
data$ind <- as.numeric(data$y_exposed > 0)
put("y_exposed", glm(ind ~ age + sex, family = binomial(), control = tight,
                     data = data[data$exposed == 0 & data$rare == 0, ]))
data$ind <- as.numeric(data$y_groups > 0)
put("y_groups", glm(ind ~ age + sex + exposed + diag_a, family = binomial(), control = tight,
                    data = data[data$diag_b == 0 & data$diag_c == 0 & data$rare == 0, ]))
data$ind <- as.numeric(data$y_steep > 0)
steep <- glm(ind ~ x, family = binomial(), control = tight, data = data)
stopifnot(min(pmin(fitted(steep), 1 - fitted(steep))) < 1e-4)
put("y_steep", steep)
write.csv(do.call(rbind, out), "separation_reference.csv", row.names = FALSE, quote = FALSE)
