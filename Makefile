# Front door over CMake. `make demo` runs the main job on the shipped example; `make check`
# builds everything and runs every test; `make check-windows` cross-builds the .exe files and
# runs the same tests under wine.
BUILD ?= build
WIN_BUILD ?= build-win
DEMO := $(BUILD)/demo
export WINEDEBUG ?= -all

ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_SCRATCH := $(FUZZ_BUILD)/corpus

.PHONY: all build demo check build-windows check-windows check-sanitizers check-threads fuzz benchmark package \
  package-windows clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j2

demo: build
	rm -rf $(DEMO) && mkdir -p $(DEMO)
	$(BUILD)/bin/qarpack examples/data $(DEMO)/data.qar
	cmp $(DEMO)/data.qar examples/example.qar && echo "demo: data.qar is the 43-byte example archive"
	$(BUILD)/bin/qarunpack -l $(DEMO)/data.qar
	$(BUILD)/bin/qarunpack $(DEMO)/data.qar $(DEMO)/out
	diff -r examples/data $(DEMO)/out && echo "demo: extracted files are identical to examples/data"

check: build
	(cd $(BUILD) && ctest --output-on-failure -j2); status=$$?; tools/skip-reasons $(BUILD); \
	  exit $$status

build-windows:
	cmake -S . -B $(WIN_BUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
	cmake --build $(WIN_BUILD) -j2

check-windows: build build-windows
	wineboot --init
	(cd $(WIN_BUILD) && ctest --output-on-failure -j2); status=$$?; \
	  tools/skip-reasons $(WIN_BUILD); exit $$status
	tools/cross-check $(BUILD)/bin $(WIN_BUILD)/bin

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer; any report fails.
check-sanitizers:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQAR_PYTHON=OFF -DQAR_BROWSER=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
	  -DCMAKE_C_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
	cmake --build $(ASAN_BUILD) -j2
	(cd $(ASAN_BUILD) && ctest --output-on-failure -j2); status=$$?; \
	  tools/skip-reasons $(ASAN_BUILD); exit $$status

# The tests of archives on web servers and in buckets (whose reads share connections between
# threads, and whose shards open side by side), and of the commands' worker threads, built with
# ThreadSanitizer; any report fails.
check-threads:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQAR_PYTHON=OFF -DQAR_BROWSER=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
	  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer"
	cmake --build $(TSAN_BUILD) -j2 --target qar_url_tests qar_library_tests qar qarpack
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:exitcode=66 ctest --output-on-failure -j2 \
	  -R '^(Url|S3|ExtractJobs|PackJobs)\.'

# Runs the fuzzer for FUZZ_SECONDS over the seed corpus; new inputs go to a scratch folder, and
# a crash is written to $(FUZZ_BUILD) and fails the run.
fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DQAR_FUZZ=ON -DQAR_BUILD_TESTS=OFF -DQAR_PYTHON=OFF -DQAR_BROWSER=OFF \
	  -DCMAKE_CXX_FLAGS="-g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
	cmake --build $(FUZZ_BUILD) -j2
	mkdir -p $(FUZZ_SCRATCH)
	$(FUZZ_BUILD)/bin/qarunpack_fuzzer -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -max_len=131072 -dict=tests/fuzz/qar.dict -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_SCRATCH) tests/fuzz/corpus
	mkdir -p $(FUZZ_SCRATCH)-library
	$(FUZZ_BUILD)/bin/library_fuzzer -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -dict=tests/fuzz/qar.dict -artifact_prefix=$(FUZZ_BUILD)/library- $(FUZZ_SCRATCH)-library \
	  tests/fuzz/corpus tests/fuzz/library-corpus
	mkdir -p $(FUZZ_SCRATCH)-trailer
	$(FUZZ_BUILD)/bin/trailer_fuzzer -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -dict=tests/fuzz/trailer.dict -artifact_prefix=$(FUZZ_BUILD)/trailer- \
	  $(FUZZ_SCRATCH)-trailer tests/fuzz/trailer-corpus
	mkdir -p $(FUZZ_SCRATCH)-store
	$(FUZZ_BUILD)/bin/store_fuzzer -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -dict=tests/fuzz/store.dict -artifact_prefix=$(FUZZ_BUILD)/store- $(FUZZ_SCRATCH)-store \
	  tests/fuzz/store-corpus

# The .deb, checked by lintian, installed into a scratch folder and tried on the example; the
# Windows .zip likewise under wine, from its own target, since it needs the cross toolchain.
package: build
	cd $(BUILD) && cpack
	tools/check-packages deb $(BUILD)

package-windows: build-windows
	cd $(WIN_BUILD) && cpack
	tools/check-packages zip $(WIN_BUILD)

# Times pack, list and extract against tar and bsdtar; not part of CI (takes about 15 minutes).
benchmark: build
	tools/install-dependencies benchmark browser
	tools/benchmark --bin $(BUILD)/bin --chart benchmark.svg

clean:
	rm -rf $(BUILD) $(WIN_BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
