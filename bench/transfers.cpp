// Large transfers over plain http that never hold the body: stream() to a
// counting sink, download() to a file, a POST from memory and upload() from
// a file, each against the same work over raw libcurl (download against the
// curl tool), and the peak memory of stream() and upload() in a process of
// their own.
#include "bench.hpp"
#include "floor.hpp"
#include "helpers.hpp"
#include "tarsek/curl.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace tarsek::bench {

namespace {

using namespace std::chrono_literals;

// Big transfers take a fixed count per repetition and more repetitions, as
// the large gets do; with no copy of the body to make they run at 2 GB/s
// or so, a tenth of a second for 256 MiB, so the count is larger.
benchmark::internal::Benchmark* shape_big(benchmark::internal::Benchmark* bench, const Settings& s, std::size_t bytes)
{
    // From 64 MiB a repetition makes 12 transfers, from 256 MiB only 6, which is 768 MiB and 1.5
    // GiB at those sizes. Smaller bodies pass 0, no fixed count.
    const bool big = bytes >= (64U << 20);
    shape(bench, s, 0.3, big ? (bytes >= (256U << 20) ? 6 : 12) : 0);
    if (big && !s.smoke) {
        // Set after shape(), so this number of repetitions is the one that holds for big
        // transfers.
        bench->Repetitions(kBigRepetitions);
    }
    return bench;
}

// Decimal megabytes, while size_name() counts in powers of two: 256 MiB in 0.1 s is 268.4 MB in
// 0.1 s, printed as "2684 MB/s".
std::string throughput(std::size_t bytes, double seconds)
{
    return format("%.0f MB/s", static_cast<double>(bytes) / 1e6 / seconds);
}

// A product ÷ floor row of throughput for the transfer of `bytes` timed as
// case `name`: `what` follows the size.
void throughput_row(Bench& b, const std::string& name, std::size_t bytes, const std::string& what,
                    Target target = kCostTarget)
{
    // A case without a result gets no row. The two columns show rates, where more is better, but
    // the ratio is one of times: below 1 means the product was faster.
    if (const Samples* s = b.result(name)) {
        b.table.judged(size_name(bytes) + what, "throughput (ratio: time)", throughput(bytes, median(s->product_wall)),
                       throughput(bytes, median(s->floor_wall)), s->wall_ratio, target);
    }
}

// A progress function that says go on, as a caller's progress bar would.
void with_progress(tarsek::Curl& client)
{
    client.progress([](const tarsek::Progress& now) {
        // Reading both counters and keeping their sum alive stops the compiler from emptying the
        // callback, so its cost stays in the measurement.
        benchmark::DoNotOptimize(now.received + now.sent);
        return true;
    });
}

// The memory rows of stream() and upload(): growth against the body.
void memory_row(Bench& b, const std::string& what, const std::vector<std::string>& task, std::size_t bytes)
{
    std::string error;
    // On failure the reason is in `error` and becomes a note instead of a row. Otherwise the pair
    // holds the growth in KiB, the product's first and the floor's second.
    const auto kib = peak_growth(b.settings, task, error);
    if (!kib) {
        b.table.note(what + ": " + error);
        return;
    }
    const double body_kib = static_cast<double>(bytes) / 1024;
    // Growth as a part of the body: 2,048 KiB for a 256 MiB body (262,144 KiB) is 0.0078.
    const double share = kib->first / body_kib;
    // The verdict rests on this share of the body, not on the ratio to the floor, and has no noise
    // margin because there is one figure per side rather than a series.
    b.table.add({what, "peak resident growth (× body)", format("%.0f KiB", kib->first) + format(" (%.4f×)", share),
                 format("%.0f KiB", kib->second) + format(" (%.4f×)", kib->second / body_kib),
                 format("%.3f", kib->first / kib->second), format("product ≤ %.2f× body", kStreamMemoryTarget.limit),
                 b.table.verdict(kStreamMemoryTarget.met(share), std::isnan(share))});
}

// ---- stream() ----

void stream_case(benchmark::State& state, const std::string& url, std::size_t bytes, bool progress)
{
    // The steps capture by value, so the shared pointers make each copy of a step use the same
    // client and keep it alive as long as the step.
    const auto p = std::make_shared<tarsek::Curl>();
    // The callback is installed before the steps run, so the timing covers its calls and not its
    // setup. The floor never gets one, which makes this case show what progress costs.
    if (progress) {
        with_progress(*p);
    }
    const auto f = std::make_shared<FloorClient>(false);
    const Step product = [p, url, bytes] {
        std::size_t counted = 0;
        // The lambda captures a local by reference, which is sound because stream() has finished
        // with the sink before `counted` goes out of scope.
        const std::int64_t got = p->stream(url, [&counted](std::string_view chunk) {
            counted += chunk.size();
            return true;
        });
        benchmark::DoNotOptimize(counted);
        // The size checked is what stream() returned, not the sink's count. A negative return
        // would become a huge unsigned number, which cannot equal the expected size.
        return outcome(*p, static_cast<std::size_t>(got), bytes);
    };
    const Step floor = [f, url, bytes] {
        const std::int64_t got = f->stream(url);
        return outcome(*f, static_cast<std::size_t>(got), bytes);
    };
    alternate(state, product, floor);
}

// ---- a POST from memory ----

void post_case(benchmark::State& state, const std::string& url, std::size_t bytes)
{
    // Built once, ahead of the timed steps, and shared as const: both sides send the same bytes,
    // and copying a step does not copy a large body.
    const auto body = std::make_shared<const std::string>(testbed::pattern_body(bytes));
    const auto p = std::make_shared<tarsek::Curl>();
    const auto f = std::make_shared<FloorClient>(false);
    const Step product = [p, url, body] {
        const std::string answer = p->post(url, *body);
        // The "/up" route answers "ok", so a complete exchange returns 2 bytes whatever the size
        // of the body sent.
        return outcome(*p, answer.size(), 2);
    };
    const Step floor = [f, url, body] {
        const std::string answer = f->post(url, *body);
        return outcome(*f, answer.size(), 2);
    };
    alternate(state, product, floor);
}

// ---- upload() from a file ----

void upload_case(benchmark::State& state, const std::string& url, const std::string& path, bool progress)
{
    const auto p = std::make_shared<tarsek::Curl>();
    if (progress) {
        with_progress(*p);
    }
    const auto f = std::make_shared<FloorClient>(false);
    // The step holds only the path; unlike post_case(), no body is prepared in memory here, and
    // both sides are given the same file.
    const Step product = [p, url, path] {
        const std::string answer = p->upload(url, path);
        return outcome(*p, answer.size(), 2);
    };
    const Step floor = [f, url, path] {
        const std::string answer = f->upload(url, path);
        return outcome(*f, answer.size(), 2);
    };
    alternate(state, product, floor);
}

// Registration and report both build the case name here, since results are looked up by that exact
// text: a size of 256 MiB gives "stream/268435456".
std::string stream_name(const Settings& s)
{
    return "stream/" + std::to_string(s.stream_size());
}
std::string post_name(const Settings& s)
{
    return "post/" + std::to_string(s.post_size());
}
std::string upload_name(const Settings& s)
{
    return "upload/" + std::to_string(s.upload_size());
}

void form_case(benchmark::State& state, const std::string& url, const std::string& path)
{
    const auto p = std::make_shared<tarsek::Curl>();
    const auto f = std::make_shared<FloorClient>(false);
    const auto form = std::make_shared<tarsek::Form>();
    // The Form is filled once and posted again by each product step, so post() must leave it
    // usable. The floor starts from the path on each call.
    form->file("file", path);
    const Step product = [p, url, form] {
        const std::string answer = p->post(url, *form);
        return outcome(*p, answer.size(), 2);
    };
    const Step floor = [f, url, path] {
        const std::string answer = f->form_file(url, path);
        return outcome(*f, answer.size(), 2);
    };
    alternate(state, product, floor);
}

std::string form_name(const Settings& s)
{
    // Uses the upload size because the form sends the same file as the upload cases.
    return "form/" + std::to_string(s.upload_size());
}

} // namespace

