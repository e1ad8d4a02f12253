// The test programs' main: GoogleTest's, except that when every test that failed did so after a
// miss by load (support/load_miss.h), those tests are run again in a fresh process of the same
// program, up to kAttempts runs in all and only while the first began less than kWindow ago (the
// CTest time-out is 300 s). What each run printed stays in the log, with the misses it met.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/load_miss.h"

namespace {

constexpr int kAttempts = 5;
constexpr auto kWindow = std::chrono::seconds(150);
constexpr const char* kAttemptVar = "VYK_TEST_ATTEMPT";
constexpr const char* kFirstStartVar = "VYK_TEST_FIRST_START_NS";

long long env_number(const char* name, long long fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    return *end == '\0' ? n : fallback;
}

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The failed tests when each failed after a miss by load and nothing failed outside a test; else
// nothing.
std::vector<std::string> load_missed_only() {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    if (unit.ad_hoc_test_result().Failed()) return {};
    std::set<std::string> missed;
    for (const auto& f : vyk::test::load_missed_failures()) missed.insert(f.test);
    std::vector<std::string> failed;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const ::testing::TestInfo& info = *suite.GetTestInfo(t);
            if (!info.result()->Failed()) continue;
            const std::string name = std::string(info.test_suite_name()) + "." + info.name();
            if (!missed.count(name)) return {};
            failed.push_back(name);
        }
    }
    return failed;
}

#if defined(__SANITIZE_ADDRESS__)
#define VYK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYK_TEST_ASAN 1
#endif
#endif

// Under AddressSanitizer the leak check at every exit was a third of what the run spent on the
// processes the tests start (every `vyk`, poll and wrapper, thousands of them). It stays on for
// this program, whose code is the unit tests' subject: the sanitizer read its options before
// main, so only the children see this one. Returns the value to restore before running again.
std::optional<std::string> children_skip_the_leak_check() {
    const char* old = std::getenv("ASAN_OPTIONS");
    std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
#ifdef VYK_TEST_ASAN
    ::setenv("ASAN_OPTIONS", ((kept ? *kept + ":" : std::string()) + "detect_leaks=0").c_str(), 1);
#endif
    return kept;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> original(argv, argv + argc);
    const std::optional<std::string> asan_options = children_skip_the_leak_check();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    if (rc == 0) return 0;

    const long long attempt = env_number(kAttemptVar, 1);
    const long long first = env_number(kFirstStartVar, now_ns());
    const std::vector<std::string> again = load_missed_only();
    if (again.empty()) return rc;
    if (attempt >= kAttempts || std::chrono::nanoseconds(now_ns() - first) >= kWindow) {
        std::printf("[load miss] no run again: %s\n",
                    attempt >= kAttempts ? "this was the last attempt" : "the attempts' time is up");
        return rc;
    }

    std::string filter = "--gtest_filter=";
    for (size_t i = 0; i < again.size(); ++i) filter += (i ? ":" : "") + again[i];
    std::vector<std::string> args{original[0]};
    for (size_t i = 1; i < original.size(); ++i)
        if (original[i].rfind("--gtest_filter=", 0) != 0) args.push_back(original[i]);
    args.push_back(filter);
    std::printf("[load miss] running the test(s) again, attempt %lld of %d: %s\n", attempt + 1, kAttempts,
                filter.c_str() + 15);
    std::fflush(stdout);
    std::fflush(stderr);
    ::setenv(kAttemptVar, std::to_string(attempt + 1).c_str(), 1);
    ::setenv(kFirstStartVar, std::to_string(first).c_str(), 1);
    if (asan_options) {
        ::setenv("ASAN_OPTIONS", asan_options->c_str(), 1);
    } else {
        ::unsetenv("ASAN_OPTIONS");
    }
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execv("/proc/self/exe", cargs.data());
    std::perror("[load miss] cannot run the program again");
    return rc;
}
