#!/bin/sh
# Runs every fuzz target of a fuzz build for the given seconds, as many at once as there are
# processors, each from its committed seeds (fuzz/corpus/<target>/) and its own growing
# corpus under the build folder. A finding is left as <build>/fuzz-artifacts/<target>-crash-<hash>
# (or -leak-, -timeout-, -oom-); reproduce it with `<build>/fuzz/<target>_fuzz <file>`.
# Answers non-zero when any target found something.
set -eu
build=${1:?usage: run-fuzz.sh <fuzz build folder> <seconds per target>}
seconds=${2:?usage: run-fuzz.sh <fuzz build folder> <seconds per target>}
root=$(cd "$(dirname "$0")/.." && pwd)
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
at_once=$(nproc 2>/dev/null || echo 2)

# In memory where the system has /dev/shm: the program writes its files with fsync.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch_root=$(mktemp -d /dev/shm/nrx-fuzz.XXXXXX)
else
  scratch_root="$build/fuzz-tmp"
fi

# One target; its outcome is left in <build>/fuzz-<name>.outcome (0: clean).
run_target() {
  name=$(basename "$1" _fuzz)
  work="$build/fuzz-corpus/$name"
  # The targets that unpack or store files work in a scratch folder below TMPDIR.
  scratch="$scratch_root/$name"
  mkdir -p "$work" "$scratch"
  outcome=0
  TMPDIR="$scratch" "$1" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
    "$work" "$root/fuzz/corpus/$name" >"$build/fuzz-$name.log" 2>&1 || outcome=$?
  echo "$outcome" >"$build/fuzz-$name.outcome"
  rm -rf "$scratch"
}

running=0
for target in "$build"/fuzz/*_fuzz; do
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$at_once" ]; then
    wait
    running=0
  fi
done
wait
rm -rf "$scratch_root"

failed=""
for target in "$build"/fuzz/*_fuzz; do
  name=$(basename "$target" _fuzz)
  log="$build/fuzz-$name.log"
  if [ "$(cat "$build/fuzz-$name.outcome" 2>/dev/null)" = 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $name clean after ${seconds}s, $runs inputs"
  else
    echo "fuzz: $name FOUND a fault; the end of $log:"
    tail -n 60 "$log"
    failed="$failed $name"
  fi
done

if [ -n "$failed" ]; then
  echo "fuzz: findings in:$failed (inputs in $artifacts)"
  exit 1
fi
