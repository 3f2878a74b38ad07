#!/bin/sh
# Runs every fuzz target of a fuzz build for the given seconds, as many at once as there are
# processors, each from its committed seeds (fuzz/corpus/<target>/) alone, its inputs drawn by
# libFuzzer's generator seeded with FUZZ_SEED, or else with a number made from the commit
# checked out: for one commit and seed a run makes the same search every time (as far as its
# time lets it go), the next commit another. For each target it prints the seed and the line
# that runs the same search again; the inputs a search adds go to a fresh folder under the
# build folder. A finding is left as <build>/fuzz-artifacts/<target>-crash-<hash> (or -leak-,
# -timeout-, -oom-); reproduce it with `<build>/fuzz/<target>_fuzz <file>`. Answers non-zero
# when any target found something.
set -eu
build=${1:?usage: run-fuzz.sh <fuzz build folder> <seconds per target>}
seconds=${2:?usage: run-fuzz.sh <fuzz build folder> <seconds per target>}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
at_once=$(nproc 2>/dev/null || echo 2)

# libFuzzer takes 0 for a seed of its own choosing, which no log would name.
if [ -z "${FUZZ_SEED:-}" ]; then
  commit=$(git -C "$root" rev-parse --short=7 HEAD 2>/dev/null || echo 1)
  FUZZ_SEED=$(( 0x$commit % 2147483647 + 1 ))
fi
case "$FUZZ_SEED" in
  '' | *[!0-9]* | 0) echo "fuzz: FUZZ_SEED must be a whole number above 0" >&2; exit 2 ;;
esac

# In memory where the system has /dev/shm: the program writes its files with fsync.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch_root=$(mktemp -d /dev/shm/nrx-fuzz.XXXXXX)
else
  scratch_root="$build/fuzz-tmp"
fi

# The search of one target: run (`run`, in the scratch folder that the targets that unpack or
# store files work in) or printed (`print`), as a line that runs it again.
search() {
  how=$1
  name=$2
  set -- "$build/fuzz/${name}_fuzz" -seed="$FUZZ_SEED" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
    "$build/fuzz-corpus/$name" "$root/fuzz/corpus/$name"
  if [ "$how" = print ]; then
    echo "rm -rf $build/fuzz-corpus/$name && mkdir -p $build/fuzz-corpus/$name && $*"
  else
    TMPDIR="$scratch" "$@"
  fi
}

# One target; its outcome is left in <build>/fuzz-<name>.outcome (0: clean).
run_target() {
  name=$(basename "$1" _fuzz)
  scratch="$scratch_root/$name"
  rm -rf "$build/fuzz-corpus/$name"
  mkdir -p "$build/fuzz-corpus/$name" "$scratch"
  outcome=0
  search run "$name" >"$build/fuzz-$name.log" 2>&1 || outcome=$?
  echo "$outcome" >"$build/fuzz-$name.outcome"
  rm -rf "$scratch"
}

echo "fuzz: seed $FUZZ_SEED (FUZZ_SEED), ${seconds}s per target, $at_once at once"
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
    echo "fuzz: $name -seed=$FUZZ_SEED clean after ${seconds}s, $runs inputs"
  else
    echo "fuzz: $name -seed=$FUZZ_SEED FOUND a fault; the end of $log:"
    tail -n 60 "$log"
    failed="$failed $name"
  fi
  echo "fuzz: replay $name: $(search print "$name")"
done

if [ -n "$failed" ]; then
  echo "fuzz: findings in:$failed (inputs in $artifacts)"
  exit 1
fi
