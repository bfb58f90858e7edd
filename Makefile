BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_TIME ?= 60
CI_FUZZ_TIME ?= 10
# The sanitizer builds use clang: unoptimised objects build in half GCC's time with a
# precompiled header, and its ASan build carries the fuzz targets too.
SAN_CXX ?= clang++-19
SYMBOLIZER ?= /usr/lib/llvm-19/bin/llvm-symbolizer

.PHONY: deps build test test-asan test-tsan unit cluster kube-up kube-down demo bench fuzz format format-check tidy tidy-fix clean install release

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite (scripts/test.sh): the formatting check, the normal build and its tests, the
# same tests under ASan+UBSan, the naming check (over the ASan build's commands: clang's, with
# the fuzz targets, in batches), the unit tests under TSan, then each fuzz target briefly (as
# built by the ASan build). The control plane's Go build runs beside the C++ builds; the time of
# each stage is printed at the end.
test:
	@BUILD=$(BUILD) ASAN_BUILD=$(ASAN_BUILD) TSAN_BUILD=$(TSAN_BUILD) JOBS=$(JOBS) \
	  SAN_CXX=$(SAN_CXX) SYMBOLIZER=$(SYMBOLIZER) CI_FUZZ_TIME=$(CI_FUZZ_TIME) \
	  CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/test.sh

test-asan: deps
	@test -f $(ASAN_BUILD)/build.ninja || cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(SAN_CXX) -DCMAKE_BUILD_TYPE=Debug -DQUILLFEN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(abspath tests/lsan.supp):print_suppressions=0 ASAN_SYMBOLIZER_PATH=$(SYMBOLIZER) \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

# The unit tests under ThreadSanitizer: the log collector, the parallel access reviews and the
# connection's transport run work side by side, and the fakes serve from their own threads.
test-tsan: deps
	@test -f $(TSAN_BUILD)/build.ninja || cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(SAN_CXX) -DCMAKE_BUILD_TYPE=Debug -DQUILLFEN_TSAN=ON -DQUILLFEN_CLUSTER_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target unit_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(abspath tests/tsan.supp) external_symbolizer_path=$(SYMBOLIZER)" $(TSAN_BUILD)/tests/unit_tests --gtest_brief=1

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -R '^[A-Z]'

# Installs the executable (stripped) into $(PREFIX)/bin.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

# A release directory for `quillfen update` in $(DIST): make release VERSION=1.2.3
DIST ?= dist
release:
	@test -n "$(VERSION)" || { echo "usage: make release VERSION=x.y.z" >&2; exit 2; }
	@bash scripts/release.sh $(VERSION) $(DIST)

# The cluster suite alone (ctest starts and stops the control plane around it).
cluster: build
	cd $(BUILD) && ctest --output-on-failure -R '^cluster\.'

# A control plane to try things against by hand: KUBECONFIG=$(BUILD)/kube/cluster/admin.kubeconfig
kube-up: build
	@KUBE_BIN_DIR=$(abspath $(BUILD))/kube/bin bash scripts/kube-up.sh $(abspath $(BUILD))/kube/cluster

kube-down:
	@bash scripts/kube-down.sh $(abspath $(BUILD))/kube/cluster

CXX_SOURCES = find src tests tools bench fuzz -path tests/oauth -prune -o \( -name '*.cpp' -o -name '*.h' \) -print

format:
	$(CXX_SOURCES) | xargs clang-format -i

# Fails on any file clang-format would change; `make format` fixes them.
format-check: deps
	$(CXX_SOURCES) | xargs clang-format --dry-run --Werror

# The naming convention (.clang-tidy, readability-identifier-naming only) over every file the
# normal build compiles (src/ tests/ bench/ tools/) and the fuzz targets; fails on any name
# that breaks it. Needs the configured build's compile_commands.json.
tidy: deps $(BUILD)/build.ninja
	@bash scripts/tidy.sh $(BUILD) $(JOBS)

# Renames what `make tidy` finds, declarations and uses alike, then formats. Names the tool
# cannot fix (a keyword, a clash) are still reported: rename those by hand.
tidy-fix: deps $(BUILD)/build.ninja
	-@bash scripts/tidy.sh $(BUILD) $(JOBS) --fix
	$(MAKE) --no-print-directory format

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz build-release $(DIST)

# libFuzzer targets (clang), each run for FUZZ_TIME seconds.
fuzz: deps
	@bash scripts/fuzz.sh $(FUZZ_TIME)

# Benchmarks, built with the normal build: one table on standard output, the build's and the
# benchmarks' progress on standard error.
bench:
	@$(MAKE) --no-print-directory build >&2
	@bash scripts/bench.sh $(BUILD)

# The operator's journey against the bundled sandbox (grows as the commands land).
demo: build
	@bash scripts/demo.sh $(BUILD)
