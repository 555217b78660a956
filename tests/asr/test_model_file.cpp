/*
 * Checks the binary model format and the loading of whole model folders, both on good input and on
 * damaged input. Format tests build byte strings by hand or serialise a small model, parse them in
 * memory and compare either the variables or the error text. Folder tests load generated models in
 * several storage types and compare dimensions and weights. The damage tests work on a private
 * copy of a folder, break one or more files and look for an error that names the fault. Errors are
 * matched by parts of their text, so rewording a message in the loader means changing the
 * expectations here.
 */
#include "asr/model_file.hpp"
#include "asr/model_folder.hpp"

#include "support/bounded_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_models.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace loquanta::asr {
namespace {

namespace fs = std::filesystem;
using test::TestModelSpec;

// Little-endian record builder for hand-made files.
struct Bytes {
    std::string data;
    Bytes& u8(unsigned v) { data.push_back(static_cast<char>(v)); return *this; }
    // The low byte goes first, and u32 builds on this, so u32(6) appends 06 00 00 00.
    Bytes& u16(unsigned v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
    Bytes& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    // The 16-bit length counts the closing zero byte, so "x" is written as 02 00 78 00. A length
    // of zero is therefore not a valid string.
    Bytes& str(const std::string& s) { u16(static_cast<unsigned>(s.size() + 1)); data += s; data.push_back('\0'); return *this; }
    // The bit pattern is copied, not the numeric value, so the parser gets back the exact float.
    Bytes& f32(float f) { std::uint32_t b; std::memcpy(&b, &f, 4); return u32(b); }
};

// Parses straight from memory. The source name takes the place of a path and is the prefix the
// tests expect on error messages.
ModelFile parse(const std::string& bytes, const std::string& source = "test.bin") {
    return ModelFile::parse({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, source);
}

// Turns a failed parse into its message so that tables of cases can compare text. Other exception
// types pass through and fail the test, and a parse that succeeds gives a text that matches none
// of the expected faults.
std::string error_of(const std::string& bytes) {
    try {
        parse(bytes);
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

// A small valid file: two variables (float32 and int8 with its scale) and one alias.
ModelFile small_model() {
    ModelFile m("WhisperSpec", 3);
    m.add("a/weight", StorageView::from_values({2, 3}, {1, -2, 3, 0.5f, 0, -0.25f}));
    // Each row gets its own scale: the first has a largest value of 1 and scale 127, the second
    // 0.5 and scale 254, so the last weight is stored as 0.25 * 254 = 63.5, rounded to 64.
    QuantizedInt8 q = quantize_rows_int8(StorageView::from_values({2, 2}, {1, -1, 0.5f, 0.25f}));
    m.add("b/weight", std::move(q.weight));
    m.add("b/weight_scale", std::move(q.scale));
    // An empty shape is a scalar with one element, the form in which scalar_int reads settings.
    StorageView flag(Shape{}, DType::int8);
    flag.data<std::int8_t>()[0] = 1;
    m.add("flag", std::move(flag));
    // The alias covers the weight alone. No alias is declared for c/weight_scale, which the
    // round-trip test looks up as well.
    m.add_alias("c/weight", "b/weight");
    return m;
}

TEST(ModelFile, SerializesAndParsesBackExactly) {
    const ModelFile m = small_model();
    const std::string bytes = m.serialize();
    const ModelFile back = parse(bytes);
    EXPECT_EQ(back.binary_version(), 6u);
    EXPECT_EQ(back.spec_name(), "WhisperSpec");
    EXPECT_EQ(back.spec_revision(), 3u);
    // Aliases are not counted as variables, so four remain: two weights, one scale and the flag.
    ASSERT_EQ(back.variables().size(), 4u);
    for (const auto& [name, v] : m.variables()) {
        const StorageView& w = back.get(name);
        EXPECT_EQ(w.shape(), v.shape()) << name;
        EXPECT_EQ(w.dtype(), v.dtype()) << name;
        // Comparing raw bytes shows that the payload survives bit for bit, which a comparison of
        // values with a tolerance would not.
        EXPECT_EQ(std::memcmp(w.raw(), v.raw(), v.byte_size()), 0) << name;
    }
    // Writing the parsed file again must give the same bytes, so order and aliases have to survive
    // along with the tensors.
    EXPECT_EQ(back.serialize(), bytes);
    // The alias reaches its target and the target's scale.
    EXPECT_EQ(back.resolve("c/weight"), "b/weight");
    // Comparing addresses proves that both names lead to one stored tensor and not to equal
    // copies.
    EXPECT_EQ(&back.get("c/weight_scale"), &back.get("b/weight_scale"));
    EXPECT_EQ(back.scalar_int("flag", 0), 1);
    EXPECT_EQ(back.scalar_int("absent", 7), 7);
}

TEST(ModelFile, QuantisesRowsLikeTheConverter) {
    // The scale of a row is 127 divided by its largest absolute value, and weights are multiplied
    // by it. Rows are independent, so the large values in the first do not cost the third any
    // precision.
    QuantizedInt8 q = quantize_rows_int8(StorageView::from_values({3, 4}, {1, -2, 0.5f, 2, 0, 0, 0, 0, 0.3f, -0.1f, 0.05f, 0}));
    const float* s = q.scale.data<float>();
    EXPECT_FLOAT_EQ(s[0], 127.f / 2);
    EXPECT_FLOAT_EQ(s[1], 1.f);  // an all-zero row keeps scale 1
    EXPECT_FLOAT_EQ(s[2], 127.f / 0.3f);
    const std::int8_t* w = q.weight.data<std::int8_t>();
    const std::vector<int> expected = {64, -127, 32, 127, 0, 0, 0, 0, 127, -42, 21, 0};
    // 1 * 63.5 = 63.5 rounds half to even -> 64; 0.5 * 63.5 = 31.75 -> 32; 0.05 * 423.3 = 21.2 -> 21.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(w[i], expected[i]) << i;
}

TEST(ModelFile, ReadsOlderBinaryVersions) {
    // Version 1: no spec name, no aliases; version 3 records (item size + count).
    Bytes v1;
    // Fields in order: version, variable count, name, rank, dimension 2, item size 4, element
    // count 2, then the values. There is no type field, so the type follows from the item size,
    // and 4 bytes are read as float32.
    v1.u32(1).u32(1).str("x").u8(1).u32(2).u8(4).u32(2).f32(1.5f).f32(-3.0f);
    const ModelFile a = parse(v1.data);
    EXPECT_EQ(a.spec_name(), "");
    EXPECT_EQ(a.get("x").value_at(1), -3.0);

    Bytes v3;
    // Rank 0 makes y a scalar, item size 2 is read as int16, and the bits FFFF become -1. The
    // closing zero is the alias count, which version 1 does not have.
    v3.u32(3).str("WhisperSpec").u32(2).u32(1).str("y").u8(0).u8(2).u32(1).u16(0xFFFF).u32(0);
    const ModelFile b = parse(v3.data);
    EXPECT_EQ(b.get("y").dtype(), DType::int16);
    EXPECT_EQ(b.get("y").scalar_value(), -1.0);
}

TEST(ModelFile, EveryTruncationFailsCleanly) {
    const std::string bytes = small_model().serialize();
    // Tries each proper prefix of a valid file, from zero bytes to one byte short, so a cut falls
    // inside every field at least once. Any exception other than Error escapes the catch and fails
    // the test.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const std::string cut = bytes.substr(0, n);
        try {
            parse(cut, "cut.bin");
            ADD_FAILURE() << "a file cut to " << n << " bytes was accepted";
        } catch (const Error& e) {
            // Finding the name at position 0 is a starts-with test: the message must begin with
            // the source name.
            EXPECT_EQ(std::string(e.what()).rfind("cut.bin: ", 0), 0u) << e.what();
        }
    }
}

TEST(ModelFile, RejectsMalformedFiles) {
    // Writes the part before the variable count. Each case appends its own counts and records, so
    // the fields ahead of the fault stay valid and the parser gets as far as the fault.
    auto header = [](std::uint32_t version = 6, const std::string& spec = "WhisperSpec", std::uint32_t revision = 3) {
        Bytes b;
        b.u32(version).str(spec).u32(revision);
        return b;
    };
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;  // expected part of the error
    };
    // A record here is name, rank, dimensions, one byte of type, payload size and payload. Type 0
    // is float32, so shape [3] needs 12 bytes and a declared 8 is a mismatch. The three dimensions
    // of the absurd shape multiply to about 7.9e28, more than 64 bits can hold. Huge counts and
    // sizes come with no data behind them, so the parser has to compare them with the bytes that
    // remain.
    const std::vector<Case> cases = {
        {"empty file", "", "truncated file: binary version"},
        {"future binary version", header(7).u32(0).u32(0).data, "unsupported binary version 7"},
        {"future Whisper revision", header(6, "WhisperSpec", 4).u32(0).u32(0).data,
         "unsupported WhisperSpec revision 4"},
        {"zero-length string", Bytes().u32(6).u16(0).data, "invalid spec name: zero length"},
        {"string longer than the file", Bytes().u32(6).u16(500).data, "spec name needs 500 bytes"},
        {"absurd variable count", header().u32(0xFFFFFFFF).data, "declares 4294967295 variables"},
        {"absurd shape", header().u32(1).str("v").u8(3).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u8(0).u32(4).data,
         "variable 'v' has an absurd shape"},
        {"payload size mismatch", header().u32(1).str("v").u8(1).u32(3).u8(0).u32(8).data,
         "variable 'v' has an invalid payload size: 8 bytes for shape [3] of float32"},
        {"huge payload past the end", header().u32(1).str("v").u8(1).u32(1000000000).u8(1).u32(1000000000).data,
         "payload needs 1000000000 bytes, only 0 remain (variable 'v')"},
        {"unknown dtype", header().u32(1).str("v").u8(1).u32(1).u8(9).u32(4).u32(0).data, "variable 'v' has unknown dtype id 9"},
        {"duplicate variable",
         header().u32(2).str("v").u8(0).u8(1).u32(1).u8(7).str("v").u8(0).u8(1).u32(1).u8(7).u32(0).data,
         "variable 'v' appears twice"},
        {"alias to a missing variable", header().u32(1).str("v").u8(0).u8(1).u32(1).u8(7).u32(1).str("w").str("x").data,
         "alias 'w' names variable 'x', which does not exist"},
        {"absurd alias count", header().u32(0).u32(0x7FFFFFFF).data, "declares 2147483647 aliases"},
        {"bytes after the last record", header().u32(0).u32(0).u8(42).data, "1 unexpected bytes after the last record"},
        {"legacy item size", Bytes().u32(3).str("S").u32(1).u32(1).str("v").u8(1).u32(1).u8(3).u32(1).u8(0).u8(0).u8(0).data,
         "variable 'v' has unsupported item size 3"},
        {"legacy element count", Bytes().u32(3).str("S").u32(1).u32(1).str("v").u8(1).u32(2).u8(1).u32(1).u8(0).data,
         "variable 'v' has 1 elements, shape [2] needs 2"},
    };
    for (const auto& c : cases) {
        const std::string message = error_of(c.bytes);
        // The fault and the file name are checked apart, since a message with the right fault is
        // of little use if it does not say which file is meant.
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        EXPECT_EQ(message.rfind("test.bin: ", 0), 0u) << c.what << ": " << message;
    }
}

TEST(ModelFile, NamesTheFileWhenItCannotBeOpened) {
    try {
        ModelFile::read("/nonexistent/model.bin");
        // Reached only if the read does not throw, so a missing exception counts as a failure.
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/model.bin"), std::string::npos);
    }
    // A lookup of an unknown name throws and gives no empty tensor back.
    EXPECT_THROW(small_model().get("missing/weight"), Error);
}

// The generated folders in every storage type: dims derived from the tensors,
// the same weights within each type's precision.
TEST(WhisperFolder, ReadsEveryStorageType) {
    // The float32 folder is the yardstick: the lossy storage types below are measured against its
    // weights.
    const WhisperModelFolder ref = read_whisper_folder(test::test_model({.storage = "float32"}));
    EXPECT_EQ(ref.dims.d_model, 64);
    EXPECT_EQ(ref.dims.n_mels, 80);
    EXPECT_EQ(ref.dims.encoder_layers, 2);
    EXPECT_EQ(ref.dims.decoder_layers, 2);
    EXPECT_EQ(ref.dims.encoder_heads, 4);
    EXPECT_EQ(ref.dims.ffn_dim, 256);
    EXPECT_EQ(ref.dims.vocab_size, 51865);
    EXPECT_EQ(ref.dims.max_source_positions, 1500);
    EXPECT_EQ(ref.dims.max_target_positions, 448);
    EXPECT_EQ(ref.dims.decoder_activation, Activation::gelu);
    // The output projection has no tensor of its own here. It is an alias of the embeddings, so
    // both share one matrix.
    EXPECT_EQ(ref.model.resolve("decoder/projection/weight"), "decoder/embeddings/weight");

    // The expected type of the weight matrices and of the biases, which differ when only the
    // weights are quantised.
    struct Case {
        const char* storage;
        DType weight;
        DType bias;
    };
    for (const Case c : {Case{"float16", DType::float16, DType::float16}, Case{"int8", DType::int8, DType::float32},
                         Case{"int8_float16", DType::int8, DType::float16}}) {
        SCOPED_TRACE(c.storage);
        const WhisperModelFolder m = read_whisper_folder(test::test_model({.storage = c.storage}));
        EXPECT_EQ(m.dims.d_model, ref.dims.d_model);
        EXPECT_EQ(m.dims.vocab_size, ref.dims.vocab_size);
        const char* weight = "decoder/layer_1/ffn/linear_0/weight";
        EXPECT_EQ(m.model.get(weight).dtype(), c.weight);
        EXPECT_EQ(m.model.get("encoder/layer_0/ffn/linear_0/bias").dtype(), c.bias);
        // The list mixes kinds of tensor: a linear layer, a convolution, a matrix reached through
        // an alias, position encodings and a normalisation vector. They need not share one type
        // within a folder, so the tolerance is picked for each tensor.
        for (const char* name : {weight, "encoder/conv1/weight", "decoder/projection/weight",
                                 "encoder/position_encodings/encodings", "decoder/layer_norm/gamma"}) {
            // Both sides are converted to float32 first, which undoes the int8 scaling, so the
            // values can be compared directly.
            const StorageView a = ref.model.to_float32(name);
            const StorageView b = m.model.to_float32(name);
            ASSERT_EQ(a.shape(), b.shape()) << name;
            double max_abs = 0, max_err = 0;
            for (std::int64_t i = 0; i < a.size(); ++i) {
                max_abs = std::max(max_abs, std::abs(a.value_at(i)));
                max_err = std::max(max_err, std::abs(a.value_at(i) - b.value_at(i)));
            }
            // int8: half a quantisation step of the largest row; float16: 2^-11 relative.
            const double tolerance = m.model.get(name).dtype() == DType::int8 ? max_abs / 254 * 1.001 : max_abs / 2048;
            EXPECT_LE(max_err, tolerance) << name;
            // An all-zero tensor would meet the error bound without proving anything.
            EXPECT_GT(max_abs, 0) << name;
        }
    }
}

TEST(WhisperFolder, EnglishOnlyAndTextVocabularies) {
    const WhisperModelFolder en = read_whisper_folder(test::test_model({.english_only = true}));
    // The English-only vocabulary is one token shorter than the multilingual one, and its special
    // tokens have other ids, so they cannot be fixed constants.
    EXPECT_EQ(en.dims.vocab_size, 51864);
    EXPECT_FALSE(en.special.multilingual);
    EXPECT_EQ(en.special.eot, 50256);
    EXPECT_EQ(en.special.timestamp_begin, 50363);

    const WhisperModelFolder txt = read_whisper_folder(test::test_model({.vocabulary_txt = true}));
    const WhisperModelFolder json = read_whisper_folder(test::test_model({}));
    // Makes sure the tokens really come from the text file, because a leftover JSON file could
    // hide a fault in the text reader.
    EXPECT_FALSE(fs::exists(test::test_model({.vocabulary_txt = true}) / "vocabulary.json"));
    EXPECT_EQ(txt.vocabulary.tokens(), json.vocabulary.tokens());
    EXPECT_EQ(txt.vocabulary.token(50256), "");  // the multilingual empty token survives as an empty line
    EXPECT_EQ(json.config.suppress_ids_begin, (std::vector<std::int32_t>{220, 50257}));
    EXPECT_EQ(json.config.lang_ids.size(), 99u);
    EXPECT_EQ(json.preprocessor.feature_size, 80);
    EXPECT_TRUE(json.preprocessor.present);
}

TEST(Vocabulary, TextFormatRules) {
    // The "\r" is dropped when each line ends in "\r\n". The last line end closes the empty third
    // token and does not start a fourth.
    const Vocabulary crlf = Vocabulary::from_txt("a\r\nb\r\n\r\n", "v.txt");
    EXPECT_EQ(crlf.tokens(), (std::vector<std::string>{"a", "b", ""}));
    const Vocabulary mixed = Vocabulary::from_txt("a\r\nb\n", "v.txt");  // not every line: keep the "\r"
    EXPECT_EQ(mixed.tokens(), (std::vector<std::string>{"a\r", "b"}));
    EXPECT_EQ(mixed.id("b"), 1);
    // Ids are line positions from 0, so with two tokens 2 is the first id out of range.
    EXPECT_THROW(mixed.token(2), Error);
    // A list item that is not a string is rejected, and so is a top-level value that is not a
    // list.
    EXPECT_THROW(Vocabulary::from_json("[\"a\", 3]", "v.json"), Error);
    EXPECT_THROW(Vocabulary::from_json("{}", "v.json"), Error);
}

// Copies the micro float32 folder so that one file can be broken.
class BrokenFolder : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so damage done by one does not reach the next, and
    // the source folder that other tests load stays whole.
    void SetUp() override {
        fs::copy(test::test_model({}), dir_.path() / "m", fs::copy_options::recursive);
    }
    fs::path path() const { return dir_.path() / "m"; }
    // Loads the folder as it is now and returns the error text, or "no error". It keeps no state,
    // so a test can break a file, ask, repair it and ask again.
    std::string load_error() const {
        try {
            read_whisper_folder(path());
        } catch (const Error& e) {
            return e.what();
        }
        return "no error";
    }
    // Reads the model, lets the caller change it in memory and writes it back to the same path.
    // The outcome is a well-formed file, so what load_error then reports comes from the folder
    // checks and not from the parser.
    void rewrite_model(const std::function<void(ModelFile&)>& edit) {
        ModelFile m = ModelFile::read(path() / "model.bin");
        edit(m);
        m.write(path() / "model.bin");
    }
    test::ScratchDir dir_;
};

TEST_F(BrokenFolder, NamesAMissingVariable) {
    // take removes the variable from the model; the returned tensor is simply dropped.
    rewrite_model([](ModelFile& m) { m.take("encoder/layer_1/ffn/linear_0/bias"); });
    EXPECT_NE(load_error().find("variable encoder/layer_1/ffn/linear_0/bias is missing"), std::string::npos)
        << load_error();
}

TEST_F(BrokenFolder, NamesAVariableWithAWrongShape) {
    rewrite_model([](ModelFile& m) {
        // The old tensor is taken out first so that the name is free. The expected 128 rows are
        // twice the model width of 64, which makes a square 64 by 64 matrix wrong.
        m.take("decoder/layer_0/attention/linear_1/weight");
        m.add("decoder/layer_0/attention/linear_1/weight", StorageView({64, 64}));
    });
    EXPECT_NE(load_error().find("variable decoder/layer_0/attention/linear_1/weight has shape [64, 64], expected [128, 64]"),
              std::string::npos)
        << load_error();
}

TEST_F(BrokenFolder, RequiresTheScaleOfAnInt8Weight) {
    rewrite_model([](ModelFile& m) {
        StorageView w = m.take("encoder/layer_0/ffn/linear_1/weight");
        // Only the weight of the quantised pair is kept. Without the scale the int8 values cannot
        // be turned back into real weights, so the loader must refuse them.
        m.add("encoder/layer_0/ffn/linear_1/weight", quantize_rows_int8(w).weight);
    });
    EXPECT_NE(load_error().find("encoder/layer_0/ffn/linear_1/weight_scale is missing"), std::string::npos) << load_error();
}

TEST_F(BrokenFolder, ChecksTheOtherFiles) {
    // The steps build on one another. The tokenizer is put back before the next file is broken,
    // since a fault left in place could be reported instead of the one under test.
    fs::remove(path() / "tokenizer.json");
    EXPECT_NE(load_error().find("tokenizer.json: missing"), std::string::npos) << load_error();
    fs::copy_file(test::test_model({}) / "tokenizer.json", path() / "tokenizer.json");

    // The file is valid JSON with a plausible value, so the fault shows only when it is compared
    // with the model's own dimensions.
    test::write_text(path() / "preprocessor_config.json", "{\"feature_size\": 128}");
    EXPECT_NE(load_error().find("feature_size 128 differs from the model's 80 mel bands"), std::string::npos)
        << load_error();
    fs::remove(path() / "preprocessor_config.json");  // optional: defaults apply
    EXPECT_EQ(load_error(), "no error");

    // Two tokens against 51865 embedding rows: a vocabulary of another size would leave rows
    // without text.
    test::write_text(path() / "vocabulary.json", "[\"a\", \"b\"]");
    EXPECT_NE(load_error().find("the vocabulary has 2 tokens but decoder/embeddings/weight has 51865 rows"),
              std::string::npos)
        << load_error();
    fs::remove(path() / "vocabulary.json");
    EXPECT_NE(load_error().find("no vocabulary.json or vocabulary.txt"), std::string::npos) << load_error();

    test::write_text(path() / "config.json", "{\"lang_ids\": [1, \"x\"]}");
    // The config reader is called directly because the folder has no vocabulary at this point, and
    // load_error might report that instead.
    EXPECT_THROW(read_whisper_config(path() / "config.json"), Error);
    fs::remove(path() / "model.bin");
    // The vocabulary is still missing and config.json is still broken, yet the model file is the
    // one reported, so the loader must come to it before it complains about those.
    EXPECT_NE(load_error().find("model.bin: cannot read"), std::string::npos) << load_error();
}

// Files a hostile or broken download could hold: each fails with an error
// that names the file and the fault, without taking more than 1 GB on the way.
TEST_F(BrokenFolder, HostileFilesFailClearlyWithinAGigabyte) {
    const std::string tokenizer = test::read_text(path() / "tokenizer.json");
    // Adds one token with the given id to an otherwise valid tokenizer, either to the model's
    // vocabulary or to the added tokens, so the id is the sole fault.
    auto with_token = [&](const char* where, std::int64_t id) {
        nlohmann::json t = nlohmann::json::parse(tokenizer);
        if (std::string(where) == "vocab") t["model"]["vocab"]["hostile"] = id;
        else t["added_tokens"].push_back({{"id", id}, {"content", "<|hostile|>"}, {"special", true}});
        return t.dump();
    };
    struct Case {
        const char* file;
        std::string text;
        const char* error;
    };
    // Small files can ask for a lot of work or memory. The first case is 16777216 opening
    // brackets, which must stop at the depth limit. An id of 10000000 exceeds 1048575, and a table
    // indexed by id would grow to match it. A rate of 48000 with a hop of 20 keeps both values in
    // their own ranges, but together they give 2400 frames a second, over the limit of 400.
    const Case cases[] = {
        {"tokenizer.json", std::string(16u << 20, '['), "tokenizer.json: invalid JSON: nested deeper than 64 levels"},
        {"tokenizer.json", with_token("vocab", 10'000'000), "model.vocab id 10000000 is out of range (0 to 1048575)"},
        {"tokenizer.json", with_token("added", 10'000'000), "lacks a valid id (0 to 1048575)"},
        {"preprocessor_config.json", R"({"hop_length": 1})", "\"hop_length\" must be an integer from 20 to 4800"},
        {"preprocessor_config.json", R"({"sampling_rate": 1000, "chunk_length": 3, "hop_length": 1})",
         "\"sampling_rate\" must be an integer from 8000 to 48000"},
        {"preprocessor_config.json", R"({"sampling_rate": 48000, "hop_length": 20})",
         "gives more than 400 feature frames a second"},
        {"preprocessor_config.json", R"({"n_fft": 65536})", "\"n_fft\" must be an integer from 64 to 4096"},
        {"preprocessor_config.json", R"({"n_fft": 401})", "\"n_fft\" must be even"},
    };
    for (const auto& c : cases) {
        const std::string original = test::read_text(path() / c.file);
        test::write_text(path() / c.file, c.text);
        // The load runs under a memory and a time limit, and its error text comes back in the
        // outcome, so a load that breaks a limit can be told from one that reports a fault.
        const auto outcome = test::run_bounded([&] { return load_error(); }, test::kOneGigabyte, 60);
        // The original goes back before any check, so the next case starts with a single broken
        // file.
        test::write_text(path() / c.file, original);
        // This check comes first because the text is the loader's message only when the call
        // returned.
        ASSERT_TRUE(outcome.returned()) << c.file << " / " << c.error << ": " << outcome.text;
        EXPECT_NE(outcome.text.find(c.file), std::string::npos) << outcome.text;
        EXPECT_NE(outcome.text.find(c.error), std::string::npos) << outcome.text;
    }
}

TEST_F(BrokenFolder, RejectsAnotherModelType) {
    // The file is well formed and parses without error, so the refusal has to come from the folder
    // reader's look at the spec name.
    ModelFile other("TransformerSpec", 1);
    other.add("x", StorageView({1}));
    other.write(path() / "model.bin");
    EXPECT_NE(load_error().find("holds a TransformerSpec, not a Whisper model"), std::string::npos) << load_error();
}

}  // namespace
}  // namespace loquanta::asr
