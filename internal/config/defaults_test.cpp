/*
 * Holds the default app.ini and its record check to exact bytes and exact error texts. Records
 * start from Default(), usually with a few fields edited, so an expected result departs from the
 * plain HTTP one just where the edit reaches. The rendering cases compare whole files or parse the
 * output again, while the validation cases put the same record through Validate and RenderDefault.
 * The EnsureDefault tests work in a temporary directory and look at the created file, at paths
 * already taken and at what a refused record leaves on disk.
 */
#include "internal/config/defaults.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "internal/config/document.hpp"
#include "internal/testkit/root.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::config {
namespace {

namespace fs = std::filesystem;

// Takes a fresh Default() on every call, so an edit made for one case cannot leak into the next.
Defaults with(const std::function<void(Defaults&)>& edit) {
  Defaults d = Default();
  edit(d);
  return d;
}

// What follows [server] is the same for the four profiles, as these sections depend on WorkPath
// and LogPath, which the golden cases leave alone. Padding is worked out per section: DB_TYPE has
// seven characters, so PATH gets three extra blanks.
constexpr std::string_view kTail =
    "[database]\n"
    "DB_TYPE = sqlite3\n"
    "PATH    = /var/lib/gitea/data/gitea.db\n"
    "\n"
    "[repository]\n"
    "ROOT = /var/lib/gitea/data/gitea-repositories\n"
    "\n"
    "[security]\n"
    "INSTALL_LOCK = true\n"
    "\n"
    "[log]\n"
    "ROOT_PATH = /var/log/gitea\n"
    "MODE      = console\n"
    "LEVEL     = info\n";

// These keys stand above the first section header. WORK_PATH, with nine characters, sets the
// column of the equals sign for the block.
constexpr std::string_view kHead =
    "APP_NAME  = Gitea\n"
    "RUN_USER  = git\n"
    "RUN_MODE  = prod\n"
    "WORK_PATH = /var/lib/gitea\n"
    "\n";

TEST(RenderDefault, ServingProfileGoldens) {
  const std::string plainServer =
      "[server]\n"
      "PROTOCOL      = http\n"
      "HTTP_PORT     = 3000\n"
      "DOMAIN        = localhost\n"
      "ROOT_URL      = http://localhost:3000/\n"
      "APP_DATA_PATH = /var/lib/gitea/data\n"
      "\n";
  // Just the [server] part varies between cases; the test joins it with kHead and kTail to get the
  // full file.
  struct Case {
    std::string name;
    Defaults in;
    std::string server;
  };
  const Case cases[] = {
      {"plain HTTP", Default(), plainServer},
      {"behind-proxy is plain HTTP", with([](Defaults& d) { d.Serving = "behind-proxy"; }),
       plainServer},
      {"https-acme", with([](Defaults& d) {
         // Validate accepts this profile only with an e-mail address, a domain other than
         // localhost and port 443, so the four fields have to be set together.
         d.Serving = "https-acme";
         d.Domain = "git.example.org";
         d.HTTPPort = 443;
         d.ACMEEmail = "ops@example.org";
       }),
       "[server]\n"
       "PROTOCOL            = https\n"
       "HTTP_PORT           = 443\n"
       "ENABLE_ACME         = true\n"
       "ACME_ACCEPTTOS      = true\n"
       "ACME_EMAIL          = ops@example.org\n"
       "REDIRECT_OTHER_PORT = true\n"
       "PORT_TO_REDIRECT    = 80\n"
       "DOMAIN              = git.example.org\n"
       "ROOT_URL            = https://git.example.org/\n"
       "LOCAL_ROOT_URL      = https://git.example.org/\n"
       "APP_DATA_PATH       = /var/lib/gitea/data\n"
       "\n"},
      {"https-manual", with([](Defaults& d) {
         // HTTPPort stays at the default 3000. That is not the HTTPS port, so both URLs in the
         // expected text must carry ":3000", unlike those of the ACME case.
         d.Serving = "https-manual";
         d.Domain = "git.example.org";
         d.CertFile = "/etc/gitea/cert.pem";
         d.KeyFile = "/etc/gitea/key.pem";
       }),
       "[server]\n"
       "PROTOCOL       = https\n"
       "HTTP_PORT      = 3000\n"
       "CERT_FILE      = /etc/gitea/cert.pem\n"
       "KEY_FILE       = /etc/gitea/key.pem\n"
       "DOMAIN         = git.example.org\n"
       "ROOT_URL       = https://git.example.org:3000/\n"
       "LOCAL_ROOT_URL = https://git.example.org:3000/\n"
       "APP_DATA_PATH  = /var/lib/gitea/data\n"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RenderDefault(c.in);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    // Comparing the whole text also pins key order, padding and blank lines, which a lookup by key
    // would miss.
    EXPECT_EQ(*out, std::string(kHead) + c.server + std::string(kTail));
  }
}

TEST(RenderDefault, PathsAndQuoting) {
  auto out = RenderDefault(with([](Defaults& d) {
    // WORK_PATH keeps this spelling, while the paths derived from it are normalised:
    // "/srv//gitea/./x/../" loses the doubled slash, the "." and the "x/.." pair, and with "data"
    // added becomes "/srv/gitea/data".
    d.WorkPath = "/srv//gitea/./x/../";
    // Gitea's reader would end an unquoted value at "#" and keep just "Team", so the renderer has
    // to quote this name.
    d.AppName = "Team #1; git";
  }));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  auto doc = ParseBytes(*out);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Value("", "WORK_PATH"), "/srv//gitea/./x/../");
  EXPECT_EQ(doc->Value("server", "APP_DATA_PATH"), "/srv/gitea/data");
  EXPECT_EQ(doc->Value("database", "PATH"), "/srv/gitea/data/gitea.db");
  EXPECT_EQ(doc->Value("repository", "ROOT"), "/srv/gitea/data/gitea-repositories");
  // Looks at the raw text because Value cannot show the difference: it keeps inline comment text,
  // so it would return the same name with or without the backquotes.
  EXPECT_NE(out->find("APP_NAME  = `Team #1; git`\n"), std::string::npos) << *out;
  EXPECT_EQ(doc->Value("", "APP_NAME"), "Team #1; git");
}

// Fixes the order of the checks as well as their wording. Records with several faults must report
// the one that is checked first.
TEST(Validate, FirstProblemWins) {
  struct Case {
    std::string name;
    Defaults in;
    std::string want;  // empty: valid
  };
  // A valid ACME record. The cases below call it first and then break single fields, so the
  // message can come from nothing but the later edits.
  auto acme = [](Defaults& d) {
    d.Serving = "https-acme";
    d.Domain = "git.example.org";
    d.HTTPPort = 443;
    d.ACMEEmail = "ops@example.org";
  };
  const Case cases[] = {
      {"default", Default(), ""},
      {"app name", with([](Defaults& d) {
         // Both names are empty, and AppName is reported because it is checked before RunUser.
         d.AppName.clear();
         d.RunUser.clear();
       }),
       "config: AppName is empty"},
      {"run user", with([](Defaults& d) { d.RunUser.clear(); }), "config: RunUser is empty"},
      {"domain", with([](Defaults& d) { d.Domain.clear(); }), "config: Domain is empty"},
      {"port 0", with([](Defaults& d) { d.HTTPPort = 0; }), "config: HTTPPort 0 is out of range"},
      {"port 65536", with([](Defaults& d) { d.HTTPPort = 65536; }),
       "config: HTTPPort 65536 is out of range"},
      {"port 1", with([](Defaults& d) { d.HTTPPort = 1; }), ""},
      {"port 65535", with([](Defaults& d) { d.HTTPPort = 65535; }), ""},
      {"work path", with([](Defaults& d) { d.WorkPath.clear(); }), "config: WorkPath is empty"},
      {"log path", with([](Defaults& d) { d.LogPath.clear(); }), "config: LogPath is empty"},
      {"acme ok", with(acme), ""},
      {"acme without email before localhost and port", with([&](Defaults& d) {
         // Three faults at once: no e-mail, localhost and port 3000. The next two cases repair
         // them one by one, which shows the order e-mail, domain, port.
         acme(d);
         d.ACMEEmail.clear();
         d.Domain = "localhost";
         d.HTTPPort = 3000;
       }),
       "config: ServeHTTPSACME requires ACMEEmail"},
      {"acme localhost before port", with([&](Defaults& d) {
         acme(d);
         d.Domain = "localhost";
         d.HTTPPort = 3000;
       }),
       "config: ServeHTTPSACME requires a public Domain (ACME cannot issue for localhost)"},
      {"acme port", with([&](Defaults& d) {
         acme(d);
         d.HTTPPort = 3000;
       }),
       "config: ServeHTTPSACME serves on the fixed port 443, got HTTPPort 3000"},
      {"manual cert", with([](Defaults& d) { d.Serving = "https-manual"; }),
       "config: ServeHTTPSManual requires CertFile"},
      {"manual key", with([](Defaults& d) {
         d.Serving = "https-manual";
         // A bare "c" is enough to get past the certificate check, so the missing key is what gets
         // reported.
         d.CertFile = "c";
       }),
       "config: ServeHTTPSManual requires KeyFile"},
      {"unknown", with([](Defaults& d) { d.Serving = "https\tplain"; }),
       "config: unknown serving profile \"https\\tplain\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Validate(c.in);
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.want);
    // Rendering must refuse the same records with the same message, so a caller that skips
    // Validate still gets no file content from an invalid record.
    auto out = RenderDefault(c.in);
    EXPECT_EQ(out ? std::string() : out.error().Message(), c.want);
  }
}

TEST(RootURL, PortOnlyWhenNotTheSchemeDefault) {
  EXPECT_EQ(RootURL(false, "localhost", 80), "http://localhost/");
  // 443 is the default port of HTTPS alone; under plain HTTP it has to stay in the URL.
  EXPECT_EQ(RootURL(false, "localhost", 443), "http://localhost:443/");
  EXPECT_EQ(RootURL(true, "git.example.org", 443), "https://git.example.org/");
  EXPECT_EQ(RootURL(true, "git.example.org", 3000), "https://git.example.org:3000/");
  EXPECT_EQ(RootURL(true, "::1", 8443), "https://::1:8443/");
}

TEST(EnsureDefault, CreatesOnlyWhenNothingIsThere) {
  testkit::TempDir dir;
  // A strict umask shows that the mode does not depend on it: a file merely created with 0640
  // would end up as 0640 & ~077 = 0600. The old mask is put back before the first assertion, since
  // a failing ASSERT leaves the test early.
  mode_t old = ::umask(077);
  fs::path target = dir.Path("etc/gitea/app.ini");
  // Giving a file to another account needs root. Without it the test asks for the ids the process
  // already has, so the owner and group path still runs.
  const bool root = testkit::RunsAsRoot("app.ini given to another account");
  const uid_t uid = root ? 4242 : ::geteuid();
  const gid_t gid = root ? 4243 : ::getegid();
  auto created = EnsureDefault(target, Default(), uid, gid);
  ::umask(old);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_TRUE(*created);
  EXPECT_EQ(dir.Read("etc/gitea/app.ini"), *RenderDefault(Default()));
  EXPECT_EQ(dir.Mode("etc/gitea/app.ini"), 0640u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path("etc/gitea")), fs::directory_iterator()),
            1)
      << "no temporary file left behind";

  // Anything at the path, whatever it is, stays as it is.
  dir.Write("empty/app.ini", "", 0600);
  fs::create_directories(dir.Path("dir/app.ini"));
  fs::create_directories(dir.Path("link"));
  // A dangling link: a check that follows links would find nothing at this path. It must count as
  // taken, or the content could end up at the link's target.
  fs::create_symlink(dir.Path("nowhere"), dir.Path("link/app.ini"));
  for (std::string_view rel :
       {"empty/app.ini", "dir/app.ini", "link/app.ini", "etc/gitea/app.ini"}) {
    SCOPED_TRACE(rel);
    // Another AppName makes the rendered content differ from what is there, so an overwrite would
    // show in the reads below.
    auto again = EnsureDefault(dir.Path(rel), with([](Defaults& d) { d.AppName = "Other"; }));
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
  }
  EXPECT_EQ(dir.Read("empty/app.ini"), "");
  // The link's target must not have come into being through the link.
  EXPECT_FALSE(fs::exists(dir.Path("nowhere")));
  EXPECT_EQ(dir.Read("etc/gitea/app.ini"), *RenderDefault(Default()));
}

TEST(EnsureDefault, InvalidRecordWritesNothing) {
  testkit::TempDir dir;
  auto created = EnsureDefault(dir.Path("conf/app.ini"), with([](Defaults& d) { d.HTTPPort = 0; }));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Message(), "config: HTTPPort 0 is out of range");
  // The parent directory is missing too, so the record is checked before anything is created.
  EXPECT_FALSE(dir.Exists("conf"));
}

}  // namespace
}  // namespace hovrel::config
