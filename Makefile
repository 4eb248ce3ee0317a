# Build, test and run the package from a project-local library (.lib).
R      ?= R
RSCRIPT ?= Rscript
LIB    := $(CURDIR)/.lib
export R_LIBS := $(LIB)

.PHONY: deps install test demo bench format clean

deps:
	@tools/install-deps.sh

install: deps
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --no-test-load --library=$(LIB) . >$(LIB)/install.log 2>&1 || \
	  { cat $(LIB)/install.log; exit 1; }

test: install
	$(RSCRIPT) tools/run-tests.R

demo: install
	$(RSCRIPT) demo/tovl.R

bench: install
	$(RSCRIPT) bench/run.R

format:
	clang-format -i $$(find src -name '*.cpp' -o -name '*.h')

clean:
	rm -rf $(LIB) src/*/*.o src/*.so src/*.o
