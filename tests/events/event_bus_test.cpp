/*
 * Checks that an event bus hands each event to its callbacks in the order they were pushed and
 * goes on past those that fail, and that the console callback writes whole lines. Small receivers
 * stand in for real ones: one records into a shared journal, the others fail by status or by
 * exception. The console callback is given a C stream, either one that refuses writes or a
 * temporary file that read_all reads back. One test publishes from several threads at once to see
 * whether lines mix.
 */
#include "events/event_bus.h"

#include <cstdio>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tarvenix::events {
namespace {

// Shared by several Recording receivers, so the entries show the order between receivers and not
// only within one. It must outlive the bus whose callbacks refer to it.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;  // guarded by mutex
};

class Recording final : public EventCallback {
public:
    Recording(std::string label, Journal& journal) : label_(std::move(label)), journal_(journal) {}
    Status on_event(const Event& event) override {
        std::lock_guard lock(journal_.mutex);
        // The label tells the receivers apart, and the serialized event after it tells the events
        // apart.
        journal_.entries.push_back(label_ + ":" + event.serialize());
        return {};
    }

private:
    std::string label_;
    Journal& journal_;
};

class Failing final : public EventCallback {
public:
    Status on_event(const Event&) override { return fail("receiver broke"); }
};

class Throwing final : public EventCallback {
public:
    Status on_event(const Event&) override { throw std::runtime_error("receiver threw"); }
};

// Flushes first because the stream was last written to, and C requires a flush or a reposition
// before reading from it. The loop ends at the first read that returns no bytes.
std::string read_all(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

TEST(EventBus, CallbacksRunInOrderAndFailuresAreSkippedAndSaidAtDebugLevel) {
    testing::LogCapture logs;
    Journal journal;
    std::FILE* full = std::fopen("/dev/full", "w");  // every write fails
    ASSERT_NE(full, nullptr);
    EventBus bus;
    bus.push_callback(std::make_unique<Recording>("first", journal));
    bus.push_callback(std::make_unique<Failing>());
    bus.push_callback(std::make_unique<Throwing>());
    bus.push_callback(std::make_unique<ConsoleEventCallback>(full));
    bus.push_callback(std::make_unique<Recording>("last", journal));

    bus.publish(Event{Event::TaskEnd{"Alpha", "one"}});
    bus.publish(Event{Event::TaskEnd{"Alpha", "two"}});

    // The first event passes through the whole list before the second starts, and "last" appears
    // both times although the three receivers before it failed.
    std::vector<std::string> want = {R"(first:{"TaskEnd":{"agent":"Alpha","result":"one"}})",
                                     R"(last:{"TaskEnd":{"agent":"Alpha","result":"one"}})",
                                     R"(first:{"TaskEnd":{"agent":"Alpha","result":"two"}})",
                                     R"(last:{"TaskEnd":{"agent":"Alpha","result":"two"}})"};
    EXPECT_EQ(journal.entries, want);
    // Three failing receivers, two events: each failure said once, none louder than debug.
    EXPECT_EQ(logs.records().size(), 6u) << logs.text();
    for (const auto& record : logs.records()) EXPECT_EQ(record.level, spdlog::level::debug) << record.message;
    EXPECT_TRUE(logs.contains(spdlog::level::debug, "receiver threw")) << logs.text();
    std::fclose(full);
}

TEST(ConsoleEventCallback, PrintsOneWholeLinePerEvent) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ConsoleEventCallback console(out);
    ASSERT_TRUE(console.on_event(Event{Event::Error{"Alpha", "Plan rejected by user."}}));
    std::string long_output(20000, 'x');
    // The line feed inside the output must come out as the two characters \n, or this event would
    // take two lines.
    long_output += "\nend";
    ASSERT_TRUE(
        console.on_event(Event{Event::ToolExecuted{"Alpha", "file_read", nlohmann::json::object(), long_output}}));

    EXPECT_EQ(read_all(out),
              "[EventPublisher] Error { agent: \"Alpha\", error: \"Plan rejected by user.\" }\n"
              "[EventPublisher] ToolExecuted { agent: \"Alpha\", tool: \"file_read\", input: Object {}, "
              "output: \"" +
                  std::string(20000, 'x') + "\\nend\" }\n");
    std::fclose(out);
}

TEST(ConsoleEventCallback, ConcurrentPublishersNeverMixLines) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    EventBus bus;
    bus.push_callback(std::make_unique<ConsoleEventCallback>(out));

    constexpr int kThreads = 8, kEvents = 200;
    std::set<std::string> expected;
    std::vector<std::thread> publishers;
    for (int t = 0; t < kThreads; ++t) {
        // Long enough that a split write would show.
        std::string chunk(3000 + t, static_cast<char>('a' + t));
        expected.insert("[EventPublisher] " + Event{Event::TaskProgress{"Alpha", chunk}}.debug_form());
        // The chunk is captured by value because the loop's own string is gone after this
        // iteration while the thread still runs.
        publishers.emplace_back([&bus, chunk] {
            for (int i = 0; i < kEvents; ++i) bus.publish(Event{Event::TaskProgress{"Alpha", chunk}});
        });
    }
    // All publishers must be done before the file is read back.
    for (auto& p : publishers) p.join();

    std::string text = read_all(out);
    size_t lines = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        // Stops the test on an unfinished last line. Going on would be endless: npos + 1 wraps to
        // 0 and the scan would start over.
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(expected.contains(text.substr(start, end - start))) << "mixed line at byte " << start;
        ++lines;
        start = end + 1;
    }
    // 8 threads with 200 events each make 1600 lines, so a lost line is noticed as well as a mixed
    // one.
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEvents));
    std::fclose(out);
}

}  // namespace
}  // namespace tarvenix::events
