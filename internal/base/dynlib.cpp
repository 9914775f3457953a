#include "internal/base/dynlib.hpp"

#include <dlfcn.h>

#include <utility>

namespace hovrel::base {

namespace {

std::string lastDlError() {
  const char* e = ::dlerror();
  return e != nullptr ? std::string(e) : std::string("unknown error");
}

}  // namespace

DynLib::DynLib(std::vector<std::string> sonames) : sonames_(std::move(sonames)) {}

void DynLib::open() const {
  if (sonames_.empty()) {
    error_ = Error("loading a shared library: no name given");
    return;
  }
  std::string reasons;
  for (std::size_t i = 0; i < sonames_.size(); ++i) {
    // RTLD_NOW: a library missing a function we bind fails here, in the
    // operation that asked for it, never later in the middle of a step.
    // RTLD_LOCAL: its symbols stay out of the way of everything else.
    void* h = ::dlopen(sonames_[i].c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h != nullptr) {
      handle_ = h;
      loaded_ = i;
      return;
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += lastDlError();
  }
  std::string names;
  for (const auto& n : sonames_) {
    if (!names.empty()) names += " or ";
    names += n;
  }
  error_ = Errorf("loading {}: {}", names, reasons);
}

Status DynLib::Load() const {
  std::call_once(once_, [this] { open(); });
  if (handle_ == nullptr) return Fail(error_);
  return Ok();
}

const std::string& DynLib::Name() const {
  static const std::string none;
  if (sonames_.empty()) return none;
  return sonames_[loaded_];
}

Result<void*> DynLib::Symbol(const char* name) const {
  if (auto st = Load(); !st) return Fail(st.error());
  // dlerror is per thread; clear what an earlier call left so a null symbol
  // is told apart from a missing one.
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  if (p == nullptr) {
    const char* e = ::dlerror();
    if (e != nullptr) return Failf("{}: looking up {}: {}", Name(), name, e);
    return Failf("{}: looking up {}: symbol is null", Name(), name);
  }
  return p;
}

}  // namespace hovrel::base
