# The two commands of the README. Both install what is missing, configure and build.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
DATA_DIR ?= $(CURDIR)/data

.PHONY: run test build deps clean sanitize

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	mkdir -p $(DATA_DIR)
	$(BUILD_DIR)/rivizezozud -datadir=$(DATA_DIR)

test: build
	bash scripts/test-deps.sh
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (Debug, its own build
# directory); ends with the count of sanitizer reports and fails on any.
SANITIZE_DIR ?= build-sanitize
sanitize: deps
	bash scripts/test-deps.sh
	bash scripts/sanitize.sh $(SANITIZE_DIR) $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
