#include "sys/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "sys/fd.h"
#include "sys/time.h"
#include "sys/utf8.h"

namespace vyk {
namespace fs = std::filesystem;
namespace {

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

// A temporary sibling that is removed unless it was renamed over its target.
class Temporary {
public:
    explicit Temporary(fs::path p) : path_(std::move(p)) {}
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const fs::path& path() const { return path_; }
    void committed() { path_.clear(); }

private:
    fs::path path_;
};

}  // namespace

Result<fs::path> set_aside_corrupt(const fs::path& path) {
    const std::string base = path.string() + ".corrupt-" + std::to_string(now_epoch_secs());
    fs::path target = base;
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(target, ec)) && n < 100; ++n) target = base + "-" + std::to_string(n);
    fs::rename(path, target, ec);
    if (ec) return fail("cannot move " + path.string() + " aside: " + ec.message());
    return target;
}

Status atomic_write_string(const fs::path& path, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    std::string name = path.filename().native();
    if (name.empty() || !is_valid_utf8(name)) name = "epoch";
    const fs::path dir = path.parent_path();
    // A name unique to this writer: two writers of one target never share a temporary file.
    fs::path tmp_path;
    Fd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        tmp_path = dir / (name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp");
        fd = Fd(retry_eintr([&] { return ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) return fail("create " + path_text(tmp_path) + ": " + std::strerror(errno));
    Temporary tmp(tmp_path);
    if (auto w = write_all(fd.get(), text); !w) return fail("write " + path_text(tmp_path) + ": " + w.error());
    if (auto c = fd.close(); !c) return fail("write " + path_text(tmp_path) + ": " + c.error());
    if (::rename(tmp_path.c_str(), path.c_str()) != 0)
        return fail("rename " + path_text(tmp_path) + " to " + path_text(path) + ": " + std::strerror(errno));
    tmp.committed();
    return {};
}

}  // namespace vyk
