// Memory running out in the middle of a get or of a header append: no
// crash, nothing thrown through libcurl, the failure reported as such, and
// the object usable again afterwards.
#include "client_test.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Armed on one thread only, so the in-process server is never starved.
constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
thread_local std::size_t new_budget = unlimited; // bytes operator new may still hand out
thread_local bool curl_allocations_fail = false;
// While either allocator is held back: the allocations asked of it on this
// thread, and how many it refused.
thread_local std::size_t allocations_asked = 0;
thread_local std::size_t allocations_refused = 0;

void* allocate(std::size_t size)
{
    if (new_budget != unlimited) {
        ++allocations_asked;
        if (size > new_budget) {
            ++allocations_refused;
            throw std::bad_alloc();
        }
        new_budget -= size;
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace {

// libcurl's allocator, with a switch that makes it fail on this thread.
bool curl_refuses()
{
    if (curl_allocations_fail) {
        ++allocations_asked;
        ++allocations_refused;
    }
    return curl_allocations_fail;
}
void* curl_malloc(std::size_t size)
{
    return curl_refuses() ? nullptr : std::malloc(size);
}
void* curl_calloc(std::size_t count, std::size_t size)
{
    return curl_refuses() ? nullptr : std::calloc(count, size);
}
void* curl_realloc(void* memory, std::size_t size)
{
    return curl_refuses() ? nullptr : std::realloc(memory, size);
}
char* curl_strdup(const char* text)
{
    return curl_refuses() ? nullptr : ::strdup(text);
}
void curl_free(void* memory)
{
    std::free(memory);
}

class CurlAllocator : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(
            curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_malloc, curl_free, curl_realloc, curl_strdup, curl_calloc),
            CURLE_OK);
    }
    void TearDown() override { curl_global_cleanup(); }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new CurlAllocator);

} // namespace

namespace tarsek::testbed {
namespace {

TEST(MemoryExhausted, WhileTheBodyGrowsEndsWithAWriteError)
{
    TestServer server;
    const std::string big = pattern_body(8 << 20);
    server.route("/big", Reply::ok(big));
    for (const Scheme scheme : {Scheme::http, Scheme::https}) {
        Curl client;
        client.sslvalidate(false);
        std::string got;
        new_budget = 1 << 20;
        EXPECT_NO_THROW(got = client.get(server.url(scheme, "/big"))) << scheme;
        new_budget = unlimited;
        EXPECT_EQ(client.rescode, CURLE_WRITE_ERROR) << scheme;
        EXPECT_LT(got.size(), big.size()) << scheme;
        EXPECT_EQ(got, big.substr(0, got.size())) << scheme << ": the bytes kept must be the ones that arrived";

        EXPECT_TRUE(client.get(server.url(scheme, "/big")) == big) << scheme;
        EXPECT_EQ(client.rescode, CURLE_OK) << scheme;
    }
}

TEST(MemoryExhausted, ALostHeaderFailsEveryGetClosedUntilClearHeader)
{
    TestServer server;
    server.route("/", Reply::ok("body"));
    Curl client;
    client.header("X-Kept", "1");
    curl_allocations_fail = true;
    client.header("X-Lost", "2");
    curl_allocations_fail = false;
    client.header("X-Later", "3");

    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(client.get(server.http_url("/")), "");
        EXPECT_EQ(client.rescode, CURLE_OUT_OF_MEMORY);
    }
    EXPECT_EQ(server.connections(), 0U) << "a request went out without a header the caller asked for";

    expect_fresh_header_alone(client, server, server.http_url("/"), "X-Again", "4", {"X-Kept", "X-Lost", "X-Later"});
}

TEST(MemoryExhausted, NoHandleMeansFailedInitAndNoConnection)
{
    TestServer server;
    server.route("/", Reply::ok("body"));
    Curl client;
    ASSERT_EQ(client.get(server.http_url("/")), "body");
    curl_allocations_fail = true;
    const std::string got = client.get(server.http_url("/"));
    curl_allocations_fail = false;
    EXPECT_EQ(got, "");
    EXPECT_EQ(client.rescode, CURLE_FAILED_INIT);
    EXPECT_EQ(server.connections(), 1U);
}

// Arms both allocators on this thread for the life of the object, and
// starts their counts afresh.
class Exhausted {
public:
    explicit Exhausted(std::size_t budget, bool curl_fails)
    {
        allocations_asked = 0;
        allocations_refused = 0;
        new_budget = budget;
        curl_allocations_fail = curl_fails;
    }
    ~Exhausted()
    {
        new_budget = unlimited;
        curl_allocations_fail = false;
    }
    Exhausted(const Exhausted&) = delete;
    Exhausted& operator=(const Exhausted&) = delete;
};

// The arguments are made before memory runs out: only the operation may
// meet it.
struct Inputs {
    std::string url;
    std::string key = "X-Long-Header-Name";
    std::string value = std::string(64, 'v');
    std::map<std::string, std::string> map = {{"X-From-A-Map", std::string(64, 'm')}};
    std::string agent = std::string(64, 'u');
    std::string path = "/nonexistent/directory/of/some/length/ca.pem";
};

// A client that holds some of each setting, so that copies and frees have
// something to work on.
Curl settled_client()
{
    Curl client;
    client.header("X-Existing", std::string(40, 'e')).useragent(std::string(40, 'a')).timeout(10000);
    return client;
}

constexpr std::size_t answer_size = 100000;

class WithServer {
protected:
    WithServer()
    {
        server.route("/", Reply::ok(std::string(answer_size, 'b')).with_header("X-Answer", std::string(200, 'h')));
        in.url = server.http_url("/");
    }

