# Two entry points, each doing its own set-up on a fresh Debian 12 machine:
#   make test   build everything and run every test (ctest in parallel)
#   make demo   run the demo on the simulated device
# As root the missing Debian packages are installed with apt-get; otherwise
# through sudo when it is available.

BUILD_DIR ?= build/default
BUILD_TYPE ?= Debug
WERROR ?= OFF
NPROC := $(shell nproc 2>/dev/null || echo 2)
# Many tests spend their time in the product's fixed pauses, not on a CPU.
TEST_JOBS ?= $(shell n=$$(( $(NPROC) * 4 )); [ $$n -lt 32 ] && n=32; echo $$n)
BUILD_JOBS ?= $(NPROC)

# What the programs and the demo need; the tests add their own.
DEMO_APT_PACKAGES := cmake make g++ busybox-static ccache iproute2 util-linux \
                     libcli11-dev libtomlplusplus-dev nlohmann-json3-dev libsodium-dev
APT_PACKAGES := $(DEMO_APT_PACKAGES) googletest openssl mtd-utils libpng-dev chromium

# The VM tests (label vm): qemu, the Debian kernel with its MTD modules
# (nandsim), mtd-utils, and what builds the initramfs. The armhf image carries
# the armhf C and C++ libraries at the cross toolchain's path, which the
# armhf test programs are linked against.
VM_APT_PACKAGES := qemu-system-x86 qemu-system-arm linux-image-amd64 mtd-utils cpio kmod xz-utils \
                   libc6-armhf-cross libstdc++6-armhf-cross libgcc-s1-armhf-cross libatomic1-armhf-cross
# The armhf VM boots Debian's armmp kernel with an armhf busybox: both
# packages are downloaded here (not installed), for the armhf architecture.
VM_DEB_DIR ?= build/vm-debs

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# The ARM suites: the unit and sandbox tests cross-built for armhf (the
# device) and aarch64, run under qemu-user; and the device program for armhf,
# linked dynamically and statically (see docs/cross-build.md).
CROSS_APT_PACKAGES := g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user
# libsodium (package signatures) for each target, from Debian's multiarch packages.
CROSS_FOREIGN_ARCHS := armhf arm64
CROSS_ARCH_PACKAGES := libsodium-dev:armhf libsodium-dev:arm64
CROSS_BUILD_ROOT ?= build
ARM_SUITES := armhf aarch64
ARM_RELEASES := armhf-release armhf-static
# Under emulation the tests wait on the product's pauses even more of the time.
ARM_TEST_JOBS ?= $(shell n=$$(( $(NPROC) * 8 )); [ $$n -lt 32 ] && n=32; echo $$n)

# The fuzz harnesses (fuzz/): clang and its sanitizer and libFuzzer runtimes.
FUZZ_APT_PACKAGES := clang-14 libclang-rt-14-dev
FUZZ_DIR ?= build/fuzz
# make fuzz runs each harness for FUZZ_SECONDS, make test for FUZZ_TEST_SECONDS;
# FUZZ_JOBS harnesses at a time (each uses one core).
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 30
FUZZ_JOBS ?= $(NPROC)

.PHONY: deb deb-deps test-deb bench bench-vm bench-signature-armhf all deps vm-deps test-vm-armhf configure build test demo clean cross-deps cross-build test-native test-asan test-arm \
        test-deps test-fresh demo-deps demo-build demo-run \
        fuzz-build fuzz test-fuzz fuzz-corpus

all: build

# Installs those of the Debian packages $(1) that are missing.
define apt_install
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call apt_install,$(APT_PACKAGES) $(VM_APT_PACKAGES))

vm-deps:
	@ls $(VM_DEB_DIR)/linux-image-*-armmp_*_armhf.deb $(VM_DEB_DIR)/busybox-static_*_armhf.deb \
	    >/dev/null 2>&1 || { \
	  dpkg --print-foreign-architectures | grep -qx armhf || $(SUDO) dpkg --add-architecture armhf; \
	  kernel() { apt-cache depends linux-image-armmp:armhf 2>/dev/null | \
	    awk '$$1 == "Depends:" && $$2 ~ /^linux-image-/ { print $$2; exit }'; }; \
	  [ -n "$$(kernel)" ] || $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq; \
	  mkdir -p $(VM_DEB_DIR) && cd $(VM_DEB_DIR) && apt-get download -q "$$(kernel)" busybox-static:armhf; }

configure: deps vm-deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DUPGRADER_WERROR=$(WERROR) \
	  -DUPGRADER_TESTS=ON -DUPGRADER_VM_DEB_DIR=$(abspath $(VM_DEB_DIR)) \
	  -DUPGRADER_ARMHF_BIN_DIR=$(abspath $(CROSS_BUILD_ROOT)/armhf/bin)

build: configure
	cmake --build $(BUILD_DIR) -j $(BUILD_JOBS)

# Every Debian package that make test uses, installed before any stage runs.
test-deps: deps vm-deps cross-deps
	$(call apt_install,$(FUZZ_APT_PACKAGES) $(DEB_APT_PACKAGES) mmdebstrap)

