#pragma once
#include <string>
#include <string_view>

namespace hovrel::testkit {

// Lower-case hex SHA-256 of data, for comparing fixtures with published sums.
std::string Sha256Hex(std::string_view data);

}  // namespace hovrel::testkit
