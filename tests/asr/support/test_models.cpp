#include "support/test_models.hpp"

#include "test_model.hpp"
#include "util/files.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace loquanta::test {

namespace fs = std::filesystem;

namespace {

// Owns the temporary root and removes it when the test process ends.
struct ModelCache {
    fs::path root;
    std::map<std::string, fs::path> folders;
    std::mutex mutex;

    ~ModelCache() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

ModelCache& cache() {
    static ModelCache c;
    return c;
}

}  // namespace

fs::path test_data_dir() {
    if (const char* src = std::getenv("LOQUANTA_SOURCE_DIR")) return fs::path(src) / "tests" / "data";
    return asr::testmodel::default_data_dir();
}

const fs::path& test_model(const TestModelSpec& spec) {
    ModelCache& c = cache();
    std::lock_guard lock(c.mutex);
    std::ostringstream key;
    key << spec.size << "-" << spec.storage << (spec.english_only ? "-en" : "") << "-s" << spec.seed << "-eot"
        << spec.eot_bias << (spec.vocabulary_txt ? "-txt" : "");
    if (spec.layout != "ctranslate2") key << "-" << spec.layout << spec.shards;
    auto it = c.folders.find(key.str());
    if (it != c.folders.end()) return it->second;
    if (c.root.empty()) {
        std::string error;
        c.root = util::make_private_dir(fs::temp_directory_path(), "loquanta-models-", &error);
        if (c.root.empty()) throw std::runtime_error("cannot make a folder for test models: " + error);
    }
    asr::testmodel::Options o;
    o.out = c.root / key.str();
    o.size = spec.size;
    o.storage = spec.storage;
    o.layout = spec.layout;
    o.shards = spec.shards;
    o.english_only = spec.english_only;
    o.seed = spec.seed;
    o.eot_bias = spec.eot_bias;
    o.vocabulary_txt = spec.vocabulary_txt;
    o.data_dir = test_data_dir();
    asr::testmodel::write_test_model(o);
    return c.folders.emplace(key.str(), o.out).first->second;
}

}  // namespace loquanta::test
