// The model side of the turn-CPU benchmark, in a process of its own so that its CPU time can
// be read apart from the daemon's: an OpenAI-compatible server on 127.0.0.1 that reads each
// request's JSON and writes its answer as JSON anew each time, as a model server does: an
// embedding of 1,536 numbers, a one-step plan, and a streamed answer in a few events. Prints
// "Fake model listening on port N", then serves until it is killed.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

constexpr int kDimensions = 1536;
const std::string kPlan =
    R"([{"description":"Add the numbers","tool_to_use":"calculator","tool_input":{"expression":"2 + 2"},)"
    R"("expected_outcome":"4"}])";
const std::vector<std::string> kPieces = {"The answer ", "is ", "4."};

// Values in (-1, 1) with nine decimals, as hosted embedding services print them.
std::vector<double> embedding_values() {
    std::vector<double> values(kDimensions);
    std::uint64_t state = 7;
    for (double& v : values) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        auto scaled = static_cast<std::int64_t>(static_cast<double>(state >> 11) * 0x1p-53 * 2e9) - 1'000'000'000;
        v = static_cast<double>(scaled) / 1e9;
    }
    return values;
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string chunk(const Json& delta, const Json& finish) {
    return "data: " +
           dump({{"id", "chatcmpl-1"},
                 {"object", "chat.completion.chunk"},
                 {"model", "bench-model"},
                 {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}) +
           "\n\n";
}

}  // namespace

int main() {
    const std::vector<double> embedding = embedding_values();
    httplib::Server server;
    server.set_keep_alive_max_count(1'000'000);
    server.set_tcp_nodelay(true);

    server.Post("/v1/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
        Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("input")) {
            res.status = 400;
            return;
        }
        Json reply = {{"object", "list"},
                      {"data", Json::array({{{"object", "embedding"}, {"index", 0}, {"embedding", embedding}}})},
                      {"model", body.value("model", "")},
                      {"usage", {{"prompt_tokens", 5}, {"total_tokens", 5}}}};
        res.set_content(dump(reply), "application/json");
    });

    server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("messages")) {
            res.status = 400;
            return;
        }
        if (!body.value("stream", false)) {
            Json reply = {{"id", "chatcmpl-1"},
                          {"object", "chat.completion"},
                          {"model", body.value("model", "")},
                          {"choices", Json::array({{{"index", 0},
                                                    {"message", {{"role", "assistant"}, {"content", kPlan}}},
                                                    {"finish_reason", "stop"}}})}};
            res.set_content(dump(reply), "application/json");
            return;
        }
        res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
            std::vector<std::string> events;
            events.push_back(chunk({{"role", "assistant"}}, nullptr));
            for (const auto& p : kPieces) events.push_back(chunk({{"content", p}}, nullptr));
            events.push_back(chunk(Json::object(), "stop"));
            events.push_back("data: [DONE]\n\n");
            for (const auto& e : events) {
                if (!sink.write(e.data(), e.size())) return false;
            }
            sink.done();
            return true;
        });
    });

    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::printf("Fake model listening on port %d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
