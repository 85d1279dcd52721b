# hostmeter: entry points. The user-space build is CMake's; the kernel
# module is Kbuild's.

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Warnings are errors in the project's own builds: WERROR=OFF to only see them.
WERROR ?= ON
GATE = -DHOSTMETER_WERROR=$(WERROR)

.PHONY: all build demo test unit asan tsan release integrations openwrt-test dkms-test prometheus-test fuzz-smoke fuzz module vm-test vm-stock bench clean
.PHONY: bench-vm bench-vm-short vm-test-bench vm-collect-cpu vm-offload-flood
.PHONY: page-test luci-test feed-test sqlite-dev json-dev debian-test dist

all: build

build: json-dev
	cmake -S . -B build $(GATE) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# A home LAN in the simulator: what the module counted, logged and sent,
# then hostmeterctl list over the files the script saved.
demo: build
	@mkdir -p build/demo
	build/hostmeter-sim sim/script/demo.hms
	@echo "--- hostmeterctl list"
	build/tools/hostmeterctl/hostmeterctl --proc build/demo list

# Everything: unit and scenario tests, again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the stress test under ThreadSanitizer, a
# Release build, each fuzzer for a short while, the page in a browser, the
# module in real kernels under QEMU, what counting costs on the
# instruction-count clock, and the module and tool where OpenWrt, DKMS and
# Prometheus pick them up.
test: sqlite-dev unit asan tsan release fuzz-smoke page-test luci-test vm-test-bench integrations

# hostmeterctl's history needs libsqlite3-dev and its HTTP server
# libmicrohttpd-dev; the build leaves each out without. For the tests,
# root installs them with apt when they are missing.
USER_DEV = libsqlite3-dev libmicrohttpd-dev
sqlite-dev:
	@dpkg -s $(USER_DEV) >/dev/null 2>&1 || [ "$$(id -u)" -ne 0 ] || \
		DEBIAN_FRONTEND=noninteractive apt-get install -y -q $(USER_DEV) || \
		{ apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $(USER_DEV); }

# hostmeterctl parses JSON with a header-only library, nlohmann-json3-dev;
# root installs it with apt when it is missing.
json-dev:
	@dpkg -s nlohmann-json3-dev >/dev/null 2>&1 || [ "$$(id -u)" -ne 0 ] || \
		DEBIAN_FRONTEND=noninteractive apt-get install -y -q nlohmann-json3-dev || \
		{ apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q nlohmann-json3-dev; }

unit: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

asan: json-dev
	cmake -S . -B build-asan -DHOSTMETER_SANITIZE=address,undefined $(GATE) $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

tsan: json-dev
	cmake -S . -B build-tsan -DHOSTMETER_SANITIZE=thread $(GATE) $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# The optimised build users make (-O3), its tests run too.
release: json-dev
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release $(GATE) $(CMAKE_FLAGS)
	cmake --build build-release -j $(JOBS)
	ctest --test-dir build-release --output-on-failure -j $(JOBS)

# The page of hostmeterctl serve in headless chromium (installed with apt
# when missing), over a stand-in /proc and history.
page-test: build
	tests/page/run build

# The LuCI page (openwrt/luci-app-hostmeter) in headless chromium with
# LuCI's runtime (../shared/luci or HOSTMETER_LUCI), over the real rpcd plugin.
luci-test: build
	tests/luci/run build

# Every fuzzer for a short while (about a minute in all), or for longer.
fuzz-smoke: json-dev
	fuzz/run 15

fuzz: json-dev
	fuzz/run 300

# For the running kernel, or KDIR=... (ARCH= and CROSS_COMPILE= for a router).
module:
	$(MAKE) -C net/ipv4/netfilter/hostmeter $(if $(KDIR),KDIR=$(KDIR))

# The module in real kernels under QEMU: Debian's stock x86_64 kernels (6.1
# and 6.12) and our own (Linux 4.4 on 32-bit MIPS in both byte orders and
# with lockdep and kmemleak, 6.12 on MIPS, 6.1 x86_64 with KASAN), side by
# side; vm-stock runs the current stock one only.
# hostmeterctl goes into the x86_64 guests too, for its own checks there.
VM_BINARIES = $(CURDIR)/build/tools/hostmeterctl/hostmeterctl

vm-test: build
	HOSTMETER_VM_BINARIES=$(VM_BINARIES) tests/vm/run-all

