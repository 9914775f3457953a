#pragma once
#include <string_view>

namespace hovrel::schema::embedded {

// Gitea's app.example.ini as published with Gitea 1.27.0, built into the binary.
std::string_view AppExample_1_27_0();

}  // namespace hovrel::schema::embedded
