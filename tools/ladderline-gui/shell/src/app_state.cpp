/*
 * Builds the shared state with an empty-symbol book and the given start-up depth, rows and LULD
 * flag; every other field keeps its declared default.
 */
#include "app_state.hpp"

namespace ladderline_gui {

AppState::AppState(AppSettings startup_settings, std::size_t startup_depth, std::int32_t startup_ibkr_rows,
                   bool startup_luld_enabled)
    : book(ladderline::book::L2Book(std::string())),
      depth(startup_depth),
      ibkr_rows(startup_ibkr_rows),
      luld_enabled(startup_luld_enabled),
      settings(std::move(startup_settings)) {}

}  // namespace ladderline_gui