# The stages of make test and make demo print a summary at the end: each
# stage's result and time, and the log of a failed one (cmake/stages.sh).
LOG_DIR ?= build/logs
STAGES = MAKE="$(MAKE)" bash cmake/stages.sh

# The installs and the native build first, the native suite (with the x86_64
# VM tests), then the same suite under ASan and UBSan, the fuzz harnesses for
# a short while, both ARM suites, and the armhf VM tests, which run the armhf
# suite's programs.
test:
	@$(STAGES) "make test" $(LOG_DIR)/test install:test-deps build:build native:test-native \
	  asan:test-asan fuzz:test-fuzz arm:test-arm vm-armhf:test-vm-armhf deb:test-deb

# make test in a fresh Debian 12 minbase root made for the run, after make
# demo, as CI runs it (.ci/fresh-root; needs root or sudo). It tests what is
# committed: the root gets a clone of HEAD.
test-fresh:
	@bash .ci/fresh-root

# Benchmarks: a release build with bench/, each printing its measured ratio.
BENCH_DIR ?= build/bench
bench: deps
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DUPGRADER_TESTS=OFF -DUPGRADER_BENCH=ON \
	  -DUPGRADER_WERROR=$(WERROR) >/dev/null
	cmake --build $(BENCH_DIR) -j $(BUILD_JOBS) --target bench
	@$(MAKE) --no-print-directory bench-vm

test-native: build
	cd $(BUILD_DIR) && ctest -j $(TEST_JOBS) --output-on-failure --timeout 600 -LE vm-armhf

test-vm-armhf: build cross-build
	cd $(BUILD_DIR) && ctest -j $(TEST_JOBS) --output-on-failure --timeout 600 -L vm-armhf --no-tests=error