vm-stock: build
	HOSTMETER_VM_BINARIES=$(VM_BINARIES) tests/vm/run stock

# hostmeter where others pick it up: the module built as OpenWrt builds
# it and through DKMS, Prometheus scraping hostmeterctl metrics, the Debian
# packages with their units. After vm-test in make test: the kernel trees
# and headers are there by then.
integrations: openwrt-test feed-test dkms-test prometheus-test debian-test

# The MIPS kernel trees of tests/vm/kernels to build the module against.
# The router's 4.4 in both byte orders and OpenWrt's current line, 6.12.
OPENWRT_KERNELS ?= malta-le-4.4 malta-be-4.4 malta-le-6.12

# A release of the committed tree: hostmeter-VERSION.tar.gz (git archive,
# so one commit gives the same bytes every time) and openwrt/, the feed for
# an upstream feeds repository, its PKG_HASH the tarball's.
VERSION := $(shell cat VERSION)
DISTDIR ?= dist
dist:
	@git diff --quiet HEAD || echo "make dist: changes not committed are left out" >&2
	@mkdir -p $(DISTDIR) && rm -rf $(DISTDIR)/openwrt
	git archive --format=tar --prefix=hostmeter-$(VERSION)/ HEAD | gzip -n -9 \
		>$(DISTDIR)/hostmeter-$(VERSION).tar.gz
	git archive --format=tar HEAD openwrt | tar -x -C $(DISTDIR)
	sed -i "s/^PKG_HASH:=.*/PKG_HASH:=$$(sha256sum <$(DISTDIR)/hostmeter-$(VERSION).tar.gz | cut -d ' ' -f 1)/" \
		$(DISTDIR)/openwrt/hostmeter/Makefile
	@echo "$(DISTDIR)/hostmeter-$(VERSION).tar.gz, $(DISTDIR)/openwrt/"

# The feed's package Makefiles, read by make against stand-ins of OpenWrt's
# rules, as a source link and as the release that make dist writes.
feed-test:
	tests/openwrt/feed-check

openwrt-test:
	tests/openwrt/kmod-build $(OPENWRT_KERNELS)

dkms-test:
	tests/dkms/run

# dpkg-buildpackage, lintian, the packages in a throwaway root, their units
# through systemd-analyze (about 25 s).
debian-test:
	tests/debian/run

prometheus-test: build
	tests/prometheus/run $(CURDIR)/build/tools/hostmeterctl/hostmeterctl

bench: build
	build/bench/hostmeter_bench

# What counting per station costs a router, in guests on QEMU's
# instruction-count clock (stock x86_64 and MIPS); make test runs the short
# form. KERNELS="..." picks the kernels.
bench-vm:
	tests/vm/bench/run $(KERNELS)

bench-vm-short:
	tests/vm/bench/run --short $(KERNELS)

# hostmeterctl collect's share of a router's CPU over 10 minutes with 2,048
# stations (guest time, about 12 minutes; KERNEL=... picks another).
vm-collect-cpu:
	tests/vm/collect-cpu $(KERNEL)

# 60,000 offloaded UDP flows from one station (tests/vm/guest.d/offload-flood.sh
# alone after the router's checks) on x86_64-debug, whose KASAN, lockdep and
# stall detectors watch it; make test runs its lean form on each 6.1 guest.
# KERNEL=... picks another, FLOWS=... another count.
vm-offload-flood:
	@d=$$(mktemp -d) && ln -s $(CURDIR)/tests/vm/guest.d/offload-flood.sh $$d/ && \
	HOSTMETER_VM_GUEST_D=$$d HOSTMETER_VM_FLOWS=$(or $(FLOWS),60000) HOSTMETER_VM_TIMEOUT=3600 \
		tests/vm/run $(or $(KERNEL),x86_64-debug); rc=$$?; rm -rf $$d; exit $$rc

# make test runs the two side by side: the performance guest's figures are
# in guest time, whatever else the host is doing, and it mostly waits.
vm-test-bench: build
	@tests/vm/bench/run --short >build/bench-vm-short.log 2>&1 & bench=$$!; \
	HOSTMETER_VM_BINARIES=$(VM_BINARIES) tests/vm/run-all; vm=$$?; \
	wait $$bench; b=$$?; echo "tests/vm/bench/run --short:"; cat build/bench-vm-short.log; \
	[ $$vm -eq 0 ] && [ $$b -eq 0 ]

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz
