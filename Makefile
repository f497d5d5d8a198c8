# Thin wrapper around CMake + Ninja. Every target first installs the missing Debian packages.
JOBS    ?= $(shell nproc)
CMAKE   := cmake -G Ninja -Wno-dev
RELEASE := build/release
ASAN    := build/asan
TSAN    := build/tsan
BENCH   := build/bench
FUZZ    := build/fuzz
# TSan of g++ 12 cannot map its shadow memory under high ASLR entropy; run it without ASLR.
NOASLR  := setarch $(shell uname -m) -R
FUZZ_SECONDS ?= 60
# ccache hits across clones of the project in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# The builds of 'make test' treat warnings as errors; its normal build also builds the
# benchmarks, which it runs with --smoke among the tests.
TEST_BUILD   := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON
TEST_RELEASE := $(CMAKE) -S . -B $(RELEASE) $(TEST_BUILD) -DVORN_BUILD_BENCH=ON >/dev/null

.PHONY: all deps build test check-format check-headers test-release test-asan test-tsan run \
        bench fuzz format clean

all: build

deps:
	@scripts/install-deps

build: deps
	@$(CMAKE) -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

test-release: deps
	@$(TEST_RELEASE)
	@cmake --build $(RELEASE) -j $(JOBS)
	ctest --test-dir $(RELEASE) -j $(JOBS) --output-on-failure --no-tests=error

# The sanitizer trees build only what their tests run. The leak check's walk over dynamic TLS
# reads bogus ranges under this glibc once a library with TLS is loaded at run time (Mesa's
# driver), and its stop-the-world thread then crashes at exit; without the __tls_get_addr
# interception it does not walk them.
test-asan: deps
	@$(CMAKE) -S . -B $(ASAN) $(TEST_BUILD) -DVORN_SANITIZE=address >/dev/null
	@cmake --build $(ASAN) -j $(JOBS) --target vorn-tests
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0 \
	    UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --test-dir $(ASAN) -j $(JOBS) --output-on-failure --no-tests=error

test-tsan: deps
	@$(CMAKE) -S . -B $(TSAN) $(TEST_BUILD) -DVORN_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN) -j $(JOBS) --target vorn-tsan-tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	    $(NOASLR) ctest --test-dir $(TSAN) -j $(JOBS) --output-on-failure -L tsan --no-tests=ignore

# Every tracked source formatted as .clang-format says ('make format' fixes it).
check-format: deps
	@git ls-files '*.cc' '*.hh' | xargs clang-format --dry-run -Werror

# Every header of source/ compiles on its own (in the normal tree).
check-headers: deps
	@$(TEST_RELEASE)
	@cmake --build $(RELEASE) -j $(JOBS) --target vorn-check-headers

# The packages, the format and header checks, then the TSan build's threaded tests, the ASan+UBSan
# build's tests and the normal build's tests (with the benchmarks' smoke runs); at the end, the
# seconds each phase took, also when one failed.
TEST_PHASES := deps check-format check-headers test-tsan test-asan test-release
test:
	@rc=0; times=""; start=$$(date +%s%N); \
	for phase in $(TEST_PHASES); do \
	    t0=$$(date +%s%N); \
	    $(MAKE) --no-print-directory $$phase || rc=$$?; \
	    ms=$$(( ($$(date +%s%N) - t0) / 1000000 )); \
	    times="$$times$$(printf '  %-14s %5d.%d s' $$phase $$((ms / 1000)) $$((ms % 1000 / 100)))\n"; \
	    [ $$rc -eq 0 ] || { times="$$times  ($$phase failed)\n"; break; }; \
	done; \
	ms=$$(( ($$(date +%s%N) - start) / 1000000 )); \
	printf "\n== make test: time per phase\n$$times  %-14s %5d.%d s\n" total \
	    $$((ms / 1000)) $$((ms % 1000 / 100)); \
	exit $$rc

run: build
	@scripts/run-demo $(RELEASE)

bench: deps
	@$(CMAKE) -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF \
	    -DVORN_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BENCH) -j $(JOBS)
	@for b in $(BENCH)/bin/bench-*; do echo "== $$b"; $$b || exit 1; done

fuzz: deps
	@CC=clang CXX=clang++ $(CMAKE) -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DVORN_SANITIZE=address -DVORN_BUILD_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS)
	@for f in $(FUZZ)/bin/fuzz-*; do case $$f in *-replay) continue;; esac; \
	    name=$$(basename $$f | sed 's/^fuzz-//'); mkdir -p $(FUZZ)/corpus/$$name; \
	    echo "== $$f ($(FUZZ_SECONDS) s)"; \
	    $$f -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -malloc_limit_mb=512 \
	        $(FUZZ)/corpus/$$name fuzz/seeds/$$name || exit 1; done

format:
	@git ls-files '*.cc' '*.hh' | xargs clang-format -i

clean:
	rm -rf build
