#!/usr/bin/env bash
# Builds a fuzz target with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs it.
#   tests/asr/fuzz/run.sh [WORK_DIR] [SECONDS] [model_file|onnx]
# model_file (default): the model.bin reader and the Whisper layout checks,
#   seeded with toy models in every storage type.
# onnx: the ONNX reader and the voice-activity network loader, seeded with
#   the shipped network.
# WORK_DIR (default /tmp/loquanta-fuzz-<target>) keeps the binary, the corpus
# and any crash files between runs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
TARGET=${3:-model_file}
WORK=${1:-/tmp/loquanta-fuzz-$TARGET}
SECONDS_TO_RUN=${2:-300}
mkdir -p "$WORK/corpus" "$WORK/crashes" "$WORK/seeds"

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

case "$TARGET" in
  model_file)
    clang++ "${FLAGS[@]}" -fsanitize=address,undefined "${SOURCES[@]}" "$ROOT/tests/asr/fuzz/make_seeds.cpp" \
      "${LIBS[@]}" -o "$WORK/make_seeds"
    "$WORK/make_seeds" "$WORK/seeds"
    MAX_LEN=65536
    ;;
  onnx)
    # The loader links the network's CPU primitives (oneDNN, OpenMP, the
    # AVX-512 kernels: this fuzz build is for the machine it runs on).
    SOURCES+=("$ROOT/src/asr/onnx_file.cpp" "$ROOT/src/asr/vad.cpp" "$ROOT/src/asr/primitives.cpp"
              "$ROOT/src/asr/kernels_portable.cpp" "$ROOT/src/asr/kernels_avx512.cpp")
    LIBS+=(-ldnnl -fopenmp)
    FLAGS+=(-march=native)
    cp "$ROOT/data/silero_vad_v6.onnx" "$WORK/seeds/"
    MAX_LEN=1400000
    ;;
  *) echo "unknown target $TARGET (model_file or onnx)" >&2; exit 2 ;;
esac

clang++ "${FLAGS[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "${SOURCES[@]}" "$ROOT/tests/asr/fuzz/fuzz_$TARGET.cpp" "${LIBS[@]}" -o "$WORK/fuzz_$TARGET"

# -rss_limit_mb and -malloc_limit_mb catch unbounded allocations.
cd "$WORK/crashes"
"$WORK/fuzz_$TARGET" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=2048 -malloc_limit_mb=512 \
  -max_len="$MAX_LEN" -timeout=10 -print_final_stats=1 "$WORK/corpus" "$WORK/seeds"
