#pragma once
#include <string>

namespace hovrel::dlhost {

// A release of the console exactly as the manifest writes it; compared byte for byte.
using Version = std::string;

struct Asset {
  std::string Version;
  std::string BinaryURL;
  std::string ChecksumURL;
  std::string ChecksumName;
};

}  // namespace hovrel::dlhost
