#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (apart from the normal build,
# in build/fuzz/) and runs each for a bounded time. Crashing inputs are kept
# in build/fuzz/crashes/; the script fails when any target found one.
#
# usage: tools/fuzz/run.sh [-t SECONDS_PER_TARGET] [TARGET...]
#   targets: parse_table image_length read_card_id inspect_recovery (default: all)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
OUT=$ROOT/build/fuzz
SECONDS_EACH=30
ALL=(parse_table image_length read_card_id inspect_recovery)

while getopts "t:" opt; do
  case $opt in
    t) SECONDS_EACH=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=("${ALL[@]}")

CXX=${CXX_FUZZ:-clang++-14}
# The shim comes first: see tools/fuzz/shim/expected.
FLAGS=(-std=c++2b -O1 -g -fno-omit-frame-pointer -isystem "$ROOT/tools/fuzz/shim"
  -I"$ROOT/src" -I"$ROOT/tools" -fsanitize=address,undefined -fno-sanitize-recover=undefined)
SOURCES=(src/firmware/image.cc src/firmware/install.cc src/firmware/plan.cc src/base/error.cc
  src/base/crypto.cc src/base/file.cc src/base/json.cc src/base/strings.cc)
LIBS=(-lfmt -lcrypto -lz)

mkdir -p "$OUT/obj" "$OUT/bin" "$OUT/crashes"
objects=()
for src in "${SOURCES[@]}"; do
  obj=$OUT/obj/$(basename "${src%.cc}").o
  if [[ ! -f $obj || $src -nt $obj || -n $(find src/base src/firmware -name '*.h' -newer "$obj" -print -quit) ]]; then
    echo "fuzz: compiling $src" >&2
    "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  fi
  objects+=("$obj")
done

seeds() {  # seeds TARGET DIR: starting inputs made with kestrel-image, when it is built
  local tool=$ROOT/build/bin/kestrel-image dir=$2 tmp
  [[ -x $tool ]] || return 0
  mkdir -p "$dir"
  tmp=$(mktemp -d)
  case $1 in
    parse_table)
      "$tool" make table "$dir/factory" --layout factory
      "$tool" make table "$dir/unsealed" --layout factory --unsealed ;;
    image_length)
      "$tool" make app "$dir/app" --length 0x120
      "$tool" make app "$dir/app-nohash" --length 0x100 --no-hash ;;
    read_card_id)
      "$tool" make identity "$dir/identity" --key sn=aabbccddeeff --key secret=x ;;
    inspect_recovery)
      "$tool" make table "$tmp/table" --layout "nvs:data:nvs:0x9000:0x6000,factory:app:factory:0x10000:0x100000"
      "$tool" make app "$tmp/app" --length 0x120
      { printf '\x03'; cat "$tmp/table" "$tmp/app"; } >"$dir/play"
      { printf '\x07'; cat "$tmp/app"; } >"$dir/bare" ;;
  esac
  rm -rf "$tmp"
}

failed=0
for t in "${TARGETS[@]}"; do
  bin=$OUT/bin/${t}_fuzz
  echo "fuzz: building $t" >&2
  "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "tools/fuzz/${t}_fuzz.cc" "${objects[@]}" "${LIBS[@]}" -o "$bin"
  mkdir -p "$OUT/corpus/$t"
  seeds "$t" "$OUT/seeds/$t"
  echo "fuzz: running $t for ${SECONDS_EACH}s" >&2
  if ! "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$OUT/crashes/$t-" \
      "$OUT/corpus/$t" $([[ -d $OUT/seeds/$t ]] && echo "$OUT/seeds/$t") 2>"$OUT/$t.log"; then
    echo "fuzz: $t FAILED; see $OUT/$t.log and $OUT/crashes/" >&2
    failed=1
  else
    grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "$OUT/$t.log" >&2 || true
  fi
done
exit $failed