// The URL is fixed at registration, so the "bodies" server must already be running. The
// "/progress" suffix has to match the one report_stream() looks up.
void register_stream(const Bench& b)
{
    const std::size_t bytes = b.settings.stream_size();
    for (const bool progress : {false, true}) {
        shape_big(benchmark::RegisterBenchmark((stream_name(b.settings) + (progress ? "/progress" : "")).c_str(),
                                               stream_case, b.url_of("bodies", "http", "/"), bytes, progress),
                  b.settings, bytes);
    }
}

void report_stream(Bench& b)
{
    const std::size_t bytes = b.settings.stream_size();
    throughput_row(b, stream_name(b.settings), bytes,
                   " stream() to a counting sink, plain http (floor: a write callback that counts)");
    throughput_row(b, stream_name(b.settings) + "/progress", bytes,
                   " stream() to a counting sink with a progress function that says go on (floor: none)",
                   kProgressTarget);
    const std::string url = b.url_of("bodies", "http", "/");
    // Measured now, during the report, so the server must still be up. The task lists the kind of
    // transfer, its URL, the body size and the warm-up URL.
    memory_row(b, size_name(bytes) + " stream(), one per process",
               {"stream", url, std::to_string(bytes), b.url_of("bodies", "http", "/warm-up")}, bytes);
}

