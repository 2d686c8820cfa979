# The two commands of the README. Both install what is missing, configure and build.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
DATA_DIR ?= $(CURDIR)/data

.PHONY: run test build deps clean sanitize tsan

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

# The concurrent packages' tests under ThreadSanitizer (-O1, its own build directory) with the
# suppressions of scripts/tsan.supp; ends with the count of reports and fails on any.
TSAN_DIR ?= build-tsan
tsan: deps
	bash scripts/test-deps.sh
	bash scripts/tsan.sh $(TSAN_DIR) $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR)
