# make demo : set up, build and start the program in demo mode
# make test : set up, build and run every test (with a private X server and
#             sound server for the tests alone)
BUILD ?= build
JOBS ?= $(shell nproc)
# A compiler cache makes rebuilds of other checkouts on this machine cheap.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: demo test setup build bench clean

demo: build
	$(BUILD)/bin/brindlemark --demo

test: build
	scripts/run-tests $(BUILD)

setup:
	scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(LAUNCHER) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

clean:
	rm -rf $(BUILD)
