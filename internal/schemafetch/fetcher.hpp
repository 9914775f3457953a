#pragma once
// Gitea's example configuration (custom/conf/app.example.ini) for any
// version. Gitea publishes no separate download of it, so it is read out of
// the version's source archive, which is verified like every other artefact:
// by its published checksum and, when signing keys are available, by its
// detached signature.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/gitea/types.hpp"
#include "internal/schemafetch/releasesource.hpp"

namespace hovrel::download { class Fetcher; }
namespace hovrel::gitea { class KeyProvider; }

namespace hovrel::schemafetch {

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // The bytes of app.example.ini of version v ("v1.27.0" or "1.27.0").
  virtual base::Result<std::string> Fetch(const base::Context& ctx, const gitea::Version& v) = 0;
};

// keys may be null: the archive is then checked by its checksum alone.
std::shared_ptr<Fetcher> New(std::shared_ptr<ReleaseSource> releases,
                             std::shared_ptr<download::Fetcher> downloader,
                             std::shared_ptr<gitea::KeyProvider> keys);

}  // namespace hovrel::schemafetch
