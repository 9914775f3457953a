#pragma once
// The core's names for the ports it holds its collaborators through.

#include "internal/ports/hostfuncs.hpp"
#include "internal/ports/ports.hpp"
#include "internal/dlhost/types.hpp"
#include "internal/gitea/types.hpp"
#include "internal/runner/types.hpp"

namespace hovrel::download { class Fetcher; }
namespace hovrel::osuser { class Manager; }
namespace hovrel::pkgmgr { class Manager; }
namespace hovrel::dockerprobe { class Prober; }
namespace hovrel::giteaadmin { class Client; }
namespace hovrel::secrets { class Generator; }
namespace hovrel::schemafetch { class Fetcher; }
namespace hovrel::gitea { class KeyProvider; }

namespace hovrel::core {

using ports::HealthProber;
using ports::HostProber;
using ports::InitProber;
using ports::RegisterOpts;
using ports::ReleaseSource;
using ports::RunnerHealthProber;
using ports::RunnerReleaseSource;
using ports::RunnerRegistrar;
using ports::SecretDB;
using ports::SecretDBOpener;
using ports::SelfUpdateSource;

using ports::Account;
using ports::CmdOutput;
using ports::Closer;
using ports::HostFuncs;

}  // namespace hovrel::core
