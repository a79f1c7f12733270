# Two commands work on a fresh machine: `make demo` and `make test`.
# Each installs what it needs (Debian packages, the .venv with the Python
# packages of its purpose, see requirements/README.md) and builds only what it
# runs, printing one line per step; VERBOSE=1 shows the compilers' output.

SHELL := /bin/bash
PY := .venv/bin/python
BUILD := build/release
ASAN_BUILD := build/asan
JOBS ?= $(shell nproc)
PYTEST_ARGS ?= -q
export JOBS

TSAN_BUILD := build/tsan

.PHONY: all demo test test-cpp test-asan test-tsan test-python test-wheel bench wheel lock clean \
        deps-demo deps-build deps-test deps-bench build-extension build-tests build-bench build-asan \
        build-tsan format format-check lint

all: build-tests

deps-demo deps-build deps-test deps-bench: deps-%:
	@scripts/install-deps.sh $*

build-extension: deps-demo
	@scripts/build.sh extension

build-tests: deps-test
	@scripts/build.sh tests

build-bench: deps-bench
	@scripts/build.sh bench

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: deps-test
	@scripts/build.sh asan

demo: build-extension
	@echo "running the demo"
	@PYTHONPATH=$(BUILD)/python:support $(PY) demo/demo.py

# The tests of the project's own threads and locks under ThreadSanitizer (the
# ctest label `tsan`, see tests/cpp/CMakeLists.txt).
build-tsan: deps-test
	@scripts/build.sh tsan

test-cpp: build-tests
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test-tsan: build-tsan
	ctest --test-dir $(TSAN_BUILD) -L tsan --output-on-failure -j $(JOBS)

test-python: build-tests
	PYTHONPATH=$(BUILD)/python:support $(PY) -m pytest tests/python $(PYTEST_ARGS)

# The wheel, installed into a fresh environment holding only NumPy; its
# build's SIMD dispatch checked like the others' (scripts/check-simd-dispatch.sh).
test-wheel: wheel
	QEL_WHEEL=$$(ls -t dist/qel_mcp_native-*.whl | head -n 1) \
	  $(PY) -m pytest tests/python/test_wheel.py $(PYTEST_ARGS)
	scripts/check-simd-dispatch.sh build/wheel

# The layout (.clang-format, pinned to clang-format 14) and clang-tidy's
# checks (.clang-tidy) over the build's compile_commands.json.
format: deps-test
	@scripts/format.sh

format-check: deps-test
	@scripts/format.sh --check

lint: build-tests
	@scripts/lint.py $(BUILD)

test: format-check lint test-cpp test-asan test-tsan test-python test-wheel

# Benchmarks against the peers a user would pick instead; each prints ratios.
# Their peers come from requirements/bench.txt; the PyTorch peers (and the
# ONNX export of the embedder's model) from the tools environment .venv-tools.
bench: build-bench
	@[ -x .venv-tools/bin/python ] || scripts/make-embed-tools-venv.sh || \
	  echo "no tools environment: the embedder's PyTorch and ONNX Runtime peers are skipped"
	@set -e; for exe in $(BUILD)/bench/*/bench_*; do \
	  [ -x "$$exe" ] || continue; echo "== $$exe"; "$$exe"; done
	@set -e; for script in bench/*/bench_*.py; do \
	  [ -f "$$script" ] || continue; echo "== $$script"; \
	  PYTHONPATH=$(BUILD)/python:support $(PY) "$$script"; done

# The installable wheel (scikit-build-core, RelWithDebInfo stripped, see
# pyproject.toml), into dist/; like every build here it fails on a warning,
# which also keeps its flags those of build/release, whose objects it reuses.
wheel: deps-build
	@echo "building the wheel (build/wheel)"
	@mkdir -p dist build; $(PY) -m pip wheel -q --no-deps --no-build-isolation \
	  --config-settings=cmake.define.QEL_WERROR=ON -w dist . >build/wheel.log 2>&1 \
	  || { cat build/wheel.log; exit 1; }
	@ls -t dist/qel_mcp_native-*.whl | head -n 1

# Re-pin requirements/constraints.txt after a list changed.
lock:
	@scripts/lock-requirements.sh

clean:
	rm -rf build dist
