// The results: statistics over repetitions, how figures are written, and
// the markdown table with its notes.
#include "bench.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ostream>

namespace tarsek::bench {

namespace {

// Relative standard error of the median, from the interquartile range
// (sigma ~ IQR / 1.349, SE(median) ~ 1.253 sigma / sqrt(n)).
double relative_error(std::vector<double> v)
{
    // Quartiles of fewer than four values say little, so the error is NaN: ratio_text() then
    // prints no ± part and judged() makes no allowance for noise.
    if (v.size() < 4) {
        return NAN;
    }
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        // Interpolates between ranks: with 6 values, q = 0.25 gives pos 1.25, so the result is
        // v[1] plus a quarter of the step to v[2].
        const double pos = q * static_cast<double>(v.size() - 1);
        const auto lo = static_cast<std::size_t>(pos);
        const std::size_t hi = std::min(lo + 1, v.size() - 1);
        return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
    };
    const double iqr = at(0.75) - at(0.25);
    // 0.929 is 1.253 / 1.349 from the formulas above. Dividing by the median makes the error
    // relative: an IQR of 0.04 over 16 values around 1.0 gives 0.929 * 0.04 / 4, about 0.0093.
    return 0.929 * iqr / std::sqrt(static_cast<double>(v.size())) / median(v);
}

std::string ratio_text(double ratio, double error)
{
    if (std::isnan(ratio)) {
        return "n/a";
    }
    std::string text = format("%.3f", ratio);
    if (!std::isnan(error)) {
        text += format(" ± %.3f", error);
    }
    return text;
}

} // namespace

// Sorts its own copy, so callers keep their order of repetitions. An even count takes the mean of
// the middle two ({1, 2, 3, 10} gives 2.5), and no values give NaN, which duration() and
// ratio_text() print as "n/a". The values themselves must not be NaN, or the sort has no valid
// order.
double median(std::vector<double> v)
{
    if (v.empty()) {
        return NAN;
    }
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return (n % 2) != 0u ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The second value is the absolute error, the relative one scaled back by the median. One to three
// ratios give a median with a NaN error; none give NaN for both.
std::pair<double, double> ratio_of(const std::vector<double>& ratios)
{
    const double r = median(ratios);
    return {r, r * relative_error(ratios)};
}

// fmt must hold exactly one conversion, for a double. Text beyond 255 bytes is cut off.
std::string format(const char* fmt, double value)
{
    std::array<char, 256> text{};
    (void)std::snprintf(text.data(), text.size(), fmt, value);
    return text.data();
}

// The unit is chosen before rounding and stops at milliseconds: 2.5 s is "2500.0 ms", 0.0042 s is
// "4.200 ms" and 35e-6 s is "35.0 µs".
std::string duration(double seconds)
{
    if (std::isnan(seconds)) {
        return "n/a";
    }
    if (seconds >= 0.1) {
        return format("%.1f ms", seconds * 1e3);
    }
    if (seconds >= 1e-3) {
        return format("%.3f ms", seconds * 1e3);
    }
    if (seconds >= 1e-6) {
        return format("%.1f µs", seconds * 1e6);
    }
    return format("%.1f ns", seconds * 1e9);
}

// Uses a larger unit only for exact multiples, so 1536 stays "1536 B". The lower bounds keep 0 out
// of the MiB and KiB branches, since its remainder is 0 as well.
std::string size_name(std::size_t bytes)
{
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) {
        return std::to_string(bytes >> 10) + " KiB";
    }
    return std::to_string(bytes) + " B";
}

std::string si(double value)
{
    if (std::isnan(value)) {
        return "n/a";
    }
    if (value >= 1e9) {
        return format("%.3f G", value / 1e9);
    }
    if (value >= 1e6) {
        return format("%.3f M", value / 1e6);
    }
    return format("%.0f", value);
}