    TestServer server;
    Inputs in;
};

// ---- Operations that allocate -----------------------------------------------

struct Allocating {
    const char* name;
    void (*run)(Curl& client, const Inputs& in);
    // Puts back a setting that could not be stored; none: nothing may be lost.
    void (*mend)(Curl& client, const Inputs& in);
};

void PrintTo(const Allocating& row, std::ostream* out)
{
    *out << row.name;
}

const Allocating allocating[] = {
    {"Get", [](Curl& client, const Inputs& in) { client.get(in.url); }, nullptr},
    {"Header", [](Curl& client, const Inputs& in) { client.header(in.key, in.value); },
     [](Curl& client, const Inputs&) { client.clearheader(); }},
    {"HeaderMap", [](Curl& client, const Inputs& in) { client.header(in.map); },
     [](Curl& client, const Inputs&) { client.clearheader(); }},
    {"UserAgent", [](Curl& client, const Inputs& in) { client.useragent(in.agent); },
     [](Curl& client, const Inputs& in) { client.useragent(in.agent); }},
    {"CaFile", [](Curl& client, const Inputs& in) { client.cafile(in.path); },
     [](Curl& client, const Inputs& in) { client.cafile(in.path); }},
    {"CaPath", [](Curl& client, const Inputs& in) { client.capath(in.path); },
     [](Curl& client, const Inputs& in) { client.capath(in.path); }},
};

class OutOfMemory : public WithServer, public ::testing::TestWithParam<Allocating> {};

// From no memory at all up to enough for most of the work: whatever runs
// out, nothing is thrown, and the same object works once memory is back.
// A setting it could not store fails its gets closed until it is put back
// (the README's promise), never sends a request without it.
TEST_P(OutOfMemory, ThrowsNothingAndTheSameObjectRecovers)
{
    const Allocating& op = GetParam();
    std::size_t refused = 0;
    for (const bool curl_fails : {true, false}) {
        for (const std::size_t budget : {0, 1, 16, 64, 100, 200, 1000, 4096, 20000, 150000}) {
            SCOPED_TRACE(::testing::Message() << budget << " bytes, libcurl failing: " << curl_fails);
            Curl client = settled_client();
            bool threw = false;
            {
                const Exhausted exhausted(budget, curl_fails);
                try {
                    op.run(client, in);
                } catch (...) {
                    threw = true;
                }
                refused += allocations_refused;
            }
            EXPECT_FALSE(threw);

            server.clear_records();
            std::string got = client.get(in.url);
            if (client.rescode == CURLE_OUT_OF_MEMORY && op.mend != nullptr) {
                EXPECT_EQ(got, "");
                EXPECT_EQ(server.connections(), 0U) << "a request went out without a setting asked for";
                op.mend(client, in);
                got = client.get(in.url);
            }
            EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
            EXPECT_EQ(got.size(), answer_size);
        }
    }
    EXPECT_GT(refused, 0U) << op.name << " never met memory running out: it belongs with NeedsNoMemory";
}

INSTANTIATE_TEST_SUITE_P(Allocating, OutOfMemory, ::testing::ValuesIn(allocating), RowName());

// ---- Operations that need no memory -----------------------------------------

// Each returns the object it leaves to work with.
struct MemoryFree {
    const char* name;
    Curl& (*run)(Curl& client, std::optional<Curl>& spare);
};

void PrintTo(const MemoryFree& row, std::ostream* out)
{
    *out << row.name;
}

const MemoryFree memory_free[] = {
    {"Construct", [](Curl&, std::optional<Curl>& spare) -> Curl& { return spare.emplace(); }},
    {"MoveConstruct",
     [](Curl& client, std::optional<Curl>& spare) -> Curl& { return spare.emplace(std::move(client)); }},
    {"MoveAssign", [](Curl& client, std::optional<Curl>& spare) -> Curl& { return *spare = std::move(client); }},
    {"Destroy",
     [](Curl& client, std::optional<Curl>& spare) -> Curl& {
         spare.reset();
         return client;
     }},
    {"Timeout", [](Curl& client, std::optional<Curl>&) -> Curl& { return client.timeout(5000); }},
    {"SslValidate", [](Curl& client, std::optional<Curl>&) -> Curl& { return client.sslvalidate(true); }},
    {"BodyLimit", [](Curl& client, std::optional<Curl>&) -> Curl& { return client.bodylimit(1 << 20); }},
    {"FollowRedirects", [](Curl& client, std::optional<Curl>&) -> Curl& { return client.followredirects(3); }},
    {"ClearHeader", [](Curl& client, std::optional<Curl>&) -> Curl& { return client.clearheader(); }},
    {"ClearUserAgent", [](Curl& client, std::optional<Curl>&) -> Curl& { return client.clearuseragent(); }},
};

class NeedsNoMemory : public WithServer, public ::testing::TestWithParam<MemoryFree> {};

// These cannot meet memory running out: with every allocation refused they
// ask for none, so they throw nothing, and the object works on. One that
// starts to allocate belongs with OutOfMemory.
TEST_P(NeedsNoMemory, AsksForNoneAndThrowsNothing)
{
    const MemoryFree& op = GetParam();
    Curl client = settled_client();
    std::optional<Curl> spare(settled_client());
    Curl* left = nullptr;
    std::size_t asked = 0;
    {
        // Nothing here may allocate, gtest's messages included.
        const Exhausted exhausted(0, true);
        try {
            left = &op.run(client, spare);
        } catch (...) {
        }
        asked = allocations_asked;
    }
    EXPECT_EQ(asked, 0U) << op.name << " allocates: it belongs with OutOfMemory";
    ASSERT_NE(left, nullptr) << op.name << " threw";
    EXPECT_EQ(left->get(in.url).size(), answer_size);
    EXPECT_EQ(left->rescode, CURLE_OK) << left->errortext;
}

INSTANTIATE_TEST_SUITE_P(Operations, NeedsNoMemory, ::testing::ValuesIn(memory_free), RowName());

// A user agent that could not be stored must not be dropped in silence.
TEST(MemoryExhausted, ALostUserAgentFailsEveryGetClosedUntilReplaced)
{
    TestServer server;
    server.route("/", Reply::ok("body"));
    const std::string agent(100, 'a'); // longer than any short-string buffer
    for (const bool by_clear : {false, true}) {
        server.clear_records();
        Curl client;
        {
            const Exhausted exhausted(0, false);
            client.useragent(agent);
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(client.get(server.http_url("/")), "");
            EXPECT_EQ(client.rescode, CURLE_OUT_OF_MEMORY);
            EXPECT_NE(client.errortext, "");
        }
        EXPECT_EQ(server.connections(), 0U) << "a request went out without the agent asked for";

        if (by_clear) {
            client.clearuseragent();
        } else {
            client.useragent(agent);
        }
        EXPECT_EQ(client.get(server.http_url("/")), "body");
        EXPECT_EQ(client.rescode, CURLE_OK);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].header_values("User-Agent"),
                  by_clear ? std::vector<std::string>{} : std::vector<std::string>{agent});
    }
}

