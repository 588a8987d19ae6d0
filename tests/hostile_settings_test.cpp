// Hostile header and user-agent text, from a seeded generator: every input
// either fails closed before any connection, or puts exactly its own lines
// on the wire and nothing else.
#include "client_test.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsek::testbed {
namespace {

using Lines = std::vector<std::string>;

constexpr std::int64_t limit_ms = 10000;

// The server records each head as it arrived, even one that is not valid
// HTTP (a blank or a high byte in a name, a control byte in a value).
struct Peer {
    Peer() { server.route("/", Reply::ok("body")); }
    TestServer server;
};

// The head's lines without their CRLFs, request line first.
Lines lines_of(std::string head)
{
    Lines lines;
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        ADD_FAILURE() << "not a whole request head: " << ::testing::PrintToString(head);
        return lines;
    }
    head.resize(head.size() - 2);
    for (std::size_t from = 0; from < head.size();) {
        const std::size_t end = head.find("\r\n", from);
        lines.push_back(head.substr(from, end - from));
        from = end + 2;
    }
    return lines;
}

// Sends one get and returns the head the server caught ({} when none came).
Lines fetch(Curl& client, const Peer& peer)
{
    const std::size_t before = peer.server.requests().size();
    EXPECT_EQ(client.get(peer.server.http_url("/")), "body");
    EXPECT_EQ(client.rescode, CURLE_OK);
    const auto received = peer.server.requests();
    EXPECT_EQ(received.size(), before + 1);
    return received.size() == before + 1 ? lines_of(received.back().raw) : Lines{};
}

// What HTTP forbids in a field value: CR, LF and NUL, and every other
// control byte but tab.
bool breaks_lines(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

// What an HTTP field name may hold (RFC 9110 tchar), at least one of them.
bool is_token(std::string_view text)
{
    static constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               marks.find(c) != std::string_view::npos;
    });
}

// Names libcurl reads itself: a Host line replaces its own Host line
// (renamed "Host"), an Accept line its "Accept: */*", a User-Agent line
// the agent. libcurl matches the name case-insensitively, followed by
// ':' or ';'. Random keys avoid them; the table below pins them down.
bool names_what_libcurl_reads(std::string_view key)
{
    for (const std::string_view name : {"host", "accept", "user-agent"}) {
        if (key.size() >= name.size() && iequals(key.substr(0, name.size()), name) &&
            (key.size() == name.size() || key[name.size()] == ':' || key[name.size()] == ';')) {
            return true;
        }
    }
    return false;
}

// Why libcurl leaves a custom line out, if it does: a line whose first
// colon comes first (empty key, or one starting with ':'), or with only
// blanks after its first colon (libcurl's ISSPACE: space, \t, \n, \v,
// \f, \r). Every other line goes out byte for byte. A semicolon matters
// only in a line without a colon, which key + ": " + value never is.
enum class Dropped { no, leading_colon, blank_after_colon };

Dropped libcurl_drops(const std::string& line)
{
    const std::size_t colon = line.find(':');
    if (colon == 0) {
        return Dropped::leading_colon;
    }
    if (line.find_first_not_of(" \t\n\v\f\r", colon + 1) == std::string::npos) {
        return Dropped::blank_after_colon;
    }
    return Dropped::no;
}

// Seeded hostile text: a control byte (CR, LF, NUL or another but tab; one
// at most, in some strings), colons, semicolons, blanks and tabs, bytes
// 0x80-0xFF, and now and then a line a few KiB long. Plain `rng() % n` keeps a seed's
// inputs the same on every standard library.
class HostileText {
public:
    explicit HostileText(std::uint64_t seed) : rng_(seed) {}

    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

    std::string text()
    {
        const std::size_t mode = below(100);
        if (mode < 10) {
            return {};
        }
        std::string out;
        if (mode < 18) {
            for (std::size_t n = 1 + below(4); n > 0; --n) {
                out += " \t"[below(2)];
            }
            return out;
        }
        const std::size_t size_class = below(10);
        const std::size_t size = size_class < 7 ? 1 + below(12) : size_class < 9 ? 13 + below(200) : 201 + below(3896);
        for (std::size_t i = 0; i < size; ++i) {
            out += byte();
        }
        if (below(100) < 12) {
            static constexpr std::string_view controls("\r\n\0\x01\x07\x0b\x0c\x1b\x1f\x7f", 10);
            out[below(out.size())] = controls[below(controls.size())];
        }
        return out;
    }

    // Half the keys are tokens, so that lines do go out; the rest hostile.
    std::string key()
    {
        for (;;) { // a reserved name comes up about once in a million keys
            const std::size_t mode = below(100);
            std::string out = mode < 50 ? token_text() : mode < 55 ? ":" + text() : text();
            if (!names_what_libcurl_reads(out)) {
                return out;
            }
        }
    }

private:
    static constexpr std::string_view token =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.!#$%&'*+^`|~";

    std::string token_text()
    {
        std::string out(1 + below(below(10) < 9 ? 24 : 2000), '\0');
        for (char& c : out) {
            c = token[below(token.size())];
        }
        return out;
    }

