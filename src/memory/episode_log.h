// The episode log: every exchange an agent completed, by agent and session, in the
// `episodes` table of the database. Stores hold no state but the database path, so any
// number may exist at once; every call blocks, on the calling thread's kept connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvenix::memory {

// Fields in the order of the JSON form.
struct Episode {
    std::string id;
    std::uint64_t timestamp = 0;
    std::string agent_name;
    std::string session_id;
    std::string task;
    std::string outcome;
    std::vector<std::string> linked_semantic_ids;  // always empty: nothing stores it

    friend bool operator==(const Episode&, const Episode&) = default;
};

class EpisodeStore {
public:
    virtual ~EpisodeStore() = default;

    // Adds one episode, stamped now with a new id.
    virtual Status record_episode(std::string_view agent_name, std::string_view session_id, std::string_view task,
                                  std::string_view outcome) = 0;
    // Does nothing.
    virtual Status flush() = 0;
    // At most `limit` episodes of this agent and session, newest first.
    virtual Result<std::vector<Episode>> recent_episodes(std::string_view agent_name, std::string_view session_id,
                                                         std::size_t limit) = 0;
    // The agent's session ids, ordered by the time of each session's first episode, newest
    // first, with "web_default" in front when the agent has no episode in it.
    virtual Result<std::vector<std::string>> list_sessions(std::string_view agent_name) = 0;
};

class SqliteEpisodeStore final : public EpisodeStore {
public:
    // Works out <home>/data/tarvenix.db; touches nothing.
    SqliteEpisodeStore();

    Status record_episode(std::string_view agent_name, std::string_view session_id, std::string_view task,
                          std::string_view outcome) override;
    Status flush() override;
    Result<std::vector<Episode>> recent_episodes(std::string_view agent_name, std::string_view session_id,
                                                 std::size_t limit) override;
    Result<std::vector<std::string>> list_sessions(std::string_view agent_name) override;

    // The reads of the dashboard and the heartbeat, which no other store would have.

    // The number of distinct session ids of the agent's episodes, "web_default" always
    // counted among them. Ids that do not read as text are not counted; a failed step ends the
    // count with what was read. Fails only when the log cannot be asked at all.
    Result<std::uint64_t> count_sessions(std::string_view agent_name);

    // One row of the cost scan; the texts last only for the call that gets them.
    struct CostRow {
        std::int64_t timestamp = 0;
        std::string_view agent_name;
        std::string_view task;
        std::string_view outcome;
    };
    // Calls `visit` with every episode row, in no defined order, skipping rows whose values
    // do not read as their types; a failed step ends the scan with its error.
    Status scan_costs(const std::function<void(const CostRow&)>& visit);

    struct Exchange {
        std::string task;
        std::string outcome;
    };
    // The agent's latest `limit` exchanges of any session, newest first.
    Result<std::vector<Exchange>> latest_exchanges(std::string_view agent_name, std::size_t limit);

private:
    std::filesystem::path db_path_;
};

// The compact JSON array of `episodes`, every key of each object in field order.
std::string serialize_episodes(const std::vector<Episode>& episodes);

}  // namespace tarvenix::memory
