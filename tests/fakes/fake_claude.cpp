// A stand-in for the host program's print-mode runs, put on PATH by tests as `claude` (and as
// `claude-fallback`). Every call is logged to $FAKE_CLAUDE_DIR/calls.jsonl (an echo run with the
// excerpt files of its working directory); what it answers comes from script files in that
// directory (see lookup below); "<kind>.spawn" names a file to which a run appends the pid of a
// long-lived child it leaves behind, as a tool the host started would be (its own process group,
// the run's session, no pipe of the run's held). init and resume keep a transcript the
// way the host does, so a resume of a session that was never started fails like the real one.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The value of `--name value` or `--name=value`; nullopt when absent.
std::optional<std::string> flag_value(const std::vector<std::string>& args, const std::string& name) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == name) return i + 1 < args.size() ? args[i + 1] : std::string();
        if (args[i].rfind(name + "=", 0) == 0) return args[i].substr(name.size() + 1);
    }
    return std::nullopt;
}

// One compact line; bytes that are not UTF-8 (the input may hold any) become U+FFFD.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool has_flag(const std::vector<std::string>& args, const std::string& name) {
    return flag_value(args, name).has_value();
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char date[32], frac[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(ms));
    return std::string(date) + frac;
}

std::string random_uuid() {
    std::random_device rd;
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "0123456789abcdef"[rd() % 16];
    hex[12] = '4';
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// The host's project folder name: every byte outside [A-Za-z0-9] becomes "-".
std::string encode_cwd(const std::string& cwd) {
    std::string out = cwd;
    for (auto& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return out;
}

// Appends `line` to calls.jsonl under an exclusive lock and returns how many logged calls, this
// one included, are of `kind`.
int log_call(const fs::path& log, const Json& line, const std::string& kind) {
    const int fd = ::open(log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        std::perror("fake_claude: calls.jsonl");
        std::exit(2);
    }
    int n = 1;
    std::istringstream lines(read_file(log).value_or(""));
    for (std::string l; std::getline(lines, l);) {
        const auto j = Json::parse(l, nullptr, false);
        if (!j.is_discarded() && j.value("kind", "") == kind) ++n;
    }
    const std::string text = dump(line) + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::perror("fake_claude: calls.jsonl");
        std::exit(2);
    }
    ::close(fd);  // releases the lock
    return n;
}

std::string read_stdin() {
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) return text;
    }
}

