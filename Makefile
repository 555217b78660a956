# The two set-up commands: `make run` and `make test`. Everything else is a helper.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=

.PHONY: run test deps configure build clean asan-test

run: build
	$(BUILD_DIR)/apps/parlino-cli --background

test: build
	scripts/run-tests $(BUILD_DIR)

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan-test:
	$(MAKE) test BUILD_DIR=build-asan BUILD_TYPE=Debug CMAKE_FLAGS="-DLOQUANTA_SANITIZE=ON -DLOQUANTA_BUILD_BENCH=OFF"

clean:
	rm -rf $(BUILD_DIR) build-asan
