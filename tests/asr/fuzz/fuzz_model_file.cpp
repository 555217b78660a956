// libFuzzer target for the model.bin reader: any byte string must either
// parse or fail with asr::Error, never crash, hang or allocate without bound.
// Parsed files also go through the Whisper layout checks and the float32
// conversion of every variable. Build and run with tests/asr/fuzz/run.sh.

#include "asr/error.hpp"
#include "asr/model_file.hpp"
#include "asr/model_folder.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace loquanta::asr;
    try {
        const ModelFile model = ModelFile::parse({data, size}, "fuzz.bin");
        for (const auto& [name, value] : model.variables()) {
            (void)value;
            try {
                (void)model.to_float32(name);
            } catch (const Error&) {
            }
        }
        (void)derive_whisper_dims(model);
    } catch (const Error&) {
    }
    return 0;
}