    char byte()
    {
        const std::size_t pick = below(100);
        if (pick < 50) {
            return token[below(token.size())];
        }
        if (pick < 58) {
            return ':';
        }
        if (pick < 62) {
            return ';';
        }
        if (pick < 78) {
            return " \t"[below(2)];
        }
        return static_cast<char>(0x80 + below(0x80));
    }

    std::mt19937_64 rng_;
};

TEST(HostileSettings, EachInputFailsClosedOrSendsExactlyItsLines)
{
    const std::uint64_t seed = env_number("TARSEK_FUZZ_SEED", 20240611);
    const std::size_t inputs = scaled(300, 20);
    std::cout << "[ seed     ] TARSEK_FUZZ_SEED=" << seed << ", " << inputs << " inputs\n";
    HostileText gen(seed);
    const Peer peer;
    Curl plain;
    const Lines baseline = fetch(plain, peer);

    std::size_t refused = 0;
    std::size_t sent = 0;
    std::size_t agents = 0;
    std::size_t longest = 0;
    std::size_t dropped[3] = {};
    for (std::size_t input = 0; input < inputs; ++input) {
        std::vector<std::pair<std::string, std::string>> headers(1 + gen.below(3));
        for (auto& [key, value] : headers) {
            key = gen.key();
            value = gen.below(100) < 10 ? std::string() : gen.text();
        }
        const std::size_t agent_mode = gen.below(10);
        const bool set_agent = agent_mode >= 3;
        const std::string agent = agent_mode >= 4 ? gen.text() : std::string();
        SCOPED_TRACE(::testing::Message()
                     << "seed " << seed << ", input " << input << ": headers " << ::testing::PrintToString(headers)
                     << ", agent " << (set_agent ? ::testing::PrintToString(agent) : "not set"));

        Curl client;
        client.timeout(limit_ms);
        bool bad = set_agent && breaks_lines(agent);
        Lines stored;
        for (const auto& [key, value] : headers) {
            client.header(key, value);
            bad = bad || !is_token(key) || breaks_lines(value);
            stored.push_back(key + ": " + value);
        }
        if (set_agent) {
            client.useragent(agent);
        }

        if (bad) {
            ++refused;
            const std::size_t connections = peer.server.connections();
            EXPECT_EQ(client.get(peer.server.http_url("/")), "");
            EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT);
            EXPECT_EQ(peer.server.connections(), connections);
            continue;
        }
        // Each stored line must reach the wire unchanged (or be one libcurl
        // drops), and nothing else may.
        Lines wire = fetch(client, peer);
        // Take out the lines this input must add; what is left must be the
        // request without the settings, line for line.
        if (!agent.empty()) {
            ++agents;
            const std::string line = "User-Agent: " + agent;
            const auto at = std::find(wire.begin(), wire.end(), line);
            EXPECT_NE(at, wire.end()) << ::testing::PrintToString(line);
            if (at != wire.end()) {
                wire.erase(at);
            }
        }
        auto from = wire.begin();
        for (const std::string& line : stored) {
            const Dropped why = libcurl_drops(line);
            if (why != Dropped::no) {
                ++dropped[static_cast<int>(why)];
                continue;
            }
            ++sent;
            longest = std::max(longest, line.size());
            from = std::find(from, wire.end(), line); // in the order added
            EXPECT_NE(from, wire.end()) << ::testing::PrintToString(line);
            if (from != wire.end()) {
                from = wire.erase(from);
            }
        }
        EXPECT_EQ(wire, baseline);
    }
    std::cout << "[ figures  ] " << refused << " inputs refused before connecting; " << sent
              << " header lines sent unchanged (longest " << longest
              << " bytes); dropped by libcurl: " << dropped[static_cast<int>(Dropped::leading_colon)]
              << " with a leading colon, " << dropped[static_cast<int>(Dropped::blank_after_colon)]
              << " blank after the colon; " << agents << " user agents sent\n";
}

// The names libcurl reads itself do not go out as given: Host moves into
// libcurl's own Host line under the name "Host", Accept replaces its own.
// ("Host;" would make libcurl send two Host lines; a key is a token, so it
// is refused before it gets there.)
TEST(HostileSettings, NamesLibcurlReadsReplaceItsOwnLines)
{
    const Peer peer;
    Curl plain;
    const Lines baseline = fetch(plain, peer);
    ASSERT_EQ(baseline.size(), 3U);
    const std::string& host = baseline[1];
    ASSERT_EQ(baseline[2], "Accept: */*");
    const struct {
        std::string key;
        std::string value;
        Lines wire; // after the request line
    } cases[] = {
        {"Host", "example.test", {"Host: example.test", "Accept: */*"}},
        {"hOsT", "example.test", {"Host: example.test", "Accept: */*"}},
        {"Accept", "text/plain", {host, "Accept: text/plain"}},
        {"Accept", "", {host}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.key) + ": " + ::testing::PrintToString(c.value));
        Curl client;
        client.timeout(limit_ms).header(c.key, c.value);
        Lines expected = c.wire;
        expected.insert(expected.begin(), baseline[0]);
        EXPECT_EQ(fetch(client, peer), expected);
    }
}

} // namespace
} // namespace tarsek::testbed