// Does its own timing instead of reading a registered case: five rounds, or one in a smoke run,
// each a download() followed by the curl tool. A failure on either side leaves a note and no row,
// even if earlier rounds succeeded.
void report_download(Bench& b)
{
    const Settings& s = b.settings;
    const std::size_t bytes = s.stream_size();
    const std::string url = b.url_of("bodies", "http", "/");
    // Both write into the same directory, on the same file system; each file
    // goes as soon as it is measured.
    const testbed::TempDir dir("tarsek-bench-download");
    const std::string product_path = dir.path() + "/product.bin";
    const std::string curl_path = dir.path() + "/curl.bin";
    std::vector<double> product_rates;
    std::vector<double> curl_rates;
    std::vector<double> ratios;
    tarsek::Curl client;
    for (int i = 0; i < (s.smoke ? 1 : 5); ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::int64_t got = client.download(url, product_path);
        // The clock stops before the result is checked and the file removed, so neither counts as
        // download time.
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::error_code ignored;
        if (const auto failed = outcome(client, static_cast<std::size_t>(got), bytes)) {
            b.table.note("download() failed: " + *failed);
            return;
        }
        std::filesystem::remove(product_path, ignored);

        // "-q" has to come first for curl to skip its configuration file, and "--noproxy *" keeps
        // proxy settings from the environment out of the comparison. The body goes to the file,
        // which leaves standard output to the two "-w" figures parsed below.
        const testbed::ChildResult f = run_program(
            {"curl", "-q", "--noproxy", "*", "-sS", "-o", curl_path, "-w", "%{speed_download} %{size_download}", url},
            120s);
        double speed = 0;
        double size = 0;
        // Counts only a full transfer: curl succeeded, both figures parsed, and both the reported
        // size and the file on disk match. If file_size() fails it returns the largest unsigned
        // value, which does not match either. This must come before the file is removed.
        const bool whole = f.exit_code == 0 && std::sscanf(f.out.c_str(), "%lf %lf", &speed, &size) == 2 &&
                           size == static_cast<double>(bytes) &&
                           std::filesystem::file_size(curl_path, ignored) == bytes;
        std::filesystem::remove(curl_path, ignored);
        if (!whole) {
            b.table.note("curl -o failed: " + f.err);
            return;
        }
        // The product's rate covers the whole download() call; curl's is the speed it reports
        // itself, so starting its process does not count against it.
        product_rates.push_back(static_cast<double>(bytes) / 1e6 / wall);
        curl_rates.push_back(speed / 1e6);
        // For equal sizes, curl's rate over the product's equals the product's time over curl's:
        // 1000 against 800 MB/s gives 1.25, the product taking a quarter longer.
        ratios.push_back(curl_rates.back() / product_rates.back());
    }
    b.table.recorded(size_name(bytes) + " download() to a file vs curl -o FILE, same server and directory, alternating",
                     "throughput (ratio: time)", format("%.0f MB/s", median(product_rates)),
                     format("curl: %.0f MB/s", median(curl_rates)), ratios,
                     "— (recorded: download() also flushes the file to disk and renames it)");
}

void register_post(const Bench& b)
{
    const std::size_t bytes = b.settings.post_size();
    shape_big(benchmark::RegisterBenchmark(post_name(b.settings).c_str(), post_case, b.url_of("bodies", "http", "/up"),
                                           bytes),
              b.settings, bytes);
}

void report_post(Bench& b)
{
    const std::size_t bytes = b.settings.post_size();
    // The rate counts the request body alone; the 2-byte answer is left out.
    throughput_row(b, post_name(b.settings), bytes,
                   " post() from memory, plain http (floor: CURLOPT_POST, POSTFIELDSIZE_LARGE, a read callback)");
}

