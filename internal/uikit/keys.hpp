#pragma once
// Turns the bytes a terminal sends into key messages. Fed as reads arrive, so
// a sequence split across two reads still decodes as one key; a lone ESC
// stays pending until Flush (the loop calls it after a short quiet spell),
// because it may start a sequence. Unknown sequences are dropped; a
// bracketed paste is one message that matches no binding.

#include <string>
#include <string_view>
#include <vector>

#include "internal/uikit/msg.hpp"

namespace hovrel::uikit {

class KeyDecoder {
 public:
  std::vector<KeyMsg> Feed(std::string_view bytes);
  // What is held after a quiet spell: a lone ESC becomes "esc", a cut-off
  // sequence is dropped. A paste still open stays held.
  std::vector<KeyMsg> Flush();
  bool Pending() const { return !buf_.empty(); }

 private:
  // Decodes one key at the front of buf_; 0 when more bytes are needed.
  size_t decodeOne(std::vector<KeyMsg>& out, bool flushing);

  std::string buf_;
  bool inPaste_ = false;
  std::string paste_;
};

}  // namespace hovrel::uikit
