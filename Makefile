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
TEST_JOBS ?= $(shell n=$$(( $(NPROC) * 4 )); [ $$n -lt 16 ] && n=16; echo $$n)
BUILD_JOBS ?= $(NPROC)

APT_PACKAGES := cmake make g++ googletest busybox-static ccache iproute2 util-linux openssl \
                libcli11-dev libtomlplusplus-dev nlohmann-json3-dev

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps configure build test demo clean

all: build

deps:
	@missing=""; \
	for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DUPGRADER_WERROR=$(WERROR) \
	  -DUPGRADER_TESTS=ON

build: configure
	cmake --build $(BUILD_DIR) -j $(BUILD_JOBS)

test: build
	cd $(BUILD_DIR) && ctest -j $(TEST_JOBS) --output-on-failure --timeout 600

demo: build
	@tools/demo.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
