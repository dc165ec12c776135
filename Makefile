# The two set-up commands: `make run` and `make test`. Each installs what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: all deps programs build test test-unit test-backend test-e2e run bench format clean

all: build

deps:
	@bash scripts/install-deps.sh

# What a running installation needs: the two programs, the console's scripts and the backend's
# generated messages. `make run` builds only these; the tests and benchmarks come with `build`.
RUNTIME_TARGETS := velmo velmo-launcher velmo_web_assets velmo_proto_python

programs: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target $(RUNTIME_TARGETS)
	@bash scripts/setup-runtime.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)
	@bash scripts/setup-runtime.sh

test: build
	@$(MAKE) --no-print-directory test-unit test-backend test-e2e

test-unit:
	@ctest --preset default -j $(JOBS)

test-backend:
	@if [[ -d python_service/tests ]]; then cd python_service && /usr/bin/python3 -m pytest -q tests; fi

test-e2e:
	@if ls tests/e2e/*.test.mjs >/dev/null 2>&1; then node --test --test-concurrency=4 tests/e2e/; fi

run: programs
	@bash scripts/setup-runtime.sh --env
	@if [[ -x bin/velmo ]]; then exec bin/velmo --transport http; \
	 else echo "The server program is not built yet: bin/velmo is missing."; exit 1; fi

bench: build
	@bash bench/run.sh

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build bin
