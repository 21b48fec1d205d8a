# `make example` and `make test` install the Debian packages that are
# missing, then build. `make example` builds the converter alone. `make test`
# runs the suite twice, warnings turned into errors: a Release build and one
# under AddressSanitizer and UndefinedBehaviorSanitizer.
PACKAGES := cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev \
  libyaml-dev libopencv-core-dev libopencv-imgproc-dev \
  libopencv-imgcodecs-dev python3-numpy pkgconf libcli11-dev nlohmann-json3-dev
# The quantiser needs ONNX, protobuf and (in its tests) OpenCV dnn and the
# onnx Python package that writes the test models.
PACKAGES += libonnx-dev libprotobuf-dev libopencv-dnn-dev python3-onnx
# `make fuzz` builds with clang and its libFuzzer runtime.
PACKAGES += clang libclang-rt-14-dev
# The model file; the operator conformance test reads libonnx-testdata.
PACKAGES += zlib1g-dev libdeflate-dev libonnx-testdata
# The engine's fast kernels; the model tests export PyTorch models.
PACKAGES += libdnnl-dev python3-torch python3-torchvision
# The Python package, for Debian's /usr/bin/python3.
PACKAGES += pybind11-dev python3-dev python3-numpy
# PyTorch models are read with libtorch, opened on demand.
PACKAGES += libtorch-dev
# Builds compile through ccache; paths under the clone are hashed relative
# to it, so that another clone of the same sources finds the same objects.
PACKAGES += ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
JOBS := $(shell nproc)
SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)
WERROR := OFF

.PHONY: deps configure build build-asan build-fuzz example test bench fuzz clean

deps:
	@missing=""; \
	for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y $$missing; \
	fi

configure: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DZORV_WERROR=$(WERROR)

build: configure
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZORV_SANITIZE=ON \
	  -DZORV_WERROR=$(WERROR)
	cmake --build build-asan -j $(JOBS)

example: configure
	cmake --build build -j $(JOBS) --target zorv_convert_program
	./build/bin/zorv_convert -i examples/tiny_classifier/model_config.yml \
	  -o build/example_out/models -t qx7200

test: WERROR := ON
test: build build-asan
	cd build && ctest --output-on-failure -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

bench: build
	@command -v npm >/dev/null || { $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y nodejs npm; }
	./build/bench/zorv_bench
	./build/bench/runtime_bench
	/usr/bin/python3 bench/config_memory.py build/bin/zorv_convert examples/tiny_classifier
	./build/bench/data_bench
	/usr/bin/python3 bench/data_path.py build
	/usr/bin/python3 bench/startup.py build
	/usr/bin/python3 bench/convert_memory.py build
	/usr/bin/python3 bench/engine_vs_ort.py build
	/usr/bin/python3 runtime/model_test/trace_models.py build/model_cache/torchscript
	./build/bench/torch_import_bench

# `make fuzz` builds the fuzz targets with clang, libFuzzer, ASan and UBSan,
# and runs each for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := yaml_config npy argument_parser dataset_list model_file \
  model_run onnx_tensor

build-fuzz: deps
	CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZORV_SANITIZE=ON -DZORV_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS:%=%_fuzz)

fuzz: build-fuzz
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-asan build-fuzz
