# make demo : set up, build the program and start it in demo mode
# make test : set up, build everything and run every test (with a private X
#             server and sound server for the tests alone)
BUILD ?= build
JOBS ?= $(shell nproc)
# CI (CI=true) fails on any warning in our own code.
WERROR := $(if $(filter true 1 yes,$(CI)),ON,OFF)

.PHONY: demo test setup configure program build clean

demo: program
	$(BUILD)/bin/brindlemark --demo

test: build
	scripts/run-tests $(BUILD)

setup:
	scripts/setup

# A compiler cache makes rebuilds of other checkouts on this machine cheap;
# it is looked for here, after the set-up has installed it.
configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBM_WERROR=$(WERROR) \
	  $$(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache) >/dev/null

program: configure
	cmake --build $(BUILD) -j $(JOBS) --target program

build: configure
	cmake --build $(BUILD) -j $(JOBS)

clean:
	rm -rf $(BUILD)
