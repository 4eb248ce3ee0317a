# Build, test and run the package from a project-local library (.lib).
R      ?= R
RSCRIPT ?= Rscript
LIB    := $(CURDIR)/.lib
CHECK_DIR := $(CURDIR)/.check
export R_LIBS := $(LIB)

.PHONY: deps install test demo bench docs check format format-check lint clean \
        check-asan check-tsan check-valgrind check-slurm

deps:
	@tools/install-deps.sh

install: deps
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-test-load --library=$(LIB) . >$(LIB)/install.log 2>&1 || \
	  { cat $(LIB)/install.log; exit 1; }

test: install
	$(RSCRIPT) tools/run-tests.R

# A scan on a one-node Slurm cluster that the test starts on loopback (as
# root, with Debian's slurm-wlm and munge; skipped otherwise), against the
# package installed in .lib (installed first when it is not there).
check-slurm:
	@test -d $(LIB)/Tovl || $(MAKE) install
	$(RSCRIPT) tools/run-tests.R tests/slurm

demo: install
	$(RSCRIPT) demo/tovl.R

# Every bench/bench-*.R script prints a table and writes a CSV to bench/results/.
bench: install
	@mkdir -p bench/results
	@for f in bench/bench-*.R; do $(RSCRIPT) $$f || exit 1; done

# man/ and NAMESPACE from the roxygen comments in R/, read from the installed
# package; install again afterwards when NAMESPACE changed.
docs: install
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'

# R CMD check of the built tarball, vignette built by R CMD build and built
# again by the check: no ERROR, no WARNING (NOTEs are explained in
# cran-comments.md). NOT_CRAN makes its test run compare the snapshots.
# CHECK_ARGS adds options of R CMD check (CI passes --no-tests: its suite has
# just run on the same sources).
CHECK_ARGS ?=
check: deps
	@rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)
	cd $(CHECK_DIR) && $(R) CMD build $(CURDIR) >build.log 2>&1 || \
	  { cat $(CHECK_DIR)/build.log; exit 1; }
	cd $(CHECK_DIR) && _R_CHECK_FORCE_SUGGESTS_=false NOT_CRAN=true $(R) CMD check --no-manual $(CHECK_ARGS) Tovl_*.tar.gz
	@! grep -E '^Status: .*(ERROR|WARNING)' $(CHECK_DIR)/Tovl.Rcheck/00check.log

# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer, in a
# GCC build and, when clang is installed, a clang build.
check-asan: deps
	tools/check-sanitizers.sh

# The threaded routines' tests under ThreadSanitizer.
check-tsan: deps
	tools/check-tsan.sh

# The test suite under valgrind's memcheck (slow: for releases).
check-valgrind: install
	tools/check-valgrind.sh

# The package's C and C++ sources and the compiled test and bench fixtures.
FORMATTED = $(shell find src tests/testthat/fixtures bench/fixtures \
              -name '*.c' -o -name '*.cpp' -o -name '*.h')

format:
	clang-format -i $(FORMATTED)

# Fails, listing the lines, when any source differs from its formatted form.
format-check:
	clang-format --dry-run -Werror $(FORMATTED)

# The R style check: lintr with the settings of .lintr (tools/lint.R).
lint: deps
	$(RSCRIPT) tools/lint.R

clean:
	rm -rf $(LIB) $(CHECK_DIR) .lib-asan .lib-tsan src/*/*.o src/*.so src/*.o
