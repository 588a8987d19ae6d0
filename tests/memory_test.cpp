// Memory running out in the middle of a get or of a header append: no
// crash, nothing thrown through libcurl, the failure reported as such, and
// the object usable again afterwards.
#include "client_test.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

// Armed on one thread only, so the in-process server is never starved.
constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
thread_local std::size_t new_budget = unlimited; // bytes operator new may still hand out
thread_local bool curl_allocations_fail = false;

void* allocate(std::size_t size)
{
    if (new_budget != unlimited) {
        if (size > new_budget) {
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
void* curl_malloc(std::size_t size)
{
    return curl_allocations_fail ? nullptr : std::malloc(size);
}
void* curl_calloc(std::size_t count, std::size_t size)
{
    return curl_allocations_fail ? nullptr : std::calloc(count, size);
}
void* curl_realloc(void* memory, std::size_t size)
{
    return curl_allocations_fail ? nullptr : std::realloc(memory, size);
}
char* curl_strdup(const char* text)
{
    return curl_allocations_fail ? nullptr : ::strdup(text);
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

    client.clearheader().header("X-Again", "4");
    EXPECT_EQ(client.get(server.http_url("/")), "body");
    EXPECT_EQ(client.rescode, CURLE_OK);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].header_values("X-Again"), std::vector<std::string>{"4"});
    for (const char* gone : {"X-Kept", "X-Lost", "X-Later"}) {
        EXPECT_TRUE(requests[0].header_values(gone).empty()) << gone << " outlived clearheader()";
    }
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

} // namespace
} // namespace tarsek::testbed