bool append_line(const fs::path& p, const Json& line) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << dump(line) << "\n";
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = fs::path(argv[0]).filename().string();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string input = read_stdin();
    const auto dir_env = env("FAKE_CLAUDE_DIR");
    if (!dir_env) {
        std::fputs("fake_claude: FAKE_CLAUDE_DIR is not set\n", stderr);
        return 2;
    }
    const fs::path dir = *dir_env;

    std::string kind = "other";
    std::optional<std::string> id;
    if ((id = flag_value(args, "--session-id"))) kind = "init";
    else if ((id = flag_value(args, "--resume"))) kind = "resume";
    else if (has_flag(args, "--no-session-persistence")) kind = "echo";

    std::error_code ec;
    const std::string cwd = fs::current_path(ec).string();
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // "stdin_keep" holds N: only the first and last N bytes of a longer input are logged and kept
    // in the transcript, so a test of a message of megabytes does not write it many times over.
    std::string kept = input;
    std::string tail;
    if (const auto keep = read_file(dir / "stdin_keep")) {
        const size_t n = static_cast<size_t>(std::atoll(keep->c_str()));
        if (input.size() > n) {
            kept = input.substr(0, n);
            tail = input.substr(input.size() - n);
        }
    }
    Json call{{"program", program}, {"kind", kind},  {"argv", args},
              {"cwd", cwd},         {"stdin", kept}, {"t_ns", int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec},
              {"stdin_bytes", input.size()}};
    if (!tail.empty()) call["stdin_tail"] = tail;
    for (const char* name :
         {"VYK_SESSION_ID", "VYK_SKIP_RESUME", "VYK_ECHO_COMMUNE", "VYK_UNDER_WRAPPER", "QEL_WRAPPER_HANDOFF"}) {
        const auto v = env(name);
        call[name] = v ? Json(*v) : Json(nullptr);
    }
    if (kind == "echo") {
        // What an echo run could read: the excerpt files in its working directory.
        Json excerpts = Json::object();
        for (const auto& e : fs::directory_iterator(cwd, ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("echo-input-", 0) == 0) excerpts[name] = read_file(e.path()).value_or("");
        }
        call["excerpts"] = excerpts;
    }
    const int n = log_call(dir / "calls.jsonl", call, kind);

    // A pulse or a final signoff may have its own script; otherwise "<kind>.<n>.<x>", then
    // "<kind>.<x>".
    std::string variant;
    if (kind == "resume" && input.rfind("PULSE_TRIGGER", 0) == 0) variant = "resume-pulse";
    else if (kind == "resume" && lower(input).find("type=\"init_signoff\"") != std::string::npos)
        variant = "resume-final";
    const auto script = [&](const std::string& x) -> std::optional<std::string> {
        std::vector<std::string> names{kind + "." + std::to_string(n) + "." + x, kind + "." + x};
        if (!variant.empty()) names.insert(names.begin(), variant + "." + x);
        for (const auto& name : names)
            if (auto text = read_file(dir / name)) return text;
        return std::nullopt;
    };
    const auto trimmed = [&](const std::string& x) -> std::optional<std::string> {
        auto text = script(x);
        if (text && !text->empty() && text->back() == '\n') text->pop_back();
        return text;
    };

    const std::string answer = trimmed("out").value_or(kind == "echo" ? "ECHO-BRIEF" : "");
    const int rc = std::atoi(trimmed("rc").value_or("0").c_str());
    const double sleep_s = std::atof(trimmed("sleep").value_or("0").c_str());
    const bool is_error = trimmed("is_error").value_or("false") == "true";

    std::optional<fs::path> transcript;
    if (id) {
        // The id names a file: no separators or dots may reach the path.
        if (id->empty() || id->find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-") !=
                               std::string::npos) {
            std::fprintf(stderr, "fake_claude: session id \"%s\" is not a plain id\n", id->c_str());
            return 1;
        }
        const fs::path config = env("CLAUDE_CONFIG_DIR").value_or(env("HOME").value_or("") + "/.claude");
        transcript = config / "projects" / encode_cwd(cwd) / (*id + ".jsonl");
        const bool exists = fs::exists(*transcript, ec);
        if (kind == "resume" && !exists) {
            std::fprintf(stderr, "No conversation found with session ID: %s\n", id->c_str());
            return 1;
        }
        if (kind == "init" && exists) {
            std::fprintf(stderr, "Session ID %s is already in use.\n", id->c_str());
            return 1;
        }
        fs::create_directories(transcript->parent_path(), ec);
        const Json user{{"type", "user"},
                        {"timestamp", utc_now()},
                        {"sessionId", *id},
                        {"cwd", cwd},
                        {"message", {{"role", "user"}, {"content", kept}}}};
        if (!append_line(*transcript, user)) {
            std::fprintf(stderr, "fake_claude: cannot write %s\n", transcript->c_str());
            return 2;
        }
    }

    if (const auto pid_file = trimmed("spawn")) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::setpgid(0, 0);
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
            ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (child < 0 || !append_line(*pid_file, Json(child))) {
            std::perror("fake_claude: spawn");
            return 2;
        }
    }

    if (sleep_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(sleep_s));
    // "<kind>.wait" names a file the run waits for (at most 60 s), so a test decides when it ends.
    if (const auto release = trimmed("wait")) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(*release, ec) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    if (transcript) {
        const Json assistant{
            {"type", "assistant"},
            {"timestamp", utc_now()},
            {"sessionId", *id},
            {"cwd", cwd},
            {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", answer}}})}}}};
        append_line(*transcript, assistant);
    }

    if (const auto raw = script("raw")) {
        std::fwrite(raw->data(), 1, raw->size(), stdout);
    } else if (flag_value(args, "--output-format") == "json") {
        const std::string session = trimmed("session").value_or(id ? *id : random_uuid());
        const Json result{{"type", "result"},     {"subtype", "success"},  {"is_error", is_error},
                          {"result", answer},     {"session_id", session}};
        std::printf("%s\n", dump(result).c_str());
    } else {
        std::fwrite(answer.data(), 1, answer.size(), stdout);
    }
    std::fflush(stdout);
    return rc;
}
