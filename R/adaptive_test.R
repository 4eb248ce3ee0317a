# adaptive_test(): the adaptive power-sum test from individual data (trait,
# features, covariates), by permutation of the residuals, by simulation of
# the scores, or by a parametric bootstrap of a binary trait.

#' Adaptive power-sum association test from individual data
#'
#' Tests a set of features (the columns of `G`, for example the variant
#' codings of a gene) for association with a trait `y`, adjusting for
#' `covariates`. The scores are \eqn{U_j = \sum_i G_{ij} (y_i - \hat
#' y_i)}{U_j = sum_i G[i, j] (y[i] - fit[i])}, \eqn{\hat y}{fit} being the
#' fit of the null model (intercept and covariates; linear regression for
#' `family = "gaussian"`, logistic for `"binomial"`). For each power g the
#' statistic is \eqn{\sum_j U_j^g}{sum_j U_j^g}, for `Inf` it is
#' \eqn{\max_j |U_j|}{max_j |U_j|}; the adaptive test takes the smallest of
#' their p-values. Power `Inf` is the largest unstandardised score: the
#' scores of common variants have the larger variances, so they dominate it
#' unless the scores are standardised (`standardize = TRUE`, the usual
#' max-|Z| test) or weighted.
#'
#' The null distribution comes from `n_null` draws by one of three routes.
#' `method = "permutation"` shuffles the residuals \eqn{y - \hat y}{y -
#' fit} against the covariate-adjusted features \eqn{\tilde G = (I - X
#' (X^T W X)^{-1} X^T W) G}{G~ = (I - X (X'WX)^-1 X'W) G} (through
#' [shuffle_null()]; the adjusted features give the same observed scores,
#' and their permuted scores no longer carry any dependence of the
#' features on the covariates, which would make the test conservative).
#' `method = "simulation"` draws \eqn{U \sim N(0, V)}{U ~ N(0, V)} (through
#' [simulate_null()]), where V is the covariance of U under the null model:
#' \eqn{\hat\sigma^2 G^T (I - H) G} for the linear model and \eqn{G^T W G -
#' G^T W X (X^T W X)^{-1} X^T W G}, \eqn{W = diag(\hat\mu (1 - \hat\mu))},
#' for the logistic model (W = I for the linear one). `method =
#' "bootstrap"`, for a binary trait, draws null traits \eqn{y^*_i \sim
#' Bernoulli(\hat\mu_i)}{y*[i] ~ Bernoulli(mu[i])} independently from the
#' fitted null model and scores them as \eqn{\tilde G^T (y^* - \hat\mu)}{G~'
#' (y* - mu)} (through [bootstrap_null()]): each subject keeps its own
#' variance \eqn{\hat\mu_i (1 - \hat\mu_i)}{mu[i] (1 - mu[i])}, and the
#' scores keep their discreteness. Scoring against the adjusted features
#' is the one-step form of refitting the null model to every drawn trait;
#' on a confounded design (n = 200, 1,200 data sets, B = 999,
#' data-raw/bootstrap_refit.R) the two gave the same type I error (0.0508
#' at 0.05, 0.0092 at 0.01) and p-values 0.002 apart on average. The
#' default, `"auto"`, is the bootstrap for `family = "binomial"` and
#' permutation for `"gaussian"`.
#'
#' @section P-values: One counting rule, "(1 + number at least as
#'   extreme) / (B + 1)", for every high-level test. With B = `n_null` null
#'   statistics, the p-value of power g is \eqn{(1 + \#\{b : |T_{bg}| \ge
#'   |T_g|\}) / (B + 1)}{(1 + #{b : |T0[b, g]| >= |T[g]|}) / (B + 1)}: the
#'   observed statistic ranks among itself and the B null ones, ties
#'   counted. A null statistic within a relative 1e-9 of the observed one
#'   counts as a tie: in discrete data (a binary trait, rare variants) many
#'   null statistics equal the observed one in exact arithmetic but differ
#'   from it in the last bits, as they are computed in another order; the
#'   rounding of a power sum is about 1e-15 relative, far below the
#'   tolerance, and distinct statistics of continuous data closer than 1e-9
#'   are too rare to matter. So no p-value is 0; the smallest possible
#'   p-value of one power is 1 / (B + 1). The adaptive p-value's floor is
#'   higher: null draws that are most extreme for some other power also
#'   reach the observed smallest p-value, so with several powers it is
#'   typically a few times 1 / (B + 1). Each
#'   null statistic gets its p-value by the same rule among the same B + 1
#'   values, and the adaptive p-value is the share of the B + 1 smallest
#'   p-values (the observed one included) that are at most the observed
#'   smallest p-value, ties counted. Counting the observed data among the
#'   B + 1 keeps the p-values valid (exactly so when the permuted residuals
#'   are exchangeable, as without covariates). The counts are formed by
#'   sorting, in doubles.
#'
#' @section Genotypes, weights and standardised scores: Features whose
#'   values all lie in \[0, 2\] (and every genotype source with `sets`) are
#'   taken as genotypes: allele counts or dosages. By default each such
#'   variant is counted in copies of its minor allele among the analysed
#'   subjects (a column with mean above 1 becomes 2 - g;
#'   `coding = genotype_coding(minor_allele = FALSE)` keeps the coding as
#'   given), variants are filtered by `filters` ([variant_filters()]: by
#'   default only variants without a minor allele or without an observed
#'   call are dropped), and the test adapts over
#'   two weightings of the scores as it adapts over powers (the family
#'   [weightings()]): the Beta(1, 25) density of the minor allele
#'   frequency, the field's usual rare-variant weights, and equal weights
#'   on minor-allele counts, under which common variants weigh the most.
#'   Every power's statistic is computed under both from the same null
#'   draws and the smallest p-value is taken over all of them, so the
#'   adaptive p-value stays exact; the result names the power and the
#'   weighting that gave it (`smallest`). One weighting alone (`weights =
#'   "beta"`, `NULL`, or numbers) gives the test of that weighting. A
#'   genotype outside \[0, 2\] is an error naming the variant;
#'   `genotype_coding(genotypes = FALSE)` takes the features as they are (no coding,
#'   filters or frequency weights). Each set reports the variants kept
#'   (`n_features`) and dropped (`n_dropped`), the alleles flipped
#'   (`n_flipped`), its minor allele count (`mac`, of observed calls) and
#'   carriers (`n_carriers`); a set the filters leave empty is a row of a
#'   scan saying so, not a failure of the scan.
#'
#'   With `weights`, feature j enters as \eqn{w_j G_j}{w[j] G[, j]}, so its
#'   score is \eqn{w_j U_j}{w[j] U[j]}; `"beta"` takes \eqn{w_j}{w[j]} as
#'   the Beta(`beta_shape1`, `beta_shape2`) density at the minor allele
#'   frequency of feature j (a monomorphic variant weighs 0). With
#'   `standardize = TRUE` each score is
#'   divided by its null standard deviation \eqn{\sqrt{V_{jj}}}{sqrt(V[j,
#'   j])} (before weighting), so the scores are z-scores; a feature
#'   without variation after adjusting for the covariates (a monomorphic
#'   variant) gets weight 0. Power 1 is then
#'   the burden test of the (weighted) scores, power 2 their sum of squares
#'   (a variance-component test), higher even powers lean towards the
#'   largest scores and `Inf` is the largest \eqn{|w_j Z_j|}{|w[j] Z[j]|}:
#'   with standardised scores the usual max-|Z| test, which is the more
#'   powerful choice when few features carry large effects. Without
#'   standardisation, features with more variance (common variants) weigh
#'   more in every power.
#'
#' @section Degenerate input: A trait that is constant given the
#'   covariates, a binary trait perfectly separated by them, and a power
#'   given twice are errors, raised before anything is drawn. An observed
#'   statistic that overflows to `Inf` (a power too high for the scores)
#'   gives a warning naming the power (and the set, in a scan).
#'
#' @section Subjects, missing values and covariates: `covariates` may be a
#'   numeric matrix or vector, or a data frame whose factors and character
#'   columns are expanded by [stats::model.matrix()]; or `y` may be a
#'   formula such as `y ~ age + sex`, read from `data`. The subjects of the
#'   trait (`names(y)`, or the row names of `data` or its column `id`) are
#'   matched to those of `G` (its row names, or a PLINK fileset's .fam IDs)
#'   by ID, in any order; subjects on one side only are dropped with a
#'   message naming the first. When neither side has IDs the orders are
#'   taken as the same; IDs on one side only are an error, as the orders
#'   could not be checked. Subjects with a missing trait or covariate are
#'   dropped, with a message saying how many, or are an error with
#'   `na_action = "fail"`.
#'
#' @section Conditional analysis: `condition` puts known signals into the
#'   null model of every set: variant IDs, read from the genotype source
#'   `G` (a matrix, a PLINK fileset or a VCF file) for the analysed
#'   subjects, or a numeric matrix with one row per subject (matched by
#'   ID, as `G`'s rows are, when it has row names; otherwise in the order
#'   of `y`). The conditioning genotypes are imputed as a set's are
#'   (`genotype_coding(missing = )`) but not filtered nor flipped to the minor allele: with the
#'   intercept in the model, 2 - g spans the same columns as g and leaves
#'   the fit as it is. They are covariates: the scores are those of the
#'   model with them, and every route (permutation, simulation,
#'   bootstrap) adjusts for them. A set's own copies of the conditioning
#'   variants (the same variant names; the column names of a matrix
#'   `condition`) are dropped from it before it is tested and named in the
#'   result ("conditioned_out"; in a scan's table the column
#'   `conditioned_out`); a set left with none is an empty set, a row of the
#'   scan saying so. Unknown IDs are an error naming them.
#'
#' @section Level under the defaults: Null scans under every default (early
#'   stopping, the [weightings()] family, tail estimation where the route has
#'   it): sets of 12 variants (8 with frequencies 0.004 to 0.02, and 0.05,
#'   0.1, 0.2, 0.4) on 500 subjects with covariates age and sex, tested
#'   against traits drawn without them; the confounding stratum, a covariate,
#'   shifts both the allele frequencies and the trait
#'   (data-raw/route_levels.R, whose CSV is kept beside it). Rejection rates
#'   at 0.05, 0.01 and 0.001, standard errors in brackets (over the traits,
#'   whose sets share their null fit); 20,000 null sets a row (10,000 with the
#'   stratum), of 40 traits (400 by simulation, 20 with the stratum); * marks
#'   the default route; sets the route check flags are left out (11,096 of
#'   the gamma trait's by simulation):
#'
#'   | trait | route | 0.05 | 0.01 | 0.001 |
#'   |---|---|---|---|---|
#'   | normal | permutation* | .0514 (.0014) | .01105 (.00081) | .00145 (.00029) |
#'   | normal | simulation | .0479 (.0015) | .00900 (.00066) | .00075 (.00019) |
#'   | gamma(4), not flagged | simulation | .0523 (.0023) | .01078 (.00113) | .00101 (.00037) |
#'   | gamma(4) | permutation* | .0506 (.0015) | .01095 (.00065) | .00120 (.00027) |
#'   | normal, stratum | permutation* | .0490 (.0021) | .01010 (.00097) | .00080 (.00022) |
#'   | binary, 20% cases | bootstrap* | .0493 (.0018) | .01040 (.00064) | .00120 (.00031) |
#'   | binary, 20 cases | bootstrap* | .0449 (.0018) | .00740 (.00056) | .00040 (.00013) |
#'   | binary, stratum | bootstrap* | .0470 (.0023) | .00940 (.00081) | .00080 (.00027) |
#'
#'   Permutation and the bootstrap hold the level on every design, the
#'   bootstrap with about 20 cases conservatively (the scores of rare variants
#'   among few cases are discrete, and the rank rule counts their ties).
#'   Simulation holds it for the normal trait at every level, its sets at the
#'   floor estimated in the tail over the family, and for the gamma trait
#'   in the sets the route check lets pass (score skewness below 0.5); with
#'   the check's former threshold of 1 those sets rejected 0.0116 at 0.01
#'   and 0.0016 at 0.001 (2 standard errors high). For a skewed trait
#'   permutation, the default, holds the level in every set. Before the
#'   simulated weightings of the family were drawn from the same scores, the
#'   normal trait gave 0.058 at 0.05.
#'
#' @section Choosing a route: Type I error of the routes on two binary
#'   designs, 4,000 null data sets each with B = 1999 (data-raw/binary_type1.R;
#'   Monte Carlo standard errors 0.0034, 0.0016 and 0.0005 at the three
#'   levels, the 0.001 column resting on about 4 expected rejections):
#'
#'   | design | scores | bootstrap | permutation | simulation |
#'   |---|---|---|---|---|
#'   | confounder, n = 1000 | unweighted | .046 .009 .0003 | .068 .015 .0005 | .046 .009 .0003 |
#'   | 6.6% cases, rare | z-scores | .047 .010 .0003 | .050 .012 .0005 | .093 .038 .0043 |
#'   | 6.6% cases, rare | Beta(1, 25) | .053 .011 .0008 | .055 .010 .0005 | .070 .023 .0023 |
#'
#'   (Rejection rates at 0.05, 0.01 and 0.001. The confounder shifts both
#'   allele frequencies and risk by 1 logit per standard deviation; the rare
#'   design has 1,000 subjects and 7 of its 10 variants below 2%.)
#'
#'   Permuting logistic residuals breaks the pairing of each subject's
#'   variance \eqn{\hat\mu_i (1 - \hat\mu_i)}{mu (1 - mu)} with its
#'   covariates, and fails when a covariate confounds; the normal null of
#'   the simulation route is poor in the tail when few carriers are cases.
#'   The bootstrap holds its level in both, and is the default for binary
#'   traits. The same holds under the defaults (`n_null = 1000`, Beta
#'   weights; 8,000 null data sets per row, [tovl_operating_characteristics]):
#'   at 0.05 the bootstrap gives 0.047 to 0.050 on all five binary rows,
#'   permutation 0.080 with the confounder, simulation 0.060 to 0.086 with
#'   rare variants and few cases. For a quantitative trait permutation is
#'   exact without covariates and holds its level with them; simulation,
#'   which is far cheaper, holds it for a trait near normal, but its normal
#'   null fails where the scores are skewed.
#'
#'   Two routes say at the call where they were measured to fail, with a
#'   message naming the route that holds (data-raw/route_guards.R: default
#'   calls, each null data set its own trait and genotypes, 10,000 per
#'   design; rejection rates at
#'   0.05, 0.01 and 0.001). The simulation route of a quantitative trait is
#'   flagged when a score's skewness, \eqn{\kappa_3 \sum_i \tilde g_{ij}^3 /
#'   (\sigma^2 \sum_i \tilde g_{ij}^2)^{3/2}}{k3 sum(g~^3) / (s2
#'   sum(g~^2))^(3/2)} (the residuals' third and second moments, the
#'   covariate-adjusted genotypes), passes 0.5: pooled over normal, gamma
#'   (shapes 16 and 4), exponential, chi-squared and Poisson (means 0.3
#'   and 3) traits at n = 100 (common variants), 500 and 1,000 (rare and
#'   common), the 118,937 sets below 0.5 gave 0.046, 0.0094 and 0.00098,
#'   no design more than 1.6 standard errors high at 0.05 and 0.01 and 2.4
#'   at 0.001 (a gamma trait of shape 16 on n = 500, 0.0016 below 0.3;
#'   the normal trait there 0.0011), the sets from 0.5 0.056, 0.016 and
#'   0.0029, from 0.5 to 0.75 already 0.051, 0.012 and 0.0018 (a
#'   chi-squared trait on n = 500, all sets: 0.073, 0.031 and 0.0078). The
#'   message names permutation, which holds the level of the gamma trait in
#'   every set (table above). Permutation of a binary trait is flagged when
#'   a score's permutation variance is more than 5% (in log ratio) off its
#'   variance under the logistic model, as when a covariate shifts both the
#'   allele frequencies and the risk (a covariate or a conditioning variant):
#'   over five strengths of such a covariate, the 17,597 sets below 5% gave
#'   0.051, 0.0105 and 0.00097, those from 5% to 10% 0.058, 0.014 and
#'   0.0007, from 10% to 30% 0.068 to 0.082, 0.014 to 0.022 and 0.0020 to
#'   0.0033. A scan gives one message for all its flagged sets.
#'
#'   Cost per draw at n = 2,000 subjects and 20 variants, one thread, 9
#'   powers (bench/bench-routes.R): simulation 6 µs, bootstrap 47 µs,
#'   permutation 56 µs. A counted p-value p needs about 10 / p draws; tail
#'   estimation ([importance_sampling()], `tails`) costs `pilot + draws`
#'   draws (1.2e5 by default) whatever p, for the simulation route from a
#'   normal mixture and for the bootstrap from tilted Bernoulli draws, each
#'   1.1 to 1.6 times a plain bootstrap draw (bench/bench-bootstrap-tails.R);
#'   permutation has no tail estimation. With a rare binary trait and rare
#'   variants the simulation route's estimate rests on the normal null that
#'   fails there: on the data set of data-raw/bootstrap_tails.R it is about
#'   200 times below the long plain bootstrap count, which the bootstrap's
#'   estimate matches.
#'
#' @section Related samples: With `kinship`, a subjects x subjects
#'   relationship matrix K (1 on the diagonal of outbred subjects, 0.5
#'   between parent and child and between full siblings, 0 between
#'   unrelated subjects; a pedigree's or a genomic relationship matrix), the
#'   null model is a mixed model with a polygenic effect \eqn{g \sim N(0,
#'   \sigma_g^2 K)}{g ~ N(0, s2g K)}. K is a base matrix or one of the
#'   Matrix package (sparse for family data); its dimnames are the subject
#'   IDs, matched to those of `G` as the trait's are, so it may list more
#'   subjects and in any order, and subjects dropped for a missing trait are
#'   dropped from it too; a subject without a row is an error saying how
#'   many. Without dimnames it must follow the order of `G`, which is
#'   allowed only when neither `G` nor the trait has IDs. It must be
#'   finite, symmetric (to 1e-8 of its largest entry) and positive
#'   semi-definite (no eigenvalue below -1e-8 times its largest diagonal
#'   entry). K is first divided by the mean of its diagonal, so that a
#'   matrix of kinship coefficients (diagonal 1/2) and the relationship
#'   matrix (diagonal 1), or any multiple of K, fit the same model: the
#'   same scores, p-values and variance components (\eqn{h^2}{h2} is on the
#'   scale of a relationship matrix). K is split into its connected
#'   components (families), and every step below is done family by family.
#'
#'   For `family = "gaussian"`, \eqn{y = X\beta + g + e}{y = X b + g + e},
#'   \eqn{e \sim N(0, \sigma_e^2 I)}{e ~ N(0, s2e I)}, fitted by REML:
#'   with \eqn{K = Q \Lambda Q^T}{K = Q L Q'} (one eigen decomposition),
#'   \eqn{V = \sigma^2 (h^2 K + (1 - h^2) I)}{V = s2 (h2 K + (1 - h2) I)}
#'   is diagonal after rotating y and X by \eqn{Q^T}{Q'}, and the REML
#'   profile of \eqn{h^2}{h2} (\eqn{\sigma^2 = \sigma_g^2 +
#'   \sigma_e^2}{s2 = s2g + s2e} profiled out) is maximised by
#'   [stats::optimize()] on \[0, 1\] after a grid, against the boundary
#'   \eqn{h^2 = 0}{h2 = 0}. With \eqn{P = V^{-1} - V^{-1} X (X^T V^{-1}
#'   X)^{-1} X^T V^{-1}}{P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1}, the
#'   scores are \eqn{U = \sigma^2 G^T P y}{U = s2 G'P y} and their
#'   covariance \eqn{\sigma^4 G^T P G}{s2^2 G'P G}, in the linear model's
#'   scale: at \eqn{h^2 = 0}{h2 = 0} they are its \eqn{G^T (y - \hat
#'   y)}{G'(y - fit)} and \eqn{\hat\sigma^2 G^T (I - H) G}{s2 G'(I - H)
#'   G}. An identity kinship gives the linear model's results bit for bit. For `family =
#'   "binomial"`, \eqn{logit(\mu) = X\beta + g}{logit(mu) = X b + g},
#'   \eqn{g \sim N(0, \tau K)}{g ~ N(0, tau K)}, fitted by penalised
#'   quasi-likelihood: the working trait \eqn{\tilde y = \eta + (y -
#'   \mu) / W}{Y = eta + (y - mu) / W}, \eqn{W = \mu (1 - \mu)}{W = mu (1
#'   - mu)}, has covariance \eqn{\Sigma = W^{-1} + \tau K}{S = W^-1 + tau
#'   K}, and \eqn{\tau}{tau} is updated by average-information REML until
#'   \eqn{\beta}{b} and \eqn{\tau}{tau} change by less than 1e-5
#'   (relative), held at 0 (the logistic model) where the update would make
#'   it negative. Then \eqn{U = G^T (y - \hat\mu)}{U = G'(y - mu)} and
#'   their covariance is \eqn{G^T P G}{G'P G}, P from \eqn{\Sigma}{S}.
#'
#'   Related subjects are not exchangeable, so permuting residuals, or the
#'   bootstrap's independent draws, would ignore their kinship: both are
#'   refused, and `method = "auto"` is the simulation of \eqn{U \sim N(0,
#'   V)}{U ~ N(0, V)}, valid under the fitted model, with its tail
#'   estimation (`tails`). The model is fitted once and every set (of a
#'   scan too) reuses it; across calls and jobs, fit it once with
#'   [null_model()] and pass the fit as `y`. The model keeps a whitening
#'   T with \eqn{T^T T}{T'T} the inverse covariance (up to the scale), and a set of m variants
#'   costs the product T G, \eqn{O(\sum_f n_f^2 m)}{O(sum n_f^2 m)} over
#'   families of \eqn{n_f}{n_f} subjects, \eqn{O(n^2 m)}{O(n^2 m)} for one
#'   dense kinship. The fit costs one eigen decomposition of each family
#'   (\eqn{O(n^3)}{O(n^3)} for a dense kinship of n subjects) for the
#'   linear model, and an inversion of \eqn{\Sigma}{S} per family per
#'   iteration for the logistic one (\eqn{O(n^3)}{O(n^3)} per iteration,
#'   dense). Measured (bench/bench-mixed.R with
#'   `TOVL_BENCH_MIXED_DENSE=2000,5000,10000`, reference BLAS, one thread per
#'   fit, four fits at once), for a dense kinship of 2,000, 5,000 and
#'   10,000 subjects: the linear fit 19 s, 285 s and 1,740 s, the logistic
#'   one 62 s and 567 s (to 5,000), a set of 20 variants 0.09 s, 0.5 s and
#'   2 s (58, 102 and 177 times the unrelated model's); for 10,000
#'   subjects in nuclear families: the fits 0.4 s and 0.8 s, a set 36 ms
#'   (2.6 times). A dense kinship of lower rank than its size (a genomic
#'   relationship of fewer variants than subjects) has one eigenvalue
#'   thousands of times over, and its eigen decomposition is far slower
#'   (not done after 38 minutes at 10,000). T of a dense kinship is n x n
#'   doubles (763 MB at n = 10,000, 2 MB for the families); forked workers
#'   share it, but on a multisession or cluster plan it travels with every
#'   block of sets.
#'
#'   Type I error under relatedness (data-raw/relatedness_type1.R): 300
#'   nuclear families of 4 to 6 (1,497 subjects), a null set of 10
#'   variants (frequencies 0.05 to 0.45) dropped through the families, a
#'   covariate, default powers and weights, B = 1999, 2,000 null data sets
#'   (Monte Carlo standard errors 0.0049 and 0.0022):
#'
#'   | trait | unrelated, simulation | unrelated, default route | kinship |
#'   |---|---|---|---|
#'   | quantitative, h2 = 0.5 | .123 .035 | .130 .036 | .053 .006 |
#'   | binary, h2 = 0.3 (liability), prevalence 0.2 | .086 .020 | .085 .020 | .063 .012 |
#'
#'   (Rejection rates at 0.05 and 0.01; the default route is permutation
#'   for the quantitative trait, the bootstrap for the binary one.) The
#'   linear mixed model holds its level. The logistic one removes most of
#'   the unrelated model's excess but stays slightly liberal: penalised
#'   quasi-likelihood underestimates the variance of a binary trait's
#'   family effects (here a median tau of 0.38 where the liability's
#'   polygenic variance is about 0.9 on the logit scale), so part of the
#'   relatives' correlation is left in the scores.
#'
#' @section Scans: A scan tests many feature sets against one null model,
#'   fitted once: `G` as a list of feature matrices, or `G` as one genotype
#'   source (a subjects x variants matrix, or a PLINK fileset opened by
#'   [plink_genotypes()]) with `sets` naming the variants of each set. The
#'   sets run as futures on the [future::plan()] the user set
#'   (sequential by default; multicore, multisession, a cluster of machines,
#'   a batch scheduler through future.batchtools); `cores = k` runs them on
#'   a local plan of k workers instead (forked where the platform allows).
#'   Under a multicore plan, and with `cores = k`, the scan forks its
#'   workers once and feeds them its blocks of sets, rather than forking
#'   the session for every block.
#'   Each worker uses one thread of the compiled code unless the option
#'   `Tovl.threads` is set. One number is drawn from the current generator
#'   to seed R's "L'Ecuyer-CMRG" generator, and set i runs on the i-th of
#'   its streams ([parallel::nextRNGStream()]), so the same seed gives the
#'   same results on every plan and number of workers. The caller's
#'   generator kind is kept.
#'
#'   On the permutation and bootstrap routes the sets share their null
#'   draws. The scan's sets fall into share groups of consecutive sets: as
#'   many as hold 2^22 values (subjects x variants) on average, at least
#'   one, whatever the plan, the chunk or the sets a checkpoint holds
#'   already. Every set of a group draws from the stream of the group's
#'   first set, and each permutation of the residuals (or bootstrap trait)
#'   is drawn once for the group's sets still drawing, their null scores
#'   coming from one product of their features with the draw. What this
#'   changes: the null statistics of a group's sets come from the same
#'   permutations or traits: they are correlated across sets (two sets of
#'   the same variants get the same null statistics), and so, a little,
#'   are the sets' p-values. Each set's p-value is exactly the one the set
#'   gets alone from that stream, so its distribution under the null, and
#'   its validity, are unchanged. In 100 null scans of 200 sets of 5-20
#'   variants (n = 400, rare and common variants, some in perfect LD,
#'   frequencies that follow a covariate; the defaults;
#'   `data-raw/shared_draws_level.R`) the permutation route (a skewed
#'   trait) rejected 0.0510, 0.0103 and 0.00080 of the sets at 0.05, 0.01
#'   and 0.001 (standard errors over the scans 0.0018, 0.0007, 0.00018),
#'   the bootstrap (a binary trait, 10% cases) 0.0485, 0.0103 and 0.00085
#'   (0.0015, 0.0007, 0.00021): within Monte Carlo error of the level, as
#'   the same scans drawing per set (0.0504, 0.0107, 0.00060 and 0.0482,
#'   0.0107, 0.00100). With
#'   `options(Tovl.share_draws = FALSE)` set before the scan, every set
#'   draws its own from its own stream, as the simulation route always
#'   does; only the time changes (`bench/bench-shared-draws.R`).
#'
#'   So a set tested inside a scan gets other null draws, and slightly
#'   other p-values, than the same set tested alone after the same
#'   [set.seed()]. To reproduce set i of a scan started by `set.seed(s)`
#'   alone, put the generator on its stream (with shared draws, the stream
#'   of its group's first set) and give it the draws the scan used (the
#'   column `n_null` of `as.data.frame(scan)`):
#'   \preformatted{set.seed(s)
#'   seed <- sample.int(.Machine$integer.max, 1L)
#'   RNGkind("L'Ecuyer-CMRG"); set.seed(seed)
#'   for (k in seq_len(i - 1)) .Random.seed <- parallel::nextRNGStream(.Random.seed)
#'   alone <- adaptive_test(y, G[, sets[[i]]], covariates, n_null = used)
#'   RNGkind("default")}
#'
#'   (A set credited by the stopping rule for a check it passed has the
#'   smaller adaptive p-value that the rule gives; see [early_stopping()].)
#'
#'   In a scan, and in a single test that leaves it unset, `n_null` is the
#'   most null draws a set may get: by default the draws come in rounds and
#'   a set stops as soon as its p-value is settled (see [early_stopping()]
#'   for the rule and why the p-values stay calibrated); `stopping = "none"`
#'   gives every set `n_null` draws. Sets from a
#'   genotype source are read a block of sets at a time on the worker, so a
#'   genome is never in memory at once. Missing genotypes (NA) are replaced
#'   by the mean of the variant's observed calls (`missing = "mean"`) or
#'   refused (`"error"`); the number imputed is reported per set.
#'
#'   Progress (sets done) is printed to the standard error in a
#'   non-interactive process (`Rscript`, a batch job), and signalled
#'   through progressr (sets and draws done) for [progressr::with_progress()]
#'   in a session; `control = scan_control(progress = FALSE)` or
#'   `options(Tovl.progress = FALSE)` silences it. A set that fails, or
#'   whose worker is lost (killed, out of memory), stops the scan with an
#'   error that names the set and keeps the class of the original
#'   condition; with `control = scan_control(on_error = "record")` the
#'   set's row holds the error's message and NA results instead. A scan
#'   can keep its finished sets in a checkpoint and resume after a crash,
#'   or run in parts joined by [combine_scans()] (see [scan_control()]).
#'
#' @param y The trait: a numeric vector, 0/1 for `family = "binomial"`; or
#'   a formula `trait ~ covariates` read from `data`; or a null model fitted
#'   once by [null_model()] (then without `covariates`, `family`, `data`,
#'   `id`, `na_action`, `condition` and `kinship`, which are the model's).
#' @param G The features: a numeric subjects x features matrix (row names
#'   the subject IDs, if any), or a list of such matrices for a scan; with
#'   `sets`, a genotype source ([genotype_sources]): such a matrix, a
#'   [plink_genotypes()] fileset or a [vcf_genotypes()] file, whose
#'   subjects are matched to the trait's by ID. NA marks a missing
#'   genotype.
#' @param covariates `NULL`, a numeric matrix (or vector) or a data frame
#'   of covariates with `length(y)` rows; an intercept is always included.
#' @param family `"gaussian"` (linear null model) or `"binomial"`
#'   (logistic).
#' @param powers Powers: positive whole numbers and `Inf` for the maximum,
#'   no power twice.
#' @param method `"auto"` (the bootstrap for a binary trait, permutation
#'   for a quantitative one, simulation with a `kinship`), `"permutation"`,
#'   `"simulation"` or `"bootstrap"` (binary traits only); see "Choosing a
#'   route" and "Related samples".
#' @param n_null Number of permutations or simulations, at least 1. By
#'   default a single test stops early, in rounds of up to 1e6 draws (a
#'   p-value at that floor says so; by simulation or the bootstrap a test
#'   still going after 1e4 draws is estimated by [importance_sampling()],
#'   down to p-values of 1e-8 and below); a single test given `n_null`
#'   draws all of them (with `stopping = "auto"`). For a scan of k sets, ten times
#'   the smallest power of ten N with 1 / (N + 1) below 0.05 / k, so that
#'   every set can reach the scan's Bonferroni threshold (with early
#'   stopping, sets far from it stop after the first round); a scan whose
#'   `n_null` cannot reach it warns. Rounds of draws too large to hold
#'   (above about 3 million rows of 9 statistics, 1 GiB) are streamed in
#'   bounded memory, drawn twice, with the same results and no null matrix
#'   in the result; a scan with `keep_null = TRUE` refuses, before drawing,
#'   a number whose null statistics would not fit in memory.
#' @param cores Number of local workers for a scan; 1 uses the current
#'   [future::plan()].
#' @param sets For a scan over one genotype source `G`: a named list with
#'   the column numbers or variant (column) names of each set, or a data
#'   frame with columns "set" and "variant".
#' @param keep_null Whether a scan keeps every set's null statistics
#'   ("null", "null_minp"); by default it keeps only the small results.
#' @param on_error,timeout Settings of [scan_control()], accepted here (with
#'   a message) for a release: give them as `control = scan_control(on_error
#'   = , timeout = )`.
#' @param control For a scan, a [scan_control()]: what a failed set does,
#'   a time limit per set, a checkpoint to resume from, the part of the
#'   scan to run, progress.
#' @param stopping `"auto"` (early stopping by [early_stopping()] for a
#'   scan and for a single test that leaves `n_null` unset, all `n_null`
#'   draws for a single test given it), `"none"`, or an [early_stopping()]
#'   rule.
#' @param weights `"auto"` (for genotypes the family [weightings()] of
#'   Beta(1, 25) and equal weights, none for other features), a
#'   [weightings()] family, or one weighting alone: `NULL` or `"none"` (no
#'   weights), `"beta"`, or one non-negative number per feature (the same
#'   for every set of a list of matrices; for a scan over a genotype source,
#'   a vector named by variant that covers every variant of the sets).
#' @param beta_shape1,beta_shape2 The shape parameters of the Beta density
#'   of `weights = "beta"` and of the default family; deprecated (with a
#'   message) in favour of [weightings()]'s.
#' @param standardize If `TRUE`, the scores are divided by their null
#'   standard deviations (z-scores).
#' @param data A data frame for the formula `y`.
#' @param na_action `"drop"` subjects with a missing trait or covariate
#'   (with a message), or `"fail"`.
#' @param id For a formula `y`: the name of the column of `data` holding
#'   the subject IDs (by default its row names, unless they are the
#'   automatic 1, 2, ...).
#' @param filters The variants a set keeps: a [variant_filters()] setting.
#' @param coding How the features are coded and imputed: a
#'   [genotype_coding()] setting.
#' @param missing,genotypes,minor_allele Kept for this release, with a
#'   message: give them to `coding = genotype_coding()`.
#' @param maf,mac,call_rate Kept for this release, with a message: give
#'   them to `filters = variant_filters()`.
#' @param tails Tail estimation by importance sampling for the simulation
#'   and bootstrap routes: `"auto"` (with early stopping, a set or single
#'   test still going after `switch_after` draws, or at the end of its last
#'   round, is estimated; see [importance_sampling()]), `"none"`, or an
#'   [importance_sampling()] setting (which also estimates a test without
#'   stopping outright). Estimated results hold "se" and
#'   "se.adaptive" beside the estimates, and their settings say so under
#'   "counting".
#' @param condition `NULL` (no conditioning), variant IDs of `G`, or a
#'   numeric subjects x variants matrix, added to the null model of every
#'   set as covariates; see "Conditional analysis".
#' @param kinship `NULL` (unrelated subjects) or a subjects x subjects
#'   relationship matrix (a base matrix, or a dense or sparse one of the
#'   Matrix package) with the subject IDs as dimnames: the null model is
#'   then a linear or logistic mixed model; see "Related samples".
#' @param per_variant If `TRUE`, each set's result also holds "variants":
#'   the single-variant score test of each variant it tested (see
#'   `as.data.frame(scan, level = "variant")` in [tovl_scan-methods]).
#' @return An object of class "tovl_test": a list with "scores" (U, after
#'   weights and standardisation), "statistic" and "p.value" (one per
#'   power, named after it, by the rule "(1 + number of null statistics at
#'   least as extreme) / (B + 1)"), "p.adaptive" (by the same rule),
#'   "null" (the B x powers matrix of null statistics), "null_minp" (the
#'   smallest p-value of each null statistic row), for genotypes
#'   "n_imputed" (missing calls imputed), "n_dropped", "n_flipped", "mac"
#'   and "n_carriers" (see above), under conditioning "conditioned_out"
#'   (the conditioning variants dropped from the set), and "settings": a
#'   list with the same fields for every test, "test" (`"individual data"`,
#'   `"summary statistics"`, `"grouped scores"` or `"meta-analysis"`),
#'   "method", "family" (the null model of individual data, otherwise
#'   `NA`), "n_null" (the draws
#'   used), "counting" (the counting rule in words), "powers",
#'   "n_subjects", "n_covariates", "n_features", "weights", "beta_shapes",
#'   "standardize", "inner_powers", "outer_powers", "abs", "coding",
#'   "condition" (the number and names of the conditioning columns),
#'   "n_studies" (of a meta-analysis), "model" (the null model's label, such
#'   as `"linear mixed null model"`) and "kinship" (the subjects and
#'   families of a mixed model's kinship) (`NA` or `NULL` where a test has no
#'   such setting). For a scan, a "tovl_scan": a list
#'   of such objects, one per set, without "null" and "null_minp" unless
#'   `keep_null`, with an [as.data.frame()] method giving one row per set.
#' @seealso [plot.tovl_test()], [adaptive_test_summary()],
#'   [adaptive_test_grouped()]
#' @export
#' @examples
#' set.seed(1)
#' d <- tovl_example
#' fit <- adaptive_test(d$y, d$G[, d$genes == "B"], d$covariates, n_null = 200)
#' fit
#' scan <- adaptive_test(d$y, d$G, d$covariates, method = "simulation",
#'                       n_null = 200, sets = split(colnames(d$G), d$genes))
#' as.data.frame(scan)
adaptive_test <- function(y, G, covariates = NULL,
                          family = c("gaussian", "binomial"),
                          powers = c(1:8, Inf),
                          method = c("auto", "permutation", "simulation", "bootstrap"),
                          n_null = NULL, cores = 1, sets = NULL,
                          keep_null = FALSE,
                          on_error = NULL, stopping = "auto", timeout = NULL,
                          weights = "auto", beta_shape1 = 1, beta_shape2 = 25,
                          standardize = FALSE, data = NULL,
                          na_action = c("drop", "fail"), id = NULL,
                          filters = variant_filters(), coding = genotype_coding(),
                          tails = "auto", condition = NULL, kinship = NULL, missing = NULL,
                          genotypes = NULL, minor_allele = NULL, maf = NULL, mac = NULL,
                          call_rate = NULL, per_variant = FALSE,
                          control = scan_control()) {
  fitted <- inherits(y, "tovl_null_model")
  if (fitted) {
    refuse_model_arguments(c(covariates = !is.null(covariates), family = !missing(family),
                             data = !is.null(data), na_action = !missing(na_action),
                             id = !is.null(id), condition = !is.null(condition),
                             kinship = !is.null(kinship)))
  }
  family <- if (fitted) y$family else match.arg(family)
  # The model says which routes it allows and which is its default.
  method <- model_route(if (fitted) y$model else null_kind(family, kinship), match.arg(method))
  options <- coding_options(filters, coding,
                            list(missing = missing, genotypes = genotypes,
                                 minor_allele = minor_allele, maf = maf, mac = mac,
                                 call_rate = call_rate))
  na_action <- match.arg(na_action)
  keep_null <- check_flag(keep_null)
  standardize <- check_flag(standardize)
  per_variant <- check_flag(per_variant)
  powers <- check_test_powers(powers)
  if (!missing(beta_shape1) || !missing(beta_shape2)) {
    message("beta_shape1 and beta_shape2 will be removed in a future release: use ",
            "weights = weightings(beta_shape1 = , beta_shape2 = ) for the family, or ",
            "weights = \"beta\" with them for the Beta weights alone")
  }
  study <- individual_study(individual_request(
    y, G, sets, covariates = covariates, family = family, data = data, na_action = na_action,
    id = id, condition = condition, kinship = kinship, filters = options$filters,
    coding = options$coding, weights = weights, beta_shapes = c(beta_shape1, beta_shape2),
    auto_weights = default_weightings(beta_shape1, beta_shape2)))
  jobs <- study$jobs
  plan <- null_plan(stopping, n_null, length(set_labels(jobs$sets)), jobs$is_scan, keep_null,
                    n_statistics(list(powers = powers, weights = study$weights)))
  fit <- study_fit(study)
  settings <- study_settings(study, fit, method, plan$n_null, powers, standardize = standardize,
                             tails = check_tails(tails, method, plan$rule))
  worker <- set_worker(individual_preparer(fit$model, settings, study$coding, per_variant),
                       settings, plan)
  result <- report_routes(run_sets(jobs$sets, cores, jobs$is_scan, worker,
                                   scan_control_of(control, on_error, timeout)))
  # A scan over a source with positions knows where its sets lie.
  if (!is.null(jobs$positions)) attr(result, "positions") <- jobs$positions
  if (per_variant) attr(result, "variant_positions") <- variant_positions(jobs)
  result
}

#' The function that makes the problem of one set of individual data. Made
#' here, not inside [adaptive_test()], so that what is shipped to workers
#' is its arguments and not the caller's frame.
#' @noRd
individual_preparer <- function(model, settings, coding, per_variant) {
  force(model)
  force(settings)
  force(coding)
  force(per_variant)
  function(g) individual_problem(g, model, settings, coding, per_variant)
}
