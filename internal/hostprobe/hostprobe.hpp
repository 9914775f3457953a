#pragma once
// Facts about the host for the doctor: whether systemd runs, which init
// system the host has, whether an HTTPS address answers with the host's own
// CA bundle, free disk space and the effective user. Adds no text of its own
// to errors: they are the platform's or the init-system detection's.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/ports/ports.hpp"
#include "internal/service/service.hpp"

namespace hovrel::hostprobe {

// Where distributions keep their CA bundle, in the order they are tried.
inline const std::vector<std::string> kCABundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
};

// Whole GiB (rounded down) of blocks of blockSize bytes.
uint64_t WholeGiB(uint64_t blocks, uint64_t blockSize);

// The blocks available to unprivileged users on path's file system, in
// whole GiB; the bare statfs error when the file system cannot be queried.
base::Result<uint64_t> StatfsGiB(const std::string& path);

struct Options {
  // The host's root: "/run/systemd/system" and "/run/openrc" are looked up
  // under it.
  std::filesystem::path Root = "/";
  std::vector<std::string> CABundles = kCABundles;
};

class Real final : public ports::HostProber, public ports::InitProber {
 public:
  Real() = default;
  explicit Real(Options o) : opts_(std::move(o)) {}

  base::Result<uint64_t> DiskFreeGB(const std::string& path) override;
  int EffectiveUID() override;
  // One HEAD request with a client of its own (10 s overall, TLS 1.2 at
  // least, no proxy), trusting the first CA bundle that can be read and
  // holds a certificate, read afresh at every call, else the system's
  // roots. Any answer, whatever its status, is success.
  base::Status HTTPSReachable(const base::Context& ctx, const std::string& url) override;
  bool SystemdPresent() override;
  base::Result<service::Kind> InitSystem() override;

 private:
  Options opts_;
};

}  // namespace hovrel::hostprobe
