// header(): N request-header lines added to one object, then freed with it,
// against the same list built with curl_slist_append, which walks the whole
// list for every line. The product's cost per line should not grow with N.
#include "bench.hpp"
#include "tarsek/curl.hpp"

#include <curl/curl.h>

namespace tarsek::bench {

namespace {

std::string case_name(std::size_t lines)
{
    return "headers/" + std::to_string(lines);
}

struct Lines {
    std::vector<std::string> keys;
    std::string value = "header value";
};

std::shared_ptr<const Lines> make_lines(std::size_t count)
{
    auto lines = std::make_shared<Lines>();
    for (std::size_t i = 0; i < count; ++i) {
        lines->keys.push_back("X-Line-" + std::to_string(i));
    }
    return lines;
}

// The product builds the list `rounds` times per step, so that every size
// adds the same number of lines per step and its per-line figure is as
// steady for the smallest list as for the largest.
void header_lines(benchmark::State& state, std::size_t count, int rounds)
{
    const auto lines = make_lines(count);
    const Step product = [lines, rounds]() -> std::optional<std::string> {
        for (int r = 0; r < rounds; ++r) {
            tarsek::Curl client;
            for (const std::string& key : lines->keys) {
                client.header(key, lines->value);
            }
        }
        return std::nullopt;
    };
    const Step floor = [lines]() -> std::optional<std::string> {
        curl_slist* list = nullptr;
        for (const std::string& key : lines->keys) {
            curl_slist* longer = curl_slist_append(list, (key + ": " + lines->value).c_str());
            if (longer == nullptr) {
                curl_slist_free_all(list);
                return "curl_slist_append failed";
            }
            list = longer;
        }
        curl_slist_free_all(list);
        return std::nullopt;
    };
    alternate(state, product, floor);
}

int rounds_for(const Settings& s, std::size_t count)
{
    return static_cast<int>((s.smoke ? 1 : 8) * s.header_counts().back() / count);
}

} // namespace

void register_headers(const Bench& b)
{
    for (const std::size_t count : b.settings.header_counts()) {
        auto* bench = shape(
            benchmark::RegisterBenchmark(case_name(count).c_str(), header_lines, count, rounds_for(b.settings, count)),
            b.settings, 0, 1);
        // The floor's walk makes the large lists slow (seconds); a few
        // repetitions show its growth well enough.
        if (!b.settings.smoke) {
            bench->Repetitions(count >= b.settings.header_counts().back() / 2 ? 1 : 3);
        }
    }
}

void report_headers(Bench& b)
{
    const Settings& settings = b.settings;
    per_line_rows(
        b,
        {settings.header_counts(), case_name,
         [&settings](const Samples& s, std::size_t count) {
             const auto lines = static_cast<double>(count);
             return PerLine{median(s.product_wall) / lines / rounds_for(settings, count), median(s.floor_wall) / lines};
         },
         [](std::size_t count) { return "header(): " + std::to_string(count) + " lines on one object, then freed"; },
         "wall per line (floor: curl_slist_append)", "header(): per-line cost", "growth of the wall per line",
         kAppendGrowthTarget, "constant time: 1"});
}

} // namespace tarsek::bench
