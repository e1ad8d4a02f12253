// The agent-id list reader never fails on any file content; what it reads writes back and reads
// the same.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "perch/agent_ids.h"

namespace {

// One scratch directory for the whole run, removed when libFuzzer ends the process with exit().
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        char tmpl[] = "/tmp/vyk-fuzz-ids-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        path = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ScratchDir dir;
    const auto path = dir.path / "LIVE_AGENT_IDS.json";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const vyk::LiveAgentIds list = vyk::agent_ids::read_from(path);
    if (!vyk::agent_ids::write_to(path, list)) return 0;
    const vyk::LiveAgentIds again = vyk::agent_ids::read_from(path);
    if (again.ids != list.ids || again.last_used != list.last_used) std::abort();
    return 0;
}
