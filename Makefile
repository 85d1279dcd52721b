# hostmeter: entry points. The user-space build is CMake's; the kernel
# module is Kbuild's.

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build demo test unit asan tsan fuzz-smoke fuzz module vm-test vm-stock bench clean

all: build

build:
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# A home LAN in the simulator: what the module counted, logged and sent.
demo: build
	build/hostmeter-sim tools/demo.hms

# Everything: unit and scenario tests, again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the stress test under ThreadSanitizer, each
# fuzzer for a short while, and the module in real kernels under QEMU.
test: unit asan tsan fuzz-smoke vm-test

unit: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

asan:
	cmake -S . -B build-asan -DHOSTMETER_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

tsan:
	cmake -S . -B build-tsan -DHOSTMETER_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# Every fuzzer for a short while (about a minute in all), or for longer.
fuzz-smoke:
	fuzz/run 15

fuzz:
	fuzz/run 300

# For the running kernel, or KDIR=... (ARCH= and CROSS_COMPILE= for a router).
module:
	$(MAKE) -C net/ipv4/netfilter/hostmeter $(if $(KDIR),KDIR=$(KDIR))

# The module in real kernels under QEMU: Debian's stock x86_64 kernel and
# our own (Linux 4.4 on 32-bit MIPS in both byte orders and with lockdep and
# kmemleak, 6.1 on MIPS, 6.1 x86_64 with KASAN), side by side; vm-stock runs
# the stock one only.
# hostmeterctl goes into the x86_64 guests too, for its own checks there.
VM_BINARIES = $(CURDIR)/build/tools/hostmeterctl/hostmeterctl

vm-test: build
	HOSTMETER_VM_BINARIES=$(VM_BINARIES) tests/vm/run-all

vm-stock: build
	HOSTMETER_VM_BINARIES=$(VM_BINARIES) tests/vm/run stock

bench: build
	build/bench/hostmeter_bench

clean:
	rm -rf build build-asan build-tsan build-fuzz