ASAN_DIR ?= build/asan
# Leak checking stays off: the sandboxed programs end through exit paths that
# leave process-lifetime objects behind on purpose.
test-asan: deps
	cmake --preset asan -B $(ASAN_DIR) -DUPGRADER_WERROR=$(WERROR) >/dev/null
	cmake --build $(ASAN_DIR) -j $(BUILD_JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest -j $(TEST_JOBS) --output-on-failure --timeout 600

fuzz-build: deps
	$(call apt_install,$(FUZZ_APT_PACKAGES) $(DEB_APT_PACKAGES) mmdebstrap)
	cmake --preset fuzz -B $(FUZZ_DIR) -DUPGRADER_WERROR=$(WERROR) >/dev/null
	cmake --build $(FUZZ_DIR) --target fuzzers -j $(BUILD_JOBS)

# Every harness on its seed corpus; any crash, sanitizer report or failed
# check fails (the input is kept as $(FUZZ_DIR)/fuzz/work/<name>/crash-*).
fuzz: fuzz-build
	cd $(FUZZ_DIR) && FUZZ_SECONDS=$(FUZZ_SECONDS) ctest -L fuzz -j $(FUZZ_JOBS) --output-on-failure

test-fuzz: fuzz-build
	cd $(FUZZ_DIR) && FUZZ_SECONDS=$(FUZZ_TEST_SECONDS) ctest -L fuzz -j $(FUZZ_JOBS) --output-on-failure

# Rewrites the seed corpora in fuzz/corpus with the package writer.
fuzz-corpus: fuzz-build
	$(FUZZ_DIR)/bin/make_corpus fuzz/corpus

# Cross compilers and qemu-user; binfmt_misc entries so that target programs
# started by other programs (shell scripts, posix_spawn, fexecve) run too.
cross-deps:
	@for a in $(CROSS_FOREIGN_ARCHS); do \
	  dpkg --print-foreign-architectures | grep -qx $$a || $(SUDO) dpkg --add-architecture $$a; \
	done
	$(call apt_install,$(CROSS_APT_PACKAGES) $(CROSS_ARCH_PACKAGES))
	$(SUDO) sh cmake/toolchains/binfmt.sh

cross-build: deps cross-deps
	@for p in $(ARM_SUITES) $(ARM_RELEASES); do \
	  echo "== $$p"; \
	  cmake --preset $$p -B $(CROSS_BUILD_ROOT)/$$p -DUPGRADER_WERROR=$(WERROR) >/dev/null && \
	  cmake --build $(CROSS_BUILD_ROOT)/$$p -j $(BUILD_JOBS) || exit 1; \
	done

# Both suites at once, ARM_TEST_JOBS tests in all: built with -O1 (the
# presets) the emulated tests spend more of their time waiting on the
# device program's pauses than on the CPU, so one suite leaves room for the
# other. Each suite's output is kept in its tree and shown when both ended.
test-arm: cross-build
	@jobs=$$(( $(ARM_TEST_JOBS) / 2 )); [ $$jobs -ge 1 ] || jobs=1; \
	for s in $(ARM_SUITES); do \
	  ( cd $(CROSS_BUILD_ROOT)/$$s && ctest -j $$jobs --output-on-failure --timeout 600 \
	      > arm-suite.log 2>&1; echo $$? > arm-suite.status ) & \
	done; \
	wait; \
	status=0; \
	for s in $(ARM_SUITES); do \
	  echo "== $$s suite (qemu-user)"; \
	  cat $(CROSS_BUILD_ROOT)/$$s/arm-suite.log; \
	  [ "$$(cat $(CROSS_BUILD_ROOT)/$$s/arm-suite.status)" = 0 ] || status=1; \
	done; \
	exit $$status
	@echo "== firmware roots: cmake --install --strip of the device builds"
	sh cmake/firmware-root-check.sh $(CROSS_BUILD_ROOT)/armhf-static qemu-arm
	sh cmake/firmware-root-check.sh $(CROSS_BUILD_ROOT)/armhf-release qemu-arm -L /usr/arm-linux-gnueabihf

# The programs that devsim demo runs (devsim brings the device program,
# uimon, shmfeed and the NAND simulator) and rompack (its target is
# rompack_tool; rompack is the package library).
DEMO_TARGETS := devsim rompack_tool sandbox-run

# The package signature check for armhf, under qemu-arm (bench/signature_bench.cpp).
bench-signature-armhf: deps cross-deps
	cmake --preset armhf -B $(CROSS_BUILD_ROOT)/bench-armhf -DCMAKE_BUILD_TYPE=Release -DUPGRADER_BENCH=ON \
	  -DUPGRADER_WERROR=$(WERROR) >/dev/null
	cmake --build $(CROSS_BUILD_ROOT)/bench-armhf --target bench_signature -j $(BUILD_JOBS)
	sh cmake/toolchains/qemu-run.sh qemu-arm $(CROSS_BUILD_ROOT)/bench-armhf/bin/bench_signature

# The flasher against flash_erase + nandwrite -p on the kernel's nandsim
# with its chip delays, in a VM (bench/vm_flash_bench.cpp): prints the ratio.
bench-vm: configure
	cmake --build $(BUILD_DIR) --target vm_flash_bench -j $(BUILD_JOBS)
	$(BUILD_DIR)/bin/vm_flash_bench

# The demo has a release tree of its own without the tests, so that it needs
# neither the test packages nor the VM kernels.
DEMO_DIR ?= build/demo
# The demo keeps its run (the page among it) in $(DEMO_DIR)/run.
demo:
	@$(STAGES) "make demo" $(LOG_DIR)/demo install:demo-deps build:demo-build demo:demo-run
	@echo "The demo's web page: $(abspath $(DEMO_DIR))/run/report.html"

demo-deps:
	$(call apt_install,$(DEMO_APT_PACKAGES))

demo-build: demo-deps
	@mkdir -p $(DEMO_DIR)
	@cmake -S . -B $(DEMO_DIR) -DCMAKE_BUILD_TYPE=Release -DUPGRADER_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
	  -DUPGRADER_WERROR=$(WERROR) >$(DEMO_DIR)/configure.log 2>&1 || { cat $(DEMO_DIR)/configure.log; exit 1; }
	@echo "Building devsim, rompack, uimon, shmfeed and sandbox-run in $(DEMO_DIR) (logs: $(DEMO_DIR)/configure.log, build.log)"
	@cmake --build $(DEMO_DIR) -j $(BUILD_JOBS) --target $(DEMO_TARGETS) >$(DEMO_DIR)/build.log 2>&1 || \
	  { cat $(DEMO_DIR)/build.log; exit 1; }

# The last stage of make demo: the build stage before it has built devsim.
demo-run:
	@$(DEMO_DIR)/bin/devsim demo --keep $(DEMO_DIR)/run

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(DEMO_DIR) $(addprefix $(CROSS_BUILD_ROOT)/,$(ARM_SUITES) $(ARM_RELEASES))

# The Debian package of the host tools (cmake/install.cmake), made with CPack
# from the demo's release tree (build/demo/upgrader-tools_VERSION_ARCH.deb):
# the tools, what devsim runs inside its device, the demo's device folder and
# the man pages (help2man). dpkg-shlibdeps (dpkg-dev, with file) declares the
# libraries.
DEB_APT_PACKAGES := $(DEMO_APT_PACKAGES) help2man dpkg-dev file
deb: deb-deps
	cmake -S . -B $(DEMO_DIR) -DCMAKE_BUILD_TYPE=Release -DUPGRADER_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
	  >/dev/null
	cmake --build $(DEMO_DIR) -j $(BUILD_JOBS)
	rm -f $(DEMO_DIR)/upgrader-tools_*.deb
	cd $(DEMO_DIR) && cpack -G DEB
	@ls $(DEMO_DIR)/upgrader-tools_*.deb

deb-deps:
	$(call apt_install,$(DEB_APT_PACKAGES))

# The package installed with apt into a fresh Debian 12 minbase root that has
# no source or build tree, and used there: rompack --version, devsim demo,
# devsim rehearse on the installed device folder, man rompack
# (cmake/deb-check.sh; needs root or sudo, and mmdebstrap).
test-deb: deb
	@FRESH_FILES="$$(ls $(abspath $(DEMO_DIR))/upgrader-tools_*.deb) $(abspath cmake/deb-check.sh)" \
	  bash .ci/fresh-root "sh deb-check.sh"
