#include "models/catalog.hpp"

#include <gtest/gtest.h>

using namespace loquanta::models;

TEST(Catalog, ModelsInDisplayOrder) {
    EXPECT_EQ(catalog_ids(), (std::vector<std::string>{"tiny.en", "base.en", "small.en", "distil-small.en", "medium.en",
                                                       "distil-large-v3", "large-v3", "tiny", "base", "small"}));
    for (const char* id : {"tiny", "base", "small"}) EXPECT_EQ(get_model(id)->languages, "multi") << id;
    ASSERT_NE(get_model("large-v3"), nullptr);
    EXPECT_EQ(get_model("large-v3")->languages, "multi");
    EXPECT_EQ(get_model("small.en")->disk_mb, 480);
    EXPECT_EQ(get_model("nope"), nullptr);
}

TEST(Catalog, RepoFor) {
    struct Case { std::string id; std::optional<std::string> repo; };
    const Case cases[] = {
        {"small.en", "Systran/faster-whisper-small.en"},
        {"distil-large-v3", "Systran/faster-distil-whisper-large-v3"},
        {"distil-medium.en", "Systran/faster-distil-whisper-medium.en"},
        {"DISTIL-Medium.en", "Systran/faster-distil-whisper-Medium.en"},
        {"org/custom-model", "org/custom-model"},
        {"small", "Systran/faster-whisper-small"},
        {"large-v2", "Systran/faster-whisper-large-v2"},
        {"  large-v2  ", "Systran/faster-whisper-large-v2"},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(repo_for(c.id), c.repo) << c.id;
}

// The conversion is tried first, then the original checkpoint.
TEST(Catalog, SourcesFor) {
    struct Case {
        std::string id;
        std::vector<std::string> sources;
    };
    const Case cases[] = {
        {"tiny.en", {"Systran/faster-whisper-tiny.en", "openai/whisper-tiny.en"}},
        {"base.en", {"Systran/faster-whisper-base.en", "openai/whisper-base.en"}},
        {"small.en", {"Systran/faster-whisper-small.en", "openai/whisper-small.en"}},
        {"distil-small.en", {"Systran/faster-distil-whisper-small.en", "distil-whisper/distil-small.en"}},
        {"medium.en", {"Systran/faster-whisper-medium.en", "openai/whisper-medium.en"}},
        {"distil-large-v3", {"Systran/faster-distil-whisper-large-v3", "distil-whisper/distil-large-v3"}},
        {"large-v3", {"Systran/faster-whisper-large-v3", "openai/whisper-large-v3"}},
        {"tiny", {"Systran/faster-whisper-tiny", "openai/whisper-tiny"}},
        {"base", {"Systran/faster-whisper-base", "openai/whisper-base"}},
        {"small", {"Systran/faster-whisper-small", "openai/whisper-small"}},
        {"openai/whisper-tiny", {"openai/whisper-tiny"}},
        {"large-v2", {"Systran/faster-whisper-large-v2"}},
        {"../x/y", {}},
        {"bad id", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sources_for(c.id), c.sources) << c.id;
}

TEST(Catalog, OnlySafeRepositoryIdsNameFolders) {
    for (const char* ok : {"Systran/faster-whisper-small.en", "a/b", "org_1/model-v2.0"}) EXPECT_TRUE(is_safe_repo_id(ok)) << ok;
    for (const char* bad : {"../x", "a/..", "a/b/c", "/abs", "a/", "noslash", "a/b c", "a\\b/c", "a/.", "ow ner/x"})
        EXPECT_FALSE(is_safe_repo_id(bad)) << bad;
}
