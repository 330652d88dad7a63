// Writing an event's JSON and handing it to the broadcast channel, beside a bare dump of a
// JSON value with the same content.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "events/ws_callback.h"

namespace event_bench {

using namespace tarvenix;
using events::Event;

Event sample() {
    return Event{Event::ToolExecuted{
        "Alpha", "http_request",
        nlohmann::json{{"url", "https://example.com/a"}, {"method", "GET"}, {"headers", {{"Accept", "text/html"}}}},
        std::string(2000, 'x')}};
}

void BM_EventSerialize(benchmark::State& state) {
    Event event = sample();
    for (auto _ : state) benchmark::DoNotOptimize(event.serialize());
}
BENCHMARK(BM_EventSerialize);

void BM_BareJsonDump(benchmark::State& state) {
    Event event = sample();
    const auto& e = std::get<Event::ToolExecuted>(event.value);
    nlohmann::json value = {
        {"ToolExecuted", {{"agent", e.agent}, {"tool", e.tool}, {"input", e.input}, {"output", e.output}}}};
    for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}
BENCHMARK(BM_BareJsonDump);

void BM_WsCallbackOneSubscriber(benchmark::State& state) {
    BroadcastSender<Event> channel(events::kEventChannelCapacity);
    auto browser = channel.subscribe();  // never reads: the ring keeps the latest 100
    events::WsEventCallback callback(channel);
    Event event = sample();
    for (auto _ : state) benchmark::DoNotOptimize(callback.on_event(event));
}
BENCHMARK(BM_WsCallbackOneSubscriber);

}  // namespace event_bench