// A setting lost to memory fails closed wherever the object goes: moved by
// construction or over another object, the moved-to object still fails
// every request, and the source starts over as a new object.
TEST(MemoryExhausted, ALostSettingMovesWithTheObject)
{
    TestServer server;
    server.route("/", Reply::ok("body"));
    Curl fresh;
    ASSERT_EQ(fresh.get(server.http_url("/")), "body");
    const std::string initial = server.requests().at(0).raw;
    const std::string agent(100, 'a'); // longer than any short-string buffer
    for (const bool lost_agent : {false, true}) {
        for (const bool by_assignment : {false, true}) {
            SCOPED_TRACE(std::string(lost_agent ? "agent" : "header") +
                         (by_assignment ? ", assigned" : ", constructed"));
            server.clear_records();
            Curl source;
            if (lost_agent) {
                const Exhausted exhausted(0, false);
                source.useragent(agent);
            } else {
                curl_allocations_fail = true;
                source.header("X-Lost", "1");
                curl_allocations_fail = false;
            }
            std::optional<Curl> target;
            if (by_assignment) {
                target.emplace().header("X-Other", "2").useragent("other");
                *target = std::move(source);
            } else {
                target.emplace(std::move(source));
            }
            EXPECT_EQ(target->get(server.http_url("/")), "");
            EXPECT_EQ(target->rescode, CURLE_OUT_OF_MEMORY);
            EXPECT_EQ(server.connections(), 0U);

            EXPECT_EQ(source.get(server.http_url("/")), "body"); // NOLINT(bugprone-use-after-move)
            const auto requests = server.requests();
            ASSERT_EQ(requests.size(), 1U);
            EXPECT_EQ(requests[0].raw, initial);
        }
    }
}

} // namespace
} // namespace tarsek::testbed
