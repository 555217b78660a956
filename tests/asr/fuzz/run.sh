#!/usr/bin/env bash
# Builds the model.bin fuzzer with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs it.
#   tests/asr/fuzz/run.sh [WORK_DIR] [SECONDS]
# WORK_DIR (default /tmp/loquanta-fuzz-model-file) keeps the binary, the
# corpus and any crash files between runs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
WORK=${1:-/tmp/loquanta-fuzz-model-file}
SECONDS_TO_RUN=${2:-300}
mkdir -p "$WORK/corpus" "$WORK/crashes"

SOURCES=(
  "$ROOT/src/asr/storage.cpp" "$ROOT/src/asr/model_file.cpp" "$ROOT/src/asr/model_folder.cpp"
  "$ROOT/src/asr/vocabulary.cpp" "$ROOT/src/asr/tokenizer.cpp"
  "$ROOT/src/util/files.cpp" "$ROOT/src/util/json.cpp" "$ROOT/src/util/text.cpp" "$ROOT/src/util/pyformat.cpp"
)
STAGE="$WORK/include"
mkdir -p "$STAGE"
ln -sfn "$ROOT/src/asr" "$STAGE/asr"
ln -sfn "$ROOT/src/util" "$STAGE/util"
FLAGS=(-std=c++20 -O1 -g -I"$STAGE" -fno-omit-frame-pointer)
LIBS=(-lpcre2-8 -lutf8proc)

clang++ "${FLAGS[@]}" -fsanitize=address,undefined "${SOURCES[@]}" "$ROOT/tests/asr/fuzz/make_seeds.cpp" \
  "${LIBS[@]}" -o "$WORK/make_seeds"
"$WORK/make_seeds" "$WORK/seeds"

clang++ "${FLAGS[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "${SOURCES[@]}" "$ROOT/tests/asr/fuzz/fuzz_model_file.cpp" "${LIBS[@]}" -o "$WORK/fuzz_model_file"

# -rss_limit_mb catches unbounded allocations; -max_len lets mutations grow past the seeds.
cd "$WORK/crashes"
"$WORK/fuzz_model_file" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=1024 -malloc_limit_mb=512 \
  -max_len=65536 -timeout=10 -print_final_stats=1 "$WORK/corpus" "$WORK/seeds"
