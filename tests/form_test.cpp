// Forms on the wire, read back by a strict multipart reader: each shape of
// form part by part and byte for byte, the refusals before connecting, the
// redirects that drop or resend a form, a form in a batch; then the URL
// encoding of names and values, by tables with no server.
#include "client_test.hpp"
#include "helpers.hpp"
#include "multipart.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tarsek::testbed {
namespace {

// A part as the server must see it.
struct Want {
    // The name as it stands on the wire, so still escaped: a quote is expected here as %22, not as
    // the character.
    std::string name;
    // nullopt means the part must carry no filename at all, which is how a plain field differs
    // from a file or data part.
    std::optional<std::string> filename;
    // nullopt means the part must have no type of its own; plain fields are sent without one.
    std::optional<std::string> type;
    std::string bytes;
};

// The files a row's form may name, by name, under one directory.
struct Files {
    // A form holds a file's path and reads the file only when it is sent, so this directory has to
    // last until post() or run() returns.
    TempDir dir;
    // Returns the full path. Only its last component is expected as the part's filename, so
    // put("cat.jpg", ...) arrives as "cat.jpg" with no directory.
    std::string put(const std::string& name, const std::string& bytes) const
    {
        const std::string path = dir.path() + "/" + name;
        write_file(path, bytes);
        return path;
    }
};

// One case of the table. The builder is a plain function pointer, so its lambda can capture
// nothing and gets the directory as an argument; the table can then exist before any test has made
// its files.
struct FormRow {
    const char* name;
    // Builds the form (files under `files`) and what the server must see.
    std::pair<Form, std::vector<Want>> (*make)(const Files& files);
};

// gtest finds this by argument-dependent lookup and shows the row's name in messages instead of
// dumping the struct's bytes.
void PrintTo(const FormRow& row, std::ostream* out)
{
    *out << row.name;
}

// The length must be given: built from the literal alone, the string would stop at the first NUL
// and hold just "a,b". The seven bytes include the NUL at the end, which is part of the data.
const std::string nul_bytes("a,b\0c\n\0", 7);

// The wanted parts stand in the order the form adds them, because expect_parts() compares by
// position.
const FormRow form_rows[] = {
    {"field",
     [](const Files&) {
         return std::pair{Form().field("caption", "Our cat"),
                          std::vector<Want>{{"caption", std::nullopt, std::nullopt, "Our cat"}}};
     }},
    {"file_with_guessed_type",
     [](const Files& f) {
         const std::string bytes = pattern_body(5000);
         return std::pair{Form().file("photo", f.put("cat.jpg", bytes)),
                          std::vector<Want>{{"photo", "cat.jpg", "image/jpeg", bytes}}};
     }},
    {"file_with_its_own_type_and_name",
     [](const Files& f) {
         // The type and name given here win over what the path suggests: x.bin on disk arrives as
         // report.csv. Note the order of arguments: file() takes the type before the filename,
         // data() the filename before the type.
         return std::pair{Form().file("doc", f.put("x.bin", "bytes"), "text/csv", "report.csv"),
                          std::vector<Want>{{"doc", "report.csv", "text/csv", "bytes"}}};
     }},
    {"unknown_extension",
     [](const Files& f) {
         // An extension with no known type falls back to application/octet-stream and is not an
         // error.
         return std::pair{Form().file("blob", f.put("blob.weird", "?")),
                          std::vector<Want>{{"blob", "blob.weird", "application/octet-stream", "?"}}};
     }},
    {"data_with_nul",
     [](const Files&) {
         return std::pair{Form().data("csv", nul_bytes, "list.csv", "text/csv"),
                          std::vector<Want>{{"csv", "list.csv", "text/csv", nul_bytes}}};
     }},
    {"data_with_guessed_type",
     [](const Files&) {
         return std::pair{Form().data("page", "<p>", "page.html"),
                          std::vector<Want>{{"page", "page.html", "text/html", "<p>"}}};
     }},
    {"same_name_twice",
     [](const Files&) {
         // Parts with the same name are neither merged nor replaced; both arrive, in the order
         // added.
         return std::pair{
             Form().field("tag", "one").field("tag", "two"),
             std::vector<Want>{{"tag", std::nullopt, std::nullopt, "one"}, {"tag", std::nullopt, std::nullopt, "two"}}};
     }},
    {"empty_value",
     [](const Files&) {
         // An empty value still makes a part, one with zero bytes.
         return std::pair{Form().field("empty", ""), std::vector<Want>{{"empty", std::nullopt, std::nullopt, ""}}};
     }},
    {"empty_form",
     [](const Files&) {
         // With no parts, the body must still be one the reader accepts without an error; the
         // count of zero is then all there is to compare.
         return std::pair{Form(), std::vector<Want>{}};
     }},
    {"large_file",
     [](const Files& f) {
         // 6 MiB, or 6291456 bytes. The small fields on either side show that the file's end is
         // found exactly and that what follows it still arrives.
         const std::string bytes = pattern_body(std::size_t{6} << 20, 3);
         return std::pair{Form().field("before", "1").file("big", f.put("big.dat", bytes)).field("after", "2"),
                          std::vector<Want>{{"before", std::nullopt, std::nullopt, "1"},
                                            {"big", "big.dat", "application/octet-stream", bytes},
                                            {"after", std::nullopt, std::nullopt, "2"}}};
     }},
    {"escaped_names",
     [](const Files&) {
         // Only the quote, CR and LF are escaped, as %22, %0D and %0A, since they could end the
         // quoted name or the header line. The semicolon and the UTF-8 bytes go out as they are.
         return std::pair{Form()
                              .field("say \"hi\"", "quoted")
                              .field("line\r\nbreak", "broken")
                              .data("up", "x", "a\"b\r\nc;d.txt")
                              .field("caf\xc3\xa9;x", "utf-8"),
                          std::vector<Want>{{"say %22hi%22", std::nullopt, std::nullopt, "quoted"},
                                            {"line%0D%0Abreak", std::nullopt, std::nullopt, "broken"},
                                            {"up", "a%22b%0D%0Ac;d.txt", "text/plain", "x"},
                                            {"caf\xc3\xa9;x", std::nullopt, std::nullopt, "utf-8"}}};
     }},
};

// A failed ASSERT returns from this function only, so the calling test carries on with its next
// check.
void expect_parts(const Request& request, const std::vector<Want>& want, const std::string& what)
{
    const Multipart read = read_multipart(request);
    ASSERT_EQ(read.error, "") << what << '\n' << request.raw;
    // Must come before the loop, which indexes both lists by the same i.
    ASSERT_EQ(read.parts.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const FormPart& got = read.parts[i];
        EXPECT_EQ(got.name, want[i].name) << what << ", part " << i;
        EXPECT_EQ(got.filename, want[i].filename) << what << ", part " << i;
        EXPECT_EQ(got.type, want[i].type) << what << ", part " << i;
        // Compared as a bool so that a mismatch prints the two sizes and not megabytes of body.
        EXPECT_TRUE(got.bytes == want[i].bytes)
            << what << ", part " << i << ": " << got.bytes.size() << " bytes, not " << want[i].bytes.size();
    }
}

class FormShapes : public ::testing::TestWithParam<FormRow> {};

// Each shape of form, over the wire part by part; the caller's Content-Type
// gives way to the form's, no Expect line goes out, and the answer comes
// back as post() brings it.
TEST_P(FormShapes, ArriveAsBuilt)
{
    // Declared before the form and the server, so the directory is the last of them to be
    // destroyed.
    const Files files;
    const auto [form, want] = GetParam().make(files);
    TestServer server;
    server.route("/form", Reply::ok("received"));
    Curl client;
    client.header("Content-Type", "text/plain");
    EXPECT_EQ(client.post(server.http_url("/form"), form), "received");
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_TRUE(requests[0].header_values("Expect").empty()) << requests[0].raw;
    // libcurl sends an HTTP/1.1 body of unknown length chunked. No Transfer-Encoding therefore
    // means that the form's full length, files included, was known before sending.
    EXPECT_TRUE(requests[0].header_values("Transfer-Encoding").empty()) << requests[0].raw;
    expect_parts(requests[0], want, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Table, FormShapes, ::testing::ValuesIn(form_rows), RowName());

// Like FormRow, but with the expected failure in place of the wanted parts, since nothing may
// reach the server.
struct RefusalRow {
    const char* name;
    Form (*make)(const Files& files);
    // CURLE_BAD_FUNCTION_ARGUMENT for text that cannot stand in a part's header, CURLE_READ_ERROR
    // for a file that cannot be sent.
    CURLcode code;
    const char* text; // what errortext holds
};

void PrintTo(const RefusalRow& row, std::ostream* out)
{
    *out << row.name;
}

// Messages count parts from 1: the bad name in the first row is the second field, hence "part 2",
// and its NUL is shown as \x00 so that the text stays printable.
const RefusalRow refusal_rows[] = {
    {"name_with_nul", [](const Files&) { return Form().field("ok", "1").field(std::string("a\0b", 3), "v"); },
     CURLE_BAD_FUNCTION_ARGUMENT, "form part 2 (\"a\\x00b\"): the name or filename holds a NUL byte"},
    {"filename_with_nul", [](const Files&) { return Form().data("d", "x", std::string("f\0.txt", 6)); },
     CURLE_BAD_FUNCTION_ARGUMENT, "form part 1 (\"d\"): the name or filename holds a NUL byte"},
    {"type_with_newline", [](const Files&) { return Form().data("d", "x", "f.txt", "text/plain\r\nX-Evil: 1"); },
     CURLE_BAD_FUNCTION_ARGUMENT, "form part 1 (\"d\"): the type holds CR, LF or NUL"},
    {"missing_file", [](const Files& f) { return Form().file("f", f.dir.path() + "/nothing"); }, CURLE_READ_ERROR,
     "/nothing: No such file or directory"},
    {"directory", [](const Files& f) { return Form().file("f", f.dir.path()); }, CURLE_READ_ERROR,
     "not a regular file"},
    {"fifo",
     [](const Files& f) {
         // Opening a fifo to read normally blocks until someone opens it to write, and nobody does
         // here. The refusal has to come from the kind of file, or the test would hang.
         const std::string path = f.dir.path() + "/fifo";
         ::mkfifo(path.c_str(), 0600);
         return Form().file("f", path);
     },
     CURLE_READ_ERROR, "not a regular file"},
};

class FormRefused : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(FormRefused, BeforeConnectingNamingThePart)
{
    const RefusalRow& row = GetParam();
    const Files files;
    // Building a form reports nothing, even for a missing file; the error appears only when the
    // form is posted.
    const Form form = row.make(files);
    const Form copy = form;
    TestServer server;
    // A working route, so that the empty result below can only come from the refusal and not from
    // a missing page.
    server.route("/form", Reply::ok("must not arrive"));
    Curl client;
    EXPECT_EQ(client.post(server.http_url("/form"), form), "");
    EXPECT_EQ(client.rescode, row.code);
    // A search and not a comparison, because the messages about files include the path, which
    // depends on the temporary directory.
    EXPECT_NE(client.errortext.find(row.text), std::string::npos) << client.errortext;
    // Counts connections, not requests, so even one opened and closed without a byte sent would
    // fail the test.
    EXPECT_EQ(server.connections(), 0U);
    ASSERT_EQ(form.parts().size(), copy.parts().size());
    for (std::size_t i = 0; i < form.parts().size(); ++i) {
        EXPECT_EQ(form.parts()[i].value, copy.parts()[i].value) << "the form changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FormRefused, ::testing::ValuesIn(refusal_rows), RowName());

// A 307 or 308 sends the form again byte for byte, its file read anew from
// its start; a 303 goes on as a GET without it; a file that changed in
// between fails the request.
TEST(FormRedirects, SentAgainWholeOrDropped)
{
    const Files files;
    const std::string bytes = pattern_body(200000, 4);
    const Form form = Form().field("caption", "again").file("photo", files.put("again.png", bytes));
    const std::vector<Want> want = {{"caption", std::nullopt, std::nullopt, "again"},
                                    {"photo", "again.png", "image/png", bytes}};
    TestServer server;
    server.route("/done", Reply::ok("done"));
    for (const int status : {307, 308}) {
        // Without this the second round's requests would follow the first's, and requests[0] and
        // requests[1] would be the wrong ones.
        server.clear_records();
        server.route("/go", Reply::redirect("/done", "moved", status));
        Curl client;
        // One hop is enough for /go to /done.
        client.followredirects(1);
        EXPECT_EQ(client.post(server.http_url("/go"), form), "done") << status << ": " << client.errortext;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2U) << status;
        // The first request is the one to /go, the second the one sent on to /done; both must
        // carry the whole form.
        expect_parts(requests[0], want, std::to_string(status) + " first");
        expect_parts(requests[1], want, std::to_string(status) + " again");
    }
    server.clear_records();
    server.route("/see", Reply::redirect("/done", "see other", 303));
    Curl client;
    client.followredirects(1);
    EXPECT_EQ(client.post(server.http_url("/see"), form), "done");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[1].method, "GET");
    // The type described the form's body, so it must go when the body does.
    EXPECT_TRUE(requests[1].header_values("Content-Type").empty()) << requests[1].raw;
    EXPECT_EQ(requests[1].body_size, 0U);

    // The file grows while the 307 is on its way: the answer waits until
    // the request has been read (the barrier), and the file changes then.
    const std::string path = files.put("grows.txt", "small");
    server.clear_records();
    // The delay holds back the redirect, leaving three seconds in which to rewrite the file
    // between the two sends.
    server.route("/grow", Reply::redirect("/done", "moved", 307).with_delay(std::chrono::seconds(3)));
    Curl changed;
    changed.followredirects(1);
    const Form changing = Form().file("f", path);
    // The post blocks, so it runs on its own thread while this one changes the file. Should the
    // ASSERT below return early, the future's destructor waits for the post; declared last, it
    // does so before the objects the lambda refers to are destroyed.
    auto done = std::async(std::launch::async, [&] { return changed.post(server.http_url("/grow"), changing); });
    ASSERT_TRUE(server.await_requests(1, std::chrono::seconds(30)));
    // From 5 bytes to 17, so the length differs from the one first sent.
    write_file(path, "grown much larger");
    // Joins the post, so that the client's fields can be read without a race.
    done.get();
    EXPECT_EQ(changed.rescode, CURLE_READ_ERROR);
    // rfind() with position 0 tests for a prefix: the message must begin with the file's path.
    EXPECT_EQ(changed.errortext.rfind(path + " changed", 0), 0U) << changed.errortext;
    EXPECT_EQ(server.request_count(), 1U) << "the changed file went out again";
}

// Sent through a batch, a form arrives as the blocking call sends it.
TEST(FormBatch, ArrivesAsTheBlockingCallSendsIt)
{
    const Files files;
    const std::string bytes = pattern_body(70000, 6);
    // No type is given for c.csv, and the expected one is application/octet-stream: .csv is not
    // guessed, which is why other rows name text/csv themselves.
    const Form form = Form().field("a", "1").file("b", files.put("b.txt", bytes)).data("c", nul_bytes, "c.csv");
    const std::vector<Want> want = {{"a", std::nullopt, std::nullopt, "1"},
                                    {"b", "b.txt", "text/plain", bytes},
                                    {"c", "c.csv", "application/octet-stream", nul_bytes}};
    TestServer server;
    server.route("/form", Reply::ok("received"));
    Curl alone;
    EXPECT_EQ(alone.post(server.http_url("/form"), form), "received");
    Curl queued;
    Batch batch;
    // The same client and form are queued twice. The checks below rely on the two going out in
    // this order, the POST as requests[1] and the PUT as requests[2].
    batch.post(queued, server.http_url("/form"), form).request(queued, "PUT", server.http_url("/form"), form);
    batch.run();
    // run() hands back no body, so the answer is read from the client.
    EXPECT_EQ(queued.body, "received") << queued.errortext;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3U);
    expect_parts(requests[0], want, "blocking");
    expect_parts(requests[1], want, "in a batch");
    expect_parts(requests[2], want, "PUT in a batch");
    EXPECT_EQ(requests[2].method, "PUT");
}

// What a server's decoder makes of urlencode()'s output: '+' a space, %XX a
// byte.
std::vector<std::pair<std::string, std::string>> decoded(const std::string& text)
{
    const auto decode = [](std::string_view part) {
        std::string out;
        for (std::size_t i = 0; i < part.size(); ++i) {
            if (part[i] == '+') {
                out.push_back(' ');
            } else if (part[i] == '%' && i + 2 < part.size() + 1) {
                // Two hex digits make one byte: "%C3" gives 195, stored as the char 0xC3. Skipping
                // two more leaves the loop's own step to pass the last digit.
                out.push_back(static_cast<char>(std::stoi(std::string(part.substr(i + 1, 2)), nullptr, 16)));
                i += 2;
            } else {
                out.push_back(part[i]);
            }
        }
        return out;
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t from = 0;
    // Splits before decoding, as a decoded %26 would look like a separator. For "t=1&t=2&=", from
    // goes 0, 4, 8 and then 10, past the 9 characters; the last pair, "=", gives an empty name and
    // value.
    while (from < text.size()) {
        // The last pair has no '&' after it; find() then gives npos, and min() brings that down to
        // the end of the text.
        const std::size_t end = std::min(text.find('&', from), text.size());
        const std::string_view pair = std::string_view(text).substr(from, end - from);
        const std::size_t equals = pair.find('=');
        // The first '=' is the separator, because one inside a name or value is written %3D.
        pairs.emplace_back(decode(pair.substr(0, equals)), decode(pair.substr(equals + 1)));
        from = end + 1;
    }
    return pairs;
}

TEST(UrlEncode, AsTheHtmlStandardSaysAndBackAgain)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Letters, digits and "*-._" stay as they are and a space becomes '+'. Everything else is
    // escaped byte by byte in upper-case hex, '~' included, so a two-byte UTF-8 character takes
    // two escapes.
    const std::vector<std::pair<Pairs, std::string>> rows = {
        {{}, ""},
        {{{"user", "me"}}, "user=me"},
        {{{"a b", "c d"}}, "a+b=c+d"},
        {{{"keep", "*-._azAZ09"}}, "keep=*-._azAZ09"},
        {{{"sign", "+&=%#?/~!'()"}}, "sign=%2B%26%3D%25%23%3F%2F%7E%21%27%28%29"},
        {{{"utf8", "caf\xc3\xa9"}}, "utf8=caf%C3%A9"},
        {{{"nul", std::string("a\0b", 3)}, {"line", "\r\n"}}, "nul=a%00b&line=%0D%0A"},
        {{{"t", "1"}, {"t", "2"}, {"", ""}}, "t=1&t=2&="},
    };
    for (const auto& [pairs, text] : rows) {
        EXPECT_EQ(urlencode(pairs), text);
        if (!pairs.empty()) {
            EXPECT_EQ(decoded(urlencode(pairs)), pairs) << text;
        }
    }
}

TEST(WithQuery, AppendsBeforeTheFragment)
{
    const std::vector<std::pair<std::string, std::string>> q = {{"q", "a b"}, {"n", "1"}};
    // The joint depends on what precedes the fragment: '?' when there is no query, '&' after an
    // existing one, nothing after a bare '?'. A '?' behind the '#' belongs to the fragment and
    // stays there.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"https://example.com/search", "https://example.com/search?q=a+b&n=1"},
        {"https://example.com/search?lang=en", "https://example.com/search?lang=en&q=a+b&n=1"},
        {"https://example.com/search?", "https://example.com/search?q=a+b&n=1"},
        {"https://example.com/p#top", "https://example.com/p?q=a+b&n=1#top"},
        {"https://example.com/p?x=1#top?no", "https://example.com/p?x=1&q=a+b&n=1#top?no"},
    };
    for (const auto& [url, with] : rows) {
        EXPECT_EQ(withquery(url, q), with);
    }
    // With nothing to add, the URL comes back unchanged, with no stray '&' before the fragment.
    EXPECT_EQ(withquery("https://example.com/p?x#f", {}), "https://example.com/p?x#f");
}

} // namespace
} // namespace tarsek::testbed
