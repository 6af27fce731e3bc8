# Two commands do everything on a fresh machine:
#   make run    installs what is missing, builds, runs the program
#   make test   installs what is missing, builds with sanitizers, runs every test
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

.PHONY: deps release run test test-without-corpus bench bench-limit fuzz clean

deps:
	@bash tools/install-deps

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DLMK_TESTS=ON

build/test/build.ninja:
	cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DLMK_SANITIZE=ON -DLMK_TESTS=ON

release: deps build/release/build.ninja
	cmake --build build/release --target lumarek -j $(JOBS)

# Without a display the program runs headless and writes the render to a PNG,
# by default in the build folder (which git ignores and `make clean` removes).
run: release
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  ./build/release/src/main/lumarek $(or $(SCENE),resources/Simple.lmk); \
	else \
	  echo "No display: rendering headless to $(or $(OUT),build/lumarek_run.png)"; \
	  SDL_VIDEODRIVER=dummy LUMAREK_SPP=$(or $(SPP),64) LUMAREK_OUTPUT_PATH=$(or $(OUT),build/lumarek_run.png) \
	    ./build/release/src/main/lumarek $(or $(SCENE),resources/Simple.lmk); \
	fi

test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# The road of a clone without the shared corpus, at the cost of the tests that
# read it: the tests marked as reading the corpus in their sources and the
# fuzz runs over corpus seeds run again with the corpus out of reach; each
# must skip or pass, never fail. Works in any clone, with or without the
# corpus, before or after `make test`.
test-without-corpus: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	@bash tools/test-without-corpus build/test

# Every benchmark program of the release build, from the build's own list.
# The time limit is checked first: one that cannot be used is refused before
# anything is installed, configured or built (in this order under -j too).
bench-limit:
	@bash tools/run-benchmarks --check-limit

.NOTPARALLEL: bench
bench: bench-limit deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	@bash tools/run-benchmarks build/release

fuzz: deps
	cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DLMK_SANITIZE=ON -DLMK_TESTS=ON -DLMK_FUZZ_COVERAGE=ON
	cmake --build build/fuzz -j $(JOBS)

clean:
	rm -rf build
