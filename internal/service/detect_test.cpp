/*
 * Checks init system detection against temporary root directories, so the result does not depend
 * on the host running the tests. Markers are created under a fresh root, DetectAt is pointed at
 * it, and the kind or the error text is compared.
 */
#include "internal/service/detect.hpp"

#include <gtest/gtest.h>

#include "internal/testkit/tempdir.hpp"

namespace hovrel::service {
namespace {

TEST(DetectAt, MarkersDecideInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> markers;
    Kind want;
  };
  const std::vector<Case> cases = {
      {"systemd directory", {"run/systemd/system/"}, Kind::Systemd},
      {"openrc directory", {"run/openrc/"}, Kind::OpenRC},
      {"both: systemd wins", {"run/systemd/system/", "run/openrc/"}, Kind::Systemd},
      {"a plain file counts", {"run/openrc"}, Kind::OpenRC},
  };
  for (const auto& c : cases) {
    testkit::TempDir root;
    for (const auto& m : c.markers) {
      // A trailing "/" in the table asks for a directory; without it an empty file is written.
      if (m.ends_with('/')) {
        std::filesystem::create_directories(root.Path(m));
      } else {
        root.Write(m, "");
      }
    }
    auto got = DetectAt(root.path());
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DetectAt, NeitherMarkerNamesBothPaths) {
  testkit::TempDir root;
  // The parent of the systemd marker alone must not count as systemd.
  std::filesystem::create_directories(root.Path("run/systemd"));
  // The extra "/" must not show up in the paths the error names.
  auto got = DetectAt(root.path().string() + "/");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "service: no supported init system detected (checked " + root.path().string() +
                "/run/systemd/system, " + root.path().string() + "/run/openrc)");
  EXPECT_EQ(KindString(Kind::Unknown), "unknown");
  // A number outside the enumerators still gets a name.
  EXPECT_EQ(KindString(static_cast<Kind>(7)), "unknown");
  EXPECT_EQ(KindString(Kind::OpenRC), "openrc");
}

}  // namespace
}  // namespace hovrel::service
