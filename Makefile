# Velucast: the two commands a new user needs are `make demo` and `make test`.
BUILD ?= build
SANITIZE_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
NOVIEWER_BUILD ?= build-noviewer
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
# Warnings fail the build here, so that none creep in unseen; WERROR=OFF for another compiler.
WERROR ?= ON
# Any sanitizer finding ends the test that met it, and so fails the run.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/fuzz/lsan.supp

.PHONY: setup build test test-release test-sanitize test-noviewer test-fuzz demo bench install clean

setup:
	@bash scripts/setup-deps.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVELUCAST_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

# The whole suite in the release build, again with AddressSanitizer and UndefinedBehaviorSanitizer,
# the program's own tests in a build without the viewer, then every fuzz target for FUZZ_SECONDS.
test: test-release test-sanitize test-noviewer test-fuzz

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

test-sanitize: setup
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVELUCAST_SANITIZE=ON \
		-DVELUCAST_WERROR=$(WERROR) >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j$(JOBS)
	cd $(SANITIZE_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j$(JOBS)

# The libraries and their tests are the same as in the release build; only the program differs,
# so only the tests labelled "program" (those that run it) are built and run.
test-noviewer: setup
	@cmake -S . -B $(NOVIEWER_BUILD) -DCMAKE_BUILD_TYPE=Release -DVELUCAST_BUILD_VIEWER=OFF \
		-DVELUCAST_WERROR=$(WERROR) >/dev/null
	@cmake --build $(NOVIEWER_BUILD) -j$(JOBS) --target velucast driver_tests sh_run_tests web_export_tests
	cd $(NOVIEWER_BUILD) && ctest --output-on-failure -j$(JOBS) -L program

test-fuzz: setup
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug \
		-DVELUCAST_FUZZ=ON -DVELUCAST_BUILD_TESTS=OFF -DVELUCAST_BUILD_VIEWER=OFF \
		-DVELUCAST_WERROR=$(WERROR) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j$(JOBS)
	@bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

demo: build
	@bash scripts/demo.sh $(BUILD)

# The benchmark of bench/run.sh (installs Embree 3 for its reference program); takes minutes.
bench: setup
	bash bench/run.sh

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(NOVIEWER_BUILD) $(FUZZ_BUILD)
