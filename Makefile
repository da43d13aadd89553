# The commands a newcomer needs: `make demo` and `make test`; `make install` and `make deb` to
# install.
BUILD ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
TSAN_BUILD ?= build-tsan
WINDOWS_BUILD ?= build-windows
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DEB_OUT ?= $(BUILD)/deb

.PHONY: all deps browser-deps build programs test test-asan test-tsan bench fuzz demo install deb deb-test clean deps-windows windows test-windows

all: build

deps:
	@scripts/install-deps

# The npm packages of the browser tests, as tests/browser/package-lock.json pins them (no
# browser download: the tests drive Debian's chromium).
browser-deps: deps
	@if [ ! -e tests/browser/node_modules/.package-lock.json ] || \
	    [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then \
	  PUPPETEER_SKIP_DOWNLOAD=1 npm ci --prefix tests/browser --no-audit --no-fund; fi

configure = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: deps
	@$(configure)
	@cmake --build $(BUILD) -j $(JOBS)

# The two programs alone, without the tests.
programs:
	@scripts/install-deps programs
	@$(configure)
	@cmake --build $(BUILD) -j $(JOBS) --target lumbro lumbro-relay

test: build browser-deps
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer; any
# report fails.
test-asan: deps browser-deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMBRO_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test-tsan: deps browser-deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMBRO_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

deps-windows:
	@scripts/install-deps --windows

# The Windows x86-64 console programs, cross-built: $(WINDOWS_BUILD)/lumbro.exe and lumbro-relay.exe.
# A build folder configured against an older dependency folder is configured afresh: CMake
# keeps what pkg-config found there, paths that no longer exist.
windows: deps-windows
	@prefix="$$(scripts/build-windows-deps)" && \
	  fresh=; if [ -f $(WINDOWS_BUILD)/CMakeCache.txt ] && \
	    [ "$$(cat $(WINDOWS_BUILD)/deps-prefix 2>/dev/null)" != "$$prefix" ]; then fresh=--fresh; fi && \
	  cmake $$fresh -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DLUMBRO_MINGW_PREFIX="$$prefix" >/dev/null && \
	  echo "$$prefix" > $(WINDOWS_BUILD)/deps-prefix
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target lumbro lumbro-relay

# The unit tests built for Windows and the end-to-end tests against lumbro.exe, under Wine.
test-windows: windows build
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	@BUILD=$(BUILD) WINDOWS_BUILD=$(WINDOWS_BUILD) JOBS=$(JOBS) scripts/test-windows

bench: deps
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBRO_BENCH=ON -DLUMBRO_TESTS=OFF >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done
	@echo "== bench/relay_e2e.sh"; bench/relay_e2e.sh $(BENCH_BUILD)
	@echo "== bench/abort_rounds.sh"; bench/abort_rounds.sh $(BENCH_BUILD)

fuzz: deps
	@scripts/fuzz

demo: programs
	@BUILD=$(BUILD) scripts/demo

# The programs (stripped), manual pages, completions and the relay's service under PREFIX
# (and DESTDIR).
install: programs
	@cmake --build $(BUILD) --target lumbro_man
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# Debian packages of what $(BUILD) holds (built first when missing), in $(DEB_OUT).
deb: programs deps
	@cmake --build $(BUILD) --target lumbro_man
	@scripts/deb $(BUILD) $(DEB_OUT)

# Installs the packages into a throw-away copy of this system, runs them and removes them.
deb-test: deb
	@scripts/deb-test $(DEB_OUT)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(TSAN_BUILD) $(WINDOWS_BUILD) build-fuzz
