// fetch-real-model: the "real_whisper_model" test fixture. Fetches the real
// checkpoint into the build tree's hub cache once per test run, so that the
// tests using it share one download. Without the hub it reports a skip
// (exit 77) when run by hand and fails in CI.

#include "support/real_model.hpp"

#include <exception>
#include <iostream>

int main() {
    using namespace loquanta::test;
    try {
        const auto snapshot = fetch_real_model();
        std::string reason;
        if (!real_model_folder(reason)) throw std::runtime_error(reason);
        std::cout << kRealModelRepo << " ready in " << snapshot.string() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "cannot fetch " << kRealModelRepo << " into " << real_model_cache().string() << ": " << e.what()
                  << "\n";
        if (in_ci()) return 1;
        std::cerr << "skipped: the tests that need the real model skip too\n";
        return 77;
    }
}
