# `make example` and `make test` install the Debian packages that are
# missing, then build. `make test` runs the suite twice: a normal build and
# one under AddressSanitizer and UndefinedBehaviorSanitizer.
PACKAGES := cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev \
  libyaml-dev libopencv-core-dev libopencv-imgproc-dev \
  libopencv-imgcodecs-dev python3-numpy
JOBS := $(shell nproc)
SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)

.PHONY: deps build build-asan example test bench clean

deps:
	@missing=""; \
	for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y $$missing; \
	fi

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZORV_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

example: build
	./build/bin/zorv_convert -i examples/tiny_classifier/model_config.yml \
	  -o build/example_out/models -t qx7200

test: build build-asan
	cd build && ctest --output-on-failure -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

bench: build
	./build/bench/zorv_bench

clean:
	rm -rf build build-asan
