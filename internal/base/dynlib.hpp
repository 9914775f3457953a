#pragma once
// A shared library opened on first use instead of at start-up. Every library
// linked into the binary is mapped and relocated before main runs, whether
// the command needs it or not; librnp with Botan, libcurl and libarchive
// (with their own trees) made `hovrel version` cost several times what a
// shell tool costs. Components that need such a library keep a table of its
// functions, bound through one DynLib, and fail their operation with the
// library's name when it cannot be loaded.
//
// The library stays loaded for the life of the process: handles it gave out
// may outlive any owner we could name.
//
// The usual shape (see download/rnpffi.hpp): an X-macro list of the
// functions used, a table with one `decltype(::fn)*` field each, filled once
// by Bind in a function-local static `Result<Table>`, and a component that
// links only the library's headers (hovrel_headers_only), which also gives
// the soname the build compiled against:
//   static const base::DynLib lib({HOVREL_PQ_SONAME});
//   if (auto st = lib.Bind(api.PQconnectdb, "PQconnectdb"); !st) return Fail(st.error());

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.hpp"

namespace hovrel::base {

class DynLib {
 public:
  // The names tried in order, e.g. {"libmariadb.so.3"}; the first that loads
  // wins. Nothing is opened until a caller asks for it.
  explicit DynLib(std::vector<std::string> sonames);
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;

  // Opens the library the first time it is called; later calls, from any
  // thread, return the first outcome. The error names every soname tried and
  // what the loader said ("loading libx.so.1: libx.so.1: cannot open shared
  // object file: No such file or directory").
  Status Load() const;

  // The soname that loaded; before that (or when none did), the first listed.
  const std::string& Name() const;

  // The function called name, typed as Fn (a function type, e.g.
  // `decltype(::rnp_ffi_create)`). Loads the library first.
  template <class Fn>
    requires std::is_function_v<Fn>
  Result<Fn*> Function(const char* name) const {
    auto p = Symbol(name);
    if (!p) return Fail(p.error());
    return reinterpret_cast<Fn*>(*p);
  }

  // Fills fn with the function called name, for tables of bound functions.
  template <class Fn>
    requires std::is_function_v<Fn>
  Status Bind(Fn*& fn, const char* name) const {
    auto f = Function<Fn>(name);
    if (!f) return Fail(f.error());
    fn = *f;
    return Ok();
  }

  // The address of the symbol called name. Loads the library first.
  Result<void*> Symbol(const char* name) const;

 private:
  void open() const;

  std::vector<std::string> sonames_;
  mutable std::once_flag once_;
  mutable void* handle_ = nullptr;
  mutable std::atomic<std::size_t> loaded_ = 0;  // index into sonames_
  mutable Error error_;
};

}  // namespace hovrel::base
