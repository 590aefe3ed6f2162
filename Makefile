BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test bench fuzz install clean

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/corvelle-works-sql ]; then exec $(BUILD)/corvelle-works-sql; \
	else echo "The desktop application is not built yet; the libraries and tests are."; fi

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The executable, the desktop entry, the metainfo and the icons under PREFIX (CMake's default
# without it); DESTDIR is honoured as usual.
install: build
	@cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true
	@bash bench/csv_import_bench.sh $(BUILD)
	@bash bench/remote_export_bench.sh $(BUILD)
	@bash bench/remote_schema_bench.sh $(BUILD)
	@cmake --build $(BUILD) -j $(JOBS) --target web_dist corvelle-works-sql-e2e
	@cd web && CVW_WEB_DIST=$(abspath $(BUILD))/web/dist node bench/grid.mjs
	@xvfb-run -a -s "-screen 0 1920x1080x24" \
		python3 bench/grid_window_bench.py $(BUILD)/corvelle-works-sql-e2e

# libFuzzer targets of the SQL parser and of the MCP endpoint, in a build folder of their own
# (clang, sanitizers); not part of make test. Each target runs FUZZ_SECONDS seconds on its seeds
# plus what earlier runs found.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1   # more than one: libFuzzer's -fork mode
fuzz: setup
	@bash scripts/setup.sh fuzz
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCVW_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target sqlparse_fuzzers mcp_fuzzers
	@set -e; for d in mysql postgres; do \
		seeds=src/remote/sqlparse/fuzz/seeds/$$d; corpus=$(FUZZ_BUILD)/corpus/$$d; mkdir -p $$corpus; \
		echo "fuzz: $$d for $(FUZZ_SECONDS) s"; \
		$(FUZZ_BUILD)/src/remote/sqlparse/sqlparse_fuzz_$$d -max_total_time=$(FUZZ_SECONDS) \
			$$([ $(FUZZ_JOBS) -gt 1 ] && echo -fork=$(FUZZ_JOBS)) -max_len=4096 -timeout=20 -rss_limit_mb=4096 \
			-dict=src/remote/sqlparse/fuzz/$$d.dict -artifact_prefix=$(FUZZ_BUILD)/ \
			-print_final_stats=1 $$corpus $$seeds; \
	done
	@set -e; for f in mcp_exchange_fuzz mcp_dispatch_fuzz; do \
		seeds=src/mcp/fuzz/seeds/$$f; corpus=$(FUZZ_BUILD)/corpus/$$f; mkdir -p $$corpus; \
		echo "fuzz: $$f for $(FUZZ_SECONDS) s"; \
		$(FUZZ_BUILD)/src/mcp/$$f -max_total_time=$(FUZZ_SECONDS) \
			$$([ $(FUZZ_JOBS) -gt 1 ] && echo -fork=$(FUZZ_JOBS)) -timeout=20 -rss_limit_mb=4096 \
			-artifact_prefix=$(FUZZ_BUILD)/ -print_final_stats=1 $$corpus $$seeds; \
	done

clean:
	rm -rf $(BUILD)
