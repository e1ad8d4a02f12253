#pragma once
// Where each perch listens right now: the SQLite database ".registry" in the vykery directory,
// table `agents` (id, address, pid, started). A hint, not the truth: a row can outlive its process.
// Every call opens its own connection; the directory comes from the caller (`vykery_dir`).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"
#include "sys/sqlite.h"

namespace vyk {

// How long a registry step waits for another process's lock, unless its caller says otherwise.
inline constexpr std::chrono::milliseconds kRegistryWait{5000};

// Opens dir/".registry" (busy time-out `wait`, WAL, table); the error is the first failed step's
// SQL text.
Result<sql::Db> open_registry(const std::filesystem::path& dir, std::chrono::milliseconds wait = kRegistryWait);

// Records that `id` listens on `address` ("127.0.0.1:<port>"), with our pid and the time. Rows of
// other ids holding the same address are deleted: only one socket listens on a port, so they are
// stale and would misdeliver.
Status register_address(std::string_view id, std::string_view address, const std::filesystem::path& dir);

// The address / pid of `id`'s row; none when there is no row or on any error.
std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& dir);
std::optional<uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& dir);

// Both at once, in one read of the registry (a sender's path). `pid` is none when unreadable.
struct Registration {
    std::string address;
    std::optional<uint32_t> pid;
};
std::optional<Registration> lookup_registration(std::string_view id, const std::filesystem::path& dir);

// Every row, by id: the doctor's view. `pid` is none when unreadable.
struct RegistryRow {
    std::string id;
    std::string address;
    std::optional<uint32_t> pid;
    std::string started;
};
Result<std::vector<RegistryRow>> list_registrations(const std::filesystem::path& dir);
// `id`'s row whole; none when there is no row or on any error.
std::optional<RegistryRow> lookup_row(std::string_view id, const std::filesystem::path& dir);

// Deletes `id`'s row whatever it holds; no row is success.
Status unregister(std::string_view id, const std::filesystem::path& dir);
// Deletes `id`'s row only while it still records `pid`, so a listener's teardown or a sender that
// found `pid` dead never removes the row of a newer registration. True when a row went. Each step
// waits `wait` at most for the lock.
Result<bool> unregister_if_pid(std::string_view id, uint32_t pid, const std::filesystem::path& dir,
                               std::chrono::milliseconds wait = kRegistryWait);
// Puts `previous` (a row of `id` read earlier, with its pid) back while `id`'s row still records
// `pid`: a listener that stood in for a running one for a while hands its row back. True when it
// was put back; false when the row is gone or records another pid.
Result<bool> restore_if_pid(std::string_view id, uint32_t pid, const RegistryRow& previous,
                            const std::filesystem::path& dir, std::chrono::milliseconds wait = kRegistryWait);

}  // namespace vyk
