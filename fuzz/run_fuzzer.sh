#!/usr/bin/env bash
# Runs one libFuzzer target for a fixed time over its committed seeds.
#   run_fuzzer.sh BINARY NAME FUZZ_SOURCE_DIR WORK_DIR
# ZORVIK_FUZZ_SECONDS   time for this target (default 20)
# ZORVIK_FUZZ_ARGS      extra libFuzzer flags (e.g. -jobs=4 -workers=4)
# New inputs go to WORK_DIR/corpus/NAME (kept between runs, never into the
# source tree); a crashing input lands in WORK_DIR/artifacts/NAME/ and the run
# fails. Keep such an input as a regression case in the unit tests.
set -euo pipefail
binary=$1 name=$2 source_dir=$3 work_dir=$4
seconds=${ZORVIK_FUZZ_SECONDS:-20}
corpus="$work_dir/corpus/$name"
artifacts="$work_dir/artifacts/$name"
mkdir -p "$corpus" "$artifacts"
# -timeout: one input that takes a minute is a hang, not a slow machine
# (the mDNS target waits up to 20 s for its responder's answer).
args=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -max_len=65536
      -print_final_stats=1 -artifact_prefix="$artifacts/")
if [ -f "$source_dir/dict/$name.dict" ]; then args+=(-dict="$source_dir/dict/$name.dict"); fi
# A target's own flags (options/NAME.options, words on one line) come after
# these and win over them: e.g. a lower -timeout where a slow input is a finding.
if [ -f "$source_dir/options/$name.options" ]; then
  # shellcheck disable=SC2207
  args+=($(cat "$source_dir/options/$name.options"))
fi
# shellcheck disable=SC2206
extra=(${ZORVIK_FUZZ_ARGS:-})
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "fuzz $name for ${seconds}s"
exec "$binary" "${args[@]}" "${extra[@]}" "$corpus" "$source_dir/corpus/$name"
