/*
 * Checks the exact JSON text that clients receive for the response records. Default and filled
 * records go through write_json_answer, and the resulting bodies are compared as whole strings, so
 * key order, nulls and empty lists all count. Adding, renaming or reordering a field of a record
 * shown here therefore breaks its case.
 */
#include "web/responses.h"

#include <gtest/gtest.h>

#include "web/body.h"

namespace tarvenix::web {
namespace {

// Keeps the body alone; the status and headers of the answer are not looked at.
template <typename T>
std::string answer(const T& value) {
    return write_json_answer(value).body;
}

// Clients read every key and tell "nothing" by null or an empty list, never by a missing key.
TEST(ResponseRecords, EveryKeyIsWrittenInOrderAndAbsentValuesAreNull) {
    struct Case {
        std::string got, want;
    };
    // The metadata is set to an object on purpose: a default nlohmann::json is null and would be
    // written as null instead of {}.
    memory::MemoryEntry entry{.id = "m1",
                              .content = "likes tea",
                              .embedding = {},
                              .metadata = nlohmann::json::object(),
                              .created_at = 5,
                              .last_updated = 7,
                              .relevance_score = std::nullopt};
    // Lists keep the order they were given, as "b" before "a" shows, while the persona files come
    // out sorted by name: SOUL.md is put in first and written second. In a failed update check the
    // unknown texts are empty strings, and a successful one has error as null.
    for (const auto& [got, want] : std::initializer_list<Case>{
             {answer(StatusResponse{"Memory deleted"}), R"({"status":"Memory deleted"})"},
             {answer(StatusIdResponse{"Content cannot be empty", std::nullopt}),
              R"({"status":"Content cannot be empty","id":null})"},
             {answer(StatusIdResponse{"Memory added", "m1"}), R"({"status":"Memory added","id":"m1"})"},
             {answer(ModelsResponse{}), R"({"models":[]})"},
             {answer(ModelsResponse{{"b", "a"}}), R"({"models":["b","a"]})"},
             {answer(AgentsResponse{}), R"({"agents":[]})"},
             {answer(AgentsResponse{{"Alpha", "Zed", "beta"}}), R"({"agents":["Alpha","Zed","beta"]})"},
             {answer(MemoriesResponse{}), R"({"memories":[]})"},
             {answer(MemoriesResponse{{entry}}),
              R"({"memories":[{"id":"m1","content":"likes tea","embedding":[],"metadata":{},"created_at":5,)"
              R"("last_updated":7,"relevance_score":null}]})"},
             {answer(PersonaFilesResponse{}), R"({"files":{}})"},
             {answer(PersonaFilesResponse{{{"SOUL.md", "calm\n"}, {"IDENTITY.md", "# I"}}}),
              R"({"files":{"IDENTITY.md":"# I","SOUL.md":"calm\n"}})"},
             {answer(UpdateCheckResponse{.success = false,
             .current_version = "0.1.0",
             .latest_version = "",
             .update_available = false,
             .download_url = "",
             .changelog = "",
             .error = "error sending request"}),
              R"({"success":false,"current_version":"0.1.0","latest_version":"","update_available":false,)"
              R"("download_url":"","changelog":"","error":"error sending request"})"},
             {answer(UpdateCheckResponse{.success = true,
             .current_version = "0.1.0",
             .latest_version = "0.2.0",
             .update_available = true,
             .download_url = "http://127.0.0.1/t",
             .changelog = "fixes",
             .error = std::nullopt}),
              R"({"success":true,"current_version":"0.1.0","latest_version":"0.2.0","update_available":true,)"
              R"("download_url":"http://127.0.0.1/t","changelog":"fixes","error":null})"},
         }) {
        EXPECT_EQ(got, want);
    }
}

}  // namespace
}  // namespace tarvenix::web
