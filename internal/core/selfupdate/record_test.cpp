/*
 * Takes one store through the states a rollback record can be in: absent, written, naming a
 * deleted copy, blank, and a directory in the file's place. Each step starts from what the step
 * before left on disk, so their order matters.
 */
#include "internal/core/selfupdate/record.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/state/store.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

TEST(SelfUpdateRecord, RoundTripsAndExplainsEachFailure) {
  testkit::TempDir dir;
  state::Store store(dir.Path("state"));
  EXPECT_EQ(readSelfUpdateBackup(store).error().Message(),
            "core: no self-update to roll back (no backup recorded)");

  auto saved = dir.Write("saved-hovrel", "binary", 0755);
  ASSERT_TRUE(recordSelfUpdateBackup(store, saved.string()));
  EXPECT_EQ(dir.Read("state/last-selfupdate-backup"), saved.string() + "\n");
  EXPECT_EQ(dir.Mode("state/last-selfupdate-backup"), 0644u);
  EXPECT_EQ(*readSelfUpdateBackup(store), saved.string());

  // The record still names the deleted file, so reading it has to check the path as well as the
  // text.
  std::filesystem::remove(saved);
  EXPECT_EQ(readSelfUpdateBackup(store).error().Message(),
            fmt::format("core: the recorded backup {} is unavailable: stat {}: no such file or directory",
                        saved.string(), saved.string()));

  // Two spaces and a line feed: not a missing record, but nothing once trimmed.
  dir.Write("state/last-selfupdate-backup", "  \n");
  EXPECT_EQ(readSelfUpdateBackup(store).error().Message(), "core: the rollback record is empty");

  // A directory under the record's name exists but cannot be read, which tells a failed read from
  // an absent record.
  std::filesystem::remove(dir.Path("state/last-selfupdate-backup"));
  std::filesystem::create_directories(dir.Path("state/last-selfupdate-backup"));
  auto unreadable = readSelfUpdateBackup(store);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Message(), ::testing::StartsWith("core: reading the rollback record: "));
  EXPECT_NE(unreadable.error().Cause(), nullptr);
}

}  // namespace
}  // namespace hovrel::core
