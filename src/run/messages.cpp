/*
 * Turns message templates into the text that a run prints. Values replace the placeholder words
 * from left to right, each escaped on its way in, while the template's own bytes are copied as
 * they stand. The complete texts can also be listed unfilled.
 */
#include "run/messages.h"

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of the placeholder that begins at `at`, or 0: a whole word N, M, NAME or TOKEN.
std::size_t placeholder_at(std::string_view message, std::size_t at) {
  // Without this, fill, which moves on byte by byte, would take the end of "IN" for the
  // placeholder N.
  if (at > 0 && is_letter(message[at - 1])) return 0;
  std::size_t end = at;
  while (end < message.size() && is_letter(message[end])) ++end;
  std::string_view word = message.substr(at, end - at);
  bool is_placeholder = word == "N" || word == "M" || word == "NAME" || word == "TOKEN";
  return is_placeholder ? word.size() : 0;
}

}  // namespace

std::string_view skipped_message(skip_reason why) {
  switch (why) {
    case skip_reason::white_space:
      return skipped_white_space_message;
    case skip_reason::end_of_text:
      return skipped_end_of_text_message;
    case skip_reason::code_page:
      return skipped_code_page_message;
    case skip_reason::none:
      break;
  }
  return {};
}

std::vector<std::string> every_message() {
  std::vector<std::string> messages;
#define VELLOTH_MESSAGE_TEXT(name, text) messages.emplace_back(name);
  VELLOTH_MESSAGES(VELLOTH_MESSAGE_TEXT)
#undef VELLOTH_MESSAGE_TEXT
  // The load report's endings follow its beginning, which stands alone nowhere.
  std::erase(messages, std::string(reading_message));
  for (std::string& message : messages) {
    if (message.starts_with(' ')) message.insert(0, reading_message);
  }
  return messages;
}

std::string escape_control_bytes(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control bytes;
    // unsigned, they pass unchanged, while a line feed becomes \x0A.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      escaped += c;
      continue;
    }
    escaped += "\\x";
    escaped += hex[byte >> 4];
    escaped += hex[byte & 0xF];
  }
  return escaped;
}

std::string fill(std::string_view message, std::initializer_list<std::string_view> values) {
  std::string filled;
  const std::string_view* value = values.begin();
  for (std::size_t at = 0; at < message.size();) {
    // Position alone pairs values with placeholders, whatever the word; once the values run out,
    // the rest is plain text. Inserted values are not searched again.
    std::size_t length = value != values.end() ? placeholder_at(message, at) : 0;
    if (length == 0) {
      filled += message[at++];
      continue;
    }
    filled += escape_control_bytes(*value++);
    at += length;
  }
  // The outcome of the load continues this line.
  if (message != reading_message) filled += '\n';
  return filled;
}
