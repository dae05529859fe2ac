# The two everyday commands are `sudo make run` and `sudo make test`; each installs what is
# missing, builds, then runs the node or the whole test suite.
BUILD     ?= build
STATE     ?= ./state
CMAKEFLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
JOBS      ?= $(shell nproc)

.PHONY: deps configure build node run test bench fuzz deb clean demo-mesh

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja $(CMAKEFLAGS); fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The node alone: running it needs none of the test and benchmark programs.
node: configure
	cmake --build $(BUILD) -j $(JOBS) --target vellgrid

run: node
	@bash scripts/dev-run.sh $(BUILD) $(STATE)

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 900 -j 1

# The Debian package, packed from the node alone: build/vellgrid_<version>_<arch>.deb.
deb: node
	cd $(BUILD) && cpack -G DEB

# Three nodes in namespaces with the mesh on: a trap touch on one, the ban in the others' kernels.
demo-mesh: node
	@bash scripts/demo-mesh.sh $(BUILD)

bench: build
	@bash bench/run.sh $(BUILD)

fuzz: build
	@bash fuzz/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
