#include "internal/base/dynlib.hpp"

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hovrel::base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// libm is on every glibc system and is a real shared object, unlike the parts
// of glibc folded into libc.so.6.
constexpr const char* kLibm = "libm.so.6";

TEST(DynLib, BindsATypedFunctionOnFirstUse) {
  DynLib lib({kLibm});
  auto cosine = lib.Function<double(double)>("cos");
  ASSERT_TRUE(cosine) << cosine.error().Message();
  EXPECT_DOUBLE_EQ((*cosine)(0.0), 1.0);
  EXPECT_EQ(lib.Name(), kLibm);

  double (*sine)(double) = nullptr;
  ASSERT_TRUE(lib.Bind(sine, "sin"));
  EXPECT_DOUBLE_EQ(sine(0.0), 0.0);
}

TEST(DynLib, FallsBackToTheNextName) {
  DynLib lib({"libhovrel-absent.so.7", kLibm});
  ASSERT_TRUE(lib.Load());
  EXPECT_EQ(lib.Name(), kLibm);
}

TEST(DynLib, ErrorsNameTheLibraryAndTheSymbol) {
  DynLib missing({"libhovrel-absent.so.7", "libhovrel-absent.so"});
  auto st = missing.Load();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              StartsWith("loading libhovrel-absent.so.7 or libhovrel-absent.so: "));
  EXPECT_THAT(st.error().Message(), HasSubstr("cannot open shared object file"));
  // The first outcome is kept; a symbol of a library that did not load fails
  // with the same text.
  auto sym = missing.Function<double(double)>("cos");
  ASSERT_FALSE(sym);
  EXPECT_EQ(sym.error().Message(), st.error().Message());

  DynLib lib({kLibm});
  auto absent = lib.Function<void()>("hovrel_no_such_function");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().Message(), StartsWith("libm.so.6: looking up hovrel_no_such_function: "));
  EXPECT_THAT(absent.error().Message(), HasSubstr("undefined symbol"));
}

TEST(DynLib, ConcurrentFirstUsesShareOneLoad) {
  DynLib lib({kLibm});
  std::vector<void*> got(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto p = lib.Symbol("cos");
      if (p) got[i] = *p;
    });
  }
  for (auto& t : threads) t.join();
  for (void* p : got) {
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(p, got.front());
  }
}

}  // namespace
}  // namespace hovrel::base
