# Build, test and run the package from a project-local library (.lib).
R      ?= R
RSCRIPT ?= Rscript
LIB    := $(CURDIR)/.lib
export R_LIBS := $(LIB)

.PHONY: deps install test demo bench format clean check-asan check-valgrind

deps:
	@tools/install-deps.sh

install: deps
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-test-load --library=$(LIB) . >$(LIB)/install.log 2>&1 || \
	  { cat $(LIB)/install.log; exit 1; }

test: install
	$(RSCRIPT) tools/run-tests.R

demo: install
	$(RSCRIPT) demo/tovl.R

# Every bench/bench-*.R script prints a table and writes a CSV to bench/results/.
bench: install
	@mkdir -p bench/results
	@for f in bench/bench-*.R; do $(RSCRIPT) $$f || exit 1; done

# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
check-asan: deps
	tools/check-sanitizers.sh

# The test suite under valgrind's memcheck (slow: for releases).
check-valgrind: install
	tools/check-valgrind.sh

format:
	clang-format -i $$(find src -name '*.cpp' -o -name '*.h')

clean:
	rm -rf $(LIB) src/*/*.o src/*.so src/*.o
