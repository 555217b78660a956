// libFuzzer target for the ONNX reader behind the voice-activity filter: any
// byte string must load or fail with asr::Error, never crash or hang.
// Build and run with tests/asr/fuzz/run.sh WORK_DIR SECONDS onnx.

#include "asr/error.hpp"
#include "asr/onnx_file.hpp"
#include "asr/vad.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace loquanta::asr;
    try {
        (void)parse_onnx({data, size}, "fuzz.onnx");
        (void)SileroVad::parse({data, size}, "fuzz.onnx");
    } catch (const Error&) {
    }
    return 0;
}
