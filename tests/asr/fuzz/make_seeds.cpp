// Writes a small seed corpus for the model.bin fuzzer: a complete Whisper
// layout at toy sizes in each storage type, plus files of older versions.

#include "asr/model_file.hpp"
#include "asr/model_folder.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace loquanta::asr;

namespace {

void save(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

ModelFile toy(const std::string& storage) {
    WhisperDims d;
    d.d_model = 4;
    d.n_mels = 2;
    d.encoder_layers = 1;
    d.decoder_layers = 1;
    d.ffn_dim = 8;
    d.vocab_size = 6;
    d.max_source_positions = 3;
    d.max_target_positions = 3;
    ModelFile m("WhisperSpec", 3);
    int k = 0;
    for (const auto& [name, shape] : whisper_variable_shapes(d)) {
        StorageView v(shape);
        for (std::int64_t i = 0; i < v.size(); ++i) v.data<float>()[i] = static_cast<float>((k++ % 7) - 3) * 0.25f;
        if (storage == "int8" && name.size() > 6 && name.compare(name.size() - 6, 6, "weight") == 0) {
            QuantizedInt8 q = quantize_rows_int8(v);
            m.add(name, std::move(q.weight));
            m.add(name + "_scale", std::move(q.scale));
        } else if (storage == "float16") {
            m.add(name, v.to(DType::float16));
        } else {
            m.add(name, std::move(v));
        }
    }
    StorageView heads(Shape{}, DType::int16);
    heads.data<std::int16_t>()[0] = 1;
    m.add("encoder/num_heads", heads.copy());
    m.add("decoder/num_heads", std::move(heads));
    m.add_alias("decoder/projection/weight", "decoder/embeddings/weight");
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    for (const char* storage : {"float32", "float16", "int8"}) {
        const std::string bytes = toy(storage).serialize();
        const ModelFile back = ModelFile::parse({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        (void)derive_whisper_dims(back);
        save(dir, std::string("toy_") + storage + ".bin", bytes);
    }
    // Version 1 (no header strings) and version 3 (item size records).
    const unsigned char v1[] = {1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 'x', 0, 1, 2, 0, 0, 0, 4, 2, 0, 0, 0,
                                0, 0, 0xC0, 0x3F, 0, 0, 0x40, 0xC0};
    const std::string v1_bytes(reinterpret_cast<const char*>(v1), sizeof v1);
    (void)ModelFile::parse({v1, sizeof v1}, "v1.bin");  // the seeds must be valid files
    save(dir, "v1.bin", v1_bytes);
    return 0;
}
