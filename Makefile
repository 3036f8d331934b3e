# A thin front door: everything real happens in CMake (see CMakePresets.json).
PRESET ?= dev

.PHONY: all deps build test demo console-demo soak bench asan tsan fuzz format clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

test: build
	ctest --preset $(PRESET)

# The demo builds only the programs and modules it runs.
DEMO_TARGETS = qrvn qrvn-pbxsim qrvntapi qrvnsdrv

demo: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) --target $(DEMO_TARGETS)
	scripts/demo build/$(PRESET)

# The operator console on a PBX with traffic, until Ctrl+C: it prints the address and a login.
console-demo: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) --target $(DEMO_TARGETS)
	scripts/demo --console build/$(PRESET)

# The chaos run (never part of make test): 30 minutes unless SOAK_MINUTES says otherwise,
# SOAK_SEED repeats a run, SOAK_ARGS passes more options (tests/soak/soak.py --help).
soak: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) --target $(DEMO_TARGETS)
	tests/soak/soak.py --build build/$(PRESET) --strict $(SOAK_ARGS)

# Benchmarks measure the optimised build, whatever PRESET says.
bench: deps
	cmake --preset release
	cmake --build --preset release --target benchmarks
	bench/run build/release

asan:
	$(MAKE) test PRESET=asan

tsan:
	$(MAKE) test PRESET=tsan

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
