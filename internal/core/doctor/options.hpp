#pragma once
// The option record of the doctor and its fixes.

#include <string>

namespace hovrel::core {

struct DoctorOpts {
  std::string DataDir;  // whose file system's free space is judged; empty: "/var/lib"
  std::string DLHost;   // the URL whose HTTPS reachability is judged, used as given; empty: the built-in one
};

}  // namespace hovrel::core
