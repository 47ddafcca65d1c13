// The settings file's text: decoding never fails loudly, and what it gives survives a save.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings.hpp"

using ladderline_gui::SavedSettings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = SavedSettings::decode(text);
  if (!decoded) return 0;
  const auto again = SavedSettings::decode(decoded->encode());
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
