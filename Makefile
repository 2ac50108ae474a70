# Thin driver over CMake.  Build trees: build/ (Release, g++ by default),
# build-san/ (AddressSanitizer + UndefinedBehaviorSanitizer, clang++ when
# present).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CXX_SAN ?= $(shell command -v clang++ >/dev/null 2>&1 && echo clang++ || echo g++)
FUZZ_SECONDS ?= 60

PREFIX ?= /usr/local

.PHONY: all build install test test-release test-san demo clean bench fuzz deps-test deps-bench deps-fuzz deps-demo

all: build

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

# The three programs, stripped, and their man pages into PREFIX (bin/,
# share/man/man1/).
install: build
	cmake --install build --prefix $(PREFIX) --strip

# The Debian packages each target needs, checked (and installed for root)
# by tools/deps.sh.
deps-test deps-bench deps-fuzz deps-demo:
	@tools/deps.sh $(@:deps-%=%)

test: deps-test test-release test-san

test-release: deps-test build
	cd build && ctest --output-on-failure --no-tests=error -j $(JOBS)

test-san: deps-test
	cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DD8_SANITIZE=ON -DCMAKE_CXX_COMPILER=$(CXX_SAN)
	cmake --build build-san -j $(JOBS)
	cd build-san && ctest --output-on-failure --no-tests=error -j $(JOBS)

# Only the program: a fresh machine needs nothing but the compiler and
# cmake for it.
demo: deps-demo
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS) --target d8tobmp
	@rm -rf demo-out && mkdir -p demo-out
	@cd demo-out && ../build/d8tobmp '../samples/*.*'; echo "d8tobmp '../samples/*.*' exit status: $$?"
	@echo "BMP files written to demo-out/ (files that are no D8 image, like the README, are skipped):"
	@ls -l demo-out

# libFuzzer targets (clang++), each run FUZZ_SECONDS on the seed corpus made
# by the project's own encoders, the kept corpus of longer runs
# (fuzz/corpus/<target>/), the saved crashers, the bundled samples and what
# earlier runs found.
FUZZ_TARGETS = plain arj arj_struct decode decode_fast main decode_diff block_diff bmp stream_diff api count plan png
fuzz: deps-fuzz
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DD8_SANITIZE=ON -DD8_FUZZ=ON -DD8_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-fuzz -j $(JOBS)
	build-fuzz/fuzz/mkcorpus build-fuzz/seeds
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t build-fuzz/artifacts/$$t; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  build-fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -dict=fuzz/d8.dict \
	    -artifact_prefix=build-fuzz/artifacts/$$t/ -print_final_stats=1 \
	    build-fuzz/corpus/$$t build-fuzz/seeds/$$t $$(test -d fuzz/corpus/$$t && echo fuzz/corpus/$$t) \
	    $$(test -d tests/crashers/$$t && echo tests/crashers/$$t) \
	    $$(case $$t in plain|arj|arj_struct|main) echo samples;; esac) 2>&1 | \
	    grep -E '^#[0-9]+ *DONE|^stat::number_of_executed_units|ERROR|SUMMARY|exiting' || true; \
	  if ls build-fuzz/artifacts/$$t/* >/dev/null 2>&1; then echo "fuzz_$$t found a failure: build-fuzz/artifacts/$$t/"; exit 1; fi; \
	done

# Benchmarks: Release build with the benchmark programs, then one table of
# every figure beside its peer (bench/run_bench.py).
bench: deps-bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DD8_BENCH=ON -DD8_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	python3 bench/run_bench.py build-bench

clean:
	rm -rf build build-san build-bench build-fuzz demo-out
