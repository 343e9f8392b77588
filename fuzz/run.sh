#!/bin/sh
# Runs one harness for FUZZ_SECONDS (default 30) on its seed corpus.
# usage: run.sh HARNESS SOURCE_DIR WORK_DIR
# New inputs go to WORK_DIR/<name>/corpus (fresh each run), a crashing input
# to WORK_DIR/<name>/crash-*. The exit status is the harness's: 0 when the
# time ran out without a crash, sanitizer report or failed check.
set -eu
harness=$1
src=$2
name=$(basename "$harness")
name=${name%_fuzzer}
work=$3/$name
rm -rf "$work"
mkdir -p "$work/corpus"
dict=""
[ -f "$src/dict/$name.dict" ] && dict="-dict=$src/dict/$name.dict"
# Leaks within one input count as crashes; halt at the first report.
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
exec "$harness" -max_total_time="${FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" $dict "$work/corpus" "$src/corpus/$name"
