/*
 * Checks where the vocabulary commands send their requests and how they escape query values.
 * transcribe_endpoint() first appends the function path to the project URL, then
 * vocabulary_table_url() removes that path and appends the table's. vocabulary_endpoint() starts
 * from the configuration registered with the shell and refuses a missing configuration before a
 * missing token.
 */
#include "commands/vocabulary_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/app_config.h"
#include "shell/shell.h"

namespace murmo::commands {
namespace {

TEST(VocabularyTableUrl, DropsEveryCopyOfTheFunctionPath) {
    // The fourth URL already holds the function path twice and gains a third copy from
    // transcribe_endpoint(); all three must go.
    const std::vector<std::pair<std::string, std::string>> project_urls = {
        {"https://p.example", "https://p.example/rest/v1/user_vocabulary"},
        {"https://p.example//", "https://p.example/rest/v1/user_vocabulary"},
        {"https://p.example/functions/v1/transcribe", "https://p.example/rest/v1/user_vocabulary"},
        {"https://p.example/functions/v1/transcribe/functions/v1/transcribe/",
         "https://p.example/rest/v1/user_vocabulary"},
        {"https://p.example/base", "https://p.example/base/rest/v1/user_vocabulary"},
    };
    for (const auto& [project_url, expected] : project_urls) {
        auto config =
            make_app_config(MurmoConfigFile{SupabaseSection{project_url, "k"}}, StoredSession{"j", "r"});
        const std::optional<Endpoint> endpoint = transcribe_endpoint(*config);
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(vocabulary_table_url(endpoint->url), expected) << project_url;
    }
}

TEST(VocabularyEndpoint, NeedsAConfigurationThenAToken) {
    // The registry is shared by the whole test program, so a configuration left there would hide
    // the first refusal.
    shell::manage_state(typeid(AppConfig), nullptr);
    Result<VocabularyEndpoint> none = vocabulary_endpoint();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Não configurado");

    std::shared_ptr<AppConfig> config =
        make_app_config(MurmoConfigFile{SupabaseSection{"https://p.example/", "k"}}, std::nullopt);
    shell::manage(config);
    Result<VocabularyEndpoint> signed_out = vocabulary_endpoint();
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), "Não autenticado");

    // Changes the registered object in place, so nothing has to be registered again.
    config->user_jwt = "j";
    Result<VocabularyEndpoint> ready = vocabulary_endpoint();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->url, "https://p.example/rest/v1/user_vocabulary");
    EXPECT_EQ(ready->jwt, "j");
    EXPECT_EQ(ready->anon_key, "k");
    shell::manage_state(typeid(AppConfig), nullptr);
}

TEST(PercentEncodeQueryValue, KeepsOnlyTheUnreservedCharacters) {
    EXPECT_EQ(percent_encode_query_value("abc-XYZ_0.9~"), "abc-XYZ_0.9~");
    // A bare "&" or "#" would end the value early, and a "+" may be read as a blank.
    EXPECT_EQ(percent_encode_query_value("a&id=neq.x#f g+%/?"), "a%26id%3Dneq.x%23f%20g%2B%25%2F%3F");
    // Encoding works on bytes: "ç" is two bytes in UTF-8 and becomes %C3%A7.
    EXPECT_EQ(percent_encode_query_value("ação\r\n"), "a%C3%A7%C3%A3o%0D%0A");
    EXPECT_EQ(percent_encode_query_value(""), "");
}

}  // namespace
}  // namespace murmo::commands
