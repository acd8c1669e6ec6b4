# The two commands of the README: `make demo` and `make test`.
PYTHON ?= python3
JOBS ?= $(shell nproc)
# Debian packages: what the build needs, and what the C++ tests need beside it (GoogleTest, and the emulator that
# runs them on older processors).
APT_BUILD_PACKAGES := libzstd-dev libfmt-dev libprotozero-dev ccache
APT_TEST_PACKAGES := libgtest-dev qemu-user
# The C++ formatter is pinned (tools/format.py holds the version) so that every machine formats alike.
CLANG_FORMAT_VERSION := $(shell sed -n 's/^VERSION = "\(.*\)"$$/\1/p' tools/format.py)
# The parallel tests run the guide's recipes on these versions of Dask and its distributed scheduler.
DASK_VERSION := 2026.11.0
# What building the module and running the demonstration need (`make demo`): a user who wants `import qel`
# gets no test or development tool.
BUILD_PACKAGES := numpy scikit-build-core cmake ninja
# The test and development tools, beside those (`make test`, `make format`): the tests, the stub's checker,
# the pinned formatter, and Dask for the parallel recipes.
DEV_PACKAGES := pytest mypy clang-format==$(CLANG_FORMAT_VERSION) 'dask[array]==$(DASK_VERSION)' \
  distributed==$(DASK_VERSION)
