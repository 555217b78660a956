// make-test-model: writes a Whisper model folder (CTranslate2 or Transformers
// layout) with seeded random weights and the real vocabulary, for tests and benchmarks.

#include "test_model.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

namespace {

// Printed to standard output for --help, and to standard error after a malformed number.
const char* const kUsage =
    "usage: make-test-model --out DIR [--size micro|tiny|base|small] [--english-only]\n"
    "                       [--storage float32|float16|bfloat16|int8|int8_float16] [--seed N]\n"
    "                       [--layout ctranslate2|transformers] [--shards N]\n"
    "                       [--eot-bias X] [--mels N] [--vocabulary-txt] [--no-preprocessor-config]\n"
    "                       [--data-dir DIR]\n"
    "  --eot-bias X   raise the end-of-text logit by X typical logit spreads, so that\n"
    "                 random decodes end sooner (without it a window decodes some 20 to\n"
    "                 100 tokens; 2 shortens that a little, 3 to a few tokens, 4 to none)\n"
    "  --data-dir DIR folder with multilingual.tiktoken and gpt2.tiktoken\n"
    "  --layout L     ctranslate2 (model.bin, the default) or transformers (the original\n"
    "                 checkpoints' safetensors layout; same weights for the same seed)\n"
    "  --shards N     transformers layout: spread the weights over N files and an index\n";

}  // namespace

// Exit codes: 0 for success or --help, 2 for a numeric option without a number, 1 for any other
// exception, including those from write_test_model().
int main(int argc, char** argv) {
    using loquanta::asr::testmodel::Options;
    // Options left off the command line keep the defaults of this struct.
    Options o;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Captures i by reference and advances it, so the loop doesn't read the value as an
            // option. The next argument is taken whatever it looks like: "--out --seed" names a
            // folder "--seed".
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--out") o.out = value();
            else if (arg == "--size") o.size = value();
            else if (arg == "--english-only") o.english_only = true;
            else if (arg == "--storage") o.storage = value();
            else if (arg == "--layout") o.layout = value();
            else if (arg == "--shards") o.shards = std::stoi(value());
            else if (arg == "--seed") o.seed = std::stoull(value());
            else if (arg == "--eot-bias") o.eot_bias = std::stod(value());
            else if (arg == "--mels") o.n_mels = std::stoi(value());
            else if (arg == "--vocabulary-txt") o.vocabulary_txt = true;
            else if (arg == "--no-preprocessor-config") o.preprocessor_config = false;
            else if (arg == "--data-dir") o.data_dir = value();
            else if (arg == "--help" || arg == "-h") {
                std::cout << kUsage;
                return 0;
            } else {
                throw std::runtime_error("unknown option " + arg);
            }
        }
        // Names and ranges, such as those of --size or --shards, are checked by
        // write_test_model(); here just the folder's presence is.
        if (o.out.empty()) throw std::runtime_error("--out is required");
        loquanta::asr::testmodel::write_test_model(o);
    } catch (const std::invalid_argument&) {
        // This handler must precede the one for std::exception, a base class of
        // std::invalid_argument that would otherwise catch it first.
        std::cerr << "make-test-model: a numeric option has a value that is not a number\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        // A number too large for its type also ends here, since std::out_of_range is not an
        // invalid_argument.
        std::cerr << "make-test-model: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
