# Every target installs what is missing on a Debian 12 machine (as root), then builds.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# libnss-systemd (Debian's default) lets the tests check with id(1) what systemd's user database
# gives at login.
PKGS := g++ cmake make git libsqlite3-dev nlohmann-json3-dev libfmt-dev libgtest-dev libgmock-dev \
        libbenchmark-dev clang libclang-rt-14-dev python3 libnss-systemd
BENCH_PKGS := sqlite3
# What the host suite and the tests that kill a write at its rename (strace) run, as
# command:package; a package is installed only when its command is missing (node and npm may come
# from elsewhere than Debian).
HOST_TOOLS := python3:python3 ip:iproute2 unshare:util-linux nsenter:util-linux flock:util-linux \
              node:nodejs npm:npm strace:strace

.PHONY: deps host-deps build build-san test test-host run bench fuzz plugin clean

deps:
	@missing=""; \
	for p in $(PKGS) $(EXTRA_PKGS); do \
	  dpkg-query -W -f='$${Status}\n' "$$p" 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing </dev/null; \
	fi

host-deps:
	@missing=""; \
	for t in $(HOST_TOOLS); do \
	  command -v "$${t%%:*}" >/dev/null 2>&1 || case " $$missing " in *" $${t#*:} "*) ;; *) missing="$$missing $${t#*:}";; esac; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing </dev/null; \
	fi

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVYK_WERROR=ON
	cmake --build build -j$(JOBS)

test: build host-deps
	cd build && ctest --output-on-failure -j$(JOBS) --timeout 300
	$(MAKE) build-san
	cd build-san && ctest --output-on-failure -j$(JOBS) --timeout 300
	fuzz/run.sh 10

# The host suite alone (tests/host): the pinned real host, installed into build/host-cache.
test-host: build host-deps
	VYK_BIN=build/vyk VYK_HOST_CACHE=build/host-cache python3 tests/host/run_suite.py

# One clang 14 build with AddressSanitizer and UndefinedBehaviorSanitizer serves the second test run
# and the libFuzzer targets.
build-san: deps
	CXX=clang++ cmake -S . -B build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYK_SANITIZE=ON -DVYK_FUZZ=ON -DVYK_WERROR=ON
	cmake --build build-san -j$(JOBS)

# The demo needs only the executable, not the tests.
run: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVYK_WERROR=ON
	cmake --build build -j$(JOBS) --target vyk
	./scripts/demo.sh build/vyk

bench:
	$(MAKE) deps EXTRA_PKGS="$(BENCH_PKGS)"
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVYK_WERROR=ON -DVYK_BENCH=ON -DVYK_TESTS=OFF
	cmake --build build-bench -j$(JOBS)
	./bench/run.sh build-bench

fuzz: build-san
	fuzz/run.sh 60

# The host's plugin: the marketplace dist/dravet with the plugin qel (see README.md). Versions
# packaged earlier stay beside the new one.
plugin: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVYK_WERROR=ON
	cmake --build build -j$(JOBS) --target vyk
	python3 scripts/package_plugin.py --exe build/vyk --out dist/dravet

clean:
	rm -rf build build-san build-bench
