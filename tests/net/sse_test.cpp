#include "net/sse.h"

#include <gtest/gtest.h>

namespace tarvenix::net {
namespace {

std::vector<std::string> read_all(const std::vector<std::string_view>& pieces,
                                  std::vector<std::string>* types = nullptr) {
    SseReader reader;
    std::vector<std::string> events;
    for (auto p : pieces) {
        reader.feed(p, [&](const SseEvent& e) {
            events.push_back(e.data);
            if (types) types->push_back(e.type + "#" + e.id);
            return true;
        });
    }
    return events;
}

TEST(SseReader, ReadsEventsWhereverThePiecesBreak) {
    struct Case {
        std::string_view body;
        std::vector<std::string> events;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"data: Hel\n\ndata: lo\n\n", {"Hel", "lo"}},
             {"data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
             {"data: a\r\rdata: b\r\r", {"a", "b"}},
             {"data: a\ndata: b\n\n", {"a\nb"}},
             {": ping\n\ndata: x\n\n:\n", {"x"}},
             {"data:x\n\ndata:  y\n\n", {"x", " y"}},
             {"data\n\ndata:\n\n", {"", ""}},
             {"event: x\n\nid: 3\n\n", {}},
             {"data: a\n\ndata: cut off", {"a"}},
             {"\xEF\xBB\xBF"
              "data: a\n\n",
              {"a"}},
             {"foo: bar\nretry: 10\ndata: a\n\n", {"a"}},
             {"data: [DONE]\n\n", {"[DONE]"}},
             {"data: {\"t\":\"Grüße\"}\n\n", {"{\"t\":\"Grüße\"}"}},
         }) {
        EXPECT_EQ(read_all({c.body}), c.events) << c.body;
        for (size_t cut = 1; cut < c.body.size(); ++cut) {
            EXPECT_EQ(read_all({c.body.substr(0, cut), c.body.substr(cut)}), c.events) << c.body << " @" << cut;
        }
        std::vector<std::string_view> bytes;
        for (size_t i = 0; i < c.body.size(); ++i) bytes.push_back(c.body.substr(i, 1));
        EXPECT_EQ(read_all(bytes), c.events) << c.body << " byte by byte";
    }
}

TEST(SseReader, KeepsTypeAndIdAndStopsOrFailsOnRequest) {
    std::vector<std::string> types;
    read_all({"event: content_block_delta\nid: 7\ndata: a\n\ndata: b\n\n"}, &types);
    EXPECT_EQ(types, (std::vector<std::string>{"content_block_delta#7", "message#7"}));

    SseReader reader;
    int seen = 0;
    auto stop_first = [&](const SseEvent&) { return ++seen < 1; };
    EXPECT_EQ(reader.feed("data: 1\n\ndata: 2\n\n", stop_first), SseReader::Outcome::Stopped);
    EXPECT_EQ(seen, 1);

    SseReader bad;
    EXPECT_EQ(bad.feed("data: ok\n\ndata: 0123456789\xff\n\n", [&](const SseEvent&) { return true; }),
              SseReader::Outcome::Invalid);
    EXPECT_NE(bad.error().find("UTF-8"), std::string::npos);
    EXPECT_EQ(bad.feed("data: more\n\n", [&](const SseEvent&) { return true; }), SseReader::Outcome::Invalid);
}

TEST(SseReader, RefusesALineOrAnEventOverItsLimit) {
    const size_t half = kMaxSseEventBytes / 2;
    struct Case {
        std::string body;
        size_t data;        // the size of the one event read
        std::string error;  // or the start of the error
    };
    std::vector<Case> cases;
    cases.push_back({"data: " + std::string(kMaxSseLineBytes - 6, 'a') + "\n\n", kMaxSseLineBytes - 6, ""});
    cases.push_back({"data: " + std::string(kMaxSseLineBytes - 5, 'a') + "\n\n", 0, "event stream line too long"});
    cases.push_back({"data: " + std::string(kMaxSseLineBytes, 'a'), 0, "event stream line too long"});
    cases.push_back(
        {"data: " + std::string(half, 'a') + "\ndata: " + std::string(half - 1, 'b') + "\n\n", kMaxSseEventBytes, ""});
    cases.push_back(
        {"data: " + std::string(half, 'a') + "\ndata: " + std::string(half, 'b') + "\n\n", 0, "event too large"});
    for (const auto& c : cases) {
        // Whole, and in the pieces a network read gives.
        for (size_t piece : {c.body.size(), size_t{64} << 10}) {
            SseReader reader;
            size_t read = 0;
            auto outcome = SseReader::Outcome::More;
            for (size_t at = 0; at < c.body.size() && outcome == SseReader::Outcome::More; at += piece) {
                outcome = reader.feed(std::string_view(c.body).substr(at, piece), [&](const SseEvent& e) {
                    read = e.data.size();
                    return true;
                });
            }
            EXPECT_EQ(read, c.data) << c.error;
            EXPECT_EQ(outcome, c.error.empty() ? SseReader::Outcome::More : SseReader::Outcome::Invalid) << c.error;
            EXPECT_TRUE(reader.error().starts_with(c.error)) << reader.error();
        }
    }
}

}  // namespace
}  // namespace tarvenix::net