# One C++ compiler for the C++ tests and the module, so that the core they share is compiled once: the ccache
# key holds the compiler's name, and scikit-build-core would otherwise take the one in the interpreter's
# build configuration (x86_64-linux-gnu-g++ for Debian's python3).
CXX_COMPILER := g++
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# An interpreter that pip refuses to install into (a distribution's own python3, marked externally managed
# and not a virtual environment) is only used to make the project's virtual environment, VENV; PY runs
# everything else. Any other PYTHON is used as it is.
VENV := $(CURDIR)/.venv
EXTERNALLY_MANAGED := $(shell $(PYTHON) tools/externally_managed.py 2>/dev/null)
ifeq ($(EXTERNALLY_MANAGED),yes)
PY := $(VENV)/bin/python
APT_BUILD_PACKAGES += python3-venv
# cmake and ninja come from the environment's Python packages.
export PATH := $(VENV)/bin:$(PATH)
export VIRTUAL_ENV := $(VENV)
else
PY := $(PYTHON)
endif
# The C++ test build and the module build compile the same core sources: let them share cache entries. Their
# compilations differ in -Werror alone (`make cpp` turns warnings into errors, pip's build does not), which changes
# no object code, so the cache leaves it out of its key. A unit the module build compiled with a warning is then a
# hit in `make cpp` that shows the warning without failing; CI, whose builds all take -Werror, still fails on it.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_IGNOREOPTIONS := $(sort $(CCACHE_IGNOREOPTIONS) -Werror)
# The interpreter the module is built for, as a path.
PY_EXECUTABLE = $$($(PY) -c "import sys; print(sys.executable)")
# Looked up when the recipe runs, after `deps` may have installed ninja.
GENERATOR = $$(command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: demo test deps deps-build cpp module test-cpp test-native test-qemu test-python sanitize format format-check clean

demo: deps-build module
	$(PY) examples/demo.py

# The suites run side by side once the build is done: the emulated processors' tests take minutes of one core
# each, the rest fits beside them. Each suite's report is printed whole when it ends.
test: deps cpp
	$(MAKE) --no-print-directory -j 3 --output-sync=target BUILT=1 test-native test-qemu test-python

# The Debian packages of the list $(1) that are missing, installed.
APT_INSTALL = @missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

# `deps-build` installs what the build and the demonstration need, `deps` the test and development tools as well.
deps-build:
	$(call APT_INSTALL,$(APT_BUILD_PACKAGES))
ifeq ($(EXTERNALLY_MANAGED),yes)
	@[ -x $(VENV)/bin/python ] || { echo "$(PYTHON) is externally managed: making the virtual environment $(VENV)"; \
	  $(PYTHON) -m venv $(VENV); }
endif
	@$(PY) -c "import numpy, scikit_build_core, cmake, ninja" 2>/dev/null || $(PY) -m pip install $(BUILD_PACKAGES)

deps: deps-build
	$(call APT_INSTALL,$(APT_TEST_PACKAGES))
	@$(PY) -c "import pytest, mypy, dask.array, distributed, importlib.metadata as m; \
	  assert m.version('clang-format') == '$(CLANG_FORMAT_VERSION)'; \
	  assert m.version('dask') == m.version('distributed') == '$(DASK_VERSION)'" 2>/dev/null || \
	  $(PY) -m pip install $(DEV_PACKAGES)

# Warnings are errors here (and so in CI), with the compiler the build is kept clean with (CMakeLists.txt).
# What CMake found of the last interpreter is forgotten (-U), so that the build follows a change of PYTHON: its
# headers would otherwise stay those of the interpreter the folder was first configured for.
cpp:
	cmake -S . -B build/cpp $(GENERATOR) -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=ON -DQEL_BUILD_MODULE=ON \
	  -DQEL_WERROR=ON -U '_Python_*' \
	  -DPython_EXECUTABLE="$(PY_EXECUTABLE)" >/dev/null
	cmake --build build/cpp -j $(JOBS)

# Each suite builds first unless `make test` has built already.
BUILD_FIRST = $(if $(BUILT),,cpp)

test-cpp: test-native test-qemu

test-native: $(BUILD_FIRST)
	cd build/cpp && ctest --output-on-failure -LE qemu

# The level and dispatch tests under emulated older processors, the three processors at once.
test-qemu: $(BUILD_FIRST)
	cd build/cpp && ctest --output-on-failure -L qemu --parallel 3

# pip shows the build's output (the configuration, then one numbered line per compiled file) only when verbose.
module:
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -v --no-build-isolation \
	  --config-settings=cmake.define.CMAKE_CXX_COMPILER=$(CXX_COMPILER) .

# The Python tests run against the module of the same build as the C++ tests (the core is compiled once);
# `make module` installs the module for use outside the tree.
test-python: $(BUILD_FIRST)
	PYTHONPATH=$(CURDIR)/build/cpp $(PY) -m pytest -q tests/python

# AddressSanitizer and UndefinedBehaviorSanitizer over both suites, in a build folder of their own; too slow for
# `make test`. The interpreter is not built with the sanitizer: its runtime (and libstdc++, whose exception
# entry points the runtime wraps) is preloaded, and leaks are only looked for in the C++ tests, since the
# interpreter keeps much of its memory until exit.
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer
SANITIZE_PRELOAD = $(shell $(CXX_COMPILER) -print-file-name=libasan.so) \
  $(shell $(CXX_COMPILER) -print-file-name=libstdc++.so)
UBSAN_ENV := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Tests that ask for more memory than any machine has, expecting std::bad_alloc: the sanitizer's allocator
# stops the process instead of throwing.
SANITIZE_CPP_SKIP := -OwnedBlockTableBuilder.UnallocatableTableIsAnError:CompactWith.ParameterErrors

sanitize: deps
	cmake -S . -B build/sanitize $(GENERATOR) -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DQEL_CORE_OPTIMIZATION=-O1 \
	  -DQEL_BUILD_TESTS=ON -DQEL_BUILD_MODULE=ON -DPython_EXECUTABLE="$(PY_EXECUTABLE)" -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_MODULE_LINKER_FLAGS="$(SANITIZE_FLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE_FLAGS)" >/dev/null
	cmake --build build/sanitize -j $(JOBS)
	cd build/sanitize && $(UBSAN_ENV) ASAN_OPTIONS=detect_leaks=1 GTEST_FILTER=$(SANITIZE_CPP_SKIP) \
	  ctest --output-on-failure -LE qemu -E simd_level_instructions
	$(UBSAN_ENV) ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$(SANITIZE_PRELOAD)" \
	  PYTHONPATH=$(CURDIR)/build/sanitize $(PY) -m pytest -q -p no:cacheprovider tests/python

# `make format` rewrites the C++ sources in the pinned style; `make format-check` (run by CI) only lists
# the files that differ.
format: deps
	$(PY) tools/format.py

format-check: deps
	$(PY) tools/format.py --check

clean:
	rm -rf build
