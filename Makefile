# Two commands work on a fresh machine: `make demo` and `make test`.
# Both install what they need (Debian packages, the .venv) on their own.

SHELL := /bin/bash
PY := .venv/bin/python
BUILD := build/release
ASAN_BUILD := build/asan
JOBS ?= $(shell nproc)
PYTEST_ARGS ?= -q

.PHONY: all deps build build-asan test test-cpp test-asan test-python demo bench wheel clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DQEL_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQEL_SANITIZE=ON -DQEL_BUILD_PYTHON=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(BUILD)/python:support $(PY) -m pytest tests/python $(PYTEST_ARGS)

test: test-cpp test-asan test-python

demo: build
	@PYTHONPATH=$(BUILD)/python:support $(PY) demo/demo.py

# Benchmarks against the peers a user would pick instead; each prints ratios.
# Their peers come from bench/requirements.txt; the PyTorch peers (and the
# ONNX export of the embedder's model) from the tools environment .venv-tools.
bench: build
	@$(PY) -m pip install -q -r bench/requirements.txt
	@[ -x .venv-tools/bin/python ] || scripts/make-embed-tools-venv.sh || \
	  echo "no tools environment: the embedder's PyTorch and ONNX Runtime peers are skipped"
	@set -e; for exe in $(BUILD)/bench/*/bench_*; do \
	  [ -x "$$exe" ] || continue; echo "== $$exe"; "$$exe"; done
	@set -e; for script in bench/*/bench_*.py; do \
	  [ -f "$$script" ] || continue; echo "== $$script"; \
	  PYTHONPATH=$(BUILD)/python:support $(PY) "$$script"; done

# The installable wheel (scikit-build-core), into dist/.
wheel: deps
	$(PY) -m pip wheel --no-deps -w dist .

clean:
	rm -rf build dist
