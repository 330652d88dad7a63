/*
 * Turns the text of three /proc files into figures. Each reader fetches the whole file through
 * read_proc and hands it to its parser, which touches no file itself. The parsers share
 * take_number, which eats a number from the front of a view, so successive calls walk along a
 * line. Processor load needs two CpuTimes taken some time apart, the earlier one first, since the
 * counters are running sums.
 */
#include "platform/system_stats.h"

#include <unistd.h>

#include <charconv>

#include "common/fs.h"

namespace tarvenix::platform {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The unsigned decimal number at the front of `text` after blanks; `text` moves past it.
std::optional<std::uint64_t> take_number(std::string_view& text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits fails like no digits at all; only the blanks are then gone
    // from the view.
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

std::optional<std::string> read_proc(const char* path) {
    auto text = fs::read_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

// Example: "cpu  10 0 5 80 5" gives total 100 and, with 80 + 5 idle, busy 15.
std::optional<CpuTimes> parse_cpu_times(std::string_view text) {
    // "cpu  user nice system idle iowait irq softirq steal guest guest_nice"; guest time is
    // already inside user and nice, so it is not added again. Older kernels stop early.
    constexpr std::string_view kPrefix = "cpu ";
    if (!text.starts_with(kPrefix)) return std::nullopt;
    text.remove_prefix(kPrefix.size());
    text = text.substr(0, text.find('\n'));
    std::uint64_t fields[8] = {};
    int read = 0;
    for (; read < 8; ++read) {
        auto value = take_number(text);
        if (!value) break;
        fields[read] = *value;
    }
    // Idle is the fourth figure, so fewer cannot give a result; later ones that the line leaves
    // out stay 0.
    if (read < 4) return std::nullopt;
    CpuTimes times;
    for (std::uint64_t f : fields) times.total += f;
    std::uint64_t idle = fields[3] + fields[4];
    times.busy = times.total - idle;
    return times;
}

std::optional<CpuTimes> read_cpu_times() {
    auto text = read_proc("/proc/stat");
    if (!text) return std::nullopt;
    return parse_cpu_times(*text);
}

double cpu_load_percent(const CpuTimes& before, const CpuTimes& after) {
    // Counters only grow; a reading that went backwards counts as no time passed.
    if (after.total <= before.total || after.busy < before.busy) return 0.0;
    double busy = static_cast<double>(after.busy - before.busy);
    double total = static_cast<double>(after.total - before.total);
    double load = busy / total * 100.0;
    // Busy can outgrow total when the idle counters fall between the readings.
    return load > 100.0 ? 100.0 : load;
}

std::optional<std::uint64_t> parse_meminfo_total(std::string_view text) {
    constexpr std::string_view kKey = "MemTotal:";
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line.starts_with(kKey)) {
            line.remove_prefix(kKey.size());
            auto kib = take_number(line);
            while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
            // The unit must be exactly "kB": "MemTotal: 2048 kB" gives 2097152, and any other
            // ending gives none.
            if (!kib || line != "kB") return std::nullopt;
            return *kib * 1024;
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> total_memory_bytes() {
    auto text = read_proc("/proc/meminfo");
    if (!text) return std::nullopt;
    return parse_meminfo_total(*text);
}

std::optional<std::uint64_t> parse_statm_resident(std::string_view text, std::uint64_t page_size) {
    // Read only to move the view on to the second figure.
    if (!take_number(text)) return std::nullopt;  // size
    auto pages = take_number(text);
    if (!pages) return std::nullopt;
    return *pages * page_size;
}

std::optional<std::uint64_t> process_resident_bytes() {
    // The file counts in pages, whose size depends on the system, so it is asked at run time.
    long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    auto text = read_proc("/proc/self/statm");
    if (!text) return std::nullopt;
    return parse_statm_resident(*text, static_cast<std::uint64_t>(page));
}

}  // namespace tarvenix::platform
