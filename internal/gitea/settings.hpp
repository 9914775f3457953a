#pragma once
// Where Gitea's releases and their signing key come from. Every address the
// console reaches for Gitea artefacts is named here and nowhere else.

#include <string_view>

namespace hovrel::gitea {

// Gitea's release download host: "/gitea/" below it holds one directory per
// release.
inline constexpr std::string_view kDownloadHost = "dl.gitea.com";
inline constexpr std::string_view kDownloadBaseURL = "https://dl.gitea.com";

namespace embedded {
// Built in beside the key (internal/gitea/CMakeLists.txt), so that a build
// with another key pins that key's fingerprint with it.
std::string_view ReleaseSigningKeyFingerprint();
}  // namespace embedded

// The fingerprint of Gitea's published release-signing key ("Teabot
// <teabot@gitea.io>"), 7C9E68152594688862D62AF62D9AE806EC1592E2. The built-in
// key must carry it, and a fresher copy is only taken when it carries it too.
inline const std::string_view kReleaseSigningKeyFingerprint = embedded::ReleaseSigningKeyFingerprint();

// A public Verifying Key Service; the fingerprint is appended to the prefix.
inline constexpr std::string_view kKeyServer = "https://keys.openpgp.org";
inline constexpr std::string_view kKeyServerLookupPrefix =
    "https://keys.openpgp.org/vks/v1/by-fingerprint/";

// The SECRET_KEY Gitea falls back to when app.ini sets neither SECRET_KEY nor
// SECRET_KEY_URI (loadSecurityFrom in modules/setting/security.go, 1.24 to
// 1.27): the values of such an install are encrypted under it.
inline constexpr std::string_view kFallbackSecretKey = "!#@FDEWREWR&*(";

// The cached fresher copy of the signing key, below the state directory.
inline constexpr std::string_view kKeyCacheDir = "key-cache";
inline constexpr std::string_view kKeyCacheFile = "gitea-signing-key.asc";

}  // namespace hovrel::gitea
