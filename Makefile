# Two entry points do all set-up on a fresh Debian machine:
#   make run   installs dependencies, builds, and runs the workflow of examples/hello on the
#              host (no Docker, no network)
#   make test  installs dependencies, builds with sanitizers, starts dockerd, builds the
#              offline test images and runs every test
# The shared cache when this user may write it (root, CI), else one in the user's own home.
CCACHE_DIR ?= $(shell if [ -w /var/cache/tarvo-ccache ] || { [ ! -e /var/cache/tarvo-ccache ] && [ -w /var/cache ]; }; \
                then echo /var/cache/tarvo-ccache; else echo $$HOME/.cache/tarvo-ccache; fi)
export CCACHE_DIR
# Paths relative to the checkout, so that fresh clones elsewhere hit the same cache entries.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 5G
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: run test deps deps-build build build-test dockerd images bench fuzz clean

run: deps-build build
	./build/release/tarvo-runner exec -C examples/hello -W .github/workflows \
	  -P ubuntu-latest=-self-hosted

test: deps
	@t0=$$(date +%s); $(MAKE) --no-print-directory build-test || exit 1; t1=$$(date +%s); \
	$(MAKE) --no-print-directory images || exit 1; t2=$$(date +%s); \
	cd build/test && ctest --output-on-failure --timeout 600 -j$(JOBS) $(CTEST_ARGS); rc=$$?; t3=$$(date +%s); \
	echo "make test: build $$((t1 - t0))s, dockerd and images $$((t2 - t1))s, tests $$((t3 - t2))s"; \
	exit $$rc

deps:
	@scripts/install-deps.sh

deps-build:
	@scripts/install-deps.sh --build

build:
	@mkdir -p $(CCACHE_DIR)
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF -DTARVO_BENCH=OFF >/dev/null
	cmake --build build/release -j$(JOBS) --target tarvo-runner

build-test:
	@mkdir -p $(CCACHE_DIR)
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVO_SANITIZE=ON -DTARVO_BENCH=OFF >/dev/null
	cmake --build build/test -j$(JOBS)

dockerd:
	@scripts/start-dockerd.sh

images: dockerd
	@scripts/build-test-images.sh

bench: deps
	@mkdir -p $(CCACHE_DIR)
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF >/dev/null
	cmake --build build/bench -j$(JOBS)
	@for b in build/bench/bench/*/*_bench; do echo "== $$b"; $$b; done

# Each libFuzzer target runs for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: deps
	@mkdir -p $(CCACHE_DIR)
	CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_FUZZ=ON >/dev/null
	cmake --build build/fuzz -j$(JOBS)
	@for f in build/fuzz/fuzz/*_fuzz; do echo "== $$f"; mkdir -p build/fuzz/corpus/$$(basename $$f); \
	  $$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 build/fuzz/corpus/$$(basename $$f) fuzz/seeds/$$(basename $$f) || exit 1; done

clean:
	rm -rf build
