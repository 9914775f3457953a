// The accessor itself is generated at build time from Gitea's published file.
#include "internal/config/schema/embedded.hpp"
