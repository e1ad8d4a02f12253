#pragma once
// The filter of the perch and live-agent listings, built from their --all and --offline flags.

#include <string_view>

namespace vyk {

enum class ListMode { Online, All, Offline };

// `offline` wins over `all`: Offline, else All when `all`, else Online.
ListMode list_mode_from_flags(bool all, bool offline);
// True for Online and All.
bool shows_online(ListMode mode);
// True for All and Offline.
bool shows_offline(ListMode mode);
// "Online", "All" or "Offline".
std::string_view list_mode_name(ListMode mode);

}  // namespace vyk
