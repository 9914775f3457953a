// The accessor itself is generated at build time from Gitea's published key.
#include "internal/gitea/embedded.hpp"
