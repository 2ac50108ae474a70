# Thin driver over CMake.  Build trees: build/ (Release, g++ by default),
# build-san/ (AddressSanitizer + UndefinedBehaviorSanitizer, clang++ when
# present).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CXX_SAN ?= $(shell command -v clang++ >/dev/null 2>&1 && echo clang++ || echo g++)
FUZZ_SECONDS ?= 60

.PHONY: all build test test-release test-san demo clean bench fuzz

all: build

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

test: test-release test-san

test-release: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-san:
	cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DD8_SANITIZE=ON -DCMAKE_CXX_COMPILER=$(CXX_SAN)
	cmake --build build-san -j $(JOBS)
	cd build-san && ctest --output-on-failure -j $(JOBS)

demo: build
	@rm -rf demo-out && mkdir -p demo-out
	@cd demo-out && ../build/d8tobmp '../samples/*.d8'; echo "d8tobmp exit status: $$?"
	@cd demo-out && ../build/d8tobmp '../samples/*.arj' || true
	@echo "BMP files written to demo-out/:"; ls -l demo-out

clean:
	rm -rf build build-san build-bench build-fuzz demo-out
