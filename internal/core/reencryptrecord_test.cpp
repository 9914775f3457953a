#include "internal/core/reencryptrecord.hpp"

#include <gtest/gtest.h>

namespace hovrel::core {
namespace {

// The record names the process that wrote it, so that the doctor can tell
// that process's run from any other holder of the lock; a record of an
// earlier hovrel names none and still reads.
TEST(ReencryptRecordTest, ThePidRoundTripsAndIsOptional) {
  ReencryptRecord r{.Started = "20260101T000000Z", .Stage = "apply", .Rows = RowsUnder::Either,
                    .OldKey = "old", .NewKey = "new", .KeyCopy = "/var/lib/hovrel/copy", .Pid = 4321};
  auto back = ParseReencryptRecord(EncodeReencryptRecord(r));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Pid, 4321);
  EXPECT_EQ(back->Rows, RowsUnder::Either);

  r.Pid = 0;
  const std::string older = EncodeReencryptRecord(r);
  EXPECT_EQ(older.find("pid"), std::string::npos);
  auto none = ParseReencryptRecord(older);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->Pid, 0);

  for (const char* bad : {"\"12\"", "0", "-3", "1.5"}) {
    std::string text = older;
    text.insert(text.rfind('}'), std::string(",\"pid\": ") + bad);
    auto refused = ParseReencryptRecord(text);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), "pid is not a process id") << bad;
  }
}

}  // namespace
}  // namespace hovrel::core