void Table::judged(const std::string& what, const std::string& measure, const std::string& product,
                   const std::string& floor, double ratio, double error, Target target)
{
    // A NaN ratio or a smoke run already has its own verdict here, so the noise check below can
    // only soften a "MISS".
    std::string judged = verdict(target.met(ratio), std::isnan(ratio));
    // A miss smaller than twice its standard error may be noise alone.
    const double nearest = target.at_most ? ratio - 2 * error : ratio + 2 * error;
    // With a limit of at most 1.05, a ratio of 1.06 ± 0.01 could be 1.04 and is within noise; 1.06
    // ± 0.004 reaches only 1.052 and stays a miss.
    if (judged == "MISS" && !std::isnan(error) && target.met(nearest)) {
        judged = "within noise";
    }
    add({what, measure, product, floor, ratio_text(ratio, error),
         format(target.at_most ? "≤ %.2f" : "≥ %.2f", target.limit), judged});
}

// The ratio is the median of the ratios per repetition, not the quotient of the two printed
// medians, so the product and floor columns need not divide to exactly this figure.
void Table::judged(const std::string& what, const std::string& measure, const std::string& product,
                   const std::string& floor, const std::vector<double>& ratios, Target target)
{
    const auto [ratio, error] = ratio_of(ratios);
    judged(what, measure, product, floor, ratio, error, target);
}

// A row without a verdict: `why` takes the place of the target.
void Table::recorded(const std::string& what, const std::string& measure, const std::string& product,
                     const std::string& floor, const std::vector<double>& ratios, const std::string& why)
{
    const auto [ratio, error] = ratio_of(ratios);
    add({what, measure, product, floor, ratio_text(ratio, error), why, ""});
}

// Both series run from the smallest to the largest count and must not be empty. Only the product's
// growth is judged: costs of 2 and 3 ns per line give 1.50×, and beside a floor growth of 1.20×
// the ratio column reads 1.250.
void Table::growth(const std::string& what, const std::string& measure, const std::vector<double>& product_per_line,
                   const std::vector<double>& floor_per_line, Target target, const char* ideal)
{
    const double product_growth = product_per_line.back() / product_per_line.front();
    const double floor_growth = floor_per_line.back() / floor_per_line.front();
    add({what, measure, format("%.2f×", product_growth), format("%.2f×", floor_growth),
         format("%.3f", product_growth / floor_growth), format("product ≤ %.2f×", target.limit) + " (" + ideal + ")",
         verdict(target.met(product_growth), std::isnan(product_growth))});
}

// Missing data comes first because a NaN meets no limit and would otherwise read as a miss.
std::string Table::verdict(bool met, bool missing) const
{
    if (missing) {
        return "n/a";
    }
    if (!judge_) {
        return "(smoke)";
    }
    return met ? "ok" : "MISS";
}

void Table::print(std::ostream& out) const
{
    out << "| case | measure | product | floor | product ÷ floor | target | |\n";
    out << "|---|---|---:|---:|---:|---|---|\n";
    for (const Row& r : rows_) {
        out << "| " << r.what << " | " << r.measure << " | " << r.product << " | " << r.floor << " | " << r.ratio
            << " | " << r.target << " | " << r.verdict << " |\n";
    }
    if (!notes_.empty()) {
        // Markdown needs the blank line to end the table before the list of notes.
        out << '\n';
    }
    for (const std::string& n : notes_) {
        out << "- " << n << '\n';
    }
}

void per_line_rows(Bench& b, const PerLineRows& rows)
{
    std::vector<double> product_per_line;
    std::vector<double> floor_per_line;
    for (const std::size_t count : rows.counts) {
        const Samples* s = b.result(rows.case_name(count));
        // Growth needs both ends of the series, so one count without a result ends the report;
        // rows added for earlier counts stay in the table.
        if (s == nullptr) {
            return;
        }
        const PerLine cost = rows.cost(*s, count);
        product_per_line.push_back(cost.product);
        floor_per_line.push_back(cost.floor);
        b.table.add({rows.what(count), rows.measure, duration(cost.product), duration(cost.floor),
                     format("%.3f", cost.product / cost.floor), "—", ""});
    }
    b.table.growth(rows.growth_what + ", " + std::to_string(rows.counts.back()) + " ÷ " +
                       std::to_string(rows.counts.front()) + " lines",
                   rows.growth_measure, product_per_line, floor_per_line, rows.target, rows.ideal);
}

} // namespace tarsek::bench
