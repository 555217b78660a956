#!/usr/bin/env bash
# Builds the fuzz targets from the project's CMake targets with clang
# (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer) and runs one.
#   tests/asr/fuzz/run.sh [WORK_DIR] [SECONDS] [model_file|onnx]
# model_file (default): the model.bin reader and the Whisper layout checks,
#   seeded with toy models in every storage type.
# onnx: the ONNX reader and the voice-activity network loader, seeded with
#   the shipped network.
# WORK_DIR (default /tmp/loquanta-fuzz) keeps the build tree, and per target
# the corpus and any crash files, between runs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
TARGET=${3:-model_file}
WORK=$(mkdir -p "${1:-/tmp/loquanta-fuzz}" && cd "${1:-/tmp/loquanta-fuzz}" && pwd)
SECONDS_TO_RUN=${2:-300}
case "$TARGET" in
  model_file) MAX_LEN=65536 ;;
  onnx) MAX_LEN=1400000 ;;
  *) echo "unknown target $TARGET (model_file or onnx)" >&2; exit 2 ;;
esac
RUN="$WORK/$TARGET"
mkdir -p "$RUN/corpus" "$RUN/crashes" "$RUN/seeds"

# Only the libraries the targets link (util and asr); -O1 keeps the
# sanitizers' reports readable and the fuzzing fast. The kernels are built
# for this machine's instruction set, as in the product.
LAUNCHER=()
if command -v ccache >/dev/null; then LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake -S "$ROOT" -B "$WORK/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="-O1 -g" -DLOQUANTA_FUZZ=ON -DLOQUANTA_BUILD_TESTS=OFF \
  -DLOQUANTA_BUILD_BENCH=OFF "-DLOQUANTA_SUBSYSTEMS=util;asr" "${LAUNCHER[@]}" >/dev/null
cmake --build "$WORK/build" --target "fuzz_$TARGET" fuzz_make_seeds

case "$TARGET" in
  model_file) "$WORK/build/tests/asr/fuzz/fuzz_make_seeds" "$RUN/seeds" ;;
  onnx) cp "$ROOT/data/silero_vad_v6.onnx" "$RUN/seeds/" ;;
esac

# -rss_limit_mb and -malloc_limit_mb catch unbounded allocations.
cd "$RUN/crashes"
"$WORK/build/tests/asr/fuzz/fuzz_$TARGET" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=2048 \
  -malloc_limit_mb=512 -max_len="$MAX_LEN" -timeout=10 -print_final_stats=1 "$RUN/corpus" "$RUN/seeds"