// The cases take b.upload_file as it is now, so start_case_servers() must have written the file
// and set the path first.
void register_upload(const Bench& b)
{
    const std::size_t bytes = b.settings.upload_size();
    for (const bool progress : {false, true}) {
        shape_big(benchmark::RegisterBenchmark((upload_name(b.settings) + (progress ? "/progress" : "")).c_str(),
                                               upload_case, b.url_of("bodies", "http", "/up"), b.upload_file, progress),
                  b.settings, bytes);
    }
}

void report_upload(Bench& b)
{
    const std::size_t bytes = b.settings.upload_size();
    throughput_row(b, upload_name(b.settings), bytes,
                   " upload() of a file (PUT), plain http (floor: a read callback on the same file)");
    throughput_row(b, upload_name(b.settings) + "/progress", bytes,
                   " upload() of a file with a progress function that says go on (floor: none)", kProgressTarget);
    // This task names the file where the stream task gives a size, so `bytes` must equal the
    // file's length for the share of the body to be right.
    memory_row(b, size_name(bytes) + " upload(), one per process",
               {"upload", b.url_of("bodies", "http", "/up"), b.upload_file, b.url_of("bodies", "http", "/warm-up")},
               bytes);
}

void register_form(const Bench& b)
{
    const std::size_t bytes = b.settings.upload_size();
    shape_big(benchmark::RegisterBenchmark(form_name(b.settings).c_str(), form_case, b.url_of("bodies", "http", "/up"),
                                           b.upload_file),
              b.settings, bytes);
}

// Adds the row against the floor and the memory row first, then times its own rounds against curl.
// If one of those rounds fails, the rows already added stay and only the comparison with curl is
// missing.
void report_form(Bench& b)
{
    const std::size_t bytes = b.settings.upload_size();
    const std::string url = b.url_of("bodies", "http", "/up");
    throughput_row(b, form_name(b.settings), bytes,
                   " post() of a Form with the file as its one part, plain http (floor: libcurl's mime, "
                   "curl_mime_filedata)");
    memory_row(b, size_name(bytes) + " post() of a one-file Form, one per process",
               {"form", url, b.upload_file, b.url_of("bodies", "http", "/warm-up")}, bytes);
    // Beside it, curl -F on the same file and server.
    std::vector<double> ratios;
    std::vector<double> product_rates;
    std::vector<double> curl_rates;
    tarsek::Curl client;
    tarsek::Form form;
    // Filled outside the clock and posted in each round; the part is called "file", as in the curl
    // command below.
    form.file("file", b.upload_file);
    for (int i = 0; i < (b.settings.smoke ? 1 : 5); ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string answer = client.post(url, form);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (auto failed = outcome(client, answer.size(), 2)) {
            b.table.note("form: " + *failed);
            return;
        }
        // Sending the answer to /dev/null keeps the "ok" out of standard output, where only the
        // total time may appear for the parse to work.
        const testbed::ChildResult f = run_program({"curl", "-q", "--noproxy", "*", "-sS", "-o", "/dev/null", "-F",
                                                    "file=@" + b.upload_file, "-w", "%{time_total}", url},
                                                   120s);
        double curl_seconds = 0;
        // A time of zero is refused as well, because it is the divisor of both the rate and the
        // ratio below.
        if (f.exit_code != 0 || std::sscanf(f.out.c_str(), "%lf", &curl_seconds) != 1 || curl_seconds <= 0) {
            b.table.note("curl -F failed: " + f.err);
            return;
        }
        // Both rates count the file's bytes only, without the multipart headers and boundaries
        // around them.
        product_rates.push_back(static_cast<double>(bytes) / 1e6 / wall);
        curl_rates.push_back(static_cast<double>(bytes) / 1e6 / curl_seconds);
        // Both sides have a time here, so the ratio is taken directly: 0.30 s against curl's 0.25
        // s gives 1.20. Curl's figure is its own total, without the start of its process.
        ratios.push_back(wall / curl_seconds);
    }
    // Recorded without a verdict; the judged comparison for this transfer is the throughput row
    // against the floor.
    b.table.recorded(size_name(bytes) + " post() of a one-file Form vs curl -F, same server and file, alternating",
                     "throughput (ratio: time)", format("%.0f MB/s", median(product_rates)),
                     format("curl: %.0f MB/s", median(curl_rates)), ratios, "— (recorded beside the floor's row)");
}

} // namespace tarsek::bench
