# Wraps CMake. `make run` serves with the defaults; `make test` runs every
# test, in a release build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer; `make tsan` runs the tests under
# ThreadSanitizer; `make tidy` runs clang-tidy; `make fuzz` runs every fuzz
# target for FUZZ_SECONDS; `make kilnyard-artifacts` is this repository's own
# build contract.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
TIDY_DIR ?= build-tidy
STATIC_DIR ?= build-static
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR ?= ON

CONFIGURE = cmake -S . -G Ninja -DKILNYARD_WERROR=$(WERROR)
# The server and the tests run without this make's own variables: make in a
# build would otherwise act as a sub-make of this one (a jobserver it cannot
# reach, "Entering directory" lines in every build's output).
NO_MAKE_ENV = env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u MAKEOVERRIDES
CTEST = $(NO_MAKE_ENV) ctest --output-on-failure -j $(JOBS) --timeout 1800

# Every sanitizer report ends the process that met it with a status no test
# expects (86; the server's own fatal exit is 1), so a unit test fails on it
# directly and an end-to-end test through its request failing or the report
# the test support finds in the server's log. Only the self-hosting test
# (label selfhost) is left to the release run: it compiles the whole project.
SAN_ENV = ASAN_OPTIONS=halt_on_error=1:exitcode=86:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:exitcode=86:print_stacktrace=1 \
	TSAN_OPTIONS=halt_on_error=1:exitcode=86:second_deadlock_stack=1
# ThreadSanitizer's shadow memory layout does not fit every address that a
# kernel with more ASLR entropy hands out ("unexpected memory mapping");
# without randomisation it always fits. The build runs the test programs too,
# to list their tests.
NO_ASLR = $(shell setarch -R true >/dev/null 2>&1 && echo setarch -R)

.PHONY: all deps test-deps build run test asan tsan tidy fuzz fuzz-build fuzz-check kilnyard-artifacts clean

all: build

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

build: deps
	$(CONFIGURE) -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The server alone: tests are built by `make test`. An already configured
# tree is not configured again (ninja reruns CMake when a CMakeLists changes),
# so a built tree starts at once.
.PHONY: server
server: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || $(CONFIGURE) -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kilnyard

run: server
	$(NO_MAKE_ENV) ./$(BUILD_DIR)/kilnyard start

test: test-deps build
	cd $(BUILD_DIR) && $(CTEST)
	$(MAKE) --no-print-directory asan
	$(MAKE) --no-print-directory fuzz-check

# Optimised enough to keep the end-to-end tests quick, with the debug
# information that sanitizer reports need for file and line. Warnings fail
# the release build only: GCC 12 warns falsely about instrumented code
# (-Wmaybe-uninitialized in std::function and std::variant,
# -Wmismatched-new-delete on Asio's coroutine frames).
SAN_CONFIGURE = cmake -S . -G Ninja -DKILNYARD_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo

asan: test-deps
	$(SAN_CONFIGURE) -B $(ASAN_DIR) -DKILNYARD_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && $(SAN_ENV) $(CTEST) -LE selfhost

tsan: test-deps
	$(SAN_CONFIGURE) -B $(TSAN_DIR) -DKILNYARD_SANITIZE=thread
	$(NO_ASLR) cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && $(SAN_ENV) $(NO_ASLR) $(CTEST) -LE selfhost

# clang-tidy reads the compile commands of a tree configured without
# precompiled headers (it cannot read GCC's); nothing is built there. Asio
# 1.74 enables coroutines for Clang only with libc++, so it is told that
# libstdc++'s <coroutine> will do.
tidy:
	@scripts/install-deps --tidy
	cmake -S . -G Ninja -B $(TIDY_DIR) -DCMAKE_BUILD_TYPE=Release -DKILNYARD_WERROR=OFF -DKILNYARD_BENCH=ON \
		-DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON
	run-clang-tidy -quiet -p $(TIDY_DIR) -j $(JOBS) \
		-extra-arg=-Wno-unknown-warning-option -extra-arg=-DBOOST_ASIO_HAS_CO_AWAIT=1 \
		'$(CURDIR)/(src|tests|bench)/.*\.cpp$$' '$(CURDIR)/main\.cpp$$'

# The fuzz targets (fuzz/*.cpp) in a Clang tree of their own, with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer. `make fuzz` runs each for
# FUZZ_SECONDS from a copy of its corpus and fails when any of them found
# something; the input is kept as $(FUZZ_DIR)/findings/<target>-*.
# `make fuzz-check`, part of `make test`, runs each for a few seconds.
FUZZ_TARGETS = $(sort $(basename $(notdir $(wildcard fuzz/*.cpp))))

fuzz-build: test-deps
	cmake -S . -G Ninja -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=clang++-14 -DKILNYARD_TESTS=OFF -DKILNYARD_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz

fuzz-check: fuzz-build
	cd $(FUZZ_DIR) && $(CTEST) -L fuzz

fuzz: fuzz-build
	@failed=""; for t in $(FUZZ_TARGETS); do \
		echo "== fuzz $$t for $(FUZZ_SECONDS)s"; \
		$(NO_MAKE_ENV) fuzz/run $(FUZZ_DIR) $$t $(FUZZ_SECONDS) || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz: findings in:$$failed (see $(FUZZ_DIR)/findings)"; exit 1; fi

# A fully static release binary; needs neither root nor apt-get.
kilnyard-artifacts:
	cmake -S . -B $(STATIC_DIR) -DCMAKE_BUILD_TYPE=Release -DKILNYARD_STATIC=ON -DKILNYARD_TESTS=OFF
	cmake --build $(STATIC_DIR) -j $(JOBS) --target kilnyard
	mkdir -p kilnyard-artifacts
	cp $(STATIC_DIR)/kilnyard kilnyard-artifacts/kilnyard-linux-amd64

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(TIDY_DIR) $(STATIC_DIR) $(FUZZ_DIR) kilnyard-artifacts
