// A page command's arguments as the bridge hands them over: a JSON text that must be an object,
// then every key a command reads, as each kind of value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command_args.hpp"

namespace {

constexpr std::string_view keys[] = {"symbol",  "depth",    "visible",       "enabled",       "remote",
                                     "apiKey",  "protocol", "quicUrl",       "tunnelQuicUrl", "tunnelIbkrHost"};

template <class Read>
void expect_answer(Read read) {
  try {
    read();
  } catch (const ladderline_gui::ArgError& e) {
    if (!std::string_view(e.what()).starts_with("invalid args `")) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto args = nlohmann::json::parse(text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) return 0;
  const std::string command = "save_settings";
  const ladderline_gui::CommandArgs a(command, args);
  for (const auto key : keys) {
    expect_answer([&] { (void)a.text(key); });
    expect_answer([&] { (void)a.flag(key); });
    expect_answer([&] {
      const auto n = a.count(key);
      const auto& v = args.at(std::string(key));
      if (!v.is_number_integer() || v.get<std::uint64_t>() != n) std::abort();
    });
  }
  return 0;
}
