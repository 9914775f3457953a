#pragma once
#include <string>

namespace hovrel::runner {

// A runner release tag as the API gives it ("v0.2.11").
using Version = std::string;

struct Asset {
  std::string BinaryURL;
  std::string ChecksumURL;
};

}  // namespace hovrel::runner
