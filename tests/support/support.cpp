#include "support/support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vyk::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vyk-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

HomeTest::HomeTest() {
    fs::create_directories(user_home());
    env_.push_back(std::make_unique<ScopedEnv>("QEL_HOME", home().string()));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", user_home().string()));
    env_.push_back(std::make_unique<ScopedEnv>("TZ", "UTC"));
    for (const char* n : {"LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "CLAUDE_CONFIG_DIR", "VYK_SESSION_ID",
                          "QEL_TRACE", "VYK_UNDER_WRAPPER", "VYK_HANDOFF_CHILD"})
        env_.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

}  // namespace vyk::test
