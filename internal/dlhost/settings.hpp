#pragma once
// Where the console updates itself from.

#include <string_view>

namespace hovrel::dlhost {

// There is no public distribution host yet. The ".invalid" name can never
// resolve, and the client recognises it, so self-update says what to set
// instead of reaching some stranger's host.
inline constexpr std::string_view kDefaultBaseURL = "https://dl.hovrel.invalid";

// Overrides kDefaultBaseURL; the self-update's --dl-host flag overrides both.
inline constexpr std::string_view kBaseURLEnv = "HOVREL_DLHOST";

}  // namespace hovrel::dlhost
