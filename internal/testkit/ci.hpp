#pragma once
// Whether the suite runs as CI runs it. There a test that cannot run fails,
// naming why, instead of skipping. Any non-empty CI counts ("true", "1",
// "yes"): a CI host that spells it otherwise must still get failures, never
// silent skips.

namespace hovrel::testkit {

bool UnderCI();

}  // namespace hovrel::testkit
