# Wraps CMake. `make run` serves with the defaults; `make test` runs every
# test; `make kilnyard-artifacts` is this repository's own build contract.
BUILD_DIR ?= build
STATIC_DIR ?= build-static
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps test-deps build run test kilnyard-artifacts clean

all: build

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The server alone: tests are built by `make test`. An already configured
# tree is not configured again (ninja reruns CMake when a CMakeLists changes),
# so a built tree starts at once.
.PHONY: server
server: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kilnyard

run: server
	./$(BUILD_DIR)/kilnyard start

test: test-deps build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 1800

# A fully static release binary; needs neither root nor apt-get.
kilnyard-artifacts:
	cmake -S . -B $(STATIC_DIR) -DCMAKE_BUILD_TYPE=Release -DKILNYARD_STATIC=ON -DKILNYARD_TESTS=OFF
	cmake --build $(STATIC_DIR) -j $(JOBS) --target kilnyard
	mkdir -p kilnyard-artifacts
	cp $(STATIC_DIR)/kilnyard kilnyard-artifacts/kilnyard-linux-amd64

clean:
	rm -rf $(BUILD_DIR) $(STATIC_DIR) kilnyard-artifacts
